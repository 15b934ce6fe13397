// The worker's scripts as the build step carries them in the program: one
// row per file of agent/internal/voice/helper, its name and its bytes.
#pragma once

#include <cstddef>

namespace quenlor::voice::helperfiles {

struct Entry {
  const char* path;  // "helper.mjs"
  const unsigned char* data;
  size_t size;
};

extern const Entry kEntries[];
extern const size_t kEntryCount;

}  // namespace quenlor::voice::helperfiles
