// The toolchain's components as the page sees them: their sizes, their
// removal, and the npm command line of the Pi coding agent.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"

namespace quenlor::desktop::toolchain {

/// The Pi coding agent's package and the version the toolchain holds.
inline constexpr std::string_view kPiPackage = "@earendil-works/pi-coding-agent";
inline constexpr std::string_view kPinnedPiVersion = "1.5.2";

/// One measured component: {"id", "bytes"}.
struct ComponentUsage {
  std::string id;
  uint64_t bytes = 0;
};
nlohmann::ordered_json ToJSON(const ComponentUsage& u);

/// The components whose folder exists, in the fixed order node (node), pi
/// (pi), jdk (jdk-17), android-sdk (android-sdk), gh (gh), git (git),
/// ws-scrcpy (ws-scrcpy). Blocking for large folders.
std::vector<ComponentUsage> ToolchainUsage();
/// The bytes of everything under the folder, links counted as themselves
/// and never followed; 0 when it can't be listed.
uint64_t DirSize(const std::string& folder);
/// Deletes a component's folder; an unknown id or a missing folder succeeds.
base::Status RemoveToolchainComponent(std::string_view id);
/// install -g --prefix <prefix> --no-audit --no-fund --no-update-notifier
/// --loglevel=error @earendil-works/pi-coding-agent@1.5.2
std::vector<std::string> PiInstallArgs(const std::string& prefix);

}  // namespace quenlor::desktop::toolchain
