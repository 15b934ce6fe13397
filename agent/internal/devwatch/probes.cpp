#include "agent/internal/devwatch/probes.h"

#include "agent/internal/loophttp/loophttp.h"
#include "agent/internal/procalive/procalive.h"

namespace quenlor::devwatch {

bool Answers(const base::Stop& stop, int port, std::chrono::milliseconds timeout) {
  for (const char* host : {"127.0.0.1", "::1"}) {
    if (loophttp::Fetch({.host = host, .port = port, .target = "/", .timeout = timeout}, stop)) return true;
  }
  return false;
}

bool PackagerUp(const base::Stop& stop, int port, std::chrono::milliseconds timeout) {
  auto r = loophttp::Fetch({.port = port, .target = "/status", .timeout = timeout, .max_body = 256}, stop);
  return r && r->status == 200 && r->body.find("packager-status:running") != std::string::npos;
}

Parent::Parent(int64_t pid) : pid_(pid) {
  if (pid_ > 0) started_ = procalive::StartTicks(pid_);
}

bool Parent::Gone() const {
  if (pid_ <= 0) return false;
  if (!procalive::Alive(pid_)) return true;
  return started_ && procalive::StartTicks(pid_) != started_;
}

}  // namespace quenlor::devwatch
