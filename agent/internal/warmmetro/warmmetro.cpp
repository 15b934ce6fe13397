#include "agent/internal/warmmetro/warmmetro.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <functional>

#include <nlohmann/json.hpp>

#include "agent/internal/loophttp/loophttp.h"
#include "agent/internal/procalive/procalive.h"
#include "pkg/base/dial.h"
#include "pkg/base/digest.h"
#include "pkg/base/fd.h"
#include "pkg/base/file.h"
#include "pkg/base/format.h"
#include "pkg/base/hex.h"
#include "pkg/base/json.h"
#include "pkg/base/platform.h"
#include "pkg/base/strings.h"
#include "pkg/base/waiter.h"
#include "pkg/safepath/safepath.h"

namespace quenlor::warmmetro {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

// The files that make up a project's signature, in order.
constexpr const char* kSigFiles[] = {
    "package.json",     "package-lock.json", "yarn.lock",       "pnpm-lock.yaml",  "bun.lock",
    "bun.lockb",        "app.json",          "app.config.js",   "app.config.ts",   "babel.config.js",
    "metro.config.js",  "tsconfig.json",     ".env",            ".env.local",      ".env.development",
    ".env.development.local", "node_modules/.package-lock.json", "node_modules/.quenlor-deps",
};

std::string pathFor(int port, const char* ending) {
  const std::string dir = Dir();
  if (dir.empty()) return "";
  return base::JoinPath(dir, std::to_string(port) + ending);
}

// Creates the folder when missing and checks that it is a real folder of
// ours closed to others (the runtime folder above it is checked too).
base::Result<std::string> ensureDir() {
  const std::string dir = Dir();
  if (dir.empty()) return base::Fail(base::PrivateRuntimeDir().error());
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return base::Fail(base::PathError("create", dir, errno));
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return base::Fail(base::PathError("stat", dir, errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    return base::Fail(base::Format("the dev server folder %s isn't a folder of this user", dir));
  }
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) {
    return base::Fail(base::PathError("chmod", dir, errno));
  }
  return dir;
}

// The recorded process is the one that runs under its id: a reused id
// names a process that started at another time. The kernel's boot time is
// whole seconds and the record is taken just after the start.
bool sameProcess(int64_t pid, int64_t started) {
  auto at = procalive::StartTime(pid);
  if (!at) return false;
  const auto rec = Clock::time_point(std::chrono::seconds(started));
  return *at >= rec - 10s && *at <= rec + 2s;
}

bool serverAlive(const State& s) { return procalive::Alive(s.pid) && sameProcess(s.pid, s.started); }

std::string encodeState(const State& s) {
  nlohmann::ordered_json j;
  j["dir"] = s.dir;
  j["pid"] = s.pid;
  j["port"] = s.port;
  j["sig"] = s.sig;
  if (!s.platform.empty()) j["platform"] = s.platform;
  j["started"] = s.started;
  return base::EncodeJSON(j);
}

base::Status writeState(const State& s) {
  auto dir = ensureDir();
  if (!dir) return base::Fail(dir.error());
  return base::WriteFileAtomic(pathFor(s.port, ".json"), encodeState(s), 0600);
}

std::string lastPath() {
  auto home = base::HomeDir();
  if (!home || home->empty()) return "";
  return base::JoinPath(base::JoinPath(*home, ".quenlor"), "run-app-last.json");
}

// Records the last run; failures are not reported.
void remember(const std::string& dir, const std::string& platform) {
  if (platform.empty()) return;
  const std::string path = lastPath();
  if (path.empty()) return;
  if (!base::MkdirAll(base::DirName(path), 0700)) return;
  nlohmann::ordered_json j;
  j["dir"] = dir;
  j["platform"] = platform;
  (void)base::WriteFileAtomic(path, base::EncodeJSON(j), 0600);
}

std::string realOr(const std::string& p) {
  char buf[PATH_MAX];
  if (::realpath(p.c_str(), buf)) return buf;
  return "";
}

bool sameDir(const std::string& a, const std::string& b) {
  const std::string ra = realOr(a), rb = realOr(b);
  if (!ra.empty() && !rb.empty()) return ra == rb;
  return safepath::Clean(a) == safepath::Clean(b);
}

bool listening(int port) {
  for (const char* host : {"127.0.0.1", "::1"}) {
    if (base::DialTCP(host, port, {.deadline = std::chrono::steady_clock::now() + 300ms})) return true;
  }
  return false;
}

int pidfdOpen(int64_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0)); }
int pidfdSignal(int fd, int sig) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0)); }

