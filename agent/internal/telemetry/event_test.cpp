#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>

#include "agent/internal/telemetry/crumbs.h"
#include "agent/internal/telemetry/event.h"
#include "agent/internal/telemetry/sender.h"
#include "pkg/base/file.h"
#include "pkg/base/json.h"
#include "pkg/base/strings.h"
#include "testsupport/tempdir.h"

namespace quenlor::telemetry {
namespace {

using namespace std::chrono_literals;
const std::string kEllipsis = "\xE2\x80\xA6";

TEST(ValidName, FollowsTheNameRule) {
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {
      {"a", true},
      {"agent_start", true},
      {"terminal.open_2", true},
      {"a" + std::string(63, 'b'), true},
      {"a" + std::string(64, 'b'), false},
      {"", false},
      {"Agent", false},
      {"1abc", false},
      {"_abc", false},
      {"ab-c", false},
      {"abC", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ValidName(c.name), c.ok);
  }
}

TEST(SanitizeProps, LimitsCleansAndDrops) {
  Props in;
  in["text"] = std::string(250, 'x');
  in[std::string(41, 'k')] = 1;
  in["nan"] = std::numeric_limits<double>::quiet_NaN();
  in["inf"] = std::numeric_limits<double>::infinity();
  in["null"] = nullptr;
  in[""] = "empty key";
  in["dur"] = 1500ms;
  in["err"] = base::Error("open /home/someone/x: denied");
  in["flag"] = true;
  in["big"] = uint64_t{18446744073709551615u};
  in["neg"] = int8_t{-5};
  in["f32"] = 0.1f;
  const Props copy = in;

  Props out = sanitizeProps(in);
  // The caller's map is left alone.
  EXPECT_EQ(in.size(), copy.size());
  EXPECT_EQ(in.at("text"), copy.at("text"));
  EXPECT_EQ(std::get<std::string>(out.at("text").get()), std::string(197, 'x') + kEllipsis);
  EXPECT_TRUE(out.contains(std::string(37, 'k') + kEllipsis));
  EXPECT_FALSE(out.contains("nan"));
  EXPECT_FALSE(out.contains("inf"));
  EXPECT_FALSE(out.contains("null"));
  EXPECT_FALSE(out.contains(""));
  EXPECT_EQ(std::get<std::string>(out.at("dur").get()), "1.5s");
  EXPECT_EQ(std::get<std::string>(out.at("err").get()), "open ~/x: denied");
  EXPECT_EQ(std::get<bool>(out.at("flag").get()), true);
  EXPECT_EQ(std::get<uint64_t>(out.at("big").get()), 18446744073709551615u);
  EXPECT_EQ(std::get<int64_t>(out.at("neg").get()), -5);
  EXPECT_EQ(std::get<double>(out.at("f32").get()), 0.1);

  Props many;
  for (int i = 0; i < 25; ++i) many[std::string("p").append(std::to_string(i))] = i;
  EXPECT_EQ(sanitizeProps(many).size(), 20u);
}

TEST(SanitizeEvent, CleansTheErrorRecord) {
  Event e;
  e.t = "error";
  e.name = "agent_error";
  e.value = std::numeric_limits<double>::infinity();
  ErrorInfo x;
  x.type = std::string(300, 't');
  x.message = "token=abc " + std::string(2000, 'm');
  x.stack = std::string(20000, 's');
  x.fingerprint = "0123456789abcdef";
  x.count = 0;
  for (int i = 0; i < 35; ++i) x.breadcrumbs.push_back({i, "INFO line " + std::to_string(i) + std::string(400, '.')});
  e.error = x;
  sanitizeEvent(e);
  EXPECT_FALSE(e.value.has_value());
  EXPECT_EQ(e.error->type.size(), 200u);
  EXPECT_EQ(e.error->message.size(), 1000u);
  EXPECT_EQ(e.error->message.rfind("token=<redacted> ", 0), 0u);
  EXPECT_EQ(e.error->stack.size(), 16384u);
  EXPECT_EQ(e.error->count, 1);
  EXPECT_EQ(e.error->fingerprint, "0123456789abcdef");
  ASSERT_EQ(e.error->breadcrumbs.size(), 30u);
  EXPECT_EQ(e.error->breadcrumbs.front().ts, 5);
  EXPECT_LE(e.error->breadcrumbs.front().msg.size(), 300u);
}

TEST(EventJSON, KeepsMemberOrderOmitsEmptyAndReadsBack) {
  Event plain;
  plain.t = "event", plain.name = "a", plain.ts = 5, plain.seq = 1;
  EXPECT_EQ(EncodeEvent(plain), R"({"t":"event","name":"a","ts":5,"seq":1})");

  Event full;
  full.t = "error", full.name = "agent_panic", full.ts = 7, full.seq = 2, full.value = 1.5, full.sr = 0.25;
  full.props["where"] = "main";
  full.props["n"] = 3;
  full.error = ErrorInfo{"T", "<m>", "", "f", true, false, 2, {{1, "x"}}};
  const std::string want =
      R"({"t":"error","name":"agent_panic","ts":7,"seq":2,"value":1.5,"sr":0.25,"props":{"n":3,"where":"main"},)"
      R"("error":{"type":"T","message":"\u003cm\u003e","fingerprint":"f","fatal":true,"handled":false,"count":2,)"
      R"("breadcrumbs":[{"ts":1,"msg":"x"}]}})";
  EXPECT_EQ(EncodeEvent(full), want);
  auto back = ParseEvent(*base::ParseJSON(want));
  ASSERT_TRUE(back);
  EXPECT_EQ(EncodeEvent(*back), want);
  EXPECT_EQ(*back, full);

  Client c{"agent", "id", "sid", "1.0", "", "linux", "6.1.0", ""};
  EXPECT_EQ(EncodeClient(c),
            R"({"kind":"agent","install_id":"id","session_id":"sid","version":"1.0","build":"","platform":"linux",)"
            R"("os_version":"6.1.0","locale":""})");
  EXPECT_EQ(ParseClient(*base::ParseJSON(EncodeClient(c))), c);

  // Wrong member types make the event unreadable; invalid UTF-8 is repaired.
  EXPECT_FALSE(ParseEvent(*base::ParseJSON(R"({"t":"event","name":"a","ts":"soon"})")));
  EXPECT_FALSE(ParseEvent(*base::ParseJSON(R"({"t":"event","name":"a","ts":1.5})")));
  Event bad;
  bad.t = "event", bad.name = "a", bad.ts = 1, bad.seq = 1;
  bad.props["s"] = "x\xff";
  EXPECT_EQ(EncodeEvent(bad), "{\"t\":\"event\",\"name\":\"a\",\"ts\":1,\"seq\":1,\"props\":{\"s\":\"x\xEF\xBF\xBD\"}}");
}

TEST(InstallID, ReadsCreatesAndReplaces) {
  testsupport::TempDir dir;
  const std::string folder = dir.Join("telemetry");
  std::string id = InstallID(folder).value();
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(*base::ReadFile(base::JoinPath(folder, "install_id")), id + "\n");
  EXPECT_EQ(InstallID(folder).value(), id);

  dir.Write("telemetry/install_id", "  0F8FAD5B-D9CB-469F-A165-70867728950E \n");
  EXPECT_EQ(InstallID(folder).value(), "0f8fad5b-d9cb-469f-a165-70867728950e");

  dir.Write("telemetry/install_id", "not an id\n");
  std::string fresh = InstallID(folder).value();
  EXPECT_NE(fresh, "not an id");
  EXPECT_EQ(*base::ReadFile(base::JoinPath(folder, "install_id")), fresh + "\n");
}

TEST(InstallID, ProcessesStartingAtOnceAgree) {
  testsupport::TempDir dir;
  const std::string folder = dir.Join("t");
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::vector<pid_t> kids;
  for (int i = 0; i < 4; ++i) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      std::string id = InstallID(folder).value() + "\n";
      (void)!write(fds[1], id.data(), id.size());
      _exit(0);
    }
    kids.push_back(pid);
  }
  close(fds[1]);
  for (pid_t p : kids) waitpid(p, nullptr, 0);
  std::string all;
  char buf[512];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) all.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  std::string stored = base::TrimSpace(*base::ReadFile(base::JoinPath(folder, "install_id"))).data();
  stored.resize(36);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(all.substr(static_cast<size_t>(i) * 37, 36), stored);
}

