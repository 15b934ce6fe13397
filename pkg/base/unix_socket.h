// Owner-only Unix stream sockets, the local endpoints of the daemon: the
// address of a socket path, the listening end that only this user can
// reach, and who is at the other end of a connection.
#pragma once

#include <sys/types.h>
#include <sys/un.h>

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/base/error.h"
#include "pkg/base/fd.h"
#include "pkg/base/waiter.h"

namespace quenlor::base {

/// The longest path a Unix socket address holds (sun_path less its NUL).
inline constexpr size_t kMaxUnixSocketPath = sizeof(sockaddr_un{}.sun_path) - 1;

/// Error kind of a socket path where another listener answers.
inline constexpr std::string_view kSocketInUse = "in_use";

/// The address of a socket path; an error when the path is empty, holds a
/// NUL or is longer than kMaxUnixSocketPath.
Result<sockaddr_un> UnixSocketAddress(std::string_view path);

/// Connects to the Unix stream socket at addr, giving a non-blocking,
/// close-on-exec descriptor. A listener whose queue is full (EAGAIN) is
/// tried again every 10 ms until the deadline (none: no limit; then
/// ETIMEDOUT) or the waiter's stop (ECANCELED); every other failure is
/// given at once as its errno (ENOENT: nothing there, ECONNREFUSED: nobody
/// listening).
std::expected<Fd, int> DialUnix(const sockaddr_un& addr, Waiter::Deadline deadline, const Waiter& waiter);

/// A listening Unix stream socket at a path that only this user can reach.
/// Move-only; the socket file goes with it.
class OwnerSocket {
 public:
  struct Options {
    /// How errors name the socket: "<name> <path>: ...".
    std::string name = "socket";
    /// How long the probe connect waits for a listener whose queue is full.
    std::chrono::milliseconds probe_wait{200};
  };

  /// Listens at path with a non-blocking, close-on-exec descriptor:
  ///  - the folder is created 0700 when missing and must be a folder of this
  ///    user; group and others lose any access they had to it;
  ///  - a socket that nobody listens on any more (a probe connect is
  ///    refused) is removed; when a listener answers, or stays busy past
  ///    probe_wait, the error has kind kSocketInUse; anything but a socket
  ///    at the path is left alone and is an error;
  ///  - the socket is 0600 before it listens, so nobody connects in between.
  /// Two processes setting up the same path are kept apart by the lock file
  /// "<path>.lock".
  static Result<OwnerSocket> Listen(const std::string& path, const Options& opts);

  OwnerSocket(OwnerSocket&& o) noexcept;
  OwnerSocket& operator=(OwnerSocket&& o) noexcept;
  OwnerSocket(const OwnerSocket&) = delete;
  OwnerSocket& operator=(const OwnerSocket&) = delete;
  ~OwnerSocket() { Close(); }

  int fd() const { return fd_.get(); }
  const std::string& path() const { return path_; }
  /// Closes the listener and removes its socket file, unless another
  /// listener has put its own in its place meanwhile.
  void Close();

 private:
  OwnerSocket(Fd fd, std::string path, dev_t dev, ino_t ino);
  Fd fd_;
  std::string path_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
};

/// The user id of the process at the other end of a connected Unix socket
/// (SO_PEERCRED), or nullopt when it cannot be told.
std::optional<uid_t> PeerUid(int fd);

}  // namespace quenlor::base
