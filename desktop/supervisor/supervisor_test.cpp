#include "desktop/supervisor/supervisor.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>
#include <toml++/toml.h>

#include "desktop/config/config.h"
#include "desktop/supervisor/test_util.h"
#include "pkg/base/file.h"
#include "pkg/base/platform.h"
#include "pkg/base/strings.h"

namespace quenlor::desktop::supervisor {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

constexpr const char* kStarting = "echo 'time=2026-12-29T07:00:00.000Z level=INFO msg=\"quenlor agent starting\"' >&2\n";

/// The fake agent with a plan, a supervisor over it, and what it records.
struct Fixture : Folders {
  explicit Fixture(const std::string& plan, bool run_delayed = true) : Folders(run_delayed) {
    Plan(plan);
    deps = MakeDeps(QUENLOR_FAKE_AGENT);
    deps.capture_error = [this](const ErrorReport& r) {
      std::lock_guard lock(mu);
      reports.push_back(r);
    };
  }
  void Plan(const std::string& plan) { dir.Write("cfg/fake-plan", plan); }
  Supervisor& Sup() {
    if (!sup) sup = std::make_unique<Supervisor>(deps);
    return *sup;
  }
  std::vector<ErrorReport> Reports() {
    std::lock_guard lock(mu);
    return reports;
  }
  bool Exists(const std::string& name) { return base::FileExists(Cfg(name)); }

  Deps deps;
  std::mutex mu;
  std::vector<ErrorReport> reports;
  std::unique_ptr<Supervisor> sup;  // last: goes before the runtime and the folders
};

TEST(Supervisor, StartsTheAgentWithItsCommandLineAndEnvironment) {
  Fixture f(std::string("printf '%s\\n' \"$@\" > \"$dir/args\"; env > \"$dir/env\"\n") + kStarting + "echo_input\n");
  f.deps.anthropic_api_key = [] { return std::string("sk-test-key"); };
  f.deps.toolchain_env = [] { return std::vector<std::pair<std::string, std::string>>{{"QUENLOR_TOOL_X", "1"}}; };
  f.dir.Write("cfg/agent-exit.log", "a note of an earlier run\n");
  Supervisor& s = f.Sup();
  s.Start();
  ASSERT_TRUE(f.events.WaitStatuses(2));
  EXPECT_EQ(f.events.Statuses(), (Strings{"starting", "running"}));

  s.Start();  // running already: no event, no second child
  s.Send("hello\n");
  ASSERT_TRUE(f.events.WaitLine("got: hello"));
  EXPECT_EQ(f.events.Statuses().size(), 2u);

  EXPECT_EQ(*base::ReadFile(f.Cfg("args")), "run\n--config\n" + f.Cfg("config.toml") + "\n");
  Strings env = base::Split(*base::ReadFile(f.Cfg("env")), '\n');
  for (const std::string& want : Strings{"QUENLOR_DESKTOP_IPC=2", "QUENLOR_DESKTOP_CAPS=update",
                                   std::string("QUENLOR_EXIT_FILE=") + f.Cfg("agent-exit.log"),
                                   std::string("ANTHROPIC_API_KEY=sk-test-key"), std::string("QUENLOR_TOOL_X=1"),
                                   std::string("QUENLOR_CONFIG_DIR=") + f.dir.Join("cfg")}) {
    EXPECT_NE(std::find(env.begin(), env.end(), want), env.end()) << want;
  }
  EXPECT_FALSE(f.Exists("agent-exit.log")) << "the old note is removed before the spawn";
  // The first start wrote the default service address into config.toml.
  EXPECT_EQ(config::ConfigApiUrl(), config::kDefaultApiUrl);
  EXPECT_TRUE(f.events.HasLine("[supervisor] persisting agent logs to " + f.Log("agent.log") + " (rotating, ~10 MB)"));
  for (const std::string& l : f.events.Lines()) EXPECT_EQ(l.find("sk-test-key"), std::string::npos) << l;
}

TEST(Supervisor, ALineWhoseHandlingThrowsIsReportedAndTheReaderGoesOn) {
  Fixture f(std::string(kStarting) + "echo 'a poisoned line' >&2\necho 'the line after' >&2\necho_input\n");
  auto emit = f.deps.emit;
  f.deps.emit = [emit](const std::string& event, const nlohmann::ordered_json& payload) {
    if (payload.dump().find("poisoned") != std::string::npos) throw std::runtime_error("emit failed");
    emit(event, payload);
  };
  std::vector<std::string> caught;
  std::mutex mu;
  f.deps.on_exception = [&](const std::source_location& at) {
    std::lock_guard lock(mu);
    caught.push_back(std::filesystem::path(at.file_name()).filename().string() + ": " +
                     base::CurrentExceptionText("?"));
  };
  Supervisor& s = f.Sup();
  s.Start();
  ASSERT_TRUE(f.events.WaitLine("the line after"));
  s.Send("still here\n");
  ASSERT_TRUE(f.events.WaitLine("got: still here"));
  EXPECT_EQ(s.Status().state, State::kRunning);
  std::lock_guard lock(mu);
  EXPECT_EQ(caught, (Strings{"output.cpp: emit failed"}));
}

TEST(Supervisor, StopEndsTheAgentWithoutARestart) {
  Fixture f(std::string("echo 'received signal: killed' > \"$QUENLOR_EXIT_FILE\"\n") + kStarting + "echo_input\n");
  Supervisor& s = f.Sup();
  s.Start();
  ASSERT_TRUE(f.events.WaitStatuses(2));
  s.Stop();
  // The exit is handled once its note is logged.
  ASSERT_TRUE(f.events.WaitLine("[agent exit] received signal: killed"));
  EXPECT_EQ(f.events.Statuses(), (Strings{"starting", "running", "stopped"}));
  EXPECT_TRUE(f.Reports().empty());
  EXPECT_FALSE(f.events.HasLine("restarting in 3s"));
  EXPECT_TRUE(f.runtime.Delays().empty());
  EXPECT_EQ(s.Status().state, State::kStopped);
  s.Send("nobody\n");  // no child: dropped
}

TEST(Supervisor, AnUnexpectedExitIsReportedAndTheAgentStartsAgainThreeSecondsLater) {
  Fixture f(std::string(kStarting) +
            "if [ ! -e \"$dir/ran\" ]; then mark ran; exit 2; fi\n"
            "echo_input\n");
  Supervisor& s = f.Sup();
  auto t0 = std::chrono::steady_clock::now();
  s.Start();
  ASSERT_TRUE(f.events.WaitStatuses(5)) << base::Join(f.events.Statuses(), ' ');
  EXPECT_EQ(f.events.Statuses(), (Strings{"starting", "running", "error", "starting", "running"}));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 3s);
  EXPECT_TRUE(f.events.HasLine("[supervisor] agent stopped unexpectedly, restarting in 3s\u2026"));
  auto reports = f.Reports();
  ASSERT_EQ(reports.size(), 1u);
  const ErrorReport& r = reports[0];
  EXPECT_EQ(r.name, "agent_crash");
  EXPECT_EQ(r.message, "agent exited unexpectedly (exit status 2)");
  EXPECT_EQ(r.fingerprint, (Strings{"agent_exit", "exit status 2", "killed"}));
  EXPECT_EQ(r.properties["cause"], "killed");
  EXPECT_EQ(r.properties["restarts"], 1);
  EXPECT_EQ(r.properties["exit_code"], 2);
  EXPECT_FALSE(r.properties.contains("exit_note"));
  EXPECT_FALSE(r.properties.contains("signal"));
  EXPECT_TRUE(r.properties.contains("uptime_s"));
  EXPECT_EQ(f.runtime.Delays(), std::vector<int64_t>{3000});
}

