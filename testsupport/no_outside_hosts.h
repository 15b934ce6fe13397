// Test helper: the programs a test starts reach no host off this machine.
#pragma once

#include "testsupport/closed_port.h"
#include "testsupport/scoped_env.h"

namespace quenlor::testsupport {

/// For its life, names a loopback port that refuses every connection as the
/// proxy of every HTTP(S) request in the environment that programs started
/// meanwhile inherit: a download from a public host (a release archive, the
/// model server, the update feed) fails at once on loopback instead of
/// reaching the host, and leaves no half-written download behind when the
/// test ends the program. Loopback addresses are never sent through a
/// proxy, so the program still reaches the test's own servers.
class NoOutsideHosts {
 public:
  NoOutsideHosts() = default;
  NoOutsideHosts(const NoOutsideHosts&) = delete;
  NoOutsideHosts& operator=(const NoOutsideHosts&) = delete;
  const ClosedPort& port() const { return closed_; }

 private:
  ClosedPort closed_;
  ScopedEnv https_{"https_proxy", closed_.URL()};
  ScopedEnv http_{"http_proxy", closed_.URL()};
  ScopedEnv all_{"all_proxy", closed_.URL()};
  ScopedEnv https_upper_{"HTTPS_PROXY", closed_.URL()};
  ScopedEnv http_upper_{"HTTP_PROXY", closed_.URL()};
  ScopedEnv all_upper_{"ALL_PROXY", closed_.URL()};
  ScopedEnv no_{"no_proxy", "localhost,127.0.0.1,::1"};
  ScopedEnv no_upper_{"NO_PROXY", "localhost,127.0.0.1,::1"};
};

}  // namespace quenlor::testsupport
