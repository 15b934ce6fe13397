// The dev server commands through the real program: metro's lock, check,
// start and follow against a small Metro stand-in, and dev-watch's live
// reload restarting a real website through the website task's script.
#include "agent/cmd/quenlor/devcmds.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>

#include "agent/cmd/quenlor/agent_process_test.h"
#include "agent/internal/tasks/tasks.h"
#include <nlohmann/json.hpp>

#include "pkg/base/file.h"
#include "pkg/base/process.h"
#include "pkg/base/strings.h"
#include "testsupport/closed_port.h"
#include "testsupport/tempdir.h"

namespace quenlor::cmd {
namespace {

using namespace std::chrono_literals;
using testsupport::HeldPort;
using testsupport::TempDir;
using testsupport::WaitUntil;

TEST(DevCommands, MergeEnv) {
  struct Case {
    std::vector<std::string> base, extra, want;
  } cases[] = {
      {{"Path=A", "HOME=B"}, {"PATH=C", "NEW=D", "BROKEN"}, {"PATH=C", "HOME=B", "NEW=D"}},
      {{"A=1"}, {"A=2", "a=3"}, {"a=3"}},
      {{"A=1", "a=2"}, {"a=9"}, {"a=9", "a=2"}},
      {{"EMPTY="}, {"EMPTY=x=y"}, {"EMPTY=x=y"}},
      {{}, {"=odd", "K=v"}, {"=odd", "K=v"}},
  };
  for (const auto& c : cases) EXPECT_EQ(mergeEnv(c.base, c.extra), c.want);
}

// A dev server stand-in: answers /status as Metro does once it runs, and a
// page elsewhere; prints a line when it starts.
constexpr const char* kServer = R"(import http.server, sys
port = int(sys.argv[1])
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = b'packager-status:running' if self.path == '/status' else b'<html>app</html>'
        self.send_response(200)
        self.send_header('Content-Type', 'text/html')
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *a):
        pass
print('server up', flush=True)
http.server.HTTPServer(('127.0.0.1', port), H).serve_forever()
)";

struct Agent {
  TempDir runtime;
  std::vector<std::string> Env(std::vector<std::string> extra = {}) const {
    extra.push_back("XDG_RUNTIME_DIR=" + runtime.path());
    return AgentEnv(extra);
  }
  base::Output Run(const std::string& dir, std::vector<std::string> args) const {
    base::Command c;
    c.program = QUENLOR_AGENT_BIN;
    c.args = std::move(args);
    c.dir = dir;
    c.env = Env();
    auto out = base::RunCapture(c, 60s);
    EXPECT_TRUE(out) << out.error().message();
    return out ? *out : base::Output{};
  }
};

