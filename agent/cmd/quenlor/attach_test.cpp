#include "agent/cmd/quenlor/attach.h"

#include <gtest/gtest.h>

#include <deque>

namespace quenlor::cmd {
namespace {

v1::TerminalSessionInfo T(const std::string& id, int64_t active, bool task = false, const std::string& client = "",
                          const std::string& cwd = "/work/app", const std::string& command = "bash") {
  v1::TerminalSessionInfo t;
  t.set_session_id(id);
  t.set_last_activity_unix(active);
  t.set_task(task);
  t.set_attached_client(client);
  t.set_cwd(cwd);
  t.set_command(command);
  return t;
}

TEST(Attach, DetachKeyIndex) {
  struct Case {
    const char* name;
    std::string in;
    int want;
  };
  const Case cases[] = {
      {"plain text", "ls -la\r", -1},
      {"Ctrl-]", "ls\x1dx", 2},
      {"Ctrl-] first", "\x1d", 0},
      {"win32 record of Ctrl-]", "ab\x1b[221;27;29;1;8;1_cd", 2},
      {"win32 record, key up", "\x1b[221;27;29;0;8;1_", -1},
      {"win32 record of a", "\x1b[65;30;97;1;0;1_", -1},
      {"too few fields", "\x1b[221;27;29_", -1},
      {"other terminator", "\x1b[221;27;29;1;8;1~", -1},
      {"cut off", "\x1b[221;27;29;1", -1},
      {"record after an unrelated escape", "\x1b[A\x1b[221;27;29;1;8;1_", 3},
      {"lone escape at the end", "x\x1b", -1},
      {"escape without bracket", "\x1bO\x1d", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(detachKeyIndex(c.in), c.want);
  }
}

TEST(Attach, Win32InputModeIsNeverShown) {
  EXPECT_EQ(stripWin32InputMode("a\x1b[?9001hb\x1b[?9001h"), "ab");
  EXPECT_EQ(stripWin32InputMode("plain \x1b[?9001l"), "plain \x1b[?9001l");
  EXPECT_EQ(stripWin32InputMode("split \x1b[?90"), "split \x1b[?90");
}

TEST(Attach, ListLines) {
  auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
  struct Case {
    v1::TerminalSessionInfo t;
    int n;
    std::string want;
  };
  const std::string id = "0123456789abcdef0123456789abcdef";
  const Case cases[] = {
      {T(id, 1'700'000'000 - 4 * 60 - 20, false, "phone-abc"), 1,
       " 1. app \u00b7 bash" + std::string(36 - 10, ' ') + " " + id + "  active 4m0s ago  (open on your phone)\n"},
      {T(id, 1'700'000'000 - (2 * 3600 + 5 * 60) + 29, false, "computer", ""), 12,
       "12. Home \u00b7 bash" + std::string(36 - 11, ' ') + " " + id +
           "  active 2h5m0s ago  (open on this computer)\n"},
      {T(id, 1'700'000'000 - 29, false, "desktop", "/x/" + std::string(40, 'n'), ""), 3,
       " 3. " + std::string(40, 'n') + " " + id + "  active 0s ago  (open in the Quenlor app)\n"},
      {T(id, 1'700'000'000 - 90, false, "herdr"), 4,
       " 4. app \u00b7 bash" + std::string(26, ' ') + " " + id + "  active 2m0s ago  (open in herdr)\n"},
      {T(id, 1'700'000'000, false, "phon"), 5,
       " 5. app \u00b7 bash" + std::string(26, ' ') + " " + id + "  active 0s ago\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(terminalLine(c.n, c.t, now), c.want);
  }
}

TEST(Attach, PickTerminal) {
  // Three user terminals (most recent first: b2..., a1..., c3...) and a task.
  const std::vector<v1::TerminalSessionInfo> all = {T("a1aa", 200), T("b2bb", 300), T("c3cc", 100),
                                                    T("2task", 400, /*task=*/true)};
  std::deque<std::optional<std::string>> lines;
  std::string printed;
  auto reader = [&]() -> std::optional<std::string> {
    if (lines.empty()) return std::nullopt;
    auto l = lines.front();
    lines.pop_front();
    return l;
  };
  auto printer = [&](std::string_view s) { printed += s; };

  struct Case {
    const char* name;
    std::string want;
    std::string id;  // empty: an error
    std::string err;
  };
  const Case cases[] = {
      {"exact id of a task terminal", "2task", "2task", ""},
      {"unique prefix", "c3", "c3cc", ""},
      {"list number", "3", "c3cc", ""},
      {"a number that begins exactly one id wins", "2", "2task", ""},
      {"number out of range", "9", "", "no terminal \"9\" (see `quenlor-agent terminals`)"},
      {"no match", "zz\"", "", "no terminal \"zz\\\"\" (see `quenlor-agent terminals`)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = pickTerminal(all, c.want, reader, printer);
    if (c.id.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.err);
    } else {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, c.id);
    }
  }
  // A prefix shared by two ids that is no valid list number.
  auto shared = pickTerminal({T("ab1", 1), T("ab2", 2)}, "ab", reader, printer);
  ASSERT_FALSE(shared);
  EXPECT_EQ(shared.error().message(), "no terminal \"ab\" (see `quenlor-agent terminals`)");
  EXPECT_TRUE(printed.empty());

  // No name: the only user terminal, even beside task terminals.
  auto only = pickTerminal({T("a1aa", 1), T("t", 9, true)}, "", reader, printer);
  ASSERT_TRUE(only);
  EXPECT_EQ(*only, "a1aa");
  EXPECT_TRUE(printed.empty());

  // Several: the list, the prompt, and the answer.
  lines = {std::string(" 2 \n")};
  auto picked = pickTerminal(all, "", reader, printer);
  ASSERT_TRUE(picked);
  EXPECT_EQ(*picked, "a1aa");
  EXPECT_EQ(printed.rfind("Open which one? "), printed.size() - 16);
  EXPECT_EQ(printed.find(" 1. "), 0u);
  EXPECT_NE(printed.find("b2bb"), std::string::npos);
  EXPECT_EQ(printed.find("2task"), std::string::npos);
  for (auto bad : std::vector<std::optional<std::string>>{std::nullopt, std::string("x\n"), std::string("4\n"),
                                                          std::string("0\n")}) {
    lines = {bad};
    auto r = pickTerminal(all, "", reader, printer);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "nothing picked");
  }
}

TEST(Attach, TitlesAndClosingNotes) {
  EXPECT_EQ(titleSequence("Quenlor terminal"), "\x1b]0;Quenlor terminal\x07");
  EXPECT_EQ(controlTitle("computer"), "Quenlor terminal");
  EXPECT_EQ(controlTitle("phone-7"), "Quenlor terminal \u00b7 in use on your phone (type here to take it back)");
  EXPECT_EQ(controlTitle("desktop"), "Quenlor terminal \u00b7 in use in the Quenlor app (type here to take it back)");
  EXPECT_EQ(controlTitle("herdr"), "Quenlor terminal \u00b7 in use in herdr (type here to take it back)");
  EXPECT_EQ(controlTitle("ph"), "Quenlor terminal \u00b7 in use elsewhere (type here to take it back)");

  const std::string id = "abc";
  EXPECT_EQ(attachEndNote(std::nullopt, id), "[Quenlor on this computer stopped.]");
  EXPECT_EQ(attachEndNote(std::vector<v1::TerminalSessionInfo>{T("other", 1)}, id), "[The terminal ended.]");
  struct Case {
    std::string client, want;
  };
  const Case cases[] = {
      {"computer", "[Opened in another window.]"},
      {"phone", "[Opened on your phone. `quenlor-agent attach abc` brings it back here.]"},
      {"desktop", "[Opened in the Quenlor app. `quenlor-agent attach abc` brings it back here.]"},
      {"herdr", "[Opened somewhere else. `quenlor-agent attach abc` brings it back here.]"},
      {"", "[Opened somewhere else. `quenlor-agent attach abc` brings it back here.]"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(attachEndNote(std::vector<v1::TerminalSessionInfo>{T(id, 1, false, c.client)}, id), c.want);
}

}  // namespace
}  // namespace quenlor::cmd
