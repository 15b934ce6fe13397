// The two tray icon images carried in the program (64x64 RGBA PNG, the same
// glyph in white for a dark panel and in black for a light one), as the
// build's embedding step lays them out.
#pragma once

#include <cstddef>

namespace quenlor::desktop::tray::icons {

struct Entry {
  const char* path;
  const unsigned char* data;
  size_t size;
};
extern const Entry kEntries[];
extern const size_t kEntryCount;

}  // namespace quenlor::desktop::tray::icons
