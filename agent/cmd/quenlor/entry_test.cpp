#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <regex>
#include <thread>

#include "agent/cmd/quenlor/agent_process_test.h"
#include "agent/cmd/quenlor/app.h"
#include "pkg/base/file.h"
#include "pkg/base/process.h"
#include "pkg/base/strings.h"
#include "testsupport/closed_port.h"
#include "testsupport/standin.h"
#include "testsupport/tempdir.h"

namespace quenlor::cmd {
namespace {

using namespace std::chrono_literals;
using testsupport::TempDir;
using testsupport::WaitUntil;

base::Output Agent(std::vector<std::string> args, std::vector<std::string> env = {}) {
  return RunAgentCommand(std::move(args), "", env, std::chrono::seconds(60));
}

// An empty config.toml, private as the agent keeps it: a computer that was
// never signed in.
std::string EmptyConfig(const TempDir& dir) {
  std::string cfg = dir.Write("config.toml", "");
  EXPECT_EQ(::chmod(cfg.c_str(), 0600), 0);
  return cfg;
}

TEST(Entry, VersionAndHelp) {
  auto v = Agent({"version"});
  EXPECT_EQ(v.out, "quenlor 0.1.0 (linux/amd64)\n");
  EXPECT_EQ(v.status.code, 0);
  EXPECT_EQ(Agent({"--version"}).out, v.out);
  EXPECT_EQ(Agent({"-v"}).out, v.out);
  auto help = Agent({});
  EXPECT_EQ(help.status.code, 0);
  EXPECT_NE(help.out.find("Quenlor PC agent"), std::string::npos);
  EXPECT_NE(help.out.find("run"), std::string::npos);
}

TEST(Entry, UsageLinesNameTheProgram) {
  struct Case {
    std::vector<std::string> args;
    std::string usage;
  } cases[] = {
      {{"--help"}, "Usage: quenlor-agent [OPTIONS] [SUBCOMMAND]\n"},
      {{}, "Usage: quenlor-agent [OPTIONS] [SUBCOMMAND]\n"},
      {{"notify", "--help"}, "Usage: quenlor-agent notify [OPTIONS] message\n"},
      {{"storage"}, "Usage: quenlor-agent storage [OPTIONS] [SUBCOMMAND]\n"},
      {{"metro", "check", "--help"}, "Usage: quenlor-agent metro check [OPTIONS]\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.usage);
    auto r = Agent(c.args);
    EXPECT_EQ(r.status.code, 0);
    EXPECT_NE(r.out.find("\n" + c.usage), std::string::npos) << r.out;
  }
}

TEST(Entry, BadCommandLinesEndWithStatusOne) {
  TempDir dir;
  std::string cfg = dir.Join("config.toml");
  const std::vector<std::vector<std::string>> cases = {
      {"run", "extra"}, {"--bogus"}, {"version", "x"}, {"nosuchcommand"}, {"--config", cfg, "run", "--nope"}};
  for (const auto& args : cases) {
    SCOPED_TRACE(args.back());
    auto r = Agent(args);
    EXPECT_EQ(r.status.code, 1);
    EXPECT_EQ(r.err.rfind("quenlor: ", 0), 0u) << r.err;
    EXPECT_TRUE(r.out.empty()) << r.out;
  }
}

// The desktop application is `quenlor`; the commands these texts tell the
// user to run belong to the agent program, so they name quenlor-agent.
TEST(Entry, TextsThatTellTheUserToRunACommandNameTheAgentProgram) {
  TempDir dir;
  const std::string cfg = EmptyConfig(dir);
  testsupport::ClosedPort closed;
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string text;  // what standard output or standard error holds
  } cases[] = {
      {{"--config", cfg, "run"}, 1, "quenlor: this PC is not connected yet; run `quenlor-agent login` first\n"},
      {{"--config", cfg, "notify", "hello"}, 1, "quenlor: Quenlor isn't running on this computer"},
      {{"--config", cfg, "attach"}, 1, "quenlor: attach needs a terminal (run it in a terminal app)\n"},
      {{"--config", cfg, "login", "--api", closed.URL()},
       1,
       "quenlor: no terminal to prompt on: run `quenlor-agent login --email <you@example.com>`, then approve on your "
       "phone or run `quenlor-agent login --email <you@example.com> --code <code>`\n"},
      {{"--help"}, 0, "Print this computer's Quenlor version (also: quenlor-agent --version)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(base::ListText(c.args));
    auto r = Agent(c.args);
    EXPECT_EQ(r.status.code, c.status) << r.err;
    const std::string both = r.out + r.err;
    EXPECT_NE(both.find(c.text), std::string::npos) << both;
    EXPECT_EQ(both.find("`quenlor "), std::string::npos) << both;
  }
}

TEST(Entry, ExitNoteHoldsOnlyThisRunsError) {
  TempDir dir;
  EmptyConfig(dir);
  std::string note = dir.Write("agent-exit.log", "old text\nfrom before\n");
  auto r = Agent({"--config", dir.Join("config.toml"), "run"}, {"QUENLOR_EXIT_FILE=" + note});
  EXPECT_EQ(r.status.code, 1);
  EXPECT_EQ(r.err, "quenlor: this PC is not connected yet; run `quenlor-agent login` first\n");
  auto text = base::ReadFile(note);
  ASSERT_TRUE(text);
  std::regex line(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d) quenlor: this PC is not connected yet; run `quenlor-agent login` first\n)");
  EXPECT_TRUE(std::regex_match(*text, line)) << *text;
  struct stat st;
  ASSERT_EQ(stat(note.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A note that cannot be opened is ignored; the command behaves the same.
  auto r2 = Agent({"--config", dir.Join("config.toml"), "run"}, {"QUENLOR_EXIT_FILE=" + dir.Join("no/such/dir/x")});
  EXPECT_EQ(r2.status.code, 1);
  EXPECT_EQ(r2.err, r.err);
}

// A command line that can't be carried out says what is wrong with it and
// how to do it right, on one line, with status 1.
TEST(Entry, WrongInvocationsSayWhatIsWrong) {
  TempDir dir;
  const std::string missing = dir.Join("no-such-config.toml");
  const std::string unsigned_cfg = EmptyConfig(dir);
  const std::string notSignedIn = "quenlor: this PC is not connected yet; run `quenlor-agent login` first\n";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"--config", unsigned_cfg, "setup", "foo"},
       "quenlor: unknown setup step \"foo\": use clt, homebrew, xcode, xcode_license, ios, android, packages, kvm, "
       "linger or sleep\n"},
      {{"--config", missing, "run"}, "quenlor: config file " + missing + " doesn't exist; check --config\n"},
      {{"--config", unsigned_cfg, "run"}, notSignedIn},
      {{"--config", unsigned_cfg, "run", "--keep-awake", "sideways"},
       "quenlor: --keep-awake: unknown mode \"sideways\": use always, working or off (try `quenlor-agent run "
       "--help`)\n"},
      {{"--config", unsigned_cfg, "run", "--keep-awake", "working"}, notSignedIn},
      {{"--config", unsigned_cfg, "run", "extra"},
       "quenlor: The following argument was not expected: extra (try `quenlor-agent run --help`)\n"},
      {{"nosuchcommand"}, "quenlor: The following argument was not expected: nosuchcommand (try `quenlor-agent --help`)\n"},
      {{"notify"}, "quenlor: message is required (try `quenlor-agent notify --help`)\n"},
      {{"storage", "make-room", "--bogus"},
       "quenlor: The following argument was not expected: --bogus (try `quenlor-agent storage make-room --help`)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(base::ListText(c.args));
    auto r = Agent(c.args);
    EXPECT_EQ(r.status.code, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_FALSE(base::FileExists(missing));
}

TEST(Entry, UnparsableConfigIsReportedAndUntouched) {
  TempDir dir;
  std::string cfg = dir.Write("config.toml", "device_token = \"t\"\napi_url = \n");
  ASSERT_EQ(::chmod(cfg.c_str(), 0600), 0);  // private already: nothing but the error is printed
  auto r = Agent({"--config", cfg, "run"});
  EXPECT_EQ(r.status.code, 1);
  EXPECT_EQ(r.err.rfind("quenlor: load config " + cfg + ": line 2", 0), 0u) << r.err;
  EXPECT_EQ(*base::ReadFile(cfg), "device_token = \"t\"\napi_url = \n");
}

using Running = AgentProcess;

TEST(Run, WaitsForSignInThenRunsUntilInterrupted) {
  TempDir dir;
  std::string cfg = dir.Write("config.toml", "log_level = \"info\"\n");
  std::string note = dir.Join("agent-exit.log");
  testsupport::ClosedPort api;
  Running agent({"--config", cfg, "run", "--wait-login", "--api", api.URL()}, {"QUENLOR_EXIT_FILE=" + note});
  ASSERT_TRUE(agent.Saw("quenlor: not signed in yet; waiting for `quenlor-agent login`"));

  dir.Write("config.toml", "log_level = \"info\"\ndevice_id = \"dev-1\"\ndevice_token = \"tok\"\n");
  ASSERT_TRUE(agent.Saw("msg=\"quenlor agent starting\"")) << agent.err();
  std::string err = agent.err();
  EXPECT_NE(err.find("api=" + api.URL() + " "), std::string::npos) << err;
  EXPECT_NE(err.find("device_id=dev-1"), std::string::npos) << err;
  EXPECT_EQ(err.find("tok"), std::string::npos) << "the device token must never be logged";

  ASSERT_TRUE(agent.proc().Signal(SIGINT));
  auto st = agent.proc().WaitFor(15s);
  ASSERT_TRUE(st) << agent.err();
  EXPECT_EQ(st->code, 0) << agent.err();
  EXPECT_TRUE(agent.Saw("msg=\"quenlor agent stopped\""));
  auto text = base::ReadFile(note);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find(" received signal: interrupt\n"), std::string::npos) << *text;
  // --api replaced api_url in memory only.
  EXPECT_EQ(base::ReadFile(cfg)->find("127.0.0.1"), std::string::npos);
}

TEST(Run, ReportsItsStartToTheServiceAndKeepsItsFilesPrivate) {
  testsupport::StandIn service;
  service.Route("POST", "/v1/telemetry",
                [](const testsupport::StandIn::Request&) { return testsupport::StandIn::Reply::JSON(200, R"({"accepted":1})"); });
  TempDir dir;
  std::string cfg = dir.Write("config.toml", "device_id = \"dev-1\"\ndevice_token = \"tok-123\"\napi_url = \"" +
                                                 service.URL() + "\"\n");
  Running agent({"--config", cfg, "run"});
  ASSERT_TRUE(agent.Saw("msg=\"quenlor agent starting\""));
  ASSERT_TRUE(agent.proc().Signal(SIGTERM));
  auto st = agent.proc().WaitFor(15s);
  ASSERT_TRUE(st) << agent.err();
  EXPECT_EQ(st->code, 0) << agent.err();

  // The start event goes to the service: with the last send on the way out,
  // or, when the stop overtook it while the daemon was still starting (it is
  // then kept on disk), with the next start's first send.
  auto sent = [&] {
    bool found = false;
    for (const auto& p : service.RequestsTo("POST", "/v1/telemetry")) {
      EXPECT_EQ(p.Header("Authorization"), "Bearer tok-123");
      found = found || p.body.find("\"agent_start\"") != std::string::npos;
    }
    return found;
  };
  if (!sent()) {
    Running next({"--config", cfg, "run"});
    EXPECT_TRUE(WaitUntil(sent, 20s)) << next.err();
    EXPECT_EQ(next.Stop(), 0) << next.err();
  }
  EXPECT_TRUE(sent()) << agent.err();
  EXPECT_EQ(agent.err().find("tok-123"), std::string::npos);

  struct stat st_key;
  ASSERT_EQ(stat(dir.Join("identity.key").c_str(), &st_key), 0);
  EXPECT_EQ(st_key.st_mode & 0777, 0600u);
}

TEST(Run, InterruptWhileWaitingForSignInIsANormalEnd) {
  TempDir dir;
  Running agent({"--config", dir.Join("config.toml"), "run", "--wait-login"});
  ASSERT_TRUE(agent.Saw("waiting for `quenlor-agent login`"));
  ASSERT_TRUE(agent.proc().Signal(SIGTERM));
  auto st = agent.proc().WaitFor(15s);
  ASSERT_TRUE(st) << agent.err();
  EXPECT_EQ(st->code, 0) << agent.err();
}

TEST(App, ParseLogLevel) {
  struct Case {
    const char* text;
    base::Level want;
  } cases[] = {{" Warning ", base::Level::Warn}, {"WARN", base::Level::Warn},   {"warn", base::Level::Warn},
               {"info", base::Level::Info},      {"ERROR", base::Level::Error}, {"verbose", base::Level::Debug},
               {"", base::Level::Debug},         {"debug", base::Level::Debug}};
  for (const auto& c : cases) EXPECT_EQ(parseLogLevel(c.text), c.want) << c.text;
}

TEST(App, LoadConfigAppliesTheAPIOverride) {
  TempDir dir;
  std::string cfg = dir.Write("config.toml", "api_url = \"https://from-file.example\"\n");
  G().configPath = cfg;
  G().apiOverride = "http://127.0.0.1:4444";
  auto c = loadConfig();
  G().configPath.clear();
  G().apiOverride.clear();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->APIURL, "http://127.0.0.1:4444");
  EXPECT_EQ(*base::ReadFile(cfg), "api_url = \"https://from-file.example\"\n");
  EXPECT_EQ(exitCode(3).code(), 3);
  EXPECT_EQ(exitCode(3).message(), "exit 3");
}

}  // namespace
}  // namespace quenlor::cmd
