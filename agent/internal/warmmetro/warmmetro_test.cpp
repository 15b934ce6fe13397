// The kept dev server's files against real processes, sockets and files:
// the test main gives this process its own HOME and runtime folder.
#include "agent/internal/warmmetro/warmmetro.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <nlohmann/json.hpp>

#include "agent/internal/procalive/procalive.h"
#include "pkg/base/file.h"
#include "pkg/base/platform.h"
#include "testsupport/closed_port.h"
#include "testsupport/tempdir.h"

namespace quenlor::warmmetro {
namespace {

using namespace std::chrono_literals;
using testsupport::TempDir;
using testsupport::WaitUntil;

int64_t nowSecs() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

void writeState(int port, const std::string& text) {
  ASSERT_TRUE(base::MkdirAll(Dir(), 0700));
  ASSERT_TRUE(base::WriteFileAtomic(base::JoinPath(Dir(), std::to_string(port) + ".json"), text, 0600));
}

std::string stateJSON(const std::string& dir, int64_t pid, int port, const std::string& sig, int64_t started) {
  nlohmann::ordered_json j;
  j["dir"] = dir;
  j["pid"] = pid;
  j["port"] = port;
  j["sig"] = sig;
  j["started"] = started;
  return j.dump();
}

// A socket listening on 127.0.0.1 at a port of the system's choosing.
struct Listener {
  int fd = -1;
  int port = 0;
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 8);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd); }
};

base::Process sleeper() {
  base::Command c;
  c.program = "sleep";
  c.args = {"600"};
  auto p = base::Process::Start(c);
  EXPECT_TRUE(p);
  return std::move(*p);
}

TEST(WarmMetro, StatusNamesAndExitCodes) {
  struct Case {
    Status s;
    const char* name;
    int code;
  } cases[] = {{Status::kReuse, "reuse", 0},
               {Status::kFree, "free", 10},
               {Status::kBusy, "busy", 11},
               {Status::kStale, "stale", 12},
               {Status::kStarting, "starting", 13}};
  for (const auto& c : cases) {
    EXPECT_STREQ(String(c.s), c.name);
    EXPECT_EQ(ExitCode(c.s), c.code);
  }
}

TEST(WarmMetro, RecordsThatCountForNoServerLeaveFreeOrBusy) {
  TempDir t;
  auto live = sleeper();
  Listener l;
  const testsupport::ClosedPort closedPort;  // held, so nothing can listen there meanwhile
  const int closed = closedPort.Port();
  struct Case {
    const char* name;
    std::string record;
    bool listens;
    Status want;
  } cases[] = {
      {"pid 0", stateJSON(t.path(), 0, 1, "x", nowSecs()), false, Status::kFree},
      {"unparsable", "{\"dir\":", true, Status::kBusy},
      // A live process under the id that started long after the record: a reused id.
      {"reused pid", stateJSON(t.path(), live.pid(), 1, Signature(t.path()), nowSecs() - 3600), true, Status::kBusy},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int port = c.listens ? l.port : closed;
    writeState(port, c.record);
    EXPECT_EQ(Check(port, t.path()), c.want);
    const bool counted = ReadState(port).has_value();
    Stop(port);
    // A record that doesn't count stays; one that does goes.
    EXPECT_EQ(base::FileExists(base::JoinPath(Dir(), std::to_string(port) + ".json")), !counted);
    EXPECT_TRUE(procalive::Alive(live.pid()));  // an unverified id is never signalled
  }
  // A live server of ours for another folder is busy, and Stop ends it.
  writeState(l.port, stateJSON("/", live.pid(), l.port, Signature("/"), nowSecs()));
  EXPECT_EQ(Check(l.port, t.path()), Status::kBusy);
  EXPECT_EQ(Check(l.port, "/"), Status::kStarting);
  Stop(l.port);
  EXPECT_TRUE(live.WaitFor(5s));
  live.Terminate(1s);
}

TEST(WarmMetro, SignatureFollowsThePackageFiles) {
  TempDir t;
  t.Write("package.json", "{}");
  t.Write("yarn.lock", "");
  const std::string first = Signature(t.path());
  EXPECT_EQ(first.size(), 24u);
  EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(Signature(t.path()), first);
  struct Case {
    const char* name;
    std::function<void()> change;
  } cases[] = {
      {"touched package.json", [&] {
         struct timespec ts[2] = {{0, UTIME_NOW}, {1000, 0}};
         ::utimensat(AT_FDCWD, t.Join("package.json").c_str(), ts, 0);
       }},
      {"new .env", [&] { t.Write(".env", "A=1"); }},
      {"yarn.lock deleted", [&] { ::unlink(t.Join("yarn.lock").c_str()); }},
      {"packages installed", [&] { t.Write("node_modules/.quenlor-deps", ""); }},
  };
  std::string before = first;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    const std::string after = Signature(t.path());
    EXPECT_NE(after, before);
    before = after;
  }
}

