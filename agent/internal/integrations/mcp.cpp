#include "agent/internal/integrations/mcp.h"

#include "agent/internal/integrations/serverdesc.h"
#include "agent/internal/integrations/vault.h"

#include <algorithm>
#include <mutex>

#include "pkg/base/file.h"
#include "pkg/base/json.h"
#include "pkg/base/strings.h"

namespace quenlor::integrations {

std::map<std::string, MCPManifestEntry> PublicManifest(const std::string& vault_path) {
  std::map<std::string, MCPManifestEntry> out;
  auto vault = LoadVaultFile(vault_path);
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
  auto vault = LoadVaultCached(vault_path);
  if (!vault) return std::nullopt;
  auto it = (*vault)->find(provider);
  if (it == (*vault)->end()) return std::nullopt;
  auto raw = it->second.fields.find("__mcp");
  if (raw == it->second.fields.end() || raw->second.empty()) return std::nullopt;
  auto spec = ParseSpec(raw->second);
  if (!spec || spec->url.empty() || (spec->transport != "http" && spec->transport != "sse") ||
      spec->auth.type != "bearer")
    return std::nullopt;
  auto headers = BearerHeaders(it->second.fields, *spec);
  if (!headers) return std::nullopt;
  return MCPUpstream{spec->url, std::move(*headers)};
}

}  // namespace quenlor::integrations
