#include "agent/internal/integrations/mcp.h"

#include <algorithm>
#include <mutex>

#include "pkg/base/file.h"
#include "pkg/base/json.h"
#include "pkg/base/strings.h"

namespace quenlor::integrations {
namespace {

struct StoredCred {
  std::map<std::string, std::string> fields;
  std::string label;
  int64_t updatedAt = 0;
};

/// Members of the wrong type make the vault unreadable; a null member reads
/// as absent.
base::Result<std::map<std::string, StoredCred>> loadVaultFile(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text) return base::Fail(text.error());
  auto doc = base::ParseJSON(*text);
  if (!doc) return base::Fail(doc.error());
  const auto bad = [] { return base::Fail("integrations vault is unreadable"); };
  if (!doc->is_object()) return bad();
  std::map<std::string, StoredCred> out;
  const auto* providers = base::GetMember(*doc, "providers");
  if (!providers || providers->is_null()) return out;
  if (!providers->is_object()) return bad();
  for (const auto& [name, rec] : providers->items()) {
    if (rec.is_null()) continue;
    if (!rec.is_object()) return bad();
    StoredCred c;
    if (const auto* f = base::GetMember(rec, "fields"); f && !f->is_null()) {
      if (!f->is_object()) return bad();
      for (const auto& [k, v] : f->items()) {
        if (!v.is_string()) return bad();
        c.fields[k] = v.get<std::string>();
      }
    }
    if (const auto* l = base::GetMember(rec, "label"); l && !l->is_null()) {
      if (!l->is_string()) return bad();
      c.label = l->get<std::string>();
    }
    if (const auto* u = base::GetMember(rec, "updated_at_unix"); u && !u->is_null()) {
      auto n = base::GetInt(rec, "updated_at_unix");
      if (!n) return bad();
      c.updatedAt = *n;
    }
    out.emplace(name, std::move(c));
  }
  return out;
}

struct MCPAuth {
  std::string type, field, header, valueTemplate;
};

struct MCPSpec {
  std::string transport, url;
  MCPAuth auth;
  std::map<std::string, std::string> staticHeaders;
};

/// A string member or nothing; false when the member has another type.
bool readString(const nlohmann::json& obj, std::string_view key, std::string& out) {
  const auto* m = base::GetMember(obj, key);
  if (!m || m->is_null()) return true;
  if (!m->is_string()) return false;
  out = m->get<std::string>();
  return true;
}

std::optional<MCPSpec> parseSpec(std::string_view text) {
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

std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
  return s;
}

/// The MCP server description's fixed headers plus the credential header; nullopt without a token.
std::optional<std::map<std::string, std::string>> bearerHeaders(const std::map<std::string, std::string>& fields,
                                                                const MCPSpec& spec) {
  auto it = fields.find(spec.auth.field.empty() ? "access_token" : spec.auth.field);
  if (it == fields.end() || it->second.empty()) return std::nullopt;
  auto headers = spec.staticHeaders;
  const std::string name = spec.auth.header.empty() ? "Authorization" : spec.auth.header;
  headers[name] = replaceAll(spec.auth.valueTemplate.empty() ? "Bearer {token}" : spec.auth.valueTemplate, "{token}",
                             it->second);
  return headers;
}

}  // namespace

std::map<std::string, MCPManifestEntry> PublicManifest(const std::string& vault_path) {
  std::map<std::string, MCPManifestEntry> out;
  auto vault = loadVaultFile(vault_path);
  if (!vault) return out;
  for (const auto& [name, cred] : *vault) {
    MCPManifestEntry e;
    e.label = cred.label;
    e.updatedAtUnix = cred.updatedAt;
    for (const auto& [field, value] : cred.fields) {
      if (!base::HasPrefix(field, "__")) e.fieldNames.push_back(field);
    }
    if (auto it = cred.fields.find("__mcp"); it != cred.fields.end() && !it->second.empty()) {
      if (auto spec = base::ParseOrderedJSON(it->second)) e.spec = std::move(*spec);
    }
    out.emplace(name, std::move(e));
  }
  return out;
}

base::Status WritePublicManifest(const std::string& vault_path, const std::string& out_path) {
  nlohmann::ordered_json providers = nlohmann::ordered_json::object();
  for (const auto& [name, e] : PublicManifest(vault_path)) {
    nlohmann::ordered_json entry = nlohmann::ordered_json::object();
    if (!e.spec.is_null()) entry["spec"] = e.spec;
    if (!e.label.empty()) entry["label"] = e.label;
    if (!e.fieldNames.empty()) entry["fieldNames"] = e.fieldNames;
    if (e.updatedAtUnix != 0) entry["updatedAtUnix"] = e.updatedAtUnix;
    providers[name] = std::move(entry);
  }
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  doc["providers"] = std::move(providers);
  // Exec channels opened together write the same manifest through the same
  // ".tmp" file; one at a time, or a rename finds its file taken by another.
  static std::mutex writeMu;
  std::lock_guard lk(writeMu);
  return base::WriteFileAtomic(out_path, base::EncodeJSON(doc, {.indent = 2}), 0600);
}

std::optional<MCPUpstream> ResolveMCP(const std::string& vault_path, const std::string& provider) {
  auto vault = loadVaultFile(vault_path);
  if (!vault) return std::nullopt;
  auto it = vault->find(provider);
  if (it == vault->end()) return std::nullopt;
  auto raw = it->second.fields.find("__mcp");
  if (raw == it->second.fields.end() || raw->second.empty()) return std::nullopt;
  auto spec = parseSpec(raw->second);
  if (!spec || spec->url.empty() || (spec->transport != "http" && spec->transport != "sse") ||
      spec->auth.type != "bearer")
    return std::nullopt;
  auto headers = bearerHeaders(it->second.fields, *spec);
  if (!headers) return std::nullopt;
  return MCPUpstream{spec->url, std::move(*headers)};
}

}  // namespace quenlor::integrations
