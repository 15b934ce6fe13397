#include "agent/internal/tasks/devtasks.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <fstream>
#include <sstream>

#include "pkg/base/file.h"
#include "pkg/base/process.h"
#include "pkg/base/strings.h"
#include "testsupport/closed_port.h"
#include "testsupport/tempdir.h"

extern char** environ;

namespace quenlor::tasks {
namespace {

using namespace std::chrono_literals;
using testsupport::HeldPort;
using testsupport::TempDir;
using testsupport::WaitUntil;

// The dev tasks read no settings: one object serves every test.
const Tasks tasks;

std::string Slurp(const std::string& path) {
  auto s = base::ReadFile(path);
  return s ? *s : "";
}

// A fake program first on PATH: appends its name and arguments, one line
// per call written at once (calls from background jobs may overlap), to
// calls.log in the fake folder, then runs `body`.
void Fake(const TempDir& t, const std::string& name, const std::string& body = "") {
  const std::string path = t.Write("bin/" + name, "#!/bin/sh\nqlfl='" + name +
                                                      "'; for a in \"$@\"; do qlfl=\"$qlfl [$a]\"; done\n"
                                                      "printf '%s\\n' \"$qlfl\" >> \"" + t.Join("calls.log") + "\"\n" + body +
                                                      "\n");
  ::chmod(path.c_str(), 0755);
}

// The environment of a task script: ours with the fakes first on PATH and
// the given entries over it.
std::vector<std::string> Env(const TempDir& t, std::vector<std::string> extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    if (base::HasPrefix(kv, "PATH=") || base::HasPrefix(kv, "QUENLOR_")) continue;
    env.push_back(kv);
  }
  env.push_back("PATH=" + t.Join("bin") + ":/usr/sbin:/usr/bin:/sbin:/bin");
  for (auto& kv : extra) env.push_back(std::move(kv));
  return env;
}

// Runs the task as a non-terminal caller would: sh -c and the plan.
base::Result<base::Output> RunTask(const TempDir& t, const std::string& dir, const std::string& opts,
                                   std::vector<std::string> extra = {}, const std::string& task = "dev-server") {
  auto cmd = tasks.Command({"@quenlor-task", task, opts}, dir, false);
  if (!cmd) return base::Fail(cmd.error());
  base::Command c;
  c.program = cmd->Program;
  c.args = cmd->Args;
  c.dir = dir;
  auto env = Env(t, std::move(extra));
  for (auto& kv : cmd->Env) env.push_back(kv);
  c.env = env;
  return base::RunCapture(c, 60s);
}

std::string Error(const std::string& dir, const std::string& opts, const std::string& task = "dev-server") {
  auto cmd = tasks.Command({"@quenlor-task", task, opts}, dir, false);
  return cmd ? "" : cmd.error().message();
}

TEST(DevTasks, Refusals) {
  TempDir t;
  t.Write("p/web/notes.txt", "nothing here starts a server");
  const std::string p = t.Join("p");
  struct Case {
    std::string dir, opts, want, task = "dev-server";
  } cases[] = {
      {p, R"({"port":"3000"})", "dev-server: bad options: "},
      {p, R"({"warm":"yes","mode":"run-app"})", "dev-server: bad options: "},
      {p, R"({"port":3000.5})", "dev-server: bad options: "},
      {p, R"([1,2])", "dev-server: bad options: "},
      {"", R"({"mode":"website"})", "which project? (no project folder sent)"},
      {p, R"({"mode":"run-app","port":70000})", "port 70000 isn't a valid port"},
      {p, R"({"mode":"run-app","port":-1})", "port -1 isn't a valid port"},
      {p, R"({"mode":"run"})", "dev-server: unknown mode \"run\""},
      {p, R"({})", "dev-server: unknown mode \"\""},
      {p, R"({"mode":"run-app","custom":"npm start"})",
       "Run App starts the app's own dev server; it takes no custom command"},
      {p, R"({"mode":"website","target":"../other"})", "the folder \"../other\" isn't inside the project"},
      {p, R"({"mode":"website","target":"web/../../x"})", "the folder \"web/../../x\" isn't inside the project"},
      {p, R"({"mode":"run-app","target":"C:\\x"})", "the folder \"C:/x\" isn't inside the project"},
      {p, R"({"mode":"website","target":"nope"})", "the folder \"nope\" isn't in this project"},
      {p, R"({"mode":"website","target":"web"})",
       "this website has no start command: type one in (e.g. `npm run dev`), or add `dev` to quenlor.json"},
      {p, R"({"target":"web","kind":"build"})", "quenlor.json has no build command for this website", "dev-prep"},
      {p, R"({"target":"web","kind":"lint"})", "dev-prep: unknown kind \"lint\"", "dev-prep"},
      {"", R"({"kind":"build"})", "which project? (no project folder sent)", "dev-prep"},
      {p, R"({"kind":7})", "dev-prep: bad options: ", "dev-prep"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.opts);
    std::string got = Error(c.dir, c.opts, c.task);
    if (base::HasSuffix(c.want, ": ")) {
      EXPECT_TRUE(base::HasPrefix(got, c.want)) << got;
    } else {
      EXPECT_EQ(got, c.want);
    }
  }
}

TEST(DevTasks, TargetsAndPorts) {
  struct T {
    std::string in, want;
  } targets[] = {{"", ""},          {" . ", ""},          {"/apps/web/", "apps/web"}, {"apps\\web", "apps/web"},
                 {"a/./b//c", "a/b/c"}, {"a/../b", "b"}, {"a/..", ""},             {"..", "!"},
                 {"../x", "!"},     {"a/../../x", "!"},   {"c:/x", "!"},
                 {"/../x", "!"},    {"a/b/../../..", "!"}, {"./../a", "!"},     {"a/./../../b/..", "!"},
                 {"a/b/../..", ""}, {"a/../b/./c/../d", "b/d"}, {"..a/b..", "..a/b.."}, {"a\\..\\..\\x", "!"}};
  for (const auto& c : targets) {
    auto got = cleanTarget(c.in);
    EXPECT_EQ(got ? *got : "!", c.want) << c.in;
  }
  struct P {
    std::string cmd;
    int want;
  } ports[] = {{"npm run dev -- --port 5173", 5173},
               {"php -S localhost:8000", 8000},
               {"vite", 0},
               {"next dev -p 3001", 3001},
               {"next dev -p=3002", 3002},
               {"python3 -m http.server --PORT=8123", 8123},
               {"serve port 4000", 4000},
               {"serve :99999", 0},
               {"node server.js:1", 0},
               {"vite --portal 5", 0}};
  for (const auto& c : ports) EXPECT_EQ(PortFromCommand(c.cmd), c.want) << c.cmd;
}

TEST(DevTasks, WebTargetResolution) {
  TempDir t;
  // A monorepo without targets: a scan child's package.json scripts.
  t.Write("mono/apps/web/package.json", R"({"scripts":{"dev":"vite","start":"node s"}})");
  t.Write("mono/apps/site/package.json", R"({"scripts":{"start":"node s"}})");
  auto w = resolveWebTarget(t.Join("mono"), "apps/web");
  ASSERT_TRUE(w) << w.error().message();
  EXPECT_EQ(w->Dev, "npm run dev");
  EXPECT_EQ(w->RunDir, "apps/web");
  EXPECT_EQ(resolveWebTarget(t.Join("mono"), "apps/site")->Dev, "npm start");

  // Declared targets: an entry without dir is the project folder itself;
  // the target folder's own file fills what the entry leaves empty.
  t.Write("decl/quenlor.json", R"({"targets":[{"dev":" php -S localhost:8000 ","port":3000.5,"liveReload":"false"},
      {"dir":"./site/","install":"npm ci","root":"public","port":"3000"},{"dir":"bad","root":"../../x"}]})");
  t.Write("decl/site/quenlor.json", R"({"dev":"serve","port":4321,"liveReload":false,"build":"make"})");
  t.Write("decl/site/public/x", "");
  t.Write("decl/bad/x", "");
  auto root = resolveWebTarget(t.Join("decl"), "");
  ASSERT_TRUE(root) << root.error().message();
  EXPECT_EQ(root->Dev, "php -S localhost:8000");
  EXPECT_EQ(root->Port, 0);
  EXPECT_FALSE(root->NoLiveReload);
  auto site = resolveWebTarget(t.Join("decl"), "site");
  ASSERT_TRUE(site) << site.error().message();
  EXPECT_EQ(site->Dev, "serve");
  EXPECT_EQ(site->Install, "npm ci");
  EXPECT_EQ(site->Build, "make");
  EXPECT_EQ(site->Port, 4321);
  EXPECT_TRUE(site->NoLiveReload);
  EXPECT_EQ(site->RunDir, "site/public");
  auto bad = resolveWebTarget(t.Join("decl"), "bad");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "quenlor.json root: the folder \"../../x\" isn't inside the project");

  // A quenlor.json over 1 MiB counts as absent.
  t.Write("big/quenlor.json", R"({"dev":"serve","pad":")" + std::string(1u << 20, 'x') + "\"}");
  EXPECT_EQ(resolveWebTarget(t.Join("big"), "")->Dev, "");

  // Without a declared command the folder's own files decide: a plain
  // website is served as static files, a package by its manager's form.
  struct Own {
    std::map<std::string, std::string> files;
    std::string dev;
  } own[] = {
      {{{"index.html", "<h1>hi</h1>"}}, "python3 -m http.server 8000"},
      {{{"package.json", R"({"scripts":{"dev":"vite"}})"}, {"pnpm-lock.yaml", ""}}, "pnpm install && pnpm run dev"},
      {{{"package.json", R"({"packageManager":"yarn@4","scripts":{"start":"next"}})"}, {"node_modules/", ""}},
       "yarn start"},
      {{{"package.json", R"({"scripts":{"dev":"vite"}})"}, {"bun.lockb", ""}, {"node_modules/", ""}}, "bun run dev"},
  };
  for (const auto& o : own) {
    TempDir site;
    for (const auto& [name, content] : o.files) {
      if (name.back() == '/') {
        ASSERT_TRUE(base::MkdirAll(site.Join(name)));
      } else {
        site.Write(name, content);
      }
    }
    auto got = resolveWebTarget(site.path(), "");
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->Dev, o.dev);
  }
}

