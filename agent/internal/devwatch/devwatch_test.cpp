// The watch against real servers on loopback: a fake Metro (status,
// manifest, bundle built or failing), python's http.server as a website
// whose files the tests change, and the dev-watch command of the built
// program.
#include "agent/internal/devwatch/devwatch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <thread>

#include "agent/internal/devwatch/probes.h"
#include "agent/internal/devwatch/snapshot.h"
#include "pkg/base/file.h"
#include "pkg/base/process.h"
#include "pkg/base/strings.h"
#include "testsupport/closed_port.h"
#include "testsupport/tempdir.h"

namespace quenlor::devwatch {
namespace {

using namespace std::chrono_literals;
using testsupport::HeldPort;
using testsupport::TempDir;
using testsupport::WaitUntil;

constexpr const char* kReload = "[quenlor] website changed: reloading the page";
constexpr const char* kRestart = "[quenlor] website code changed: restarting it";

// What a Watch printed, safe to read while it runs.
class Lines {
 public:
  Printer printer() {
    return [this](std::string_view line) {
      std::lock_guard g(mu_);
      lines_.emplace_back(line);
    };
  }
  std::vector<std::string> all() const {
    std::lock_guard g(mu_);
    return lines_;
  }
  int count(std::string_view line) const {
    std::lock_guard g(mu_);
    return static_cast<int>(std::count(lines_.begin(), lines_.end(), line));
  }
  bool WaitCount(std::string_view line, int n, std::chrono::milliseconds d = 20s) const {
    return WaitUntil([&] { return count(line) >= n; }, d);
  }
  std::string text() const { return base::Join(all(), '\n'); }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// Watch on a thread of its own; stopped and joined at the end.
struct Running {
  base::Stop stop;
  Lines lines;
  std::thread thread;
  std::atomic<bool> done{false};
  base::Status result;