// Whether the process behind the pidfd ends within d.
bool endsWithin(int pfd, std::chrono::milliseconds d) {
  return base::Waiter().Wait(pfd, POLLIN, std::chrono::steady_clock::now() + d) == base::Wake::kReady;
}

// Signals the server's group, or the server alone when it leads none.
void signalTree(int pfd, int64_t pid, int sig) {
  if (::kill(static_cast<pid_t>(-pid), sig) != 0) (void)pidfdSignal(pfd, sig);
}

// Ends the recorded server's whole process group. The pidfd pins the
// process, so the start-time check made through it holds for the signals.
void stopGroup(const State& s) {
  if (s.pid <= 0) return;
  base::Fd pfd(pidfdOpen(s.pid));
  if (pfd.get() < 0) return;  // gone (or no pidfd: never signal an unchecked id)
  if (!procalive::Alive(s.pid) || !sameProcess(s.pid, s.started)) return;
  signalTree(pfd.get(), s.pid, SIGTERM);
  if (endsWithin(pfd.get(), 2s)) {
    // What the server started may outlive it in its group.
    (void)::kill(static_cast<pid_t>(-s.pid), SIGKILL);
    return;
  }
  signalTree(pfd.get(), s.pid, SIGKILL);
  (void)endsWithin(pfd.get(), 1s);
}

// The start of an HTTP answer's body once its head has arrived; chunked
// bodies are joined. nullopt while the head is incomplete or when the bytes
// are no HTTP answer.
}  // namespace

const char* String(Status s) {
  switch (s) {
    case Status::kReuse: return "reuse";
    case Status::kFree: return "free";
    case Status::kBusy: return "busy";
    case Status::kStale: return "stale";
    case Status::kStarting: return "starting";
  }
  return "free";
}

int ExitCode(Status s) {
  switch (s) {
    case Status::kReuse: return 0;
    case Status::kFree: return 10;
    case Status::kBusy: return 11;
    case Status::kStale: return 12;
    case Status::kStarting: return 13;
  }
  return 10;
}

std::string Dir() {
  auto rt = base::PrivateRuntimeDir();
  if (!rt) return "";
  return base::JoinPath(*rt, "metro");
}

std::string LogPath(int port) { return pathFor(port, ".log"); }

std::string Signature(const std::string& dir) {
  base::Digester d(base::DigestKind::kSha256);
  for (const char* name : kSigFiles) {
    struct stat st {};
    if (::stat(base::JoinPath(dir, name).c_str(), &st) != 0) {
      d.Add(base::Format("%s:-\n", name));
      continue;
    }
    const long long ns = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    d.Add(base::Format("%s:%d:%d\n", name, static_cast<long long>(st.st_size), ns));
  }
  return base::HexEncode(d.Sum()).substr(0, 24);
}

std::optional<State> ReadState(int port) {
  const std::string path = pathFor(port, ".json");
  if (path.empty()) return std::nullopt;
  auto text = base::ReadFile(path, 1u << 20);
  if (!text) return std::nullopt;
  auto j = base::ParseJSON(*text);
  if (!j || !j->is_object()) return std::nullopt;
  State s;
  s.dir = base::GetString(*j, "dir").value_or("");
  s.pid = base::GetInt(*j, "pid").value_or(0);
  s.port = static_cast<int>(base::GetInt(*j, "port").value_or(port));
  s.sig = base::GetString(*j, "sig").value_or("");
  s.platform = base::GetString(*j, "platform").value_or("");
  s.started = base::GetInt(*j, "started").value_or(0);
  if (s.pid <= 0) return std::nullopt;
  return s;
}

