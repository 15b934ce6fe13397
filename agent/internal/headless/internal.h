// Pieces of the headless package that its own files share and its tests
// reach; not for other packages.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "agent/internal/core/config.h"
#include "pkg/base/error.h"

namespace quenlor::headless {

/// Keeps only the last max bytes written to it.
class TailBuffer {
 public:
  explicit TailBuffer(size_t max) : max_(max) {}
  void Write(std::string_view data);
  const std::string& text() const { return buf_; }

 private:
  size_t max_;
  std::string buf_;
};

/// Whether an entry equal in all six fields is in the list.
bool HasEntry(const std::vector<core::EmulatorEntry>& list, const core::EmulatorEntry& e);
/// The list without entries of e's name (the others in their order), e last.
std::vector<core::EmulatorEntry> UpsertEntry(const std::vector<core::EmulatorEntry>& list,
                                             const core::EmulatorEntry& e);
/// True when the path exists and is not a folder.
bool FileExists(const std::string& path);

/// Starts program with args detached: no standard input, standard output
/// and error to the log file (created anew, owner-only), our environment.
/// One background thread waits for its end.
base::Status SpawnDetached(const std::string& log_path, const std::string& program,
                           const std::vector<std::string>& args);

/// The folder where the agent keeps logs of programs it starts for the
/// emulators: <user state folder>/quenlor.
std::string LogDir();

}  // namespace quenlor::headless