  void Start(const Options& o, const Timing& t) {
    thread = std::thread([this, o, t] {
      result = Watch(stop, lines.printer(), o, t);
      done = true;
    });
  }
  bool Ended(std::chrono::milliseconds d = 20s) const {
    return WaitUntil([&] { return done.load(); }, d);
  }
  ~Running() {
    stop.Raise();
    if (thread.joinable()) thread.join();
  }
};

Timing quick() {
  Timing t;
  t.poll_every = 50ms;
  t.scan_every = 100ms;
  t.settle = 100ms;
  t.flag_wait = 10s;
  t.restart_wait = 20s;
  // No walk the kernel's events didn't ask for: a change they miss fails.
  t.quiet_walk_every = 10min;
  return t;
}

base::Process startPython(const std::string& dir, std::vector<std::string> args) {
  base::Command c;
  c.program = "python3";
  c.args = std::move(args);
  c.dir = dir;
  auto p = base::Process::Start(c);
  EXPECT_TRUE(p) << p.error().message();
  return std::move(*p);
}

// A fake Metro: its /status, manifest and bundle answers are picked by its
// arguments; it notes each request's target and expo-platform header.
constexpr const char* kFakeMetro = R"(import http.server, json, sys, time
port, status, manifest, bundle, log = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5]
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'
    def send(self, code, body):
        self.send_response(code)
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def do_GET(self):
        with open(log, 'a') as f:
            f.write(self.path + ' ' + str(self.headers.get('expo-platform')) + '\n')
        if self.path == '/status':
            if status == 'running':
                return self.send(200, b'packager-status:running')
            if status == 'late':
                return self.send(200, b' ' * 300 + b'packager-status:running')
            return self.send(200 if status == 'page' else 500, b'<html>packager-status:running?</html>' if status == 'error' else b'<html></html>')
        if self.path == '/':
            if manifest == 'asset':
                url = 'http://192.168.1.7:8081/node_modules/expo-router/entry.bundle?platform=web&dev=true&lazy=true'
                return self.send(200, json.dumps({'launchAsset': {'url': url}}).encode())
            if manifest == 'none':
                return self.send(200, b'{"name":"app"}')
            return self.send(404, b'not found')
        if bundle == 'ok':
            # A bundle far larger than what comes: only the status may be read.
            self.send_response(200)
            self.send_header('Content-Length', '50000000')
            self.end_headers()
            self.wfile.write(b'var __BUNDLE_START_TIME__;')
            self.wfile.flush()
            time.sleep(600)
            return
        msg = '\x1b[31mSyntaxError\x1b[0m: App.js: Unexpected token (3:4)\n  1 | x\n'
        return self.send(500, json.dumps({'type': 'TransformError', 'message': msg}).encode())
    def log_message(self, *a):
        pass
s = http.server.ThreadingHTTPServer(('127.0.0.1', port), H)
s.daemon_threads = True
s.serve_forever()
)";

struct FakeMetro {
  TempDir dir;
  HeldPort held;
  std::optional<base::Process> proc;
  FakeMetro(const char* status, const char* manifest, const char* bundle) {
    dir.Write("metro.py", kFakeMetro);
    proc.emplace(startPython(dir.path(), {"metro.py", std::to_string(held.Port()), status, manifest, bundle,
                                          dir.Join("requests.log")}));
    base::Stop never;
    EXPECT_TRUE(WaitUntil([&] { return Answers(never, held.Port(), 1s); }, 20s));
  }
  ~FakeMetro() { proc->Terminate(2s); }
  std::string Requests() const {
    auto s = base::ReadFile(dir.Join("requests.log"));
    return s ? *s : "";
  }
};

TEST(Watch, PhoneAppIsReportedReadyAndItsBundleBuiltOnce) {
  const std::string ready = "[quenlor] dev server ready", building = "[quenlor] building the app";
  const std::string failed = "SyntaxError: App.js: Unexpected token (3:4)";
  struct Case {
    const char* name;
    const char *status, *manifest, *bundle, *platform;
    std::vector<std::string> lines;
    std::string error;  // empty: success
  } cases[] = {
      {"no platform", "running", "asset", "ok", "", {ready}, ""},
      {"web is no phone", "running", "asset", "ok", "web", {ready}, ""},
      {"built", "running", "asset", "ok", "ios", {ready, building, "[quenlor] app built"}, ""},
      {"build fails", "running", "asset", "fail", "android",
       {ready, building, "[quenlor] the app didn't build: " + failed}, failed},
      {"no launch asset", "running", "none", "fail", "ios", {ready}, ""},
      {"no manifest", "running", "missing", "fail", "ios", {ready}, ""},
      {"status page of another server", "page", "asset", "ok", "ios", {}, "not ready"},
      {"status answers 500", "error", "asset", "ok", "ios", {}, "not ready"},
      {"sign past the first 256 bytes", "late", "asset", "ok", "ios", {}, "not ready"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMetro metro(c.status, c.manifest, c.bundle);
    Options o;
    o.port = metro.held.Port();
    o.platform = c.platform;
    Timing t = quick();
    t.max_wait = 1500ms;
    Lines lines;
    base::Stop stop;
    auto st = Watch(stop, lines.printer(), o, t);
    EXPECT_EQ(lines.all(), c.lines);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().message();
    } else if (c.error == "not ready") {
      ASSERT_FALSE(st);
      EXPECT_TRUE(st.error().Is(kNotReady)) << st.error().message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.error);
    }
    if (std::string(c.status) == "running" && std::string(c.manifest) == "asset" &&
        (std::string(c.platform) == "ios" || std::string(c.platform) == "android")) {
      // The manifest is asked for the platform, and the bundle of its launch
      // asset is fetched from this computer with a query sorted by name.
      const std::string p = c.platform;
      EXPECT_NE(metro.Requests().find("\n/ " + p + "\n"), std::string::npos) << metro.Requests();
      EXPECT_NE(metro.Requests().find("\n/node_modules/expo-router/entry.bundle?dev=true&lazy=false&platform=" + p +
                                      " None\n"),
                std::string::npos)
          << metro.Requests();
    }
  }
}

TEST(Watch, ParentThatEndsBeforeTheServerAnswersEndsTheWatch) {
  const testsupport::ClosedPort nothing;
  base::Command sleeper;
  sleeper.program = "sleep";
  sleeper.args = {"600"};
  auto parent = base::Process::Start(sleeper);
  ASSERT_TRUE(parent);
  Running w;
  Options o;
  o.port = nothing.Port();
  o.parent = parent->pid();
  w.Start(o, quick());
  EXPECT_FALSE(w.Ended(300ms));  // waits while the parent runs
  parent->Terminate(2s);
  ASSERT_TRUE(w.Ended());
  ASSERT_FALSE(w.result);
  EXPECT_EQ(w.result.error().message(), "the start script ended");
  EXPECT_TRUE(w.lines.all().empty());
}

