// The guide documents as the build embedded them from the guides folder.
#pragma once

#include <string_view>

namespace quenlor::framework {

/// The platform guide, lines ending in LF.
std::string_view EmbeddedPlatformGuide();
/// The app guide, lines ending in CR LF.
std::string_view EmbeddedAppGuide();

}  // namespace quenlor::framework
