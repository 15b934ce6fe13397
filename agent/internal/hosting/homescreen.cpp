#include "agent/internal/hosting/homescreen.h"

#include <re2/re2.h>

#include "agent/internal/hosting/hosting.h"

namespace quenlor::hosting {

bool IsHomeAppSlug(std::string_view slug) {
  static const re2::RE2 kHomeApp("^app-[a-z0-9]{10}$");
  return re2::RE2::FullMatch(re2::StringPiece(slug.data(), slug.size()), kHomeApp);
}

std::string NewHomeAppSlug() { return "app-0000000000"; }

HomeScreenBits AddHomeScreenBits(const std::string&, std::vector<DeployFile> files) { return {std::move(files), "", {}}; }

HomeScreenAssets AddHomeScreenAssets(const std::string&, const std::vector<DeployFile>&) { return {}; }

}  // namespace quenlor::hosting