TEST(Supervisor, TheExitNoteExplainsTheExit) {
  std::string many;
  for (int i = 1; i <= 200; ++i) many += "line " + std::to_string(i) + "\n";
  const std::string long_line(400, 'x');
  struct Case {
    const char* name;
    std::string note;
    std::string cause;
    std::string message;  // after "agent exited unexpectedly (exit status 1)"
    bool panic;
    Strings logged;      // the "[agent exit] " lines, in order (checked when not empty)
  };
  const Case cases[] = {
      {"error", "2026-12-29T07:00:00+01:00 starting\n2026-12-29T07:00:01+01:00 quenlor: no network\n", "error",
       ": quenlor: no network", false, {}},
      {"panic", "panic: out of range\n\ngoroutine 1 [running]:\nmain.main()\r\n", "crash", ": panic: out of range",
       true, {"[agent exit] panic: out of range", "[agent exit] goroutine 1 [running]:", "[agent exit] main.main()"}},
      {"signal", "2026-12-29T07:00:00Z received signal: terminated\n", "signal", ": received signal: terminated",
       false, {}},
      {"other", "2026-12-29T07:00:00Z something odd   \n", "crash", ": something odd", false, {}},
      {"long", long_line + "\n", "crash", ": " + long_line.substr(0, 300), false, {"[agent exit] " + long_line.substr(0, 300)}},
      {"many", many, "crash", ": line 141", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f("cat \"$dir/note\" > \"$QUENLOR_EXIT_FILE\"; exit 1\n", /*run_delayed=*/false);
    f.dir.Write("cfg/note", c.note);
    f.Sup().Start();
    ASSERT_TRUE(f.events.WaitStatuses(2));
    EXPECT_EQ(f.events.Statuses(), (Strings{"starting", "error"}));
    EXPECT_TRUE(f.events.HasLine("restarting in 3s"));
    auto reports = f.Reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].properties["cause"], c.cause);
    EXPECT_EQ(reports[0].message, "agent exited unexpectedly (exit status 1)" + c.message);
    EXPECT_EQ(reports[0].properties["panic"], c.panic);
    EXPECT_EQ(reports[0].properties["exit_note"], c.message.substr(2));
    EXPECT_EQ(reports[0].stack.empty(), c.cause != "crash");
    Strings exit_lines;
    for (const std::string& l : f.events.Lines()) {
      if (l.rfind("[agent exit] ", 0) == 0) exit_lines.push_back(l);
    }
    if (!c.logged.empty()) {
      EXPECT_EQ(exit_lines, c.logged);
    }
    if (std::string(c.name) == "many") {
      ASSERT_EQ(exit_lines.size(), 60u);
      EXPECT_EQ(exit_lines.front(), "[agent exit] line 141");
      EXPECT_EQ(exit_lines.back(), "[agent exit] line 200");
    }
    EXPECT_FALSE(f.Exists("agent-exit.log")) << "a note is read once";
    EXPECT_EQ(f.Sup().Status().state, State::kError);
  }
}

