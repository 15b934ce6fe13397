#include "pkg/base/unix_socket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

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

}  // namespace
}  // namespace quenlor::base