TEST(Watch, StopBeforeTheServerAnswersIsAnError) {
  const testsupport::ClosedPort nothing;
  Running w;
  Options o;
  o.port = nothing.Port();
  w.Start(o, quick());
  EXPECT_FALSE(w.Ended(300ms));
  w.stop.Raise();
  ASSERT_TRUE(w.Ended());
  ASSERT_FALSE(w.result);
  EXPECT_TRUE(w.result.error().Is(kStopped)) << w.result.error().message();
}

// A site that listens on the IPv6 loopback address only is found there,
// and so is the sign in its page that it reloads itself.
TEST(Watch, WebsiteOnTheIPv6LoopbackOnly) {
  TempDir t;
  HeldPort held;
  t.Write("site/index.html", R"(<script type="module" src="/@vite/client"></script>)");
  auto server = startPython(t.Join("site"), {"-m", "http.server", "--bind", "::1", std::to_string(held.Port())});
  Options o;
  o.port = held.Port();
  o.website = true;
  o.live_reload = true;
  o.dir = t.Join("site");
  Running w;
  w.Start(o, quick());
  ASSERT_TRUE(w.Ended()) << w.lines.text();
  EXPECT_TRUE(w.result);
  EXPECT_EQ(w.lines.all(),
            std::vector<std::string>{"[quenlor] Your website is ready on http://localhost:" + std::to_string(held.Port())});
  server.Terminate(2s);
}

