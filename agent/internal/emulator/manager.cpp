// The emulator manager: configured entries, one running at a time.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "agent/internal/emulator/internal.h"
#include "pkg/base/format.h"

namespace quenlor::emulator {

base::Error ErrNotFound() {
  return base::Error("emulator not found").WithKind(std::string(kNotFoundKind));
}

Manager::Manager(std::vector<core::EmulatorEntry> entries, base::Logger log,
                 Options options)
    : entries_(std::move(entries)), log_(std::move(log)),
      opts_(std::move(options)), tasks_(std::make_unique<Tasks>()) {}

Manager::~Manager() {
  stop_.Raise();
  tasks_->JoinAll();
}

std::vector<Status> Manager::List() const { return {}; }
base::Result<Status> Manager::Start(std::string_view, std::string_view) {
  return base::Fail("not built yet");
}
base::Status Manager::Stop(std::string_view) {
  return base::Fail("not built yet");
}
std::set<std::string> Manager::StartedIDs() { return {}; }
const core::EmulatorEntry *Manager::find(std::string_view) const {
  return nullptr;
}
base::Status Manager::stopEntry(const core::EmulatorEntry &) {
  return base::Fail("not built yet");
}
const core::EmulatorEntry *Manager::running() const { return nullptr; }

namespace internal {

bool PortOpen(int64_t port, std::chrono::milliseconds limit) {
  if (port <= 0 || port > 65535)
    return false;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0)
    return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool open = false;
  if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0) {
    open = true;
  } else if (errno == EINPROGRESS) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() < 0)
        break;
      pollfd pf{fd, POLLOUT, 0};
      int r = poll(&pf, 1, static_cast<int>(left.count()));
      if (r < 0 && errno == EINTR)
        continue;
      if (r > 0) {
        int err = 0;
        socklen_t len = sizeof err;
        open =
            getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
      }
      break;
    }
  }
  close(fd);
  return open;
}

std::string Trim500(std::string_view out) {
  if (out.size() <= 500)
    return std::string(out);
  size_t start = out.size() - 500;
  // Skip the continuation bytes of a character whose first byte was cut off.
  for (int i = 0; i < 3 && start < out.size() &&
                  (static_cast<unsigned char>(out[start]) & 0xC0) == 0x80;
       ++i) {
    ++start;
  }
  return std::string(out.substr(start));
}

RunResult RunCombined(base::Command cmd, std::chrono::milliseconds limit,
                      const base::Stop *stop, std::string_view input) {
  base::Output partial;
  base::CaptureOptions opts;
  opts.timeout = limit;
  opts.stop = stop;
  opts.input = input;
  opts.merge_stderr = true;
  opts.partial = &partial;
  auto res = base::RunCapture(std::move(cmd), opts);
  if (!res)
    return {base::Fail(res.error()), std::move(partial.out)};
  RunResult r;
  r.out = std::move(res->out);
  if (!res->status.ok()) {
    r.status = base::Fail(
        base::Error(res->status.ToString()).WithCode(res->status.code));
  }
  return r;
}

std::string Q(std::string_view s) { return base::Quote(s); }

} // namespace internal

} // namespace quenlor::emulator