TEST(WarmMetro, StartCheckRecordPlatformAndStop) {
  TempDir t;
  t.Write("app/package.json", "{}");
  const std::string app = t.Join("app");
  const testsupport::HeldPort held;
  const int port = held.Port();
  t.Write("server.py",
          "import http.server, sys\n"
          "class H(http.server.BaseHTTPRequestHandler):\n"
          "    def do_GET(self):\n"
          "        self.send_response(500)\n"  // the status code is not looked at
          "        self.end_headers()\n"
          "        self.wfile.write(b'packager-status:running')\n"
          "    def log_message(self, *a): pass\n"
          "print('up', flush=True)\n"
          "http.server.HTTPServer(('127.0.0.1', int(sys.argv[1])), H).serve_forever()\n");
  EXPECT_FALSE(Start(port, app, "ios", {}));  // nothing to start, nothing touched

  auto s = Start(port, app, "", {"python3", t.Join("server.py"), std::to_string(port)});
  ASSERT_TRUE(s) << s.error().message();
  ASSERT_TRUE(s->recorded);
  const int64_t pid = s->process.pid();
  auto st = ReadState(port);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->pid, pid);
  EXPECT_EQ(st->dir, app);
  EXPECT_EQ(st->sig, Signature(app));
  EXPECT_NE(base::ReadFile(base::JoinPath(Dir(), std::to_string(port) + ".json"))->find("platform"), 0u);
  EXPECT_FALSE(Last());  // no platform, no last run
  EXPECT_TRUE(WaitUntil([&] { return Check(port, app) == Status::kReuse; }, 20s));
  EXPECT_FALSE(Start(port, app, "ios", {}));
  EXPECT_TRUE(procalive::Alive(pid));  // an empty start stopped nothing

  // The same platform twice: the record is written once, the last run both times.
  RecordPlatform(port, "android");
  struct stat before {}, after {};
  ::stat(base::JoinPath(Dir(), std::to_string(port) + ".json").c_str(), &before);
  ::unlink(base::JoinPath(*base::HomeDir(), ".quenlor/run-app-last.json").c_str());
  RecordPlatform(port, "android");
  ::stat(base::JoinPath(Dir(), std::to_string(port) + ".json").c_str(), &after);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(ReadState(port)->platform, "android");
  auto last = Last();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->dir, app);
  EXPECT_EQ(last->platform, "android");

  t.Write("app/.env", "X=1");
  EXPECT_EQ(Check(port, app), Status::kStale);

  Stop(port);
  EXPECT_TRUE(s->process.WaitFor(5s));
  EXPECT_FALSE(ReadState(port));
  EXPECT_EQ(Check(port, app), Status::kFree);
}

