// The page's local link as a user of the main window exercises it: from the
// page's own script, over the running application and the real agent, the
// control channel lists terminals, opens one, and what is typed into it runs
// in its shell and comes back.
#include <gtest/gtest.h>
#include <glib.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "desktop/cmd/quenlor/app.h"
#include "desktop/cmd/quenlor/app_folders_test.h"
#include "desktop/shell/shell.h"
#include "desktop/testing/session.h"
#include "pkg/base/file.h"
#include "quenlor/v1/control.pb.h"
#include "testsupport/closed_port.h"
#include "testsupport/scoped_env.h"
#include "testsupport/tempdir.h"

namespace quenlor::desktop::app {
namespace {

using namespace std::chrono_literals;

// The page's side of the link, all in script: frames and the few control
// requests it needs encoded by hand, every frame the agent sends kept by
// channel, and the channels the agent opens back acknowledged.
const char* const kPageLink = R"JS(
if (window.__t) return true;
const Q = window.__QUENLOR__;
const T = { frames: [], opened: [], closed: [] };
T.varint = (n) => { const o = []; while (n >= 0x80) { o.push((n & 0x7f) | 0x80); n = Math.floor(n / 128); } o.push(n); return o; };
T.field = (num, bytes) => [...T.varint(num * 8 + 2), ...T.varint(bytes.length), ...bytes];
T.num = (num, v) => [...T.varint(num * 8), ...T.varint(v)];
T.text = (s) => Array.from(new TextEncoder().encode(s));
T.frame = (kind, ch, payload) => {
  const f = new Uint8Array(9 + payload.length);
  const v = new DataView(f.buffer);
  v.setUint32(0, payload.length + 5); f[4] = kind; v.setUint32(5, ch);
  f.set(payload, 9);
  return f;
};
T.send = (kind, ch, payload) => Q.invokeBytes('local_send', T.frame(kind, ch, payload));
T.ctl = (reqId, body) => T.send(3, 1, [...T.num(1, reqId), ...body]);
const onFrame = Q.channel((buf) => {
  const u = new Uint8Array(buf);
  const kind = u[4], ch = new DataView(buf).getUint32(5);
  // An open from the agent (a channel id the page did not pick) is taken at once.
  if (kind === 2 && ch !== 1) {
    T.opened.push({ ch, label: new TextDecoder().decode(u.subarray(9)) });
    T.send(2, ch, []);
    return;
  }
  T.frames.push({ kind, ch, payload: Array.from(u.subarray(9)) });
});
const onClose = Q.channel((m) => T.closed.push(m));
try {
  T.welcome = await Q.invoke('local_connect', { onFrame, onClose });
} catch (e) {
  return String(e);
}
window.__t = T;
await T.send(2, 1, T.text('ctl'));
return true;
)JS";

class Driver {
 public:
  explicit Driver(shell::Shell& sh) : sh_(sh) {}

  base::Result<nlohmann::json> Page(const std::string& body) {
    auto done = std::make_shared<std::promise<base::Result<nlohmann::json>>>();
    auto got = done->get_future();
    sh_.CallPageFunction("main", body, [done](base::Result<nlohmann::json> r) { done->set_value(std::move(r)); });
    if (got.wait_for(60s) != std::future_status::ready) return base::Fail("the page did not answer");
    return got.get();
  }

  // Runs the script until pred holds on its result; the last result.
  nlohmann::json PageUntil(const std::string& body, const std::function<bool(const nlohmann::json&)>& pred) {
    nlohmann::json last;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto r = Page(body);
      if (r) last = *r;
      if (r && pred(*r)) return last;
      std::this_thread::sleep_for(50ms);  // the page's next look
    }
    ADD_FAILURE() << "the page never showed what was expected: " << last.dump();
    return last;
  }

  // The control answer with this request id, parsed as the agent's own type.
  std::optional<v1::CtlResponse> Answer(uint64_t req_id) {
    std::optional<v1::CtlResponse> found;
    PageUntil("return window.__t.frames.filter(f => f.kind === 3 && f.ch === 1).map(f => f.payload);",
              [&](const nlohmann::json& frames) {
                for (const auto& f : frames) {
                  std::string bytes;
                  for (const auto& b : f) bytes.push_back(static_cast<char>(b.get<int>()));
                  v1::CtlResponse r;
                  if (r.ParseFromString(bytes) && r.req_id() == req_id) found = r;
                }
                return found.has_value();
              });
    return found;
  }

