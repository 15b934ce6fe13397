#include "agent/internal/integrations/vault.h"

#include <chrono>
#include <mutex>

#include <nlohmann/json.hpp>

#include "agent/internal/integrations/seal.h"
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
  // Opened only once the whole file is known to be a vault: a value whose
  // key can't be reached leaves the vault locked, not unreadable, so that
  // no writer takes it for garbage and replaces it.
  for (auto& [name, c] : out) {
    for (auto& [k, v] : c.fields) {
      if (!IsSealed(v)) continue;  // a plain value of an older vault
      auto plain = Unseal(name, k, v);
      if (!plain) {
        auto e = plain.error().Wrap("integrations vault is locked");
        e.WithKind(std::string(kVaultLocked));
        return base::Fail(std::move(e));
      }
      v = std::move(*plain);
    }
  }
  return out;
}

base::Result<std::string> encodeVault(const Providers& providers) {
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  if (!providers.empty()) {
    nlohmann::ordered_json ps = nlohmann::ordered_json::object();
    for (const auto& [name, c] : providers) {
      nlohmann::ordered_json rec = nlohmann::ordered_json::object();
      nlohmann::ordered_json fields = nlohmann::ordered_json::object();
      for (const auto& [k, v] : c.fields) {
        auto sealed = Seal(name, k, v);
        if (!sealed) return base::Fail(sealed.error().Wrap("seal the integrations vault"));
        fields[k] = std::move(*sealed);
      }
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
  auto text = base::ReadFile(path);
  if (!text) {
    if (text.error().Is(base::kNotFound)) return Providers{};
    return base::Fail(text.error());
  }
  return parseVault(*text);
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
  auto text = encodeVault(providers);
  if (!text) return base::Fail(text.error());
  return base::WriteFileAtomic(path, *text, 0600);
}

namespace {

constexpr std::string_view kSecretPrefix = "secret:";

std::optional<std::string> secretIn(const Providers& providers, std::string_view name) {
  auto it = providers.find(std::string(kSecretPrefix) + std::string(name));
  if (it == providers.end()) return std::nullopt;
  for (const std::string& field : {std::string("value"), std::string(name)}) {
    if (auto f = it->second.fields.find(field); f != it->second.fields.end() && !f->second.empty()) return f->second;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> ReadSecret(const std::string& config_dir, std::string_view name) {
  name = base::TrimSpace(name);
  if (name.empty()) return std::nullopt;
  auto vault = LoadVaultFile(base::JoinPath(config_dir, kVaultFile));
  if (!vault) return std::nullopt;
  return secretIn(*vault, name);
}

std::optional<std::string> TakeSecret(const std::string& config_dir, std::string_view name) {
  auto value = ReadSecret(config_dir, name);
  if (!value) return std::nullopt;
  const std::string provider = std::string(kSecretPrefix) + std::string(base::TrimSpace(name));
  // The value is given even when the delete fails: the caller asked for it
  // and it was there.
  (void)UpdateVault(base::JoinPath(config_dir, kVaultFile), false,
                    [&](Providers& p) { return p.erase(provider) > 0; });
  return value;
}

std::vector<std::string> SecretValues(const std::string& config_dir, size_t min_len) {
  std::vector<std::string> out;
  auto vault = LoadVaultFile(base::JoinPath(config_dir, kVaultFile));
  if (!vault) return out;
  for (const auto& [name, c] : *vault) {
    for (const auto& [k, v] : c.fields) {
      auto t = base::TrimSpace(v);
      if (t.size() >= min_len) out.emplace_back(t);
    }
  }
  return out;
}

}  // namespace quenlor::integrations