TEST(DevCommands, MetroLockIsOwnedByALiveProcess) {
  Agent a;
  TempDir t;
  const HeldPort held;  // the lock's name only: nothing binds it
  const std::string port = "--port=" + std::to_string(held.Port());
  auto no_owner = a.Run(t.path(), {"metro", "lock", port});
  EXPECT_EQ(no_owner.status.code, 1);
  EXPECT_NE(no_owner.err.find("no descriptor locks on Windows: use --owner"), std::string::npos) << no_owner.err;

  base::Command sleeper;
  sleeper.program = "sleep";
  sleeper.args = {"600"};
  auto holder = base::Process::Start(sleeper);
  ASSERT_TRUE(holder);
  const std::string held_by = "--owner=" + std::to_string(holder->pid());
  EXPECT_EQ(a.Run(t.path(), {"metro", "lock", port, held_by}).status.code, 0);
  EXPECT_EQ(a.Run(t.path(), {"metro", "lock", port, held_by, "--nowait"}).status.code, 0);  // its own lock
  auto busy = a.Run(t.path(), {"metro", "lock", port, "--owner=" + std::to_string(getpid()), "--nowait"});
  EXPECT_EQ(busy.status.code, 1);
  EXPECT_EQ(busy.out + busy.err, "");
  // Another owner's unlock leaves the lock in place.
  EXPECT_EQ(a.Run(t.path(), {"metro", "unlock", port, "--owner=" + std::to_string(getpid())}).status.code, 0);
  EXPECT_EQ(a.Run(t.path(), {"metro", "lock", port, "--owner=" + std::to_string(getpid()), "--nowait"}).status.code,
            1);
  // Once the owner has ended, the next start takes the lock over.
  holder->Terminate(2s);
  EXPECT_EQ(a.Run(t.path(), {"metro", "lock", port, "--owner=" + std::to_string(getpid()), "--nowait"}).status.code,
            0);
  // The lock lives in the private runtime folder, closed to other users.
  struct stat st {};
  ASSERT_EQ(::stat((a.runtime.path() + "/quenlor/metro").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(DevCommands, MetroKeepsTheDevServerBetweenRuns) {
  Agent a;
  TempDir t;
  t.Write("app/package.json", R"({"name":"app"})");
  const std::string app = t.Join("app");
  t.Write("app/server.py", kServer);
  t.Write("other/x", "");
  const HeldPort held;  // the test's server binds it while it is held
  const int p = held.Port();
  const std::string port = "--port=" + std::to_string(p);

  auto free = a.Run(app, {"metro", "check", port});
  EXPECT_EQ(free.status.code, 10);
  EXPECT_EQ(free.out, "free\n");

  auto started = a.Run(app, {"metro", "start", port, "--detach", "--", "python3", "server.py", std::to_string(p)});
  ASSERT_EQ(started.status.code, 0) << started.err;
  auto pid = base::ParseInt(base::TrimSpace(started.out));
  ASSERT_TRUE(pid) << started.out;

  auto reuse = a.Run(app, {"metro", "check", port, "--platform=ios", "--wait=30s"});
  EXPECT_EQ(reuse.status.code, 0) << reuse.out;
  EXPECT_EQ(reuse.out, "reuse\n");
  auto state = base::ReadFile(a.runtime.path() + "/quenlor/metro/" + std::to_string(p) + ".json");
  ASSERT_TRUE(state);
  EXPECT_NE(state->find("\"platform\":\"ios\""), std::string::npos) << *state;

  auto busy = a.Run(t.Join("other"), {"metro", "check", port});
  EXPECT_EQ(busy.status.code, 11);
  EXPECT_EQ(busy.out, "busy\n");

  auto follow = base::Process::Start([&] {
    base::Command c;
    c.program = QUENLOR_AGENT_BIN;
    c.args = {"metro", "follow", port};
    c.dir = app;
    c.env = a.Env();
    c.out = base::Stdio::Pipe();
    return c;
  }());
  ASSERT_TRUE(follow);
  std::string followed;
  int fd = follow->fd(base::Process::Stream::kOut);
  ::fcntl(fd, F_SETFL, O_NONBLOCK);
  EXPECT_TRUE(WaitUntil(
      [&] {
        char buf[256];
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) followed.append(buf, static_cast<size_t>(n));
        return followed.find("server up") != std::string::npos;
      },
      30s));
  follow->Signal(SIGTERM);
  auto fst = follow->WaitFor(20s);
  ASSERT_TRUE(fst);
  EXPECT_EQ(fst->code, 0);  // stopped by a signal

  // A change of the package files makes the kept server stale.
  t.Write("app/package.json", R"({"name":"app","version":"2"})");
  EXPECT_EQ(a.Run(app, {"metro", "check", port}).out, "stale\n");

  // A new start replaces the recorded server; one that exits shows its log
  // and ends with its status.
  auto ended = a.Run(app, {"metro", "start", port, "--", "sh", "-c", "echo last words; exit 3"});
  EXPECT_EQ(ended.status.code, 3);
  EXPECT_NE(ended.out.find("last words"), std::string::npos) << ended.out;
  EXPECT_TRUE(WaitUntil([&] { return ::kill(static_cast<pid_t>(*pid), 0) != 0; }, 20s));
  auto gone = a.Run(app, {"metro", "follow", port});
  EXPECT_EQ(gone.status.code, 1);
  EXPECT_NE(gone.err.find("the dev server isn't running"), std::string::npos) << gone.err;
}

// A dev server whose /status answer is chosen by its second argument: a
// running Metro's, an error status with Metro's words (the check reads the
// body, not the status), or a starting server that names them only in a
// header.
constexpr const char* kStatusServer = R"(import http.server, sys
port, mode = int(sys.argv[1]), sys.argv[2]
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'
    def do_GET(self):
        status, body, extra = 200, b'packager-status:running', []
        if mode == 'error':
            status = 500
        if mode == 'header':
            body, extra = b'packager-status:starting', [('X-Packager', 'packager-status:running')]
        self.send_response(status)
        for k, v in extra:
            self.send_header(k, v)
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *a):
        pass
server = http.server.HTTPServer(('127.0.0.1', port), H)
print('server up', flush=True)
server.serve_forever()
)";

