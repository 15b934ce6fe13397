#include "agent/internal/warmmetro/warmmetro.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <functional>
#include <thread>

#include <nlohmann/json.hpp>

#include "agent/internal/procalive/procalive.h"
#include "pkg/base/fd.h"
#include "pkg/base/file.h"
#include "pkg/base/format.h"
#include "pkg/base/json.h"
#include "pkg/base/platform.h"
#include "pkg/base/strings.h"

namespace quenlor::warmmetro {
namespace {

using namespace std::chrono_literals;

std::string pathFor(const std::string& folder, int port, const char* ending) {
  return base::JoinPath(folder, std::to_string(port) + ending);
}

std::string realDir(const std::string& dir) {
  char buf[PATH_MAX];
  if (::realpath(dir.c_str(), buf)) return buf;
  return dir;
}

int64_t nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool writeState(const State& s) {
  auto folder = Folder();
  if (!folder) return false;
  nlohmann::ordered_json j;
  j["dir"] = s.dir;
  j["pid"] = s.pid;
  j["port"] = s.port;
  j["sig"] = s.sig;
  j["platform"] = s.platform;
  j["started"] = s.started;
  return base::WriteFileAtomic(pathFor(*folder, s.port, ".json"), base::EncodeJSON(j), 0600).has_value();
}

// Connects to host:port within the time; -1 when it did not.
int dial(const sockaddr* addr, socklen_t len, std::chrono::milliseconds timeout) {
  int fd = ::socket(addr->sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  if (::connect(fd, addr, len) != 0) {
    if (errno != EINPROGRESS) {
      ::close(fd);
      return -1;
    }
    pollfd p{fd, POLLOUT, 0};
    int err = 0;
    socklen_t el = sizeof err;
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1 ||
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el) != 0 || err != 0) {
      ::close(fd);
      return -1;
    }
  }
  return fd;
}

int dialLoopback(int port, bool v6, std::chrono::milliseconds timeout) {
  if (v6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    a.sin6_addr = in6addr_loopback;
    return dial(reinterpret_cast<sockaddr*>(&a), sizeof a, timeout);
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return dial(reinterpret_cast<sockaddr*>(&a), sizeof a, timeout);
}

std::optional<httpc::Response> getOn(const httpc::Client& client, const std::string& host, int port,
                                     std::string_view path, std::chrono::milliseconds timeout) {
  httpc::Request req;
  req.url = "http://" + host + ":" + std::to_string(port) + std::string(path);
  // Dev servers that check the Host header all accept this one.
  req.headers = {{"Host", "localhost:" + std::to_string(port)}};
  req.timeout = timeout;
  req.maxResponseBytes = 64u << 20;
  auto r = client.Do(req);
  if (!r) return std::nullopt;
  return std::move(*r);
}

// Ends the process group of a recorded server (it leads one), waiting up to
// 3 s before the forced kill.
void stopServer(int64_t pid) {
  if (pid <= 0 || !procalive::Alive(pid)) return;
  if (::kill(static_cast<pid_t>(-pid), SIGTERM) != 0) ::kill(static_cast<pid_t>(pid), SIGTERM);
  for (int i = 0; i < 30 && procalive::Alive(pid); ++i) std::this_thread::sleep_for(100ms);
  if (procalive::Alive(pid)) {
    if (::kill(static_cast<pid_t>(-pid), SIGKILL) != 0) ::kill(static_cast<pid_t>(pid), SIGKILL);
  }
}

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

base::Result<std::string> Folder() {
  auto rt = base::PrivateRuntimeDir();
  if (!rt) return base::Fail(rt.error());
  const std::string dir = base::JoinPath(*rt, "metro");
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return base::Fail(base::PathError("create", dir, errno));
  }
  return dir;
}

std::string Signature(const std::string& dir) {
  std::string acc;
  for (const char* name : {"package.json", "package-lock.json", "yarn.lock", "pnpm-lock.yaml", "bun.lockb", "bun.lock",
                           "app.json", "app.config.js", "app.config.ts", "metro.config.js", "babel.config.js",
                           "tsconfig.json", ".env"}) {
    struct stat st {};
    if (::stat(base::JoinPath(dir, name).c_str(), &st) != 0) continue;
    acc += base::Format("%s:%d:%d.%d;", name, static_cast<long long>(st.st_size),
                        static_cast<long long>(st.st_mtim.tv_sec), static_cast<long long>(st.st_mtim.tv_nsec));
  }
  return base::Format("%x", static_cast<unsigned long long>(std::hash<std::string>{}(acc)));
}

std::optional<State> ReadState(int port) {
  auto folder = Folder();
  if (!folder) return std::nullopt;
  auto text = base::ReadFile(pathFor(*folder, port, ".json"), 1u << 20);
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

std::optional<httpc::Response> Get(int port, std::string_view path, std::chrono::milliseconds timeout) {
  httpc::Client client(httpc::Client::Options{.followRedirects = false});
  if (auto r = getOn(client, "127.0.0.1", port, path, timeout)) return r;
  return getOn(client, "[::1]", port, path, timeout);
}

bool Running(int port, std::chrono::milliseconds timeout) {
  auto r = Get(port, "/status", timeout);
  return r && r->status == 200 && r->body.find("packager-status:running") != std::string::npos;
}

Status Check(int port, const std::string& dir) {
  auto st = ReadState(port);
  const std::string here = realDir(dir);
  if (st && procalive::Alive(st->pid) && realDir(st->dir) == here) {
    if (Signature(here) != st->sig) return Status::kStale;
    return Running(port, 1s) ? Status::kReuse : Status::kStarting;
  }
  for (bool v6 : {false, true}) {
    int fd = dialLoopback(port, v6, 300ms);
    if (fd >= 0) {
      ::close(fd);
      return Status::kBusy;
    }
  }
  return Status::kFree;
}

void SetPlatform(int port, const std::string& platform) {
  if (platform.empty()) return;
  auto st = ReadState(port);
  if (!st || st->platform == platform) return;
  st->platform = platform;
  writeState(*st);
}

base::Result<base::Process> Start(int port, const std::string& dir, const std::string& platform,
                                  const std::vector<std::string>& args) {
  if (args.empty()) return base::Fail("metro: nothing to start");
  auto folder = Folder();
  if (!folder) return base::Fail(folder.error());
  if (auto old = ReadState(port)) stopServer(old->pid);
  const std::string log = pathFor(*folder, port, ".log");
  int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return base::Fail(base::PathError("open", log, errno));
  base::Fd closer(fd);
  base::Command c;
  c.program = "sh";
  c.args = {"-c", "exec \"$@\"", "sh"};
  c.args.insert(c.args.end(), args.begin(), args.end());
  c.dir = dir;
  c.out = base::Stdio::Fd(fd);
  c.err = base::Stdio::Fd(fd);
  c.new_group = true;
  auto p = base::Process::Start(c);
  if (!p) return base::Fail(p.error());
  State st;
  st.dir = realDir(dir);
  st.pid = p->pid();
  st.port = port;
  st.sig = Signature(st.dir);
  st.platform = platform;
  st.started = nowMillis();
  if (!writeState(st)) {
    p->Terminate(3s);
    return base::Fail("metro: couldn't record the dev server");
  }
  return p;
}

base::Status Follow(const base::Stop& stop, int port, int64_t pid, int64_t back,
                    const std::function<bool(std::string_view)>& out) {
  auto folder = Folder();
  if (!folder) return base::Fail(folder.error());
  const std::string log = pathFor(*folder, port, ".log");
  int fd = ::open(log.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::PathError("open", log, errno));
  base::Fd closer(fd);
  struct stat st {};
  if (::fstat(fd, &st) == 0 && back >= 0 && back < st.st_size) ::lseek(fd, st.st_size - back, SEEK_SET);
  char buf[16384];
  auto drain = [&]() -> base::Status {
    while (true) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return base::Fail(base::PathError("read", log, errno));
      if (n == 0) return base::Ok();
      if (!out(std::string_view(buf, static_cast<size_t>(n)))) return base::Fail("write the dev server's log");
    }
  };
  while (true) {
    const bool ended = pid > 0 && !procalive::Alive(pid);
    if (auto s = drain(); !s) return s;
    if (ended) return base::Ok();
    if (stop.WaitFor(250ms)) return base::Fail(base::Error("stopped").WithKind("canceled"));
  }
}

base::Status LockOwner(int port, int64_t owner, bool wait, const base::Stop& stop) {
  auto folder = Folder();
  if (!folder) return base::Fail(folder.error());
  const std::string path = pathFor(*folder, port, ".owner");
  const std::string me = std::to_string(owner);
  while (true) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
      bool ok = base::WriteFull(fd, me);
      ::close(fd);
      if (!ok) return base::Fail(base::PathError("write", path, errno));
      return base::Ok();
    }
    if (errno != EEXIST) return base::Fail(base::PathError("create", path, errno));
    auto held = base::ReadFile(path, 64);
    struct stat st {};
    const bool gone = ::lstat(path.c_str(), &st) != 0;
    if (!gone) {
      std::string who(held ? base::TrimSpace(*held) : "");
      if (who == me) return base::Ok();
      const bool old_empty =
          who.empty() && std::chrono::system_clock::now() - std::chrono::system_clock::from_time_t(st.st_mtime) > 5s;
      auto n = base::ParseInt(who);
      if (old_empty || (!who.empty() && (!n || !procalive::Alive(*n)))) {
        ::unlink(path.c_str());
        continue;
      }
      if (!wait) return base::Fail(base::Error("the dev server's lock is held").WithKind(std::string(kLocked)));
      if (stop.WaitFor(300ms)) return base::Fail(base::Error("stopped").WithKind("canceled"));
    }
  }
}

void UnlockOwner(int port, int64_t owner) {
  auto folder = Folder();
  if (!folder) return;
  const std::string path = pathFor(*folder, port, ".owner");
  auto held = base::ReadFile(path, 64);
  if (held && base::TrimSpace(*held) == std::to_string(owner)) ::unlink(path.c_str());
}

}  // namespace quenlor::warmmetro