TEST(BuildError, ReadableFirstLine) {
  const std::string long_line(400, 'x');
  const std::string accents = std::string(299, 'a') + "\u00e9\u00e9";  // é straddles byte 300
  struct Case {
    std::string body, want;
  } cases[] = {
      {R"({"type":"TransformError","message":"\u001b[31mSyntaxError\u001b[0m: bad\nsecond line"})",
       "SyntaxError: bad"},
      {"  \x1b[1;33mError:\x1b[0m Unable to resolve module ./x\r\nstack\n", "Error: Unable to resolve module ./x"},
      {R"({"type":"X","message":""})", R"({"type":"X","message":""})"},
      {long_line, std::string(300, 'x') + "\u2026"},
      {accents, std::string(299, 'a') + "\u2026"},
      {"", "the dev server couldn't build the app"},
      {" \n\x1b[0m\n", "the dev server couldn't build the app"},
      {"bad \xff byte", "bad \ufffd byte"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(BuildError(c.body), c.want);
  }
}

TEST(PhoneBundleURL, LaunchAssetOnThisComputer) {
  struct Case {
    std::string manifest, want;
    bool fails = false;
  } cases[] = {
      {R"({"launchAsset":{"url":"https://10.0.0.2:8081/index.bundle?platform=web&dev=true&lazy=true#f"}})",
       "http://127.0.0.1:19001/index.bundle?dev=true&lazy=false&platform=ios#f"},
      {R"({"launchAsset":{"url":"http://x/a.bundle?b=2&a=1&a=0&sp=a+b%26"}})",
       "http://127.0.0.1:19001/a.bundle?a=1&a=0&b=2&lazy=false&platform=ios&sp=a+b%26"},
      {R"({"launchAsset":{"url":"http://x/a.bundle"}})", "http://127.0.0.1:19001/a.bundle?lazy=false&platform=ios"},
      {R"({"launchAsset":{}})", ""},
      {R"({"name":"app"})", ""},
      {R"([1,2])", ""},
      {"<html>", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.manifest);
    auto u = PhoneBundleURL(c.manifest, 19001, "ios");
    if (c.fails) {
      EXPECT_FALSE(u);
      continue;
    }
    ASSERT_TRUE(u) << u.error().message();
    EXPECT_EQ(*u, c.want);
  }
}

TEST(Snapshot, KindOfAChangedFile) {
  struct Case {
    const char* path;
    Change normal, plain_files;  // without and with Static
  } cases[] = {
      {"README.md", Change::kPage, Change::kPage},
      {"css/Site.CSS", Change::kPage, Change::kPage},
      {"src/app.js", Change::kCode, Change::kPage},
      {"server.py", Change::kCode, Change::kPage},
      {".env.local", Change::kCode, Change::kPage},
      {".env", Change::kCode, Change::kPage},
      {"config/.environment", Change::kNone, Change::kNone},
      {"data/list.json", Change::kPage, Change::kPage},
      {"package.json", Change::kCode, Change::kPage},
      {"tsconfig.app.json", Change::kCode, Change::kPage},
      {"web.config.json", Change::kCode, Change::kPage},
      {"deno.json", Change::kCode, Change::kPage},
      {"composer.json", Change::kCode, Change::kPage},
      {"Makefile", Change::kNone, Change::kNone},
      {"app.log", Change::kNone, Change::kNone},
      {"dir.js/file", Change::kNone, Change::kNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(KindOf(c.path, false), c.normal);
    EXPECT_EQ(KindOf(c.path, true), c.plain_files);
  }
}

std::vector<std::string> paths(const Snapshot& s) {
  std::vector<std::string> out;
  for (size_t i = 0; i < s.size(); ++i) out.emplace_back(s.path(i));
  std::sort(out.begin(), out.end());
  return out;
}

TEST(Snapshot, WalksTheSiteButNotItsDependenciesLinksOrSpecialFiles) {
  TempDir t;
  for (const char* f : {"index.html", "src/app.js", "node_modules/x/i.js", ".git/HEAD", "src/.cache/c.js",
                        "dist/out.js", "src/data/d.json", "Pods/p.swift", "docs/data.md/keep.txt"}) {
    t.Write(std::string("site/") + f, "x");
  }
  ASSERT_EQ(::symlink(t.Join("site/index.html").c_str(), t.Join("site/link.html").c_str()), 0);
  ASSERT_EQ(::symlink(t.Join("site/src").c_str(), t.Join("site/linked-src").c_str()), 0);
  ASSERT_EQ(::mkfifo(t.Join("site/pipe").c_str(), 0600), 0);
  const std::string sock = t.Join("site/s.sock");
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // A file the walk can't read the metadata of is left out, not fatal: an
  // unreadable folder hides what is in it.
  t.Write("site/locked/secret.js", "x");
  ::chmod(t.Join("site/locked").c_str(), 0);

  Snapshot s;
  TakeSnapshot(t.Join("site"), s);
  ::chmod(t.Join("site/locked").c_str(), 0700);
  ::close(fd);
  EXPECT_TRUE(s.complete());
  std::vector<std::string> want = {"docs/data.md/keep.txt", "index.html", "src/app.js"};
  if (::geteuid() == 0) want.insert(want.begin() + 2, "locked/secret.js");  // root reads it anyway
  EXPECT_EQ(paths(s), want);

  // Changes between two snapshots: new, changed and missing files count,
  // the largest kind wins.
  Snapshot before = s, after;
  t.Write("site/new.css", "x");
  TakeSnapshot(t.Join("site"), after);
  EXPECT_EQ(Diff(before, after, false), Change::kPage);
  EXPECT_EQ(Diff(after, before, false), Change::kPage);  // a file gone
  t.Write("site/src/app.js", "longer");
  TakeSnapshot(t.Join("site"), after);
  EXPECT_EQ(Diff(before, after, false), Change::kCode);
  EXPECT_EQ(Diff(before, after, true), Change::kPage);
  EXPECT_EQ(Diff(after, after, false), Change::kNone);
}

TEST(Snapshot, MoreThanTheMostFilesIsIncomplete) {
  TempDir t;
  for (size_t i = 0; i < kMaxFiles; ++i) t.Write("site/d" + std::to_string(i % 40) + "/" + std::to_string(i), "");
  Snapshot s;
  TakeSnapshot(t.Join("site"), s);
  EXPECT_TRUE(s.complete());
  EXPECT_EQ(s.size(), kMaxFiles);
  t.Write("site/one-more", "");
  TakeSnapshot(t.Join("site"), s);
  EXPECT_FALSE(s.complete());
  EXPECT_EQ(s.size(), kMaxFiles);
}

// A real website: python's file server on the held port, serving the folder.
struct Website {
  TempDir t;
  HeldPort held;
  std::optional<base::Process> server;
  explicit Website(const std::string& page = "<html>hello</html>") {
    t.Write("site/index.html", page);
    t.Write("site/app.js", "1");
    t.Write("site/node_modules/lib/index.js", "1");
    Serve();
  }
  ~Website() {
    if (server) server->Terminate(2s);
  }
  void Serve() {
    server.emplace(startPython(t.Join("site"), {"-m", "http.server", "--bind", "127.0.0.1",
                                                std::to_string(held.Port())}));
    base::Stop never;
    EXPECT_TRUE(WaitUntil([&] { return Answers(never, held.Port(), 1s); }, 20s));
  }
  void Down() {
    server->Terminate(2s);
    server.reset();
  }
  Options Watching(const std::string& flag) const {
    Options o;
    o.port = held.Port();
    o.website = true;
    o.live_reload = true;
    o.dir = t.Join("site");
    o.restart_flag = flag;
    return o;
  }
  std::string Ready() const { return "[quenlor] Your website is ready on http://localhost:" + std::to_string(held.Port()); }
};

// Acts as the start script: waits for the restart flag, checks it is the
// owner's only, and removes it as a restart does.
void takeFlag(const std::string& flag) {
  ASSERT_TRUE(WaitUntil([&] { return base::FileExists(flag); }, 20s));
  struct stat st {};
  ASSERT_EQ(::lstat(flag.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 0);
  ::unlink(flag.c_str());
}

TEST(LiveReload, ReloadsThePageOrRestartsTheSiteByWhatChanged) {
  Website site;
  const std::string flag = site.t.Join("restart");
  Running w;
  w.Start(site.Watching(flag), quick());
  ASSERT_TRUE(w.lines.WaitCount(site.Ready(), 1)) << w.lines.text();
  struct Step {
    std::vector<std::string> files;  // written together
    bool restart;
    bool remove = false;  // removed instead
  } steps[] = {
      {{"README.md"}, false},
      {{"style.css"}, false},
      {{"app.js"}, true},
      {{".env.local"}, true},
      {{"data.json"}, false},
      {{"package.json"}, true},
      // Saved together: one announcement, for the largest kind.
      {{"a.css", "b.html", "c.ts"}, true},
      // Dependencies, history and hidden or build folders are never seen.
      {{"node_modules/lib/index.js", ".git/HEAD", ".cache/x.js", "dist/bundle.js", "note.txt"}, false},
      {{"web.config.json"}, true},
      {{"tsconfig.base.json"}, true},
      // A folder made after the watch began, and a later change inside it.
      {{"pages/new/deep.html"}, false},
      {{"pages/new/deep.html"}, false},
      {{"a.css"}, false, true},
      // The seventh restart within a minute is not asked for: the change
      // is taken in silently (below).
      {{"server.py"}, false},
  };
  int reloads = 0, restarts = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.files.front());
    for (const auto& f : s.files) {
      if (s.remove) {
        ASSERT_EQ(::unlink(site.t.Join("site/" + f).c_str()), 0);
      } else {
        site.t.Write("site/" + f, "changed " + f);
      }
    }
    if (s.restart) {
      ASSERT_TRUE(w.lines.WaitCount(kRestart, ++restarts)) << w.lines.text();
      takeFlag(flag);
    }
    if (s.files.front() == "server.py") {
      // Pages saved again and again: the scans that still see server.py
      // stay silent, the first one that sees only the page reloads.
      int round = 0;
      ASSERT_TRUE(WaitUntil(
          [&] {
            site.t.Write("site/probe.md", std::to_string(++round));
            return w.lines.WaitCount(kReload, reloads + 1, 400ms);
          },
          20s))
          << w.lines.text();
      ++reloads;
      EXPECT_EQ(w.lines.count(kRestart), restarts) << w.lines.text();
      continue;
    }
    ASSERT_TRUE(w.lines.WaitCount(kReload, ++reloads)) << w.lines.text();
    EXPECT_EQ(w.lines.count(kRestart), restarts) << w.lines.text();
  }
  EXPECT_EQ(restarts, 6);
  EXPECT_FALSE(base::FileExists(flag));
  EXPECT_FALSE(w.done);
}

TEST(LiveReload, ASiteThatIsDownGetsARestartAndPlainFilesOnlyReload) {
  Website site;
  {
    // A plain file server: code changes only reload the page; no flag.
    const std::string flag = site.t.Join("restart-static");
    Options o = site.Watching(flag);
    o.is_static = true;
    Running w;
    w.Start(o, quick());
    ASSERT_TRUE(w.lines.WaitCount(site.Ready(), 1));
    site.t.Write("site/app.js", "2");
    ASSERT_TRUE(w.lines.WaitCount(kReload, 1)) << w.lines.text();
    site.t.Write("site/package.json", "{}");
    ASSERT_TRUE(w.lines.WaitCount(kReload, 2)) << w.lines.text();
    EXPECT_EQ(w.lines.count(kRestart), 0);
    EXPECT_FALSE(base::FileExists(flag));
  }
  {
    // Without a restart flag a code change of an answering site reloads.
    Running w;
    w.Start(site.Watching(""), quick());
    ASSERT_TRUE(w.lines.WaitCount(site.Ready(), 1));
    site.t.Write("site/app.js", "3");
    ASSERT_TRUE(w.lines.WaitCount(kReload, 1)) << w.lines.text();
    EXPECT_EQ(w.lines.count(kRestart), 0);
  }
  // A page change while the site doesn't answer: no reload line, a restart
  // asked for, and the reload once the site answers again.
  const std::string flag = site.t.Join("restart");
  Running w;
  w.Start(site.Watching(flag), quick());
  ASSERT_TRUE(w.lines.WaitCount(site.Ready(), 1));
  site.Down();
  site.t.Write("site/index.html", "<html>new</html>");
  ASSERT_TRUE(w.lines.WaitCount(kRestart, 1)) << w.lines.text();
  EXPECT_EQ(w.lines.count(kReload), 0);
  takeFlag(flag);
  site.Serve();
  ASSERT_TRUE(w.lines.WaitCount(kReload, 1)) << w.lines.text();
  EXPECT_EQ(w.lines.all(), (std::vector<std::string>{site.Ready(), kRestart, kReload}));
}

TEST(LiveReload, NoWatchForSelfReloadingSitesOrHugeFolders) {
  struct Case {
    const char* name;
    std::string page;
    size_t extra_files;
  } cases[] = {
      {"vite", R"(<html><script type="module" src="/@vite/client"></script></html>)", 0},
      {"next, any case", "<html><script id=\"__NEXT_DATA__\">{}</script></html>", 0},
      {"more than the most files", "<html>plain</html>", kMaxFiles},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Website site(c.page);
    for (size_t i = 0; i < c.extra_files; ++i) site.t.Write("site/f/" + std::to_string(i), "");
    Running w;
    w.Start(site.Watching(site.t.Join("restart")), quick());
    ASSERT_TRUE(w.Ended()) << w.lines.text();
    EXPECT_TRUE(w.result);
    EXPECT_EQ(w.lines.all(), std::vector<std::string>{site.Ready()});
  }
}

TEST(LiveReload, EndsWithTheParent) {
  Website site;
  base::Command sleeper;
  sleeper.program = "sleep";
  sleeper.args = {"600"};
  auto parent = base::Process::Start(sleeper);
  ASSERT_TRUE(parent);
  Options o = site.Watching(site.t.Join("restart"));
  o.parent = parent->pid();
  Running w;
  w.Start(o, quick());
  ASSERT_TRUE(w.lines.WaitCount(site.Ready(), 1));
  site.t.Write("site/README.md", "x");
  ASSERT_TRUE(w.lines.WaitCount(kReload, 1)) << w.lines.text();
  parent->Terminate(2s);
  ASSERT_TRUE(w.Ended());
  EXPECT_TRUE(w.result);
}

// The dev-watch command of the built program, as the task scripts run it.
TEST(DevWatchCommand, PrintsTheLinesAndEndsWithTheWatchsStatus) {
  struct Case {
    const char* name;
    const char *status, *bundle, *platform;
    int code;
    std::string out;
  } cases[] = {
      {"built", "running", "ok", "ios", 0,
       "[quenlor] dev server ready\n[quenlor] building the app\n[quenlor] app built\n"},
      {"build fails", "running", "fail", "android", 1,
       "[quenlor] dev server ready\n[quenlor] building the app\n"
       "[quenlor] the app didn't build: SyntaxError: App.js: Unexpected token (3:4)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMetro metro(c.status, "asset", c.bundle);
    base::Command cmd;
    cmd.program = QUENLOR_AGENT_BIN;
    cmd.args = {"dev-watch", "--port=" + std::to_string(metro.held.Port()), std::string("--platform=") + c.platform};
    auto out = base::RunCapture(cmd, 60s);
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(out->status.code, c.code) << out->err;
    EXPECT_EQ(out->out, c.out);
    EXPECT_EQ(out->err, "");
  }
  // The parent given is gone: the watch of a closed port ends at once.
  const testsupport::ClosedPort nothing;
  base::Command sleeper;
  sleeper.program = "true";
  auto gone = base::Process::Start(sleeper);
  ASSERT_TRUE(gone);
  const pid_t pid = gone->pid();
  ASSERT_TRUE(gone->Wait());
  base::Command cmd;
  cmd.program = QUENLOR_AGENT_BIN;
  cmd.args = {"dev-watch", "--website", "--port=" + std::to_string(nothing.Port()), "--parent=" + std::to_string(pid)};
  auto out = base::RunCapture(cmd, 60s);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->status.code, 1);
  EXPECT_EQ(out->out + out->err, "");
}

}  // namespace
}  // namespace quenlor::devwatch
