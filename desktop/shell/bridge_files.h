// The page's bridge script (bridge/bridge.js), carried in the program as
// the build's embedding step lays it out: one row per file, its name and
// its bytes, followed by a NUL.
#pragma once

#include <cstddef>

namespace quenlor::desktop::shell::bridgefiles {

struct Entry {
  const char* path;  // "bridge.js"
  const unsigned char* data;
  size_t size;
};

extern const Entry kEntries[];
extern const size_t kEntryCount;

}  // namespace quenlor::desktop::shell::bridgefiles