// A folder name that the shell must see as one literal word.
const std::string kNastyDir = "it's a $(touch PWNED) `x`\nb";

TEST(DevTasks, RunAppInstallsAndStartsUnderSh) {
  TempDir t;
  // npm install "installs" the expo program, which records how it was started.
  Fake(t, "npm",
       "mkdir -p node_modules/.bin && printf '#!/bin/sh\\necho \"expo $*\" >> \"%s\"; echo \"in $PWD\" >> \"%s\"\\n' "
       "\"" + t.Join("calls.log") + "\" \"" + t.Join("calls.log") + "\" > node_modules/.bin/expo && chmod +x "
       "node_modules/.bin/expo");
  const std::string app = "proj/" + kNastyDir;
  t.Write(app + "/package.json", R"({"dependencies":{"expo":"51"}})");
  const HeldPort held;
  const std::string port = std::to_string(held.Port());
  auto out = RunTask(t, t.Join("proj"), R"({"mode":"run-app","target":")" + std::string("it's a $(touch PWNED) `x`\\nb") +
                                           R"(","platform":"web","port":)" + port + "}");
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->status.code, 0) << out->out << out->err;
  const std::string calls = Slurp(t.Join("calls.log"));
  EXPECT_NE(calls.find("npm [install] [--no-audit] [--no-fund]"), std::string::npos) << calls;
  EXPECT_NE(calls.find("expo start --port=" + port), std::string::npos) << calls;
  EXPECT_NE(calls.find("in " + t.Join(app)), std::string::npos) << calls;
  EXPECT_EQ(calls.find("platform"), std::string::npos) << calls;
  EXPECT_NE(out->out.find("[quenlor] installing packages"), std::string::npos);
  EXPECT_NE(out->out.find("[quenlor] packages done"), std::string::npos);
  EXPECT_TRUE(base::FileExists(t.Join(app + "/node_modules/.quenlor-deps")));
  EXPECT_FALSE(base::FileExists(t.Join("proj/PWNED")));
  EXPECT_FALSE(base::FileExists(t.Join(app + "/PWNED")));

  // Fresh packages: the second start installs nothing.
  ::unlink(t.Join("calls.log").c_str());
  out = RunTask(t, t.Join("proj"), R"({"mode":"run-app","target":")" + std::string("it's a $(touch PWNED) `x`\\nb") +
                                       R"(","port":)" + port + "}");
  ASSERT_TRUE(out);
  EXPECT_EQ(Slurp(t.Join("calls.log")), "expo start --port=" + port + "\nin " + t.Join(app) + "\n");

  // Port 0 is the run-app default.
  auto plan = tasks.Build({"dev-server", R"({"mode":"run-app"})", t.Join("proj"), false});
  ASSERT_TRUE(plan);
  EXPECT_NE(plan->Shell.find("\"${QL_BIN:-node_modules/.bin/expo}\" start --port=19001"), std::string::npos);
}