TEST(Supervisor, DesktopRequestsAreTakenOnlyFromTheRequestPipe) {
  // The agent's request descriptor is the one its environment names; its
  // standard output and error carry what anything it runs prints, so lines
  // there that look like requests are only logged, short, and never answered.
  Fixture f(std::string(kStarting) +
            "ipc=\"$QUENLOR_DESKTOP_IPC_FD\"\n"
            "echo 'quenlor-desktop-ipc {\"t\":\"busy\",\"reasons\":[\"chat running\"]}' >&$ipc\n"
            // A report without reasons: the computer is no longer busy.
            "echo 'quenlor-desktop-ipc {\"t\":\"busy\"}' >&$ipc\n"
            "echo 'quenlor-desktop-ipc {\"t\":\"hosting_approvals_get\",\"id\":\"a1\",\"secret\":\"S3CRET\"}' >&$ipc\n"
            "echo 'quenlor-desktop-ipc {\"t\":\"hosting_ticket_request\",\"id\":\"t1\",\"slug\":\"site\"}' >&$ipc\n"
            "echo 'quenlor-desktop-ipc {\"t\":\"desktop_update\",\"id\":\"u1\"}' >&$ipc\n"
            "echo 'quenlor-desktop-ipc {not json' >&$ipc\n"
            "echo 'quenlor-desktop-ipc {\"t\":\"mystery\",\"id\":\"m1\"}' >&$ipc\n"
            "echo 'plain text on the pipe' >&$ipc\n"
            "echo 'quenlor-desktop-ipc {\"t\":\"hosting_approvals_get\",\"id\":\"o1\",\"secret\":\"OUT\"}'\n"
            "echo 'quenlor-desktop-ipc {\"t\":\"hosting_approvals_get\",\"id\":\"e1\",\"secret\":\"ERR\"}' >&2\n"
            "echo 'quenlor-desktop-ipc {\"t\":\"busy\",\"reasons\":[\"forged\"]}' >&2\n"
            // A program the agent runs shares its standard error.
            "sh -c 'echo \"quenlor-desktop-ipc {\\\"t\\\":\\\"hosting_ticket_request\\\",\\\"id\\\":\\\"f1\\\"}\" >&2'\n"
            "echo 'note: quenlor-desktop-ipc {\"t\":\"hosting_approvals_get\",\"id\":\"x1\"}' >&$ipc\n"
            "echo_input\n");
  std::vector<Strings> busy;
  std::mutex mu;
  f.deps.busy = [&](const Strings& r) {
    std::lock_guard lock(mu);
    busy.push_back(r);
  };
  f.Sup().Start();
  ASSERT_TRUE(f.events.WaitLine("got: {\"t\":\"desktop_update\""));
  ASSERT_TRUE(f.events.WaitLine("got: {\"t\":\"hosting_approvals\",\"id\":\"a1\""));
  ASSERT_TRUE(f.events.WaitLine("got: {\"t\":\"hosting_ticket\""));
  ASSERT_TRUE(f.events.WaitLine("quenlor-desktop-ipc busy "));
  Strings lines = f.events.Lines();
  auto has = [&](const std::string& l) { return std::find(lines.begin(), lines.end(), l) != lines.end(); };
  EXPECT_TRUE(has("got: {\"t\":\"hosting_approvals\",\"id\":\"a1\",\"linked\":false,\"auto_approve\":false,"
                  "\"error\":\"not available yet\"}"));
  EXPECT_TRUE(has("got: {\"t\":\"hosting_ticket\",\"id\":\"t1\",\"error\":\"not available yet\",\"final\":true}"));
  EXPECT_TRUE(has("got: {\"t\":\"desktop_update\",\"id\":\"u1\",\"current\":\"\",\"checking\":false,\"checked_at\":0,"
                  "\"busy\":[],\"needs_password\":false,\"restarting\":false,\"last_at\":0,"
                  "\"error\":\"not available yet\"}"));
  for (const char* logged : {"quenlor-desktop-ipc hosting_approvals_get a1", "quenlor-desktop-ipc ? ",
                             "quenlor-desktop-ipc mystery m1", "quenlor-desktop-ipc hosting_approvals_get o1",
                             "quenlor-desktop-ipc hosting_approvals_get e1", "quenlor-desktop-ipc busy ",
                             "quenlor-desktop-ipc hosting_ticket_request f1"}) {
    EXPECT_TRUE(has(logged)) << logged;
  }
  for (const std::string& l : lines) {
    for (const char* secret : {"S3CRET", "OUT", "ERR"}) {
      EXPECT_EQ(l.find(secret), std::string::npos) << "a request's body is never logged: " << l;
    }
    EXPECT_EQ(l.find("chat running"), std::string::npos) << "a busy report is not logged: " << l;
    EXPECT_EQ(l.find("plain text"), std::string::npos) << "the pipe carries requests only: " << l;
    for (const char* id : {"o1", "e1", "x1", "m1", "f1"}) {
      EXPECT_EQ(l.find(std::string("\"id\":\"") + id + "\",\""), std::string::npos) << "not answered: " << l;
    }
  }
  std::lock_guard lock(mu);
  EXPECT_EQ(busy, (std::vector<Strings>{{"chat running"}, {}})) << "a busy line off the pipe counts for nothing";
}

