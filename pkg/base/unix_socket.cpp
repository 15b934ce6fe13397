#include "pkg/base/unix_socket.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "pkg/base/file.h"
#include "pkg/base/format.h"

namespace quenlor::base {
namespace {

using Clock = std::chrono::steady_clock;

/// The folder of the socket: made 0700 when missing, a folder of this user
/// (links followed: the configuration folder may be one) and closed to others.
Status OwnFolder(const std::string& dir, const std::string& what) {
  if (auto s = MkdirAll(dir, 0700); !s) return s;
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return Fail(ErrnoError(errno).Wrap(Format("%s: folder %s", what, dir)));
  if (!S_ISDIR(st.st_mode)) return Fail(Errorf("%s: %s is not a folder", what, dir));
  if (st.st_uid != ::geteuid()) return Fail(Errorf("%s: folder %s belongs to another user", what, dir));
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) {
    return Fail(ErrnoError(errno).Wrap(Format("%s: close folder %s to others", what, dir)));
  }
  return Ok();
}

/// Connects once to addr, waiting up to wait for room in a full queue: 0
/// when a listener took the connection, else the errno (EAGAIN: it stayed
/// busy, ECONNREFUSED: nobody listens, ENOENT: nothing there).
int Probe(const sockaddr_un& addr, std::chrono::milliseconds wait) {
  const auto deadline = Clock::now() + wait;
  for (;;) {
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return errno;
    // A blocking connect waits this long for room in the listener's queue.
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
    if (left.count() <= 0) return EAGAIN;
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(left.count() / 1'000'000);
    tv.tv_usec = static_cast<suseconds_t>(left.count() % 1'000'000);
    ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return 0;
    if (errno != EINTR) return errno == EINPROGRESS ? EAGAIN : errno;
  }
}

}  // namespace

std::expected<Fd, int> DialUnix(const sockaddr_un& addr, Waiter::Deadline deadline, const Waiter& waiter) {
  auto waited = [](Wake w) {
    switch (w) {
      case Wake::kReady: return 0;
      case Wake::kStopped: return ECANCELED;
      case Wake::kTimedOut: return ETIMEDOUT;
      case Wake::kFailed: return errno;
    }
    return EINVAL;
  };
  for (;;) {
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.valid()) return std::unexpected(errno);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return fd;
    int err = errno;
    if (err == EINTR || err == EINPROGRESS) {
      // The connection completes on its own; wait for the outcome.
      if (int w = waited(waiter.Wait(fd.get(), POLLOUT, deadline)); w != 0) return std::unexpected(w);
      socklen_t len = sizeof err;
      if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) return std::unexpected(errno);
      if (err == 0) return fd;
    }
    if (err != EAGAIN) return std::unexpected(err);
    // The listener's queue is full: it is busy accepting; try again shortly.
    auto retry = Clock::now() + std::chrono::milliseconds(10);
    if (deadline && *deadline < retry) retry = *deadline;
    if (waiter.Sleep(retry)) return std::unexpected(ECANCELED);
    if (deadline && Clock::now() >= *deadline) return std::unexpected(ETIMEDOUT);
  }
}

Result<sockaddr_un> UnixSocketAddress(std::string_view path) {
  if (path.empty()) return Fail("no socket path");
  if (path.size() > kMaxUnixSocketPath) {
    return Fail(Errorf("socket path %s is %d bytes long; a Unix socket path holds at most %d", path, path.size(),
                       kMaxUnixSocketPath));
  }
  if (path.find('\0') != std::string_view::npos) return Fail("socket path holds a NUL byte");
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}

OwnerSocket::OwnerSocket(Fd fd, std::string path, dev_t dev, ino_t ino)
    : fd_(std::move(fd)), path_(std::move(path)), dev_(dev), ino_(ino) {}

OwnerSocket::OwnerSocket(OwnerSocket&& o) noexcept
    : fd_(std::move(o.fd_)), path_(std::move(o.path_)), dev_(o.dev_), ino_(o.ino_) {}

OwnerSocket& OwnerSocket::operator=(OwnerSocket&& o) noexcept {
  if (this != &o) {
    Close();
    fd_ = std::move(o.fd_);
    path_ = std::move(o.path_);
    dev_ = o.dev_;
    ino_ = o.ino_;
  }
  return *this;
}

void OwnerSocket::Close() {
  if (!fd_.valid()) return;
  fd_.Close();
  struct stat now {};
  // Only our own socket: a newer listener may have replaced it meanwhile.
  if (::lstat(path_.c_str(), &now) == 0 && now.st_dev == dev_ && now.st_ino == ino_) ::unlink(path_.c_str());
}

Result<OwnerSocket> OwnerSocket::Listen(const std::string& path, const Options& opts) {
  const std::string what = opts.name + " " + path;
  auto addr = UnixSocketAddress(path);
  if (!addr) return Fail(Errorf("%s: %w", opts.name, addr.error()));
  if (auto s = OwnFolder(DirName(path), what); !s) return Fail(s.error());
  // Two processes starting together must not both find the socket stale and
  // remove each other's: the probe, the removal and the bind happen under a lock.
  auto lock = FileLock::Acquire(path + ".lock");
  if (!lock) return Fail(Errorf("%s: %w", what, lock.error()));

  const int probe = Probe(*addr, opts.probe_wait);
  if (probe == 0 || probe == EAGAIN) {
    return Fail(Errorf("%s is already in use; is another quenlor running?", what).WithKind(std::string(kSocketInUse)));
  }
  if (probe == ECONNREFUSED) {
    // Something is there but nobody listens: a socket left behind by a
    // listener that has gone. Anything other than a socket is left alone.
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
      if (!S_ISSOCK(st.st_mode)) return Fail(Errorf("%s: the path exists and is not a socket", what));
      if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Fail(PathError("remove stale socket", path, errno));
    }
  } else if (probe != ENOENT) {
    return Fail(Errorf("%s: probe: %w", what, ErrnoError(probe)));
  }

  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return Fail(Errorf("%s: socket: %w", what, ErrnoError(errno)));
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
    return Fail(Errorf("%s: bind: %w", what, ErrnoError(errno)));
  }
  struct stat bound {};
  // Owner only, set before listen() so that nobody connects in between.
  if (::chmod(path.c_str(), 0600) != 0 || ::lstat(path.c_str(), &bound) != 0 || ::listen(fd.get(), 128) != 0) {
    const int e = errno;
    ::unlink(path.c_str());
    return Fail(Errorf("%s: %w", what, ErrnoError(e)));
  }
  return OwnerSocket(std::move(fd), path, bound.st_dev, bound.st_ino);
}

std::optional<uid_t> PeerUid(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return std::nullopt;
  return cred.uid;
}

}  // namespace quenlor::base
