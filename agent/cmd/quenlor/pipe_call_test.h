// One request line on the agent's local control pipe, as the assistants'
// scripts send it, for the tests that drive the running agent.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "pkg/base/file.h"
#include "pkg/base/json.h"

namespace quenlor::cmd {

/// Sends the line and gives the answer line ("" on failure; waits up to 30 s).
inline std::string PipeCall(const std::string& socket, const std::string& line) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket.c_str());
  std::string out;
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && base::WriteFull(fd, line + "\n")) {
    char c;
    while (::read(fd, &c, 1) == 1 && c != '\n') out.push_back(c);
  }
  ::close(fd);
  return out;
}

/// The text as JSON; null when it is not JSON.
inline nlohmann::json ParsedJSON(const std::string& text) {
  auto j = base::ParseJSON(text);
  return j ? *j : nlohmann::json();
}

}  // namespace quenlor::cmd