TEST(Supervisor, ARequestWithAMistypedOrRepeatedKeyIsDropped) {
  // Each bad line is logged by kind and id and reaches no handler; the last
  // line of each kind is sound, and its answer comes after every bad one was
  // read (the handlers run in the order the lines came).
  const char* bad[] = {
      R"({"t":"hosting_ticket_request","id":"t-auto-only-text","auto_only":"yes"})",
      R"({"t":"hosting_ticket_request","id":"t-auto-only-null","auto_only":null})",
      R"({"t":"hosting_ticket_request","id":"t-slug-twice","slug":"a","slug":"b"})",
      R"({"t":"hosting_ticket_request","id":"t-slug-number","slug":5})",
      R"({"t":"hosting_ticket_request","id":"t-chat-null","chat":null})",
      R"({"t":"hosting_ticket_request","id":"t-id-twice","id":"t-again"})",
      R"({"t":"hosting_approvals_set","id":"a-minter-number","minter":7,"auto_approve":false})",
      R"({"t":"hosting_approvals_set","id":"a-auto-text","auto_approve":"true"})",
      R"({"t":"hosting_approvals_set","id":"a-extra-twice","auto_approve":false,"x":1,"x":2})",
  };
  std::string plan = std::string(kStarting) + "ipc=\"$QUENLOR_DESKTOP_IPC_FD\"\n";
  auto send = [&](const std::string& body) { plan += "echo '" + std::string(kIpcPrefix) + body + "' >&$ipc\n"; };
  for (const char* b : bad) send(b);
  send(R"({"t":"hosting_approvals_set","id":"a-ok","auto_approve":null,"minter":"m"})");
  send(R"( {"t":"hosting_ticket_request","id":"t-ok","slug":"s","chat":"c","auto_only":true,"force":"x"} )");
  plan += "echo_input\n";
  Fixture f(plan);
  std::mutex mu;
  Strings handled;
  IpcRequest ticket;
  f.deps.hosting_ticket = [&](const IpcRequest& r) {
    std::lock_guard lock(mu);
    handled.push_back(r.id);
    ticket = r;
    return TicketResult{};
  };
  f.deps.hosting_approvals = [&](const IpcRequest& r) {
    std::lock_guard lock(mu);
    handled.push_back(r.id + (r.auto_approve ? " auto set" : " auto absent"));
    return Approvals{};
  };
  f.Sup().Start();
  ASSERT_TRUE(f.events.WaitLine(R"(got: {"t":"hosting_ticket","id":"t-ok"})"));
  ASSERT_TRUE(f.events.WaitLine(R"(got: {"t":"hosting_approvals","id":"a-ok")"));
  for (const char* b : bad) {
    auto envelope = nlohmann::json::parse(b);
    const std::string id = envelope["id"];
    SCOPED_TRACE(id);
    EXPECT_TRUE(f.events.HasLine(std::string(kIpcPrefix) + envelope["t"].get<std::string>() + " "));
    EXPECT_FALSE(f.events.HasLine("\"id\":\"" + id + "\"")) << "answered";
  }
  std::lock_guard lock(mu);
  EXPECT_EQ(handled, (Strings{"a-ok auto absent", "t-ok"}));
  EXPECT_EQ(ticket.slug, "s");
  EXPECT_EQ(ticket.chat, "c");
  EXPECT_TRUE(ticket.auto_only);
}

