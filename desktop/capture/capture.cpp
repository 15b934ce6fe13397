// The parts of window capture that need no display: app names and matching,
// the search loop, the capture slot and the process operations.
#include "desktop/capture/capture.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <thread>

#include "pkg/base/fd.h"
#include "pkg/base/strings.h"
#include "pkg/base/utf8.h"

namespace quenlor::desktop::capture {
std::string normalize_app_name(std::string_view name) {
  std::string_view s = base::TrimSpaceRunes(name);
  const size_t slash = s.find_last_of("/\\");
  if (slash != std::string_view::npos) s.remove_prefix(slash + 1);
  std::string lower = base::ToLowerUnicode(s);
  if (lower.size() > 4 && lower.ends_with(".exe")) lower.resize(lower.size() - 4);
  return lower;
}

bool window_matches(const WindowInfo& w, std::string_view app) {
  const std::string want = normalize_app_name(app);
  if (want.empty()) return false;
  for (const std::string* name : {&w.app, &w.bundle_id, &w.exe_name}) {
    if (base::TrimSpaceRunes(*name).empty()) continue;
    if (normalize_app_name(*name) == want) return true;
  }
  return false;
}

std::optional<WindowInfo> find_app_window(std::chrono::milliseconds search_time, std::string_view app,
                                          const std::string& display) {
  const auto deadline = std::chrono::steady_clock::now() + search_time;
  for (;;) {
    if (auto windows = list_windows(display)) {
      for (WindowInfo& w : *windows) {
        if (w.w < 40 || w.h < 40) continue;
        if (window_matches(w, app)) return std::move(w);
      }
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    // The search's own cadence: look again every 100 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

std::optional<CaptureSession> CaptureSlot::take_capture(uint64_t* generation) {
  std::lock_guard lock(mu_);
  generation_++;
  if (generation) *generation = generation_;
  std::optional<CaptureSession> out = std::move(session_);
  session_.reset();
  return out;
}

uint64_t CaptureSlot::capture_generation() {
  std::lock_guard lock(mu_);
  return generation_;
}

std::optional<CaptureSession> CaptureSlot::install_capture(uint64_t expected, CaptureSession session) {
  std::lock_guard lock(mu_);
  if (generation_ != expected || session_) return session;
  session_.emplace(std::move(session));
  return std::nullopt;
}

std::optional<std::string> process_image_name(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  char buf[PATH_MAX];
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  const ssize_t n = readlink(link.c_str(), buf, sizeof buf);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return std::nullopt;
  return std::string(buf, static_cast<size_t>(n));
}

std::optional<std::string> process_file_name(pid_t pid) {
  auto path = process_image_name(pid);
  if (!path) return std::nullopt;
  const size_t slash = path->find_last_of('/');
  std::string name = slash == std::string::npos ? *path : path->substr(slash + 1);
  if (name.empty()) return std::nullopt;
  return base::RepairUTF8(name);
}

bool is_driver_process(pid_t pid) {
  auto name = process_file_name(pid);
  return name && name->starts_with("brindlecast");
}

base::Status kill_process(pid_t pid) { return kill_process(pid, nullptr); }

base::Status kill_process(pid_t pid, const std::function<bool(pid_t)>& still_wanted) {
  const int fd = pid > 0 ? static_cast<int>(syscall(SYS_pidfd_open, pid, 0)) : (errno = ESRCH, -1);
  if (fd < 0) return base::Fail("couldn't open pid " + std::to_string(pid) + ": " + strerror(errno));
  base::Fd pidfd(fd);
  auto gone = [] { return base::Fail(base::Error("gone").WithKind("gone")); };
  if (still_wanted) {
    if (!still_wanted(pid)) return gone();
    // The check read /proc by number: a process that ended before it (its
    // pidfd is readable) may have lent its pid to another.
    pollfd p{pidfd.get(), POLLIN, 0};
    if (poll(&p, 1, 0) > 0) return gone();
  }
  if (syscall(SYS_pidfd_send_signal, pidfd.get(), SIGKILL, nullptr, 0) != 0) {
    if (errno == ESRCH && still_wanted) return gone();
    return base::Fail("couldn't stop pid " + std::to_string(pid) + ": " + strerror(errno));
  }
  return base::Ok();
}

}  // namespace quenlor::desktop::capture