TEST(DevTasks, RunAppPrefersTheLockFilesPackageManagerAboveTheApp) {
  TempDir t;
  Fake(t, "npm", "exit 1");
  Fake(t, "yarn", "exit 1");
  Fake(t, "pnpm", "exit 1");
  // The app lives in mobile/ (found by detection); the workspace's lock file is above it.
  t.Write("ws/package.json", R"({"name":"ws"})");
  t.Write("ws/pnpm-lock.yaml", "");
  t.Write("ws/yarn.lock", "");
  t.Write("ws/mobile/package.json", R"({"dependencies":{"react-native":"0.74"}})");
  t.Write("ws/mobile/android/build.gradle", "");
  t.Write("ws/node_modules/.bin/react-native", "#!/bin/sh\necho \"rn $*\" >> \"" + t.Join("calls.log") + "\"\n");
  ::chmod(t.Join("ws/node_modules/.bin/react-native").c_str(), 0755);
  // An install marker older than the lock file: the packages are stale.
  t.Write("ws/node_modules/.package-lock.json", "");
  struct timeval old[2] = {{1000000000, 0}, {1000000000, 0}};
  ::utimes(t.Join("ws/node_modules/.package-lock.json").c_str(), old);
  const HeldPort held;
  auto out = RunTask(t, t.Join("ws"), R"({"Mode":"run-app","port":)" + std::to_string(held.Port()) + "}");
  ASSERT_TRUE(out) << out.error().message();
  const std::string calls = Slurp(t.Join("calls.log"));
  // Both installs fail; the start goes ahead with the program found above the app.
  EXPECT_EQ(calls.substr(0, calls.find("rn start")), "pnpm [install]\npnpm [install]\n") << calls;
  EXPECT_NE(calls.find("rn start --port="), std::string::npos) << calls;
  EXPECT_NE(out->out.find("[quenlor] packages done"), std::string::npos);
  EXPECT_FALSE(base::FileExists(t.Join("ws/mobile/node_modules/.quenlor-deps")));
}

