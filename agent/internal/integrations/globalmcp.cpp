// The computer's global MCP server list, the trust records of project
// servers, and the canonical form and fingerprint of a server definition.
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <unistd.h>

#include "agent/internal/integrations/manager.h"
#include "agent/internal/integrations/servers.h"
#include "agent/internal/integrations/vault.h"
#include "pkg/base/digest.h"
#include "pkg/base/file.h"
#include "pkg/base/hex.h"
#include "pkg/base/json.h"
#include "pkg/base/strings.h"
#include "pkg/base/utf8.h"

namespace quenlor::integrations {
namespace {

base::Status saveTrust(const std::string& path, const TrustStore& store) {
  nlohmann::json doc = nlohmann::json::object();
  for (const auto& [project, names] : store) {
    nlohmann::json p = nlohmann::json::object();
    for (const auto& [name, fp] : names) p[name] = fp;
    doc[project] = std::move(p);
  }
  return base::WriteFileAtomic(path, base::EncodeJSON(doc, {.indent = 2}), 0600);
}

}  // namespace

std::string StableJSON(const nlohmann::json& v) { return base::EncodeCanonicalJSON(v); }

std::string SpecFingerprint(const nlohmann::json& definition) {
  return base::HexEncode(base::Sha256(StableJSON(definition)));
}

TrustStore LoadTrust(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text) return {};
  auto doc = base::ParseJSON(*text);
  if (!doc || !doc->is_object()) return {};
  TrustStore store;
  for (const auto& [project, names] : doc->items()) {
    if (names.is_null()) {
      store[project];
      continue;
    }
    if (!names.is_object()) return {};
    auto& approvals = store[project];
    for (const auto& [name, fp] : names.items()) {
      if (!fp.is_string()) return {};
      approvals[name] = fp.get<std::string>();
    }
  }
  return store;
}

std::string Manager::GlobalMcpPath() const { return base::JoinPath(base::DirName(path_), kGlobalMcpFile); }
std::string Manager::TrustPath() const { return base::JoinPath(base::DirName(path_), kTrustFile); }

base::Result<std::string> Manager::GetGlobalMcp() {
  std::unique_lock lk(mu_);
  auto text = base::ReadFile(GlobalMcpPath());
  if (!text) {
    if (text.error().Is(base::kNotFound)) return std::string();
    return base::Fail(text.error());
  }
  return text;
}

base::Status Manager::SetGlobalMcp(std::string_view text) {
  std::unique_lock lk(mu_);
  const std::string path = GlobalMcpPath();
  std::string_view trimmed = base::TrimSpace(text);
  if (trimmed.empty()) {
    if (unlink(path.c_str()) != 0 && errno != ENOENT) return base::Fail(base::PathError("remove", path, errno));
    return base::Ok();
  }
  auto doc = base::ParseJSON(trimmed);
  const nlohmann::json* servers = doc ? base::GetMember(*doc, "servers") : nullptr;
  if (!doc || !doc->is_object() || (servers && !servers->is_null() && !servers->is_object())) {
    return base::Fail(InvalidArg("mcp.json must be valid JSON with a servers object"));
  }
  return base::WriteFileAtomic(path, trimmed, 0600);
}

base::Status Manager::SetMcpTrust(const std::string& project, const std::string& name,
                                  const std::string& fingerprint) {
  if (project.empty() || name.empty() || fingerprint.empty()) {
    return base::Fail(InvalidArg("project, name, and fingerprint are required"));
  }
  std::unique_lock lk(mu_);
  const std::string path = TrustPath();
  TrustStore store = LoadTrust(path);
  store[project][name] = fingerprint;
  return saveTrust(path, store);
}

base::Status Manager::RemoveMcpTrust(const std::string& project, const std::string& name) {
  if (project.empty()) return base::Fail(InvalidArg("project is required"));
  std::unique_lock lk(mu_);
  const std::string path = TrustPath();
  TrustStore store = LoadTrust(path);
  if (name.empty()) {
    store.erase(project);
  } else if (auto it = store.find(project); it != store.end()) {
    it->second.erase(name);
    if (it->second.empty()) store.erase(it);
  }
  return saveTrust(path, store);
}

std::map<std::string, std::string> Manager::GetMcpTrust(const std::string& project) {
  std::unique_lock lk(mu_);
  TrustStore store = LoadTrust(TrustPath());
  auto it = store.find(project);
  if (it == store.end()) return {};
  return it->second;
}

}  // namespace quenlor::integrations
