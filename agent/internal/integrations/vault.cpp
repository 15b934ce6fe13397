#include "agent/internal/integrations/vault.h"

#include <chrono>
#include <mutex>

#include <nlohmann/json.hpp>

#include "pkg/base/file.h"
#include "pkg/base/json.h"
#include "pkg/base/strings.h"

namespace quenlor::integrations {
namespace {

std::mutex& vaultMu() {
  static std::mutex mu;
  return mu;
}

/// Members of the wrong type make the vault unreadable; a null member reads
/// as absent.
base::Result<Providers> parseVault(std::string_view text) {
  auto doc = base::ParseJSON(text);
  if (!doc || !doc->is_object()) return base::Fail(ErrCorruptVault());
  const auto bad = [] { return base::Fail(ErrCorruptVault()); };
  Providers out;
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

std::string encodeVault(const Providers& providers) {
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  if (!providers.empty()) {
    nlohmann::ordered_json ps = nlohmann::ordered_json::object();
    for (const auto& [name, c] : providers) {
      nlohmann::ordered_json rec = nlohmann::ordered_json::object();
      nlohmann::ordered_json fields = nlohmann::ordered_json::object();
      for (const auto& [k, v] : c.fields) fields[k] = v;
      rec["fields"] = std::move(fields);
      if (!c.label.empty()) rec["label"] = c.label;
      rec["updated_at_unix"] = c.updatedAt;
      ps[name] = std::move(rec);
    }
    doc["providers"] = std::move(ps);
  }
  return base::EncodeJSON(doc, {.indent = 2});
}

}  // namespace

base::Error InvalidArg(std::string msg) { return base::Error(std::move(msg)).WithKind(std::string(kInvalidArg)); }

bool IsInvalidArg(const base::Error& e) { return e.kind() == kInvalidArg; }

base::Error ErrCorruptVault() {
  return base::Error("integrations vault is unreadable").WithKind(std::string(kCorruptVault));
}

base::Result<Providers> LoadVaultFile(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text) return base::Fail(text.error());
  return parseVault(*text);
}

base::Result<Providers> LoadVault(const std::string& path) {
  if (!base::FileExists(path)) return Providers{};
  return LoadVaultFile(path);
}

base::Status UpdateVault(const std::string& path, bool reset_corrupt, const std::function<bool(Providers&)>& edit) {
  std::lock_guard lk(vaultMu());
  auto loaded = LoadVault(path);
  Providers providers;
  if (loaded) {
    providers = std::move(*loaded);
  } else if (!(reset_corrupt && loaded.error().Is(kCorruptVault))) {
    return base::Fail(loaded.error());
  }
  if (!edit(providers)) return {};
  return base::WriteFileAtomic(path, encodeVault(providers), 0600);
}

std::optional<std::string> ReadSecret(const std::string&, std::string_view) { return std::nullopt; }
std::optional<std::string> TakeSecret(const std::string&, std::string_view) { return std::nullopt; }
std::vector<std::string> SecretValues(const std::string&, size_t) { return {}; }

}  // namespace quenlor::integrations
