// Local MCP servers: the canonical JSON form and fingerprint of a server
// definition (what a trust record approves), a project's list
// (.quenlor/mcp.json) and the computer's global list (mcp.json in the
// configuration folder), which definition applies to a project, and the
// command line and environment of a local server with its saved secrets
// filled in. Nothing here takes a lock or keeps state: the mcp-exec command
// calls it from its own process.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/base/error.h"

namespace quenlor::integrations {

inline constexpr std::string_view kGlobalMcpFile = "mcp.json";
inline constexpr std::string_view kTrustFile = "mcp-trusted.json";

/// The canonical text of a decoded JSON value: object keys in ascending
/// byte order, no white space.
std::string StableJSON(const nlohmann::json& v);
/// SHA-256 of StableJSON(definition), 64 lower-case hex digits.
std::string SpecFingerprint(const nlohmann::json& definition);

struct ServerList {
  nlohmann::json servers;                  ///< an object; null when there is none
  std::vector<std::string> disabledGlobal;
};
/// The "servers" and "disabledGlobal" of a server list file; nullopt for a
/// missing, unreadable or undecodable file.
std::optional<ServerList> ReadServers(const std::string& path);

/// The definition that applies to server `name` in project `project`.
base::Result<nlohmann::json> ResolveUserServer(const std::string& config_dir, const std::string& project,
                                               const std::string& name);

using EnvLookup = std::function<std::string(const std::string& name)>;

/// ${secret:NAME} from the vault of config_dir, then ${NAME} from env.
base::Result<std::string> ExpandMcpValue(const std::string& config_dir, std::string_view text, const EnvLookup& env);

struct StdioLaunch {
  std::vector<std::string> argv;  ///< program first; never empty
  std::vector<std::string> env;   ///< NAME=value entries of the server's "env"
};
base::Result<StdioLaunch> StdioCommand(const std::string& config_dir, const nlohmann::json& definition,
                                       const EnvLookup& env);

}  // namespace quenlor::integrations