// A fake agent: records its calls and answers metro sub-commands with the
// exit status named by a file (metro-<sub>), 0 when there is none.
void FakeAgent(const TempDir& t) {
  Fake(t, "agent",
       "if [ \"$1\" = metro ]; then st=0; [ -f \"" + t.Join("metro-") + "$2\" ] && st=$(cat \"" + t.Join("metro-") +
           "$2\"); [ \"$2\" = start ] && echo 4242; exit $st; fi; exit 0");
}

TEST(DevTasks, RunAppKeptDevServerRoads) {
  TempDir t;
  FakeAgent(t);
  t.Write("app/package.json", R"({"dependencies":{"expo":"51"}})");
  t.Write("app/node_modules/.bin/expo", "");
  t.Write("app/node_modules/.quenlor-deps", "");
  const std::vector<std::string> env = {"QUENLOR_AGENT=" + t.Join("bin/agent")};
  const HeldPort held;
  const std::string fp = std::to_string(held.Port());
  const int free_port = std::stoi(fp);
  struct Case {
    std::string name, opts;
    std::vector<std::pair<std::string, std::string>> statuses;  // metro sub-command, exit status
    std::vector<std::string> want;                              // calls in order (dev-watch runs in the background)
  } cases[] = {
      {"run, free port",
       R"({"mode":"run-app","platform":"ios","port":)" + std::to_string(free_port) + "}",
       {{"check", "10"}},
       {"agent [metro] [lock] [--port=" + fp + "] [--owner=$] [--nowait]",
        "agent [metro] [check] [--port=" + fp + "] [--platform=ios] [--wait=2m]",
        "agent [dev-watch] [--port=" + fp + "] [--platform=ios]",
        "agent [metro] [start] [--port=" + fp + "] [--platform=ios] [--release] [--owner=$] [--] "
        "[" + t.Join("app/node_modules/.bin/expo") + "] [start] [--port=" + fp + "]"}},
      {"run, kept server answers",
       R"({"mode":"run-app"})",
       {},
       {"agent [metro] [lock] [--port=19001] [--owner=$] [--nowait]", "agent [metro] [check] [--port=19001] [--wait=2m]",
        "agent [dev-watch] [--port=19001]", "agent [metro] [unlock] [--port=19001] [--owner=$]",
        "agent [metro] [follow] [--port=19001]"}},
      {"warm, lock held by a Run", R"({"mode":"run-app","warm":true})", {{"lock", "1"}},
       {"agent [metro] [lock] [--port=19001] [--owner=$] [--nowait]"}},
      {"warm, port held by another program",
       R"({"mode":"run-app","warm":true,"port":19002})",
       {{"check", "11"}},
       {"agent [metro] [lock] [--port=19002] [--owner=$] [--nowait]", "agent [metro] [check] [--port=19002]",
        "agent [metro] [unlock] [--port=19002] [--owner=$]"}},
      {"warm, stale server",
       R"({"mode":"run-app","warm":true,"platform":"android"})",
       {{"check", "12"}},
       {"agent [metro] [lock] [--port=19001] [--owner=$] [--nowait]", "agent [metro] [check] [--port=19001]",
        "agent [metro] [start] [--port=19001] [--platform=android] [--detach] [--] [" +
            t.Join("app/node_modules/.bin/expo") + "] [start] [--port=19001]",
        "agent [metro] [unlock] [--port=19001] [--owner=$]",
        "agent [dev-watch] [--port=19001] [--platform=android] [--parent=4242]"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* sub : {"lock", "check"}) ::unlink(t.Join(std::string("metro-") + sub).c_str());
    for (const auto& [sub, st] : c.statuses) t.Write("metro-" + sub, st);
    ::unlink(t.Join("calls.log").c_str());
    auto out = RunTask(t, t.Join("app"), c.opts, env);
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(out->status.code, 0) << out->out << out->err;
    // The background dev-watch may land anywhere; compare as a set of lines,
    // with the owner (the script's pid) made generic.
    ASSERT_TRUE(WaitUntil([&] { return base::Split(Slurp(t.Join("calls.log")), '\n').size() >= c.want.size() + 1; },
                          30s));
    std::vector<std::string> got;
    for (auto line : base::Split(Slurp(t.Join("calls.log")), '\n')) {
      if (line.empty()) continue;
      auto o = line.find("--owner=");
      if (o != std::string::npos) {
        const size_t end = line.find(']', o);
        line = line.substr(0, o + 8).append("$").append(end == std::string::npos ? "" : line.substr(end));
      }
      got.push_back(line);
    }
    std::vector<std::string> want = c.want;
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
  }
  // Warm with the kept server turned off does nothing at all.
  auto cmd = tasks.Command({"@quenlor-task", "dev-server", R"({"mode":"run-app","warm":true})"}, t.Join("app"), false);
  ASSERT_TRUE(cmd);
  setenv("QUENLOR_KEEP_METRO", "0", 1);
  auto plan = tasks.Build({"dev-server", R"({"mode":"run-app","warm":true})", t.Join("app"), false});
  unsetenv("QUENLOR_KEEP_METRO");
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->Shell, "exit 0");
}


