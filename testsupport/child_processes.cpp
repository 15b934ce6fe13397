#include "testsupport/child_processes.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "pkg/base/file.h"
#include "pkg/base/strings.h"

namespace quenlor::testsupport {

std::vector<std::string> CommandLine(int64_t pid) {
  auto text = base::ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
  if (!text || text->empty()) return {};
  // Each word ends in a NUL.
  if (text->back() == '\0') text->pop_back();
  return base::Split(*text, '\0');
}

std::vector<int64_t> ChildrenWithWord(std::string_view word) {
  std::vector<int64_t> out;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    auto text = base::ReadFile(task.path().string() + "/children");
    if (!text) continue;
    for (auto field : base::Fields(*text)) {
      auto pid = base::ParseInt(field);
      if (!pid) continue;
      auto words = CommandLine(*pid);
      if (std::find(words.begin(), words.end(), word) != words.end()) out.push_back(*pid);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace quenlor::testsupport