TEST(Supervisor, TurningAutoApprovalOnWaitsForTheUsersYes) {
  struct Case {
    bool yes;
    std::string seen;  // the request the hosting service gets
  };
  for (const Case& c : {Case{false, "hosting_approvals_get - -"}, Case{true, "hosting_approvals_set m true"}}) {
    SCOPED_TRACE(c.yes);
    Fixture f(std::string(kStarting) +
              "echo 'quenlor-desktop-ipc {\"t\":\"hosting_approvals_set\",\"id\":\"s1\",\"minter\":\"m\","
              "\"auto_approve\":true}' >&\"$QUENLOR_DESKTOP_IPC_FD\"\n"
              "echo_input\n");
    std::atomic<int> asked{0};
    std::string seen;
    std::mutex mu;
    f.deps.confirm = [&](const std::string& q, std::chrono::steady_clock::time_point) {
      ++asked;
      EXPECT_NE(q.find("automatic"), std::string::npos);
      return c.yes;
    };
    f.deps.hosting_approvals = [&](const IpcRequest& r) {
      std::lock_guard lock(mu);
      seen = r.t + " " + r.minter.value_or("-") + " " +
             (r.auto_approve ? (*r.auto_approve ? "true" : "false") : "-");
      return Approvals{true, c.yes, ""};
    };
    f.Sup().Start();
    std::string answer = std::string("got: {\"t\":\"hosting_approvals\",\"id\":\"s1\",\"linked\":true,\"auto_approve\":") +
                         (c.yes ? "true" : "false") + "}";
    ASSERT_TRUE(f.events.WaitLine(answer));
    EXPECT_EQ(asked, 1);
    std::lock_guard lock(mu);
    EXPECT_EQ(seen, c.seen);
  }
}

TEST(Supervisor, TheQuestionEndsWhenTheAgentStopsWaitingAndALateYesChangesNothing) {
  Fixture f(std::string(kStarting) +
            "echo 'quenlor-desktop-ipc {\"t\":\"hosting_approvals_set\",\"id\":\"s1\",\"auto_approve\":true}' "
            ">&\"$QUENLOR_DESKTOP_IPC_FD\"\n"
            "echo_input\n");
  f.deps.approvals_wait = 200ms;
  std::mutex mu;
  std::optional<std::chrono::steady_clock::duration> left;  // when asked, until the end of the wait
  Strings seen;
  f.deps.confirm = [&](const std::string&, std::chrono::steady_clock::time_point until) {
    {
      std::lock_guard lock(mu);
      left = until - std::chrono::steady_clock::now();
    }
    // The user says yes only once the agent no longer waits.
    while (std::chrono::steady_clock::now() <= until) std::this_thread::sleep_until(until + 1ms);
    return true;
  };
  f.deps.hosting_approvals = [&](const IpcRequest& r) {
    std::lock_guard lock(mu);
    seen.push_back(r.t + (r.auto_approve ? " auto" : ""));
    return Approvals{true, false, ""};
  };
  f.Sup().Start();
  ASSERT_TRUE(f.events.WaitLine(R"(got: {"t":"hosting_approvals","id":"s1","linked":true,"auto_approve":false})"));
  std::lock_guard lock(mu);
  ASSERT_TRUE(left);
  EXPECT_LE(*left, 200ms) << "the question lasts no longer than the agent waits";
  EXPECT_EQ(seen, Strings{"hosting_approvals_get"});
}

TEST(Supervisor, ALateExitOfAnEarlierAgentLeavesTheNewOneAlone) {
  // The first agent leaves a process of its own session behind that holds
  // its output open and keeps printing, so that its reader is still draining
  // when the next agent has started; the test lets it go at the end.
  Fixture f(std::string("if [ ! -e \"$dir/ran\" ]; then mark ran\n"
                        "  setsid sh -c 'while [ -d \"$0\" ] && [ ! -e \"$0/release\" ]; do echo tick: listening; sleep 0.05; done' \"$dir\" &\n"
                        "else\n"
                        "  echo '2026-12-29T07:00:00Z quenlor: the second note' > \"$QUENLOR_EXIT_FILE\"\n"
                        "  echo 'second run' >&2\n"
                        "fi\n") +
            kStarting + "echo_input\n");
  Supervisor& s = f.Sup();
  s.Start();
  ASSERT_TRUE(f.events.WaitStatuses(2));
  ASSERT_TRUE(f.events.WaitLine("tick"));
  s.Stop();
  // What the stopped agent's leftovers still print does not show it running.
  size_t seen = f.events.Lines().size();
  ASSERT_TRUE(f.events.Wait([&] { return f.events.Lines().size() > seen + 2; }));
  EXPECT_EQ(s.Status().state, State::kStopped);
  EXPECT_EQ(f.events.Statuses(), (Strings{"starting", "running", "stopped"}));
  s.Start();
  ASSERT_TRUE(f.events.WaitLine("second run"));
  ASSERT_TRUE(f.events.WaitStatuses(5));
  f.dir.Write("cfg/release", "");
  ASSERT_TRUE(f.events.WaitLine("[supervisor] an earlier agent process ended (signal 9)"));

  EXPECT_EQ(f.events.Statuses(), (Strings{"starting", "running", "stopped", "starting", "running"}));
  EXPECT_EQ(s.Status().state, State::kRunning);
  EXPECT_FALSE(f.events.HasLine("unexpectedly"));
  EXPECT_TRUE(f.Reports().empty());
  EXPECT_TRUE(f.Exists("agent-exit.log")) << "the new agent's note stays";
  s.Send("still here\n");
  EXPECT_TRUE(f.events.WaitLine("got: still here")) << "the new agent's handle stays";
}

