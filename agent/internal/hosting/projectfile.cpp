#include "agent/internal/hosting/projectfile.h"

namespace quenlor::hosting {

std::optional<RawConfig> DecodeRawConfig(std::string_view) { return std::nullopt; }
std::optional<FoundConfig> NearestQuenlorJSON(const std::string&) { return std::nullopt; }
std::optional<Override> ParseHostingOverride(const std::optional<RawHosting>&) { return std::nullopt; }
std::optional<Override> ResolveOverride(const std::string&) { return std::nullopt; }
bool TargetMatches(const std::string&, const std::string&) { return false; }
std::string RelPath(const std::string&, const std::string&) { return ""; }
bool RelOutside(const std::string&) { return true; }

}  // namespace quenlor::hosting
