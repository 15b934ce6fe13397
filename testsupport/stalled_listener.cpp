#include "testsupport/stalled_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace quenlor::testsupport {

StalledListener::StalledListener() : listener_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  auto* sa = reinterpret_cast<sockaddr*>(&addr);
  if (::bind(listener_.get(), sa, len) != 0 || ::listen(listener_.get(), 0) != 0 ||
      ::getsockname(listener_.get(), sa, &len) != 0)
    return;
  // The one connection the queue holds.
  filler_ = base::Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (::connect(filler_.get(), sa, len) != 0) return;
  port_ = ntohs(addr.sin_port);
}

int StalledListener::Waiting() const {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  char want[8];
  snprintf(want, sizeof want, "%04X", port_);
  int n = 0;
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string sl, local, remote, state;
    f >> sl >> local >> remote >> state;
    if (state == "02" && remote.size() >= 4 && remote.substr(remote.size() - 4) == want) n++;
  }
  return n;
}

}  // namespace quenlor::testsupport