std::optional<State> Running(int port) {
  auto s = ReadState(port);
  if (!s || !serverAlive(*s)) return std::nullopt;
  return s;
}

bool Answers(int port) {
  loophttp::LoopbackGet get;
  get.port = port;
  get.target = "/status";
  get.timeout = 2s;
  get.max_body = 256;
  auto r = loophttp::Fetch(get, base::Stop());
  return r && r->body.find("packager-status:running") != std::string::npos;
}

Status Check(int port, const std::string& dir) {
  auto st = Running(port);
  if (!st || !sameDir(st->dir, dir)) return listening(port) ? Status::kBusy : Status::kFree;
  if (Signature(dir) != st->sig) return Status::kStale;
  return Answers(port) ? Status::kReuse : Status::kStarting;
}

void RecordPlatform(int port, const std::string& platform) {
  if (platform.empty()) return;
  auto st = ReadState(port);
  if (!st) return;
  if (st->platform != platform) {
    st->platform = platform;
    (void)writeState(*st);
  }
  remember(st->dir, platform);
}

void Stop(int port) {
  auto st = ReadState(port);
  if (!st) return;
  stopGroup(*st);
  ::unlink(pathFor(port, ".json").c_str());
}

base::Result<Started> Start(int port, const std::string& dir, const std::string& platform,
                            const std::vector<std::string>& args) {
  if (args.empty()) return base::Fail("metro: nothing to start");
  Stop(port);
  auto folder = ensureDir();
  if (!folder) return base::Fail(folder.error());
  const std::string log = LogPath(port);
  int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return base::Fail(base::PathError("open", log, errno));
  base::Fd closer(fd);
  base::Command c;
  c.program = "/bin/sh";
  c.args = {"-c", "exec \"$0\" \"$@\""};
  c.args.insert(c.args.end(), args.begin(), args.end());
  c.dir = dir;
  c.in = base::Stdio::Null();
  c.out = base::Stdio::Fd(fd);
  c.err = base::Stdio::Fd(fd);
  // Its own group and no death signal: it outlives the command that started it.
  c.new_group = true;
  c.die_with_parent = false;
  auto p = base::Process::Start(c);
  if (!p) return base::Fail(p.error());
  closer = base::Fd();
  State st;
  st.dir = dir;
  st.pid = p->pid();
  st.port = port;
  st.sig = Signature(dir);
  st.platform = platform;
  st.started = std::chrono::duration_cast<std::chrono::seconds>(Clock::now().time_since_epoch()).count();
  remember(dir, platform);
  Started out{std::move(*p), writeState(st)};
  return out;
}