TEST(Sender, Values) {
  std::string u = newUUID().value();
  ASSERT_EQ(u.size(), 36u);
  EXPECT_EQ(u[14], '4');
  EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos);
  EXPECT_NE(newUUID().value(), u);

  EXPECT_EQ(buildIDFrom(""), "");
  EXPECT_EQ(buildIDFrom("abc1234"), "abc1234");
  EXPECT_EQ(buildIDFrom("abc123"), "");
  EXPECT_EQ(buildIDFrom("0123456789abcdef0123"), "0123456789ab");

  EXPECT_EQ(osVersionFrom("6.1.0-18-amd64"), "6.1.0");
  EXPECT_EQ(osVersionFrom("5.15"), "5.15.0");
  EXPECT_EQ(osVersionFrom("x"), "");
  EXPECT_FALSE(osVersion().empty());

  struct Env {
    const char *all, *messages, *lang, *want;
  } envs[] = {
      {"", "", "en_US.UTF-8", "en-US"},
      {"C", "", "de_DE@euro", "de-DE"},
      {"POSIX", "fr_FR", "en_US", "fr-FR"},
      {"", "", "C", ""},
      {"abcdefghijklmnopqrstuvwxyz", "", "pt_BR", "pt-BR"},
  };
  for (const auto& e : envs) {
    SCOPED_TRACE(e.want);
    setenv("LC_ALL", e.all, 1);
    setenv("LC_MESSAGES", e.messages, 1);
    setenv("LANG", e.lang, 1);
    EXPECT_EQ(locale(), e.want);
  }
}

