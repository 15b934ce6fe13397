#include "pkg/base/platform.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "pkg/base/fd.h"
#include "testsupport/scoped_env.h"
#include "testsupport/tempdir.h"

namespace quenlor::base {
namespace {

using testsupport::ScopedEnv;
using testsupport::TempDir;

void ListenAt(const std::string& path, Fd& out) {
  out = Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(out.valid());
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, path.data(), path.size());
  ASSERT_EQ(::bind(out.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path;
}

TEST(HaveSessionBus, AnAddressOrTheBusSocketInTheRuntimeFolder) {
  TempDir with_socket, with_file, empty;
  Fd bus;
  ListenAt(with_socket.Join("bus"), bus);
  with_file.Write("bus", "not a socket");
  struct {
    const char* name;
    const char* address;
    std::string runtime;
    bool want;
  } cases[] = {
      {"address named", "unix:path=/nowhere", "", true},
      {"socket in the runtime folder", nullptr, with_socket.path(), true},
      {"a file named bus is no socket", nullptr, with_file.path(), false},
      {"nothing in the runtime folder", nullptr, empty.path(), false},
      {"neither", nullptr, "", false},
      {"empty address", "", empty.path(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", c.address);
    ScopedEnv runtime("XDG_RUNTIME_DIR", c.runtime.empty() ? nullptr : c.runtime.c_str());
    EXPECT_EQ(HaveSessionBus(), c.want);
  }
}

}  // namespace
}  // namespace quenlor::base