// A website script started in the background, its output collected in a file.
struct Running {
  std::optional<base::Process> proc;
  std::string log;
};
Running StartTask(const TempDir& t, const std::string& dir, const std::string& opts, std::vector<std::string> extra,
                  bool terminal = false) {
  auto cmd = tasks.Command({"@quenlor-task", "dev-server", opts}, dir, terminal);
  EXPECT_TRUE(cmd) << (cmd ? "" : cmd.error().message());
  Running r{std::nullopt, t.Join("out.log")};
  int fd = ::open(r.log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  base::Command c;
  c.program = cmd->Program;
  c.args = cmd->Args;
  c.dir = dir;
  c.env = Env(t, std::move(extra));
  c.out = base::Stdio::Fd(fd);
  c.err = base::Stdio::Fd(fd);
  auto p = base::Process::Start(c);
  ::close(fd);
  EXPECT_TRUE(p);
  if (p) r.proc.emplace(std::move(*p));
  return r;
}

TEST(DevTasks, LiveReloadLoopRestartsOnTheFlag) {
  TempDir t;
  t.Write("site/x", "");
  const HeldPort held;
  const int port = held.Port();
  const std::string flag = t.Join("restart.flag");
  // The command counts its runs and ignores the terminate signal, so the
  // loop has to fall back to kill -9.
  const std::string opts = R"({"mode":"website","custom":"echo run >> runs.txt; trap '' TERM; sleep 600 \u0026 wait; exit 3 # --port=)" +
                           std::to_string(port) + R"("})";
  auto r = StartTask(t, t.Join("site"), opts, {"QUENLOR_RESTART_FLAG=" + flag});
  auto runs = [&] { return base::Split(Slurp(t.Join("site/runs.txt")), '\n').size() - 1; };
  ASSERT_TRUE(WaitUntil([&] { return runs() == 1; }, 30s));
  t.Write("restart.flag", "");
  ASSERT_TRUE(WaitUntil([&] { return runs() == 2 && !base::FileExists(flag); }, 40s)) << Slurp(r.log);
  EXPECT_EQ(Slurp(r.log).find("__QUENLOR_EXIT__"), std::string::npos) << Slurp(r.log);
  r.proc->Terminate(2s);
}

