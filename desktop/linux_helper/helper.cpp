#include "desktop/linux_helper/helper.h"

namespace quenlor::desktop::linux_helper {

std::string_view BundleTypeName(BundleType b) {
  switch (b) {
  case BundleType::kDeb:
    return "deb";
  case BundleType::kRpm:
    return "rpm";
  case BundleType::kAppImage:
    return "appimage";
  case BundleType::kMsi:
    return "msi";
  case BundleType::kNsis:
    return "nsis";
  case BundleType::kUnknown:
    break;
  }
  return "unknown";
}

BundleType ParseBundleType(std::string_view) { return BundleType::kUnknown; }

BundleType BuildBundleType() {
#ifdef QUENLOR_BUNDLE_TYPE
  return ParseBundleType(QUENLOR_BUNDLE_TYPE);
#else
  return BundleType::kUnknown;
#endif
}

Helper::Helper(Deps deps) : deps_(std::move(deps)) {}
std::optional<std::vector<std::string>> Helper::PackageOrigin() const {
  return std::nullopt;
}
std::optional<std::string>
Helper::InstalledPackageVersion(const std::vector<std::string> &) const {
  return std::nullopt;
}
bool Helper::Allowed() { return false; }
base::Result<std::string> Helper::Run(const std::vector<std::string> &) const {
  return base::Fail("failed");
}

} // namespace quenlor::desktop::linux_helper