TEST(WarmMetro, OwnerLock) {
  const int port = 1;
  const std::string lock = base::JoinPath(Dir(), "1.owner");
  auto holder = sleeper();
  const auto old = std::chrono::system_clock::now() - 10s;
  struct Case {
    const char* name;
    std::string content;
    bool aged;  // written 10 s ago
    bool taken;
  } cases[] = {
      {"young empty file", "", false, false},
      {"old empty file", "", true, true},
      {"dead process", "999999999", false, true},
      {"negative", "-5", false, true},
      {"a word", "metro", false, true},
      {"own id", std::to_string(::getpid()), false, true},
      {"live holder", std::to_string(holder.pid()), false, false},
      // The holder's id now names a process that started after the lock was written.
      {"reused id", std::to_string(holder.pid()), false, true},
  };
  base::Stop stop;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(lock.c_str());
    ASSERT_TRUE(base::MkdirAll(Dir(), 0700));
    ASSERT_TRUE(base::WriteFileAtomic(lock, c.content, 0600));
    const auto when = std::string(c.name) == "reused id" ? old - 3600s : (c.aged ? old : std::chrono::system_clock::now());
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count();
    struct timespec ts[2] = {{secs, 0}, {secs, 0}};
    ::utimensat(AT_FDCWD, lock.c_str(), ts, 0);
    auto got = LockOwner(port, ::getpid(), false, stop);
    EXPECT_EQ(got.has_value(), c.taken) << (got ? "" : got.error().message());
    if (!got) {
      EXPECT_TRUE(got.error().Is(kLocked));
      EXPECT_EQ(got.error().message(), "the dev server's lock is held");
      EXPECT_EQ(*base::ReadFile(lock), c.content);  // untouched
    } else {
      EXPECT_EQ(*base::ReadFile(lock), std::to_string(::getpid()));
    }
  }
  UnlockOwner(port, holder.pid());
  EXPECT_TRUE(base::FileExists(lock));
  UnlockOwner(port, ::getpid());
  EXPECT_FALSE(base::FileExists(lock));
  struct stat st {};
  ASSERT_EQ(::stat(Dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  holder.Terminate(1s);
}

// One canned answer per connection, written after the request's head arrived.
void serveOnce(const Listener& l, const std::string& answer) {
  int c = ::accept4(l.fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (c < 0) return;
  std::string req;
  char buf[1024];
  while (req.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = ::recv(c, buf, sizeof buf, 0);
    if (n <= 0) break;
    req.append(buf, static_cast<size_t>(n));
  }
  if (req.rfind("GET /status HTTP/1.1\r\n", 0) == 0) (void)!::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
  ::close(c);
}

TEST(WarmMetro, AnswersReadsTheStatusBody) {
  const std::string pad(300, '.');
  struct Case {
    const char* name;
    std::string answer;
    bool want;
  } cases[] = {
      {"running", "HTTP/1.1 200 OK\r\nContent-Length: 23\r\n\r\npackager-status:running", true},
      {"error status", "HTTP/1.1 500 Oops\r\n\r\nxx packager-status:running", true},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n9\r\npackager-\r\ne\r\nstatus:running\r\n0\r\n\r\n",
       true},
      {"in a header only", "HTTP/1.1 200 OK\r\nX-Packager: packager-status:running\r\n\r\nstarting", false},
      {"past 256 bytes", "HTTP/1.1 200 OK\r\n\r\n" + pad + "packager-status:running", false},
      {"no HTTP", "packager-status:running", false},
      {"starting", "HTTP/1.1 200 OK\r\n\r\npackager-status:starting", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Listener l;
    std::thread server([&] { serveOnce(l, c.answer); });
    EXPECT_EQ(Answers(l.port), c.want);
    server.join();
  }
  EXPECT_FALSE(Answers(testsupport::ClosedPort().Port()));
}

std::string collectFollow(int port, int64_t pid, int64_t back) {
  std::string got;
  base::Stop stop;
  auto st = Follow(stop, port, pid, back, [&](std::string_view s) {
    got += s;
    return true;
  });
  EXPECT_TRUE(st) << st.error().message();
  return got;
}

TEST(WarmMetro, FollowCopiesFromTheRightPlace) {
  const int port = 2;
  ASSERT_TRUE(base::MkdirAll(Dir(), 0700));
  std::string big;
  for (int i = 0; i < 1000; ++i) big += "line " + std::to_string(i) + "\n";
  ASSERT_TRUE(base::WriteFileAtomic(LogPath(port), big, 0600));
  auto gone = sleeper();
  const int64_t dead = gone.pid();
  gone.Terminate(1s);
  struct Case {
    int64_t back;
    std::string want;
  } cases[] = {{-1, big}, {static_cast<int64_t>(big.size()), big}, {1 << 30, big}, {4096, big.substr(big.size() - 4096)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.back);
    EXPECT_EQ(collectFollow(port, dead, c.back), c.want);
  }
}

TEST(WarmMetro, FollowReadsATruncatedLogFromItsNewBeginningAndNoLinks) {
  const int port = 3;
  ASSERT_TRUE(base::MkdirAll(Dir(), 0700));
  ASSERT_TRUE(base::WriteFileAtomic(LogPath(port), std::string(5000, 'o') + "\n", 0600));
  std::mutex mu;
  std::string got;
  auto seen = [&](std::string_view what) {
    std::lock_guard l(mu);
    return got.find(what) != std::string::npos;
  };
  std::atomic<bool> done{false};
  base::Stop stop;
  std::thread f([&] {
    (void)FollowUntil(stop, port, [&] { return done.load(); }, -1, [&](std::string_view s) {
      std::lock_guard l(mu);
      got += s;
      return true;
    });
  });
  ASSERT_TRUE(WaitUntil([&] { return seen("o\n"); }));
  // A new start truncates the log in place and the server writes anew.
  int fd = ::open(LogPath(port).c_str(), O_WRONLY | O_TRUNC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "new start\n", 10), 10);
  ::close(fd);
  EXPECT_TRUE(WaitUntil([&] { return seen("new start"); }));
  done = true;
  f.join();

  // A log that is a link is not opened.
  const int linked = 4;
  TempDir t;
  t.Write("elsewhere", "secret\n");
  ASSERT_EQ(::symlink(t.Join("elsewhere").c_str(), LogPath(linked).c_str()), 0);
  std::string none;
  auto st = Follow(stop, linked, 0, -1, [&](std::string_view s) {
    none += s;
    return true;
  });
  EXPECT_FALSE(st);
  EXPECT_EQ(none, "");
}

}  // namespace
}  // namespace quenlor::warmmetro