TEST(DevTasks, LiveReloadLoopEndsWithTheCommandsStatus) {
  TempDir t;
  t.Write("site/x", "");
  const HeldPort held;
  const std::string opts = R"({"mode":"website","port":)" + std::to_string(held.Port()) +
                           R"(,"custom":"echo ran; exit 3"})";
  auto out = RunTask(t, t.Join("site"), opts, {"QUENLOR_RESTART_FLAG=" + t.Join("flag")});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->status.code, 3) << out->out << out->err;
  EXPECT_NE(out->out.find("ran\n\n__QUENLOR_EXIT__ 3\n"), std::string::npos) << out->out;
  EXPECT_FALSE(base::FileExists(t.Join("flag")));
}

TEST(DevTasks, WebsiteFindsThePortOfARealServerAndPrintsTheAddress) {
  TempDir t;
  t.Write("proj/" + kNastyDir + "/index.html", "<html>hello</html>");
  // No port in the command or the project: the finder has to find it with lsof.
  t.Write("proj/quenlor.json",
          R"({"targets":[{"dir":"it's a $(touch PWNED) `x`\nb","dev":"python3 -m http.server 0 --bind 127.0.0.1"}]})");
  auto r = StartTask(t, t.Join("proj"), R"({"mode":"website","target":"it's a $(touch PWNED) `x`\nb"})", {});
  std::string line;
  ASSERT_TRUE(WaitUntil(
      [&] {
        auto log = Slurp(r.log);
        auto at = log.find("[quenlor] Your website is on http://localhost:");
        if (at == std::string::npos) return false;
        line = log.substr(at, log.find('\n', at) - at);
        return log.find('\n', at) != std::string::npos;
      },
      40s))
      << Slurp(r.log);
  const std::string port = line.substr(line.rfind(':') + 1);
  // The announced port serves the folder's page.
  base::Command curl;
  curl.program = "curl";
  curl.args = {"-s", "-m", "5", "http://127.0.0.1:" + port + "/index.html"};
  auto page = base::RunCapture(curl, 20s);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->out, "<html>hello</html>");
  EXPECT_FALSE(base::FileExists(t.Join("proj/PWNED")));
  r.proc->Terminate(2s);
}

TEST(DevTasks, PortFinderAnnouncesThePortThatServesAPage) {
  TempDir t;
  t.Write("site/index.html", "<html>page</html>");
  // Two listeners in the dev command's tree: a bare socket that never
  // answers on the lower port (the first of the list), and the web server.
  // Both held by the test until its listeners take them over.
  const HeldPort heldA, heldB;
  const int a = heldA.Port(), b = heldB.Port();
  const std::string bare = std::to_string(std::min(a, b)), web = std::to_string(std::max(a, b));
  t.Write("site/two.sh",
          "python3 -c 'import socket, time\ns = socket.socket()\n"
          "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\ns.bind((\"127.0.0.1\", " + bare +
              "))\ns.listen()\ntime.sleep(600)' &\nexec python3 -m http.server " + web + " --bind 127.0.0.1\n");
  auto r = StartTask(t, t.Join("site"), R"({"mode":"website","custom":"sh two.sh"})", {});
  std::string port;
  ASSERT_TRUE(WaitUntil(
      [&] {
        auto log = Slurp(r.log);
        auto at = log.find("[quenlor] Your website is on http://localhost:");
        if (at == std::string::npos || log.find('\n', at) == std::string::npos) return false;
        const std::string line = log.substr(at, log.find('\n', at) - at);
        port = line.substr(line.rfind(':') + 1);
        return true;
      },
      40s))
      << Slurp(r.log);
  EXPECT_EQ(port, web);
  base::Command curl;
  curl.program = "curl";
  curl.args = {"-s", "-m", "5", "http://127.0.0.1:" + port + "/index.html"};
  auto page = base::RunCapture(curl, 20s);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->out, "<html>page</html>");
  r.proc->Terminate(2s);
}

