// The request paths of the MCP credential proxy: the split of
// "/mcp/<provider><rest>", the normalising of rest (a client must not climb
// out of the provider's stored path) and its join to the stored path. Apart
// from the server, so that they can be tested and fuzzed on their own.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quenlor::mcpproxy {

/// "/mcp/<provider><rest>" split: rest is empty or starts with "/". Both
/// empty when the path is outside "/mcp/".
struct ProviderPath {
  std::string provider;
  std::string rest;
};
ProviderPath splitProviderPath(std::string_view path);

/// a and b joined with exactly one slash between them; b empty gives a.
std::string singleJoiningSlash(std::string_view a, std::string_view b);

/// rest (a raw, still escaped path) with its dot segments resolved, the
/// escaped forms ("%2e%2e") counted as dots; the kept segments stay as they
/// came. nullopt when rest would climb above its start, when a segment
/// hides a dot segment behind an escaped slash or a backslash ("..%2f",
/// "..\"), or when an escape is malformed: such a request is refused (400).
std::optional<std::string> normalizeRest(std::string_view rest);

}  // namespace quenlor::mcpproxy
