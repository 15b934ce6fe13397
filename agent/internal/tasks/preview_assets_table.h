// The carried preview files as the build step lays them out: one row per
// file, its path relative to previewassets/ and its bytes.
#pragma once

#include <cstddef>

namespace quenlor::tasks::assets {

struct Entry {
  const char* path;  // "guest/fakes/metro.config.cjs"
  const unsigned char* data;
  size_t size;
};

extern const Entry kEntries[];
extern const size_t kEntryCount;

}  // namespace quenlor::tasks::assets

#include <string_view>

#include "agent/internal/tasks/preview_assets.h"

namespace quenlor::tasks::assets {

/// The asset map of the sub-folder sub of a table (assetFiles over the
/// carried one).
base::Result<AssetMap> MapOf(const Entry* entries, size_t count, std::string_view sub);

}  // namespace quenlor::tasks::assets