TEST(DevTasks, DevPrepRunsTheTargetsCommandInItsRunFolder) {
  TempDir t;
  t.Write("p/" + kNastyDir + "/public/x", "");
  t.Write("p/quenlor.json", R"({"targets":[{"dir":"it's a $(touch PWNED) `x`\nb","root":"public",
      "build":"echo built > out.txt; echo \"CI=${CI-unset}\""}]})");
  auto out = RunTask(t, t.Join("p"), R"({"target":"it's a $(touch PWNED) `x`\nb","kind":"build"})", {}, "dev-prep");
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->status.code, 0) << out->err;
  EXPECT_EQ(out->out, "CI=unset\n");
  EXPECT_EQ(Slurp(t.Join("p/" + kNastyDir + "/public/out.txt")), "built\n");
  EXPECT_FALSE(base::FileExists(t.Join("p/PWNED")));
}

TEST(DevTasks, WebsiteInATerminalLeavesAShellAndItsWatchdogEndsWithIt) {
  TempDir t;
  t.Write("site/x", "");
  auto cmd = tasks.Command({"@quenlor-task", "dev-server", R"({"mode":"website","custom":"echo crashed; exit 4"})"},
                           t.Join("site"), true);
  ASSERT_TRUE(cmd) << cmd.error().message();
  base::Command c;
  c.program = cmd->Program;
  c.args = cmd->Args;
  c.dir = t.Join("site");
  c.env = Env(t, {});
  c.in = base::Stdio::Pipe();
  c.out = base::Stdio::Pipe();
  auto p = base::Process::Start(c);
  ASSERT_TRUE(p);
  // The interactive shell left in the terminal takes the next command.
  const std::string typed = "echo still here; exit 0\n";
  ASSERT_TRUE(base::WriteFull(p->fd(base::Process::Stream::kIn), typed));
  p->CloseFd(base::Process::Stream::kIn);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(p->fd(base::Process::Stream::kOut), buf, sizeof buf)) > 0;) out.append(buf, n);
  const pid_t group = p->pid();
  auto st = p->WaitFor(30s);
  ASSERT_TRUE(st);
  EXPECT_NE(out.find("crashed\n\n__QUENLOR_EXIT__ 4\nstill here\n__QUENLOR_DONE_0__"), std::string::npos) << out;
  // Nothing of the script's process group stays behind.
  EXPECT_TRUE(WaitUntil([&] { return ::kill(-group, 0) != 0; }, 20s));
}

