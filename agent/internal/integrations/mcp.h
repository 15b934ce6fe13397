// Package integrations: the user's credentials for outside services, kept in
// the vault file integrations-credentials.json of the configuration folder.
// This part reads the vault for the MCP servers of the providers: the public
// manifest that the coding assistants' processes get (names, labels and
// server definitions, never a value), and the upstream of a provider for the
// local MCP proxy (its endpoint and the headers that carry its credential).
// Both take no lock: the vault is only ever replaced whole by a rename. The
// manifest reads the file afresh; the upstream, asked for on every proxied
// request, comes from the cached vault (LoadVaultCached), which is read
// again whenever the file was replaced.
//
// The vault is a JSON object {"providers": {name: {"fields": {name: text},
// "label": text, "updated_at_unix": int}}}; a provider's MCP server
// definition is the JSON text of its reserved field "__mcp".
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/base/error.h"

namespace quenlor::integrations {

/// One provider of the public manifest.
struct MCPManifestEntry {
  /// The stored MCP definition when "__mcp" holds valid JSON; null otherwise.
  nlohmann::ordered_json spec;
  std::string label;
  /// Field names without the reserved ones ("__..."), in ascending byte order.
  std::vector<std::string> fieldNames;
  int64_t updatedAtUnix = 0;
};

/// The public manifest of the vault at vault_path, by provider name. Any
/// failure to read or parse the vault gives an empty manifest.
std::map<std::string, MCPManifestEntry> PublicManifest(const std::string& vault_path);

/// Writes the public manifest as {"providers": {...}}, two-space indented,
/// to out_path + ".tmp" (mode 0600) and renames it over out_path. The
/// previous manifest stays when that fails. Concurrent calls are safe.
base::Status WritePublicManifest(const std::string& vault_path, const std::string& out_path);

/// Where the proxy sends a provider's requests.
struct MCPUpstream {
  std::string URL;
  /// Header name to value, the credential header included.
  std::map<std::string, std::string> Headers;
};

/// The provider's MCP server, found only when its stored definition names a
/// URL, the transport "http" or "sse" and bearer authentication whose token
/// field is not empty. A vault replaced since the last call is read
/// afresh, so a changed credential is used at once; any failure: nullopt.
std::optional<MCPUpstream> ResolveMCP(const std::string& vault_path, const std::string& provider);

}  // namespace quenlor::integrations
