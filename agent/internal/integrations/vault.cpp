#include "agent/internal/integrations/vault.h"

#include <openssl/crypto.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <list>
#include <mutex>

#include <nlohmann/json.hpp>

#include "agent/internal/integrations/seal.h"
#include "pkg/base/fd.h"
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

namespace {

/// What tells one vault file from its replacement.
struct FileIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{}, ctime{};
  bool operator==(const FileIdentity& o) const {
    return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
  }
};

FileIdentity identityOf(const struct stat& st) {
  return FileIdentity{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

/// Wipes the unsealed values before the memory goes back.
void wipeProviders(Providers* p) {
  for (auto& [name, c] : *p) {
    for (auto& [k, v] : c.fields) OPENSSL_cleanse(v.data(), v.size());
  }
  delete p;
}

struct CachedVault {
  std::string path;
  FileIdentity id;
  /// The file that was read, held open: while it is, no other file can
  /// have its device and inode, so a stat() that shows them is this file.
  base::Fd file;
  std::shared_ptr<const Providers> providers;
};

/// The vaults read last, the most recently used first; a process reads one
/// vault, tests a few.
constexpr size_t kCachedVaults = 4;

/// The vault of the open file fd (read through the descriptor's own name,
/// so it is that file whatever the path names by now).
base::Result<Providers> loadOpenVault(int fd) {
  auto text = base::ReadFile("/proc/self/fd/" + std::to_string(fd));
  if (!text) return base::Fail(text.error());
  return parseVault(*text);
}

}  // namespace

base::Result<std::shared_ptr<const Providers>> LoadVaultCached(const std::string& path) {
  static std::mutex mu;
  static std::list<CachedVault> cache;
  const auto fresh = [](Providers p) { return std::shared_ptr<const Providers>(new Providers(std::move(p)), wipeProviders); };
  std::shared_ptr<const Providers> dropped;  // wiped outside the lock
  struct stat st{};
  const bool there = ::stat(path.c_str(), &st) == 0;
  {
    std::lock_guard lk(mu);
    for (auto it = cache.begin(); it != cache.end(); ++it) {
      if (it->path != path) continue;
      if (there && it->id == identityOf(st)) {
        cache.splice(cache.begin(), cache, it);
        return it->providers;
      }
      dropped = std::move(it->providers);
      cache.erase(it);
      break;
    }
  }
  base::Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat opened{};
  if (!file.valid() || ::fstat(file.get(), &opened) != 0 || !S_ISREG(opened.st_mode)) {
    auto loaded = LoadVaultFile(path);  // its error, or what a plain read finds
    if (!loaded) return base::Fail(loaded.error());
    return fresh(std::move(*loaded));
  }
  auto loaded = loadOpenVault(file.get());
  if (!loaded) {
    // Told by the path, as LoadVaultFile tells it (and never kept).
    auto plain = LoadVaultFile(path);
    if (!plain) return base::Fail(plain.error());
    return fresh(std::move(*plain));
  }
  auto providers = fresh(std::move(*loaded));
  std::lock_guard lk(mu);
  std::erase_if(cache, [&](CachedVault& c) {
    if (c.path != path) return false;
    dropped = std::move(c.providers);
    return true;
  });
  cache.push_front(CachedVault{path, identityOf(opened), std::move(file), providers});
  if (cache.size() > kCachedVaults) cache.pop_back();
  return providers;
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