TEST(DevTasks, WebsiteRefreshesChangedDependenciesFirst) {
  TempDir t;
  // npm install fails when install-status says so; npm run dev just records.
  Fake(t, "npm", "[ \"$1\" = install ] && exit $(cat \"" + t.Join("install-status") + "\" 2>/dev/null || echo 0); exit 0");
  Fake(t, "yarn");
  t.Write("site/package.json", R"({"scripts":{"dev":"vite"}})");
  auto run = [&] {
    ::unlink(t.Join("calls.log").c_str());
    auto out = RunTask(t, t.Join("site"), R"({"mode":"website"})");
    EXPECT_TRUE(out);
    return out ? *out : base::Output{};
  };
  auto first = run();
  EXPECT_EQ(first.status.code, 0) << first.out << first.err;
  // The command was picked before node_modules existed, so it carries the
  // package manager's own install in front of the refresh's.
  EXPECT_EQ(Slurp(t.Join("calls.log")), "npm [install]\nnpm [install]\nnpm [run] [dev]\n");
  EXPECT_NE(first.out.find("> Dependencies changed - installing...\n[quenlor] packages done\n"), std::string::npos)
      << first.out;
  EXPECT_TRUE(base::FileExists(t.Join("site/node_modules/.quenlor-deps")));

  // Fresh: no install.
  EXPECT_EQ(run().status.code, 0);
  EXPECT_EQ(Slurp(t.Join("calls.log")), "npm [run] [dev]\n");

  // A newer lock file of another package manager, and an install that fails.
  t.Write("site/yarn.lock", "");
  struct timeval later[2] = {{4000000000, 0}, {4000000000, 0}};
  ::utimes(t.Join("site/yarn.lock").c_str(), later);
  Fake(t, "yarn", "exit 7");
  auto failed = run();
  EXPECT_EQ(failed.status.code, 7);
  EXPECT_EQ(Slurp(t.Join("calls.log")), "yarn [install]\n");
  EXPECT_NE(failed.out.find("[quenlor] installing dependencies failed\n\n__QUENLOR_EXIT__ 7\n"), std::string::npos)
      << failed.out;
}

TEST(DevTasks, WindowsPortFinderIsEncodedPowerShell) {
  base::Command c;
  c.program = "sh";
  c.args = {"-c", "printf '%s' \"$1\" | base64 -d", "sh", winPortFinder(5173, 5)};
  auto out = base::RunCapture(c, 20s);
  ASSERT_TRUE(out);
  ASSERT_EQ(out->status.code, 0) << out->err;
  std::string script;  // UTF-16 little-endian of an ASCII script
  for (size_t i = 0; i + 1 < out->out.size(); i += 2) {
    EXPECT_EQ(out->out[i + 1], '\0');
    script += out->out[i];
  }
  EXPECT_TRUE(base::HasPrefix(script, "$ErrorActionPreference='SilentlyContinue'")) << script;
  EXPECT_NE(script.find("$decl=5173; $need=5;"), std::string::npos) << script;
  EXPECT_NE(script.find("[Console]::Out.WriteLine('[quenlor] Your website is on http://localhost:' + $pick)"),
            std::string::npos);
}

}  // namespace
}  // namespace quenlor::tasks