TEST(Supervisor, AgentLogRotatesAtFiveMebibytes) {
  struct Case {
    size_t line_len;
    bool rotated;
  };
  for (const Case& c : {Case{8, false}, Case{9, true}, Case{10, true}}) {
    SCOPED_TRACE(c.line_len);
    Fixture f("echo \"$(cat \"$dir/line\")\"\necho_input\n");
    const std::string line = std::string("0123456789abcdef").substr(0, c.line_len);
    f.dir.Write("cfg/line", line);
    const std::string log = f.Log("agent.log");
    const std::string first = "[supervisor] persisting agent logs to " + log + " (rotating, ~10 MB)";
    const uint64_t before = 5'242'870 - (first.size() + 1);
    ASSERT_TRUE(base::MkdirAll(f.dir.Join("logs")));
    { std::ofstream(log).put('x'); }
    ASSERT_EQ(::truncate(log.c_str(), static_cast<off_t>(before)), 0);
    f.Sup().Start();
    ASSERT_TRUE(f.events.Wait([&] {
      Strings l = f.events.Lines();
      return std::find(l.begin(), l.end(), line) != l.end();
    }));
    struct stat st {};
    const uint64_t total = 5'242'870 + c.line_len + 1;
    if (c.rotated) {
      ASSERT_EQ(::stat((log + ".1").c_str(), &st), 0);
      EXPECT_EQ(static_cast<uint64_t>(st.st_size), total);
      ASSERT_EQ(::stat(log.c_str(), &st), 0);
      EXPECT_EQ(st.st_size, 0);
    } else {
      EXPECT_NE(::stat((log + ".1").c_str(), &st), 0);
      ASSERT_EQ(::stat(log.c_str(), &st), 0);
      EXPECT_EQ(static_cast<uint64_t>(st.st_size), total);
    }
  }
}

TEST(Supervisor, TheRingKeepsTheLast500Lines) {
  Fixture f("exit 0\n");
  Supervisor& s = f.Sup();
  for (int i = 1; i <= 501; ++i) s.PushLog("line " + std::to_string(i));
  Strings lines = s.Logs();
  ASSERT_EQ(lines.size(), 500u);
  EXPECT_EQ(lines.front(), "line 2");
  EXPECT_EQ(lines.back(), "line 501");
  EXPECT_FALSE(s.LogPath()) << "agent.log is opened by the first start";
}

