// The preview tasks' shell scripts (previewscripts/*.sh), carried in the
// program as the build's embedding step lays them out: one row per file,
// its name and its bytes.
#pragma once

#include <cstddef>

namespace quenlor::tasks::previewscripts {

struct Entry {
  const char* path;  // "find_server.sh"
  const unsigned char* data;
  size_t size;
};

extern const Entry kEntries[];
extern const size_t kEntryCount;

}  // namespace quenlor::tasks::previewscripts