 private:
  shell::Shell& sh_;
};

void ThePageRunsATerminalOfTheAgent() {
  auto gui = testing::GuiSession::Start();
  ASSERT_TRUE(gui) << gui.error().message();
  AppFolders home;
  testsupport::TempDir& dir = home.dir;
  testsupport::ScopedEnv agent("QUENLOR_AGENT_PATH", QUENLOR_AGENT_BIN);
  testsupport::ClosedPort closed;
  ASSERT_TRUE(base::MkdirAll(dir.Join("config")));
  ASSERT_TRUE(base::WriteFileAtomic(dir.Join("config/config.toml"),
                                    "api_url = \"" + closed.URL() + "\"\ndevice_token = \"t0k\"\n"));

  Options opts;
  opts.tray = false;
  std::thread driver;
  std::string session, typed_output;
  bool listed = false, attached = false;
  opts.after_setup = [&](shell::Shell& sh) {
    driver = std::thread([&] {
      Driver d(sh);
      // The agent listens a moment after it starts.
      d.PageUntil(kPageLink, [](const nlohmann::json& r) { return r == true; });

      // Create: {req_id 1, terminal_create {cols 80, rows 24, command "/bin/sh"}}.
      (void)d.Page("await window.__t.ctl(1, window.__t.field(10, [...window.__t.num(1, 80), ...window.__t.num(2, 24), "
                   "...window.__t.field(3, window.__t.text('/bin/sh'))])); return true;");
      auto created = d.Answer(1);
      if (created && created->has_terminal_created()) session = created->terminal_created().session_id();

      // List: {req_id 2, terminal_list {}}.
      (void)d.Page("await window.__t.ctl(2, window.__t.field(12, [])); return true;");
      if (auto list = d.Answer(2); list && list->has_terminal_list_result()) {
        for (const auto& s : list->terminal_list_result().sessions()) listed |= !session.empty() && s.session_id() == session;
      }

      // Attach: {req_id 3, terminal_attach {session_id, cols 80, rows 24, client "desktop page"}}; the agent
      // opens "term-<id>" back to the page.
      const std::string sid = nlohmann::json(session).dump();
      (void)d.Page("const T = window.__t; await T.ctl(3, T.field(11, [...T.field(1, T.text(" + sid +
                   ")), ...T.num(2, 80), ...T.num(3, 24), ...T.field(4, T.text('desktop page'))])); return true;");
      auto att = d.Answer(3);
      attached = att && att->has_terminal_attached() && att->terminal_attached().session_id() == session;
      auto opened = d.PageUntil("return window.__t.opened;", [](const nlohmann::json& r) { return !r.empty(); });

      // Type a line that only a running shell answers with "quenlor-42".
      if (!opened.empty() && opened[0]["label"] == "term-" + session) {
        const std::string ch = std::to_string(opened[0]["ch"].get<uint32_t>());
        (void)d.Page("await window.__t.send(3, " + ch + ", window.__t.text('echo quenlor-$((40+2))\\n')); return true;");
        auto out = d.PageUntil(
            "return new TextDecoder().decode(new Uint8Array(window.__t.frames.filter(f => f.kind === 3 && f.ch === " +
                ch + ").flatMap(f => f.payload)));",
            [](const nlohmann::json& r) { return r.is_string() && r.get<std::string>().find("quenlor-42\r\n") != std::string::npos; });
        typed_output = out.is_string() ? out.get<std::string>() : out.dump();
      } else {
        ADD_FAILURE() << "the agent opened " << opened.dump() << " for session " << session;
      }
      sh.Exit(0);
    });
  };
  NoPublicHosts(opts);
  char name[] = "quenlor";
  char* argv[] = {name, nullptr};
  EXPECT_EQ(Run(1, argv, BuildContextOnBigStack(), std::move(opts)), 0);
  if (driver.joinable()) driver.join();
  EXPECT_FALSE(session.empty());
  EXPECT_TRUE(listed) << "the list did not hold the new terminal " << session;
  EXPECT_TRUE(attached);
  // The shell ran the line (the terminal's own echo holds the expression,
  // not its value).
  EXPECT_NE(typed_output.find("quenlor-42\r\n"), std::string::npos) << typed_output;
}

TEST(DesktopLinks, ThePageListsOpensAndTypesIntoATerminalOfTheRealAgent) {
  // In a process of its own: the application registers on a session bus of
  // its own, which one process can do only once.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ThePageRunsATerminalOfTheAgent();
        std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace quenlor::desktop::app
