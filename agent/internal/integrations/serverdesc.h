// The description of a provider's remote MCP server, kept as JSON text in
// the provider's reserved vault field "__mcp", and the request headers that
// carry its credential.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace quenlor::integrations {

struct MCPAuth {
  std::string type;           ///< "bearer" or "mcp_oauth"; empty: nothing resolved
  std::string field;          ///< vault field of the token; empty: "access_token"
  std::string header;         ///< empty: "Authorization"
  std::string valueTemplate;  ///< every "{token}" is the token; empty: "Bearer {token}"
};

struct MCPSpec {
  std::string transport;  ///< "http" or "sse" (local servers are "stdio")
  std::string url;
  MCPAuth auth;
  std::map<std::string, std::string> staticHeaders;
};

/// Unknown members are ignored; a member of the wrong type, or text that
/// isn't a JSON object, gives nullopt.
std::optional<MCPSpec> ParseSpec(std::string_view text);

/// The fixed headers plus the credential header, which replaces a fixed one
/// of exactly the same name; nullopt when the token field is empty or missing.
std::optional<std::map<std::string, std::string>> BearerHeaders(const std::map<std::string, std::string>& fields,
                                                                const MCPSpec& spec);

}  // namespace quenlor::integrations
