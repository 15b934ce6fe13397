#include "agent/internal/integrations/serverdesc.h"

#include <nlohmann/json.hpp>

#include "pkg/base/json.h"

namespace quenlor::integrations {
namespace {

/// A string member or nothing; false when the member has another type.
bool readString(const nlohmann::json& obj, std::string_view key, std::string& out) {
  const auto* m = base::GetMember(obj, key);
  if (!m || m->is_null()) return true;
  if (!m->is_string()) return false;
  out = m->get<std::string>();
  return true;
}

}  // namespace

std::optional<MCPSpec> ParseSpec(std::string_view text) {
  auto doc = base::ParseJSON(text);
  if (!doc || !doc->is_object()) return std::nullopt;
  MCPSpec s;
  if (!readString(*doc, "transport", s.transport) || !readString(*doc, "url", s.url)) return std::nullopt;
  if (const auto* a = base::GetMember(*doc, "auth"); a && !a->is_null()) {
    if (!a->is_object()) return std::nullopt;
    if (!readString(*a, "type", s.auth.type) || !readString(*a, "field", s.auth.field) ||
        !readString(*a, "header", s.auth.header) || !readString(*a, "valueTemplate", s.auth.valueTemplate))
      return std::nullopt;
  }
  if (const auto* h = base::GetMember(*doc, "staticHeaders"); h && !h->is_null()) {
    if (!h->is_object()) return std::nullopt;
    for (const auto& [k, v] : h->items()) {
      if (!v.is_string()) return std::nullopt;
      s.staticHeaders[k] = v.get<std::string>();
    }
  }
  return s;
}

namespace {

std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
  return s;
}

}  // namespace

std::optional<std::map<std::string, std::string>> BearerHeaders(const std::map<std::string, std::string>& fields,
                                                                const MCPSpec& spec) {
  auto it = fields.find(spec.auth.field.empty() ? "access_token" : spec.auth.field);
  if (it == fields.end() || it->second.empty()) return std::nullopt;
  auto headers = spec.staticHeaders;
  const std::string name = spec.auth.header.empty() ? "Authorization" : spec.auth.header;
  headers[name] = replaceAll(spec.auth.valueTemplate.empty() ? "Bearer {token}" : spec.auth.valueTemplate, "{token}",
                             it->second);
  return headers;
}


}  // namespace quenlor::integrations