TEST(Hardware, Props) {
  constexpr uint64_t kGiB = 1ull << 30;
  EXPECT_EQ(ramGB(static_cast<uint64_t>(15.6 * kGiB)), 16);
  EXPECT_EQ(ramGB(static_cast<uint64_t>(15.4 * kGiB)), 15);
  EXPECT_EQ(hwClean("  Intel(R)   Core(TM)\ti7 \n", 80), "Intel(R) Core(TM) i7");
  EXPECT_EQ(hwClean("abcdef", 3), "abc");
  EXPECT_EQ(modelName("LENOVO", "ThinkPad X1"), "LENOVO ThinkPad X1");
  EXPECT_EQ(modelName("Dell Inc.", "dell inc. XPS"), "dell inc. XPS");
  EXPECT_EQ(modelName("", "XPS"), "XPS");
  EXPECT_EQ(modelName("Dell", ""), "");

  Props p = hardwareProps({8, std::string(100, 'm'), "", 0});
  EXPECT_EQ(std::get<int64_t>(p.at("cpus").get()), 8);
  EXPECT_EQ(std::get<std::string>(p.at("model").get()).size(), 60u);
  EXPECT_FALSE(p.contains("cpu"));
  EXPECT_FALSE(p.contains("ram_gb"));
}

TEST(CrumbRing, KeepsTheLastThirtyOldestFirst) {
  CrumbRing ring;
  EXPECT_TRUE(ring.snapshot().empty());
  for (int i = 0; i < 31; ++i) ring.add("line " + std::to_string(i) + " user@example.com");
  auto got = ring.snapshot();
  ASSERT_EQ(got.size(), 30u);
  EXPECT_EQ(got.front().msg, "line 1 <email>");
  EXPECT_EQ(got.back().msg, "line 30 <email>");
}

}  // namespace
}  // namespace quenlor::telemetry