base::Status FollowUntil(const base::Stop& stop, int port, const std::function<bool()>& ended, int64_t back,
                         const std::function<bool(std::string_view)>& out) {
  const std::string log = LogPath(port);
  if (log.empty()) return base::Fail(base::PrivateRuntimeDir().error());
  auto open = [&]() -> base::Result<base::Fd> {
    int fd = ::open(log.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return base::Fail(base::PathError("open", log, errno));
    base::Fd f(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return base::Fail(base::Format("%s isn't a log file", log));
    return f;
  };
  auto file = open();
  if (!file) return base::Fail(file.error());
  struct stat st {};
  if (::fstat(file->get(), &st) == 0 && back >= 0 && back < st.st_size) {
    ::lseek(file->get(), st.st_size - back, SEEK_SET);
  }
  std::string buf(32 << 10, '\0');
  // Copies to the end of the file; a file cut shorter than what was read
  // (a new start truncated it) is read again from its beginning, and one
  // replaced under its name is opened anew.
  auto drain = [&]() -> base::Status {
    while (true) {
      ssize_t n = ::read(file->get(), buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN) return base::Fail(base::PathError("read", log, errno));
      if (n > 0) {
        if (!out(std::string_view(buf.data(), static_cast<size_t>(n)))) {
          return base::Fail("write the dev server's log");
        }
        continue;
      }
      struct stat now {}, named {};
      const off_t at = ::lseek(file->get(), 0, SEEK_CUR);
      if (::fstat(file->get(), &now) == 0 && at > now.st_size) {
        ::lseek(file->get(), 0, SEEK_SET);
        continue;
      }
      if (::lstat(log.c_str(), &named) == 0 && S_ISREG(named.st_mode) &&
          (named.st_ino != now.st_ino || named.st_dev != now.st_dev)) {
        auto again = open();
        if (!again) return base::Ok();  // gone again: the next tick looks once more
        *file = std::move(*again);
        continue;
      }
      return base::Ok();
    }
  };
  while (true) {
    if (auto s = drain(); !s) return s;
    if (stop.WaitFor(250ms)) return base::Fail(base::Error("stopped").WithKind("canceled"));
    if (ended && ended()) return drain();
  }
}

base::Status Follow(const base::Stop& stop, int port, int64_t pid, int64_t back,
                    const std::function<bool(std::string_view)>& out) {
  std::function<bool()> ended;
  if (pid > 0) ended = [pid] { return !procalive::Alive(pid); };
  return FollowUntil(stop, port, ended, back, out);
}

base::Status LockOwner(int port, int64_t owner, bool wait, const base::Stop& stop) {
  auto folder = ensureDir();
  if (!folder) return base::Fail(folder.error());
  const std::string path = pathFor(port, ".owner");
  const std::string me = std::to_string(owner);
  const auto give_up = std::chrono::steady_clock::now() + kLockWait;
  while (true) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
      bool ok = base::WriteFull(fd, me);
      ::close(fd);
      if (!ok) return base::Fail(base::PathError("write", path, errno));
      return base::Ok();
    }
    if (errno != EEXIST) return base::Fail(base::PathError("create", path, errno));
    struct stat st {};
    auto held = base::ReadFile(path, 64);
    if (::lstat(path.c_str(), &st) != 0) continue;  // released meanwhile
    if (held) {
      const std::string who(base::TrimSpace(*held));
      if (who == me) return base::Ok();
      const auto written = Clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec)) +
                           std::chrono::nanoseconds(st.st_mtim.tv_nsec);
      bool stale = false;
      if (who.empty()) {
        // A younger empty file belongs to a taker that has not written it yet.
        stale = Clock::now() - written > 5s;
      } else {
        auto n = base::ParseInt(who);
        stale = !n || *n <= 0 || !procalive::Alive(*n);
        // A live process that started after the lock was written got the
        // dead holder's id later.
        if (!stale) {
          auto began = procalive::StartTime(*n);
          stale = began && *began > written + 2s;
        }
      }
      if (stale) {
        ::unlink(path.c_str());
        continue;
      }
    }
    if (!wait) return base::Fail(base::Error("the dev server's lock is held").WithKind(std::string(kLocked)));
    if (std::chrono::steady_clock::now() >= give_up) {
      return base::Fail(base::Format("the dev server's lock is still held after %s", base::FormatDuration(kLockWait)));
    }
    if (stop.WaitFor(300ms)) return base::Fail(base::Error("stopped").WithKind("canceled"));
  }
}

void UnlockOwner(int port, int64_t owner) {
  const std::string path = pathFor(port, ".owner");
  if (path.empty()) return;
  auto held = base::ReadFile(path, 64);
  if (held && base::TrimSpace(*held) == std::to_string(owner)) ::unlink(path.c_str());
}

std::optional<LastRun> Last() {
  const std::string path = lastPath();
  if (path.empty()) return std::nullopt;
  auto text = base::ReadFile(path, 1u << 20);
  if (!text) return std::nullopt;
  auto j = base::ParseJSON(*text);
  if (!j || !j->is_object()) return std::nullopt;
  LastRun r;
  r.dir = base::GetString(*j, "dir").value_or("");
  r.platform = base::GetString(*j, "platform").value_or("");
  if (r.dir.empty()) return std::nullopt;
  return r;
}

bool Enabled() { return base::Getenv("QUENLOR_KEEP_METRO") != "0"; }
bool Managed() { return base::Getenv("QUENLOR_MANAGED") == "1"; }

}  // namespace quenlor::warmmetro
