// Local MCP servers: the canonical JSON form and fingerprint of a server
// definition (what a trust record approves), a project's list
// (.quenlor/mcp.json) and the computer's global list (mcp.json in the
// configuration folder), which definition applies to a project, and the
// command line and environment of a local server with its saved secrets
// filled in. Nothing here takes a lock or keeps state: the mcp-exec command
// calls it from its own process.
#pragma once

#include <functional>
#include <map>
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
  /// Of the global list: server name to the project folder from which the
  /// assistants' tool added it. A value that isn't text reads as "", which
  /// no approval matches.
  std::map<std::string, std::string> origins;
};
/// The "servers", "disabledGlobal" and "origins" of a server list file;
/// nullopt for a missing, unreadable or undecodable file.
std::optional<ServerList> ReadServers(const std::string& path);

/// Approvals: project folder to server name to the approved definition's
/// fingerprint.
using TrustStore = std::map<std::string, std::map<std::string, std::string>>;
/// The trust file at path; a missing, unreadable or malformed file gives an
/// empty store.
TrustStore LoadTrust(const std::string& path);

/// The error kind of ResolveUserServer when no list defines the server.
inline constexpr std::string_view kNoServer = "integrations.no_server";

/// The definition that applies to server `name` in project `project`: the
/// project's own when this computer approved exactly it and it isn't turned
/// off; else a global one the project didn't turn off. A global server that
/// the assistants' tool added from a project (it has an origin) needs the
/// same approval, under its origin project. A server no list defines: "no
/// MCP server "<name>" for this project" (kNoServer).
base::Result<nlohmann::json> ResolveUserServer(const std::string& config_dir, const std::string& project,
                                               const std::string& name);

using EnvLookup = std::function<std::string(const std::string& name)>;

/// ${secret:NAME} from the vault of config_dir and ${NAME} from env, in one
/// pass over the text: a filled-in value is never expanded again. A secret
/// that isn't saved fails the whole text, naming the first one missing.
base::Result<std::string> ExpandMcpValue(const std::string& config_dir, std::string_view text, const EnvLookup& env);

struct StdioLaunch {
  std::vector<std::string> argv;  ///< program first; never empty
  std::vector<std::string> env;   ///< NAME=value entries of the server's "env"
};
/// The command line and environment of a local ("stdio") server, with the
/// references filled in. Saved secrets may only go in env: a command
/// element that refers to one is refused, since any user of the computer
/// can read a process's command line.
base::Result<StdioLaunch> StdioCommand(const std::string& config_dir, const nlohmann::json& definition,
                                       const EnvLookup& env);

}  // namespace quenlor::integrations
