#include "agent/internal/hosting/homescreen.h"
#include "agent/internal/hosting/hosting.h"

namespace quenlor::hosting {

bool IsHomeAppSlug(std::string_view) { return false; }
HomeScreenBits AddHomeScreenBits(const std::string&, std::vector<DeployFile> files) { return {std::move(files), "", {}}; }
HomeScreenAssets AddHomeScreenAssets(const std::string&, const std::vector<DeployFile>&) { return {}; }

}  // namespace quenlor::hosting