TEST(Supervisor, AnAgentThatCannotBeStartedSetsError) {
  struct Case {
    const char* name;
    std::function<base::Result<std::string>()> program;
    std::string logged;
  };
  const Case cases[] = {
      {"missing", [] { return base::Result<std::string>("/nonexistent/quenlor-agent"); },
       "[error] agent spawn failed: exec \"/nonexistent/quenlor-agent\": no such file or directory"},
      {"unresolved", [] { return base::Result<std::string>(base::Fail("no executable path")); },
       "[error] sidecar resolve failed: no executable path"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f("");
    f.deps.agent_program = c.program;
    f.Sup().Start();
    EXPECT_EQ(f.events.Statuses(), (Strings{"starting", "error"}));
    EXPECT_TRUE(f.events.HasLine(c.logged)) << base::Join(f.events.Lines(), '\n');
    EXPECT_EQ(f.Sup().Status().state, State::kError);
  }
}

TEST(Supervisor, EveryStartLetsForwardsReachTheModelServer) {
  struct Case {
    std::string ports;
    std::string want;  // empty: the file is not rewritten
  };
  const Case cases[] = {
      {"[8080]", "[ 8080, 11434 ]"},
      {"[]", ""},
      {"[8080, 11434]", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ports);
    Fixture f("exit 0\n", /*run_delayed=*/false);
    std::string path = f.dir.Write("cfg/config.toml", "api_url = 'https://x.test'\n[forward]\nallowed_ports = " +
                                                          c.ports + "\n");
    struct stat before {};
    ::stat(path.c_str(), &before);
    f.Sup().Start();
    struct stat after {};
    ::stat(path.c_str(), &after);
    EXPECT_EQ(before.st_ino != after.st_ino, !c.want.empty());
    if (!c.want.empty()) {
      EXPECT_EQ(*base::ReadFile(path), "api_url = 'https://x.test'\n\n[forward]\nallowed_ports = " + c.want + "\n");
    }
  }
}

TEST(Supervisor, SignInCodeAndControlLines) {
  Fixture f(std::string("echo 'level=INFO msg=login_code note=none' >&2\n"
                        "echo 'level=INFO msg=login_code code=123456' >&2\n") +
            kStarting +
            "if [ ! -e \"$dir/ran\" ]; then mark ran\n"
            "  echo 'msg=android_setup_requested msg=ios_setup_requested msg=ollama_restart_requested' >&2\n"
            "  echo 'msg=ollama_update_requested' >&2\n"
            "  echo 'level=WARN msg=agent_restart_requested' >&2\n"
            "fi\n"
            "echo_input\n");
  std::mutex mu;
  Strings asked;
  auto note = [&](const char* what) {
    return [&, what] {
      std::lock_guard lock(mu);
      asked.push_back(what);
    };
  };
  f.deps.android_setup = note("android");
  f.deps.ios_setup = note("ios");
  f.deps.restart_model_server = note("restart model server");
  f.deps.update_model_server = note("update model server");
  f.Sup().Start();
  // The restart request stops the agent and starts it again a second later;
  // the second run announces the code again.
  ASSERT_TRUE(f.events.WaitStatuses(7)) << base::Join(f.events.Statuses(), ' ');
  EXPECT_EQ(f.events.Statuses(),
            (Strings{"starting", "starting", "running", "stopped", "starting", "starting", "running"}));
  EXPECT_EQ(f.Sup().Status().login_code, std::optional<std::string>("123456"));
  EXPECT_EQ(f.runtime.Delays(), std::vector<int64_t>{1000});
  std::lock_guard lock(mu);
  std::sort(asked.begin(), asked.end());
  EXPECT_EQ(asked, (Strings{"android", "ios", "restart model server", "update model server"}));
}

TEST(Supervisor, TheModelServerFollowsTheAgent) {
  Fixture f(std::string(kStarting) + "echo_input\n");
  std::atomic<int> ensured{0}, stopped{0};
  f.deps.ensure_model_server = [&] { ++ensured; };
  f.deps.stop_model_server = [&] { ++stopped; };
  f.deps.agent_program = [] { return base::Result<std::string>("/nonexistent/quenlor-agent"); };
  Supervisor& s = f.Sup();
  s.Start();  // fails: error
  s.Stop();   // no child, still stopped and the model server stopped
  ASSERT_TRUE(testsupport::WaitUntil([&] { return stopped == 1; }));
  EXPECT_EQ(f.events.Statuses(), (Strings{"starting", "error", "stopped"}));
  EXPECT_EQ(ensured, 0) << "only a spawned agent brings the model server up";
}

TEST(Supervisor, TheAgentDiesWithTheDesktop) {
  // A process of its own runs a supervisor, starts the agent and ends
  // without stopping it; the agent (which waits on nothing of ours) must go
  // with it.
  testsupport::TempDir dir;
  const std::string pid_file = dir.Join("pid");
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_EXIT(
      {
        Fixture f("mark pid $$\nmv \"$dir/pid\" '" + pid_file + "'\nexec sleep 1000\n");
        f.Sup().Start();
        bool seen = testsupport::WaitUntil([&] { return base::FileExists(pid_file); }, std::chrono::seconds(30));
        std::filesystem::remove_all(f.dir.path());
        std::_Exit(seen ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
  auto text = base::ReadFile(pid_file);
  ASSERT_TRUE(text);
  pid_t pid = static_cast<pid_t>(std::stol(*text));
  auto gone = [pid] {
    auto stat = base::ReadFile("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return true;
    size_t paren = stat->rfind(')');
    return paren != std::string::npos && paren + 2 < stat->size() && (*stat)[paren + 2] == 'Z';
  };
  bool ended = testsupport::WaitUntil(gone, std::chrono::seconds(30));
  if (!ended) ::kill(pid, SIGKILL);
  EXPECT_TRUE(ended) << "the agent outlived the desktop";
}

// The application closes the supervisor before the services its readers
// reach go: the agent is ended and its reader joined on return, and no
// start follows, while the object stays for those that still hold it.
TEST(Supervisor, CloseEndsTheAgentAndNothingStartsItAgain) {
  testsupport::TempDir marks;
  const std::string pid_file = marks.Join("pid");
  Fixture f(std::string(kStarting) + "mark pid $$\nmv \"$dir/pid\" '" + pid_file + "'\nexec sleep 1000\n");
  Supervisor& s = f.Sup();
  s.Start();
  ASSERT_TRUE(f.events.WaitStatuses(2));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return base::FileExists(pid_file); }, 30s));
  const auto text = base::ReadFile(pid_file);
  ASSERT_TRUE(text);
  const pid_t pid = static_cast<pid_t>(std::stol(*text));
  s.Close();
  EXPECT_NE(::kill(pid, 0), 0) << "the agent outlived the close";
  s.Close();
  const Strings statuses = f.events.Statuses();
  s.Start();
  EXPECT_EQ(f.events.Statuses(), statuses) << "a start after the close";
}

TEST(AgentProgram, FromTheEnvironmentElseBesideThisProgram) {
  auto exe = base::ExecutablePath();
  ASSERT_TRUE(exe);
  struct Case {
    const char* env;
    std::string want;
  };
  const Case cases[] = {
      {nullptr, base::DirName(*exe) + "/quenlor-agent"},
      {"", base::DirName(*exe) + "/quenlor-agent"},
      {"/opt/q/quenlor-agent", "/opt/q/quenlor-agent"},
  };
  for (const Case& c : cases) {
    testsupport::ScopedEnv env("QUENLOR_AGENT_PATH", c.env);
    auto got = DefaultAgentProgram();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.want);
  }
  testsupport::TempDir data;
  testsupport::ScopedEnv env("XDG_DATA_HOME", data.path());
  EXPECT_EQ(*DefaultLogDir(), data.path() + "/dev.quenlor.desktop/logs");
}

TEST(Supervisor, AStopDuringTheThreeSecondsCancelsTheRestart) {
  Fixture f("exit 2\n");
  Supervisor& s = f.Sup();
  s.Start();
  ASSERT_TRUE(f.events.WaitStatuses(2));
  s.Stop();
  // Every task posted so far has run, the delayed start included.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return f.runtime.Ran() >= 3; }, std::chrono::seconds(30)));
  EXPECT_EQ(f.runtime.Delays(), std::vector<int64_t>{3000});
  EXPECT_EQ(f.events.Statuses(), (Strings{"starting", "error", "stopped"}));
}

TEST(Supervisor, KeyAndResourcesInTheChildsEnvironment) {
  struct Case {
    const char* name;
    std::string key;
    const char* inherited;
    Strings bridges;  // files made in the resource folder; none: no resource folder
    Strings want;     // lines the environment holds
    Strings not_want; // prefixes it must not hold
    bool bridge_logged;
  };
  const Case cases[] = {
      {"no key", "", nullptr, {}, {}, {"ANTHROPIC_API_KEY=", "QUENLOR_RESOURCES="}, false},
      {"inherited key stays", "", "from-env", {}, {"ANTHROPIC_API_KEY=from-env"}, {}, false},
      {"setting wins", "from-setting", "from-env", {}, {"ANTHROPIC_API_KEY=from-setting"}, {}, false},
      {"no bridge", "", nullptr, {"other.txt"}, {"QUENLOR_RESOURCES=@"}, {"QUENLOR_CLAUDE_BRIDGE="}, false},
      {"both bridges", "", nullptr, {"resources/claude-bridge/bridge.mjs", "claude-bridge/bridge.mjs"},
       {"QUENLOR_RESOURCES=@", "QUENLOR_CLAUDE_BRIDGE=@/resources/claude-bridge/bridge.mjs"}, {}, true},
      {"second bridge", "", nullptr, {"claude-bridge/bridge.mjs"},
       {"QUENLOR_CLAUDE_BRIDGE=@/claude-bridge/bridge.mjs"}, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::ScopedEnv inherited("ANTHROPIC_API_KEY", c.inherited);
    Fixture f("env > \"$dir/env.tmp\"; mv \"$dir/env.tmp\" \"$dir/env\"; echo_input\n", /*run_delayed=*/false);
    f.deps.anthropic_api_key = [k = c.key] { return k; };
    const std::string res = f.dir.Join("res");
    if (c.bridges.empty()) {
      f.deps.resources_dir = [] { return std::optional<std::string>(); };
    } else {
      for (const std::string& b : c.bridges) f.dir.Write("res/" + b, "");
      f.deps.resources_dir = [res] { return std::optional<std::string>(res); };
    }
    f.Sup().Start();
    ASSERT_TRUE(testsupport::WaitUntil([&] { return f.Exists("env"); }, std::chrono::seconds(30)));
    Strings env = base::Split(*base::ReadFile(f.Cfg("env")), '\n');
    for (std::string want : c.want) {
      if (size_t at = want.find('@'); at != std::string::npos) want.replace(at, 1, res);
      EXPECT_NE(std::find(env.begin(), env.end(), want), env.end()) << want;
    }
    for (const std::string& prefix : c.not_want) {
      for (const std::string& e : env) EXPECT_NE(e.rfind(prefix, 0), 0u) << e;
    }
    EXPECT_EQ(f.events.HasLine("[info] claude bridge: "), c.bridge_logged);
  }
}

TEST(Supervisor, WithoutAResourceFolderGivenTheProgramsOwnFolderIsTheAgentsResources) {
  Fixture f("env > \"$dir/env.tmp\"; mv \"$dir/env.tmp\" \"$dir/env\"; echo_input\n", /*run_delayed=*/false);
  f.Sup().Start();
  ASSERT_TRUE(testsupport::WaitUntil([&] { return f.Exists("env"); }, std::chrono::seconds(30)));
  Strings env = base::Split(*base::ReadFile(f.Cfg("env")), '\n');
  auto exe = base::ExecutablePath();
  ASSERT_TRUE(exe);
  const std::string want = "QUENLOR_RESOURCES=" + base::DirName(*exe);
  EXPECT_NE(std::find(env.begin(), env.end(), want), env.end()) << want;
}

TEST(Supervisor, TheResourceFolderOfAnInstalledPackageOrOfABundle) {
  testsupport::TempDir dir;
  dir.Write("usr/lib/Quenlor/claude-bridge/bridge.mjs", "");
  dir.Write("usr/bin/quenlor", "");
  dir.Write("opt/bin/quenlor", "");
  dir.Write("bundle/quenlor", "");
  const struct {
    std::string exe, want;
  } cases[] = {
      {"usr/bin/quenlor", "usr/lib/Quenlor"},
      // A bin folder with no lib/Quenlor beside it is a bundle's own folder.
      {"opt/bin/quenlor", "opt/bin"},
      {"bundle/quenlor", "bundle"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.exe);
    EXPECT_EQ(ResourcesDirFor(dir.Join(c.exe)), dir.Join(c.want));
  }
}

}  // namespace
}  // namespace quenlor::desktop::supervisor
