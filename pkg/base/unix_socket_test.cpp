#include "pkg/base/unix_socket.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <vector>

#include "pkg/base/file.h"
#include "testsupport/tempdir.h"

namespace quenlor::base {
namespace {

using testsupport::TempDir;

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

/// A socket bound at path; listening when listen is set, else left behind
/// as by a listener that has gone.
Fd BoundAt(const std::string& path, bool listen) {
  auto addr = UnixSocketAddress(path);
  EXPECT_TRUE(addr);
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr), 0);
  if (listen) EXPECT_EQ(::listen(fd.get(), 4), 0);
  else fd.Close();
  return fd;
}

TEST(OwnerSocket, SetsUpOnlyWhereTheOwnerAloneCanReachIt) {
  struct Case {
    const char* name;
    /// Prepares the folder and the path; what it returns is held while listening.
    std::function<Fd(const TempDir&, const std::string& path)> prepare;
    std::string error;  ///< a part of the error's text; empty when Listen succeeds
    bool in_use = false;
  };
  const Case cases[] = {
      {"missing folder", [](const TempDir&, const std::string&) { return Fd(); }, ""},
      {"folder open to others",
       [](const TempDir& t, const std::string&) {
         EXPECT_TRUE(MkdirAll(t.Join("run"), 0700));
         EXPECT_EQ(::chmod(t.Join("run").c_str(), 0755), 0);
         return Fd();
       },
       ""},
      {"socket left behind",
       [](const TempDir& t, const std::string& path) {
         EXPECT_TRUE(MkdirAll(t.Join("run"), 0700));
         return BoundAt(path, false);
       },
       ""},
      {"another listener",
       [](const TempDir& t, const std::string& path) {
         EXPECT_TRUE(MkdirAll(t.Join("run"), 0700));
         return BoundAt(path, true);
       },
       "is already in use", true},
      {"a file in its place",
       [](const TempDir& t, const std::string&) {
         t.Write("run/agent.sock", "notes");
         return Fd();
       },
       "the path exists and is not a socket"},
      {"a file where the folder goes",
       [](const TempDir& t, const std::string&) {
         t.Write("run", "not a folder");
         return Fd();
       },
       "run"},
      {"a folder of another user",
       [](const TempDir& t, const std::string&) {
         EXPECT_TRUE(MkdirAll(t.Join("run"), 0700));
         if (::geteuid() == 0) {
           EXPECT_EQ(::chown(t.Join("run").c_str(), 65534, 65534), 0);
         }
         return Fd();
       },
       ::geteuid() == 0 ? "belongs to another user" : ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const std::string path = tmp.Join("run/agent.sock");
    Fd held = c.prepare(tmp, path);
    auto l = OwnerSocket::Listen(path, {.name = "test socket"});
    if (!c.error.empty()) {
      ASSERT_FALSE(l);
      EXPECT_NE(l.error().message().find(c.error), std::string::npos) << l.error().message();
      EXPECT_EQ(l.error().Is(kSocketInUse), c.in_use);
      if (S_ISREG(ModeOf(path))) {
        EXPECT_EQ(*ReadFile(path), "notes");
      }
      continue;
    }
    ASSERT_TRUE(l) << l.error().message();
    EXPECT_TRUE(S_ISSOCK(ModeOf(path)));
    EXPECT_EQ(ModeOf(path) & 0777, 0600u);
    EXPECT_EQ(ModeOf(tmp.Join("run")) & 0777, 0700u);

    // A connection comes in, and the other end is known to be this user.
    Fd client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    auto addr = UnixSocketAddress(path);
    ASSERT_EQ(::connect(client.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr), 0);
    Fd conn(::accept4(l->fd(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(conn.valid());
    EXPECT_EQ(PeerUid(conn.get()), ::geteuid());
    EXPECT_EQ(PeerUid(client.get()), ::geteuid());

    l->Close();
    EXPECT_FALSE(FileExists(path)) << "the socket goes with the listener";
  }
}

TEST(OwnerSocket, ClosingLeavesANewerListenersSocketAlone) {
  TempDir tmp;
  const std::string path = tmp.Join("agent.sock");
  auto first = OwnerSocket::Listen(path, {});
  ASSERT_TRUE(first) << first.error().message();
  // Another listener took the path over meanwhile.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  Fd other = BoundAt(path, true);
  first->Close();
  EXPECT_TRUE(S_ISSOCK(ModeOf(path)));
}

TEST(UnixSocketAddress, RefusesWhatAnAddressCannotHold) {
  EXPECT_TRUE(UnixSocketAddress(std::string(kMaxUnixSocketPath, 'a')));
  struct Case {
    std::string path, error;
  };
  const Case cases[] = {
      {"", "no socket path"},
      {std::string(kMaxUnixSocketPath + 1, 'a'), "a Unix socket path holds at most 107"},
      {std::string("a\0b", 3), "socket path holds a NUL byte"},
  };
  for (const auto& c : cases) {
    auto a = UnixSocketAddress(c.path);
    ASSERT_FALSE(a);
    EXPECT_NE(a.error().message().find(c.error), std::string::npos) << a.error().message();
  }
}

TEST(DialUnix, ConnectsOrTellsWhyNot) {
  using Clock = std::chrono::steady_clock;
  struct Case {
    const char* name;
    /// Prepares the path; what it returns is held while dialling.
    std::function<std::vector<Fd>(const std::string& path)> prepare;
    bool stopped = false;  ///< the waiter's stop is raised before the dial
    int want = 0;          ///< the errno; 0 when it connects
  };
  // A listener that accepts nothing, its queue filled up.
  auto full = [](const std::string& path) {
    std::vector<Fd> held;
    auto addr = UnixSocketAddress(path);
    Fd l(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    EXPECT_EQ(::bind(l.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr), 0);
    EXPECT_EQ(::listen(l.get(), 0), 0);
    held.push_back(std::move(l));
    for (int i = 0; i < 64; ++i) {
      Fd c(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
      if (::connect(c.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
        EXPECT_EQ(errno, EAGAIN);
        break;
      }
      held.push_back(std::move(c));
    }
    return held;
  };
  const Case cases[] = {
      {"a listener", [](const std::string& path) {
         std::vector<Fd> held;
         held.push_back(BoundAt(path, true));
         return held;
       }},
      {"nothing there", [](const std::string&) { return std::vector<Fd>(); }, false, ENOENT},
      {"nobody listening", [](const std::string& path) {
         std::vector<Fd> held;
         held.push_back(BoundAt(path, false));
         return held;
       }, false, ECONNREFUSED},
      {"a full queue until the deadline", full, false, ETIMEDOUT},
      {"a full queue and the stop", full, true, ECANCELED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const std::string path = tmp.Join("agent.sock");
    std::vector<Fd> held = c.prepare(path);
    auto addr = UnixSocketAddress(path);
    ASSERT_TRUE(addr);
    Stop stop;
    if (c.stopped) stop.Raise();
    const Waiter waiter(stop);
    // The stop case has no deadline: only the stop ends it.
    Waiter::Deadline deadline;
    if (!c.stopped) deadline = Clock::now() + std::chrono::milliseconds(50);
    auto fd = DialUnix(*addr, deadline, waiter);
    if (c.want != 0) {
      ASSERT_FALSE(fd);
      EXPECT_EQ(fd.error(), c.want) << std::strerror(fd.error());
      continue;
    }
    ASSERT_TRUE(fd) << std::strerror(fd.error());
    EXPECT_NE(::fcntl(fd->get(), F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(::fcntl(fd->get(), F_GETFD) & FD_CLOEXEC, 0);
    Fd conn(::accept4(held[0].get(), nullptr, nullptr, SOCK_CLOEXEC));
    EXPECT_TRUE(conn.valid());
  }
}

}  // namespace
}  // namespace quenlor::base
