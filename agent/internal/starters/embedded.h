// The pack files as the build embedded them from the packs folder.
#pragma once

#include <string_view>
#include <vector>

namespace quenlor::starters {

struct EmbeddedFile {
  std::string_view name;   ///< "<pack>.qnsrc.gz"
  std::string_view bytes;  ///< the gzip stream
};

/// The embedded pack files in ascending order of their names.
const std::vector<EmbeddedFile>& EmbeddedPacks();

}  // namespace quenlor::starters