TEST(DevCommands, MetroCheckGoesByTheStatusAnswersCodeAndBody) {
  Agent a;
  TempDir t;
  t.Write("app/package.json", R"({"name":"app"})");
  t.Write("app/server.py", kStatusServer);
  const std::string app = t.Join("app");
  const HeldPort held;  // the test's server binds it while it is held
  const int p = held.Port();
  const std::string port = "--port=" + std::to_string(p);
  const std::string log = a.runtime.path() + "/quenlor/metro/" + std::to_string(p) + ".log";
  struct Case {
    const char* mode;
    int code;
    const char* out;
  } cases[] = {{"running", 0, "reuse\n"}, {"error", 0, "reuse\n"}, {"header", 13, "starting\n"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    auto started =
        a.Run(app, {"metro", "start", port, "--detach", "--", "python3", "server.py", std::to_string(p), c.mode});
    ASSERT_EQ(started.status.code, 0) << started.err;
    // The server listens before it says so.
    ASSERT_TRUE(WaitUntil(
        [&] {
          auto s = base::ReadFile(log);
          return s && s->find("server up") != std::string::npos;
        },
        30s));
    auto check = a.Run(app, {"metro", "check", port});
    EXPECT_EQ(check.status.code, c.code);
    EXPECT_EQ(check.out, c.out);
  }
  auto state = base::ReadFile(a.runtime.path() + "/quenlor/metro/" + std::to_string(p) + ".json");
  ASSERT_TRUE(state);
  ::kill(-nlohmann::json::parse(*state)["pid"].get<pid_t>(), SIGKILL);
}

TEST(DevCommands, LiveReloadRestartsAWebsiteWhenItsCodeChanges) {
  Agent a;
  TempDir t;
  const HeldPort held;  // the test's server binds it while it is held
  const int p = held.Port();
  t.Write("site/server.py", std::string(kServer) + "# one\n");
  t.Write("site/runs.sh", "echo run >> runs.txt\nexec python3 server.py \"$PORT\"\n");
  auto cmd = tasks::Tasks().Command(
      {"@quenlor-task", "dev-server", R"({"mode":"website","custom":"sh runs.sh","port":)" + std::to_string(p) + "}"},
      t.Join("site"), false);
  ASSERT_TRUE(cmd) << cmd.error().message();
  const std::string log = t.Join("out.log");
  int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  base::Command c;
  c.program = cmd->Program;
  c.args = cmd->Args;
  c.dir = t.Join("site");
  c.env = a.Env({"QUENLOR_AGENT=" + std::string(QUENLOR_AGENT_BIN)});
  c.out = base::Stdio::Fd(fd);
  c.err = base::Stdio::Fd(fd);
  auto script = base::Process::Start(c);
  ::close(fd);
  ASSERT_TRUE(script);
  auto slurp = [&](const std::string& path) {
    auto s = base::ReadFile(path);
    return s ? *s : "";
  };
  ASSERT_TRUE(WaitUntil([&] { return slurp(log).find("Your website is ready on http://localhost:" +
                                                     std::to_string(p)) != std::string::npos; },
                        30s))
      << slurp(log);
  // A page-only change reloads the page and leaves the server running.
  t.Write("site/style.css", "body{}");
  ASSERT_TRUE(WaitUntil([&] { return slurp(log).find("[quenlor] website changed: reloading the page") !=
                                     std::string::npos; },
                        30s))
      << slurp(log);
  EXPECT_EQ(slurp(t.Join("site/runs.txt")), "run\n");
  // A code change restarts it.
  t.Write("site/server.py", std::string(kServer) + "# two\n");
  ASSERT_TRUE(WaitUntil([&] { return slurp(t.Join("site/runs.txt")) == "run\nrun\n"; }, 40s)) << slurp(log);
  EXPECT_NE(slurp(log).find("[quenlor] website code changed: restarting it"), std::string::npos) << slurp(log);
  EXPECT_TRUE(WaitUntil([&] {
    auto s = slurp(log);
    auto at = s.find("restarting it");
    return at != std::string::npos && s.find("reloading the page", at) != std::string::npos;
  }, 40s)) << slurp(log);
  EXPECT_EQ(slurp(log).find("__QUENLOR_EXIT__"), std::string::npos);
  script->Terminate(2s);
}


// A background task script with its output in a file.
struct Script {
  std::optional<base::Process> proc;
  std::string log;
  std::string Out() const {
    auto s = base::ReadFile(log);
    return s ? *s : "";
  }
  bool Saw(const std::string& text, std::chrono::milliseconds d = 40s) const {
    return WaitUntil([&] { return Out().find(text) != std::string::npos; }, d);
  }
};
Script StartScript(const Agent& a, const std::string& dir, const std::string& task, const std::string& opts,
                   const std::string& log) {
  Script s;
  s.log = log;
  auto cmd = tasks::Tasks().Command({"@quenlor-task", task, opts}, dir, false);
  EXPECT_TRUE(cmd) << (cmd ? "" : cmd.error().message());
  if (!cmd) return s;
  int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  base::Command c;
  c.program = cmd->Program;
  c.args = cmd->Args;
  c.dir = dir;
  c.env = a.Env({"QUENLOR_AGENT=" + std::string(QUENLOR_AGENT_BIN)});
  c.out = base::Stdio::Fd(fd);
  c.err = base::Stdio::Fd(fd);
  auto p = base::Process::Start(c);
  ::close(fd);
  EXPECT_TRUE(p) << (p ? "" : p.error().message());
  if (p) s.proc.emplace(std::move(*p));
  return s;
}

TEST(DevCommands, RunAppKeepsItsDevServerThroughTheRealMetroCommand) {
  Agent a;
  TempDir t;
  const HeldPort held;  // the test's server binds it while it is held
  const int p = held.Port();
  const std::string port = std::to_string(p);
  t.Write("app/package.json", R"({"dependencies":{"expo":"51"}})");
  t.Write("server.py", kServer);
  // The app's expo program: records how it was started and serves on the port it was given.
  const std::string expo = t.Write("app/node_modules/.bin/expo",
                                   "#!/bin/sh\necho \"expo $*\" >> \"" + t.Join("calls.log") +
                                       "\"\nexec python3 \"" + t.Join("server.py") + "\" \"${2#--port=}\"\n");
  ::chmod(expo.c_str(), 0755);
  t.Write("app/node_modules/.quenlor-deps", "");
  const std::string opts = R"({"mode":"run-app","port":)" + port + "}";

  Script first = StartScript(a, t.Join("app"), "dev-server", opts, t.Join("first.log"));
  ASSERT_TRUE(first.Saw("[quenlor] dev server ready")) << first.Out();
  EXPECT_TRUE(first.Saw("server up")) << first.Out();  // metro start shows the server's log
  auto calls = base::ReadFile(t.Join("calls.log"));
  EXPECT_EQ(calls ? *calls : "", "expo start --port=" + port + "\n");
  // Once the server answers, the start script's lock is released.
  const std::string lock = a.runtime.path() + "/quenlor/metro/" + port + ".owner";
  EXPECT_TRUE(WaitUntil([&] { return !base::FileExists(lock); }, 30s));

  // The next Run finds the kept server and follows it instead of starting another.
  Script second = StartScript(a, t.Join("app"), "dev-server", opts, t.Join("second.log"));
  EXPECT_TRUE(second.Saw("[quenlor] the app's dev server is already running")) << second.Out();
  EXPECT_TRUE(second.Saw("server up")) << second.Out();
  calls = base::ReadFile(t.Join("calls.log"));
  EXPECT_EQ(calls ? *calls : "", "expo start --port=" + port + "\n");

  // A warm start leaves a reusable server alone and only reports it ready.
  Script warm = StartScript(a, t.Join("app"), "dev-server", R"({"mode":"run-app","warm":true,"port":)" + port + "}",
                            t.Join("warm.log"));
  auto wst = warm.proc->WaitFor(60s);
  ASSERT_TRUE(wst);
  EXPECT_EQ(wst->code, 0) << warm.Out();
  EXPECT_NE(warm.Out().find("[quenlor] dev server ready"), std::string::npos) << warm.Out();
  calls = base::ReadFile(t.Join("calls.log"));
  EXPECT_EQ(calls ? *calls : "", "expo start --port=" + port + "\n");
  EXPECT_FALSE(base::FileExists(lock));

  second.proc->Terminate(2s);
  first.proc->Terminate(2s);
  auto state = base::ReadFile(a.runtime.path() + "/quenlor/metro/" + port + ".json");
  ASSERT_TRUE(state);
  auto j = nlohmann::json::parse(*state);
  const pid_t server = j["pid"].get<pid_t>();
  EXPECT_EQ(::kill(server, 0), 0);  // the kept server outlives the scripts
  ::kill(-server, SIGKILL);
}

TEST(DevCommands, AndroidWarmRunsOncePerVersions) {
  TempDir t;
  auto fake = [&](const std::string& name, const std::string& body) {
    const std::string path = t.Write("bin/" + name, "#!/bin/sh\necho \"" + name + " $* in ${PWD##*/}\" >> \"" +
                                                        t.Join("calls.log") + "\"\n" + body + "\n");
    ::chmod(path.c_str(), 0755);
  };
  fake("npm", "[ \"$CI\" = 1 ] && [ \"$EXPO_NO_TELEMETRY\" = 1 ] || exit 9");
  // The prebuild writes the Android project with its Gradle wrapper.
  fake("npx", "mkdir -p android && printf '#!/bin/sh\\necho \"gradlew $* in android\" >> \"" + t.Join("calls.log") +
                  "\"\\nexit $(cat \"" + t.Join("gradle-status") + "\" 2>/dev/null || echo 0)\\n' > android/gradlew && "
                  "chmod +x android/gradlew");
  // Runs the command; `seen` takes the calls of the fakes.
  std::string seen;
  auto run = [&](std::vector<std::string> args) {
    base::Command c;
    c.program = QUENLOR_AGENT_BIN;
    c.args = std::move(args);
    c.env = AgentEnv({"PATH=" + t.Join("bin") + ":/usr/bin:/bin", "GRADLE_USER_HOME=" + t.Join("gradle")});
    auto out = base::RunCapture(c, 60s);
    EXPECT_TRUE(out) << out.error().message();
    auto calls = base::ReadFile(t.Join("calls.log"));
    seen = calls ? *calls : "";
    ::unlink(t.Join("calls.log").c_str());
    return out ? *out : base::Output{};
  };
  auto first = run({"android-warm"});
  EXPECT_EQ(first.status.code, 0) << first.err;
  EXPECT_EQ(first.out,
            "Getting the app parts Android builds use\u2026\nPreparing a sample Android project\u2026\n"
            "Downloading the Android build tool and libraries (about 1 GB, one time)\u2026\nAndroid builds are ready.\n");
  EXPECT_NE(seen.find("npm install --no-audit --no-fund --loglevel=error in quenlor-android-warm-"), std::string::npos) << seen;
  EXPECT_NE(seen.find("npx expo prebuild --platform android --no-install in quenlor-android-warm-"), std::string::npos);
  EXPECT_NE(seen.find("quenlor-warm.gradle quenlorWarm :expo-modules-core:compileDebugLibraryResources --no-daemon "
                       "--no-configuration-cache --console=plain --continue in android"), std::string::npos) << seen;
  EXPECT_TRUE(base::FileExists(t.Join("gradle/quenlor-warm.json")));

  auto again = run({"android-warm"});
  EXPECT_EQ(again.out, "Android builds were already ready.\n");
  EXPECT_EQ(seen, "");

  t.Write("gradle-status", "3");
  auto failed = run({"android-warm", "--force"});
  EXPECT_EQ(failed.status.code, 1);
  EXPECT_NE(failed.err.find("quenlor: gradle: exit status 3"), std::string::npos) << failed.err;
  EXPECT_NE(seen.find("npm install"), std::string::npos);  // --force ran every step again
}

}  // namespace
}  // namespace quenlor::cmd
