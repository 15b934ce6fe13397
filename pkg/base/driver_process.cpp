#include "pkg/base/driver_process.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <string_view>

#include "pkg/base/file.h"
#include "pkg/base/json.h"
#include "pkg/base/strings.h"

namespace quenlor::base {

std::optional<std::string> ProcessExecutable(int pid) {
  if (pid <= 0) return std::nullopt;
  char buf[PATH_MAX];
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  // A link as long as the buffer may have been cut.
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return std::nullopt;
  std::string exe(buf, static_cast<size_t>(n));
  constexpr std::string_view kDeleted = " (deleted)";
  if (!HasSuffix(exe, kDeleted)) return exe;
  // The kernel's mark reads like a file name ending so: that file counts as
  // the program only when it is the very file that runs.
  struct stat running {
  }, named{};
  if (::stat(link.c_str(), &running) == 0 && ::stat(exe.c_str(), &named) == 0 && running.st_dev == named.st_dev &&
      running.st_ino == named.st_ino) {
    return exe;
  }
  exe.resize(exe.size() - kDeleted.size());
  return exe;
}

std::optional<LiveDriveFile> ReadLiveDriveFile(const std::string& path) {
  auto text = ReadFile(path, 1u << 20);
  if (!text) return std::nullopt;
  auto doc = ParseJSON(*text);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto it = doc->find("pid");
  // Only a JSON integer counts: a fraction, a string or a number too large
  // for a process id is no drive.
  if (it == doc->end() || !it->is_number_integer()) return std::nullopt;
  int64_t pid = 0;
  if (it->is_number_unsigned()) {
    const uint64_t u = it->get<uint64_t>();
    if (u > INT32_MAX) return std::nullopt;
    pid = static_cast<int64_t>(u);
  } else {
    pid = it->get<int64_t>();
  }
  if (pid < 2 || pid > INT32_MAX) return std::nullopt;
  return LiveDriveFile{std::move(*text), static_cast<int>(pid)};
}

bool IsBrindlecastProcess(int pid) {
  auto exe = ProcessExecutable(pid);
  return exe && PathBase(*exe) == "brindlecast";
}

}  // namespace quenlor::base
