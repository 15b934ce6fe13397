// Resident memory of a process, of a process and everything below it (the
// desktop application with its WebKit children), and this process's own
// figures with its peak started again, from /proc.
// Header-only; each benchmark program includes it.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <string_view>

namespace quenlor::benchsupport {

/// The figure named key ("VmRSS", "VmHWM") of a status file under /proc, in
/// kB; 0 when the file or the figure is missing.
inline long StatusFileKb(const std::string& path, std::string_view key) {
  std::ifstream status(path);
  std::string line;
  while (std::getline(status, line)) {
    if (line.size() > key.size() && line.compare(0, key.size(), key) == 0 && line[key.size()] == ':')
      return std::atol(line.c_str() + key.size() + 1);
  }
  return 0;
}

/// VmRSS of one process in kB; 0 when it is gone.
inline long ProcessRssKb(pid_t pid) { return StatusFileKb("/proc/" + std::to_string(pid) + "/status", "VmRSS"); }

/// The figure named key ("VmRSS", "VmHWM") of this process, in kB.
inline long SelfStatusKb(std::string_view key) { return StatusFileKb("/proc/self/status", key); }

/// Starts this process's peak resident memory (VmHWM) again from what is
/// resident now, so that what a benchmark set up before does not hide the
/// peak of the work it measures.
inline void ResetPeakRss() {
  if (int fd = ::open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC); fd >= 0) {
    if (::write(fd, "5", 1) != 1) {
      // An older kernel: the peak then counts from the start.
    }
    ::close(fd);
  }
}

/// Resident kB of pid and everything below it.
inline long TreeRssKb(pid_t root) {
  std::map<pid_t, pid_t> parent;
  std::map<pid_t, long> rss;
  DIR* d = ::opendir("/proc");
  if (!d) return 0;
  while (dirent* e = ::readdir(d)) {
    pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
    if (pid <= 0) continue;
    std::ifstream status("/proc/" + std::string(e->d_name) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("PPid:", 0) == 0) parent[pid] = static_cast<pid_t>(std::atol(line.c_str() + 5));
      if (line.rfind("VmRSS:", 0) == 0) rss[pid] = std::atol(line.c_str() + 6);
    }
  }
  ::closedir(d);
  long total = 0;
  for (auto& [pid, kb] : rss) {
    for (pid_t p = pid; p > 1; p = parent.count(p) ? parent[p] : 0) {
      if (p == root) {
        total += kb;
        break;
      }
    }
  }
  return total;
}

}  // namespace quenlor::benchsupport
