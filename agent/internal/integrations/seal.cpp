#include "agent/internal/integrations/seal.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <openssl/evp.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

// Types only: the library itself is opened with dlopen on first use, so
// that commands which never touch the vault don't load GLib.
#include <libsecret/secret.h>

#include "pkg/base/file.h"
#include "pkg/base/format.h"
#include "pkg/base/hex.h"
#include "pkg/base/platform.h"
#include "pkg/base/random.h"
#include "pkg/base/strings.h"

namespace quenlor::integrations {
namespace {

constexpr std::string_view kPrefix = "quenlor-sealed:1:";
constexpr std::string_view kKeyring = "keyring";
constexpr std::string_view kFile = "file";
constexpr size_t kKeySize = 32, kNonceSize = 12, kTagSize = 16;

enum class Store { kKeyring, kFile };

std::string_view storeName(Store s) { return s == Store::kKeyring ? kKeyring : kFile; }

/// A key that is wiped when it goes away.
struct Key {
  std::string bytes;
  ~Key() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

// ---- the secret service, through libsecret loaded at run time ----

struct SecretAPI {
  gchar* (*lookup)(const SecretSchema*, GCancellable*, GError**, ...);
  gboolean (*store)(const SecretSchema*, const gchar*, const gchar*, const gchar*, GCancellable*, GError**, ...);
  void (*free_password)(gchar*);
  void (*error_free)(GError*);
};

base::Result<const SecretAPI*> loadSecretAPI() {
  static std::once_flag once;
  static const base::Result<SecretAPI>* loaded = nullptr;  // never freed: the functions live in the library
  std::call_once(once, [] {
    void* lib = dlopen("libsecret-1.so.0", RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
      const char* e = dlerror();
      loaded = new base::Result<SecretAPI>(
          base::Fail(base::Errorf("the secret service library can't be loaded: %s", e ? e : "unknown error")));
      return;
    }
    SecretAPI api{};
    api.lookup = reinterpret_cast<decltype(api.lookup)>(dlsym(lib, "secret_password_lookup_sync"));
    api.store = reinterpret_cast<decltype(api.store)>(dlsym(lib, "secret_password_store_sync"));
    api.free_password = reinterpret_cast<decltype(api.free_password)>(dlsym(lib, "secret_password_free"));
    // GLib is among libsecret's own dependencies.
    api.error_free = reinterpret_cast<decltype(api.error_free)>(dlsym(lib, "g_error_free"));
    if (!api.lookup || !api.store || !api.free_password || !api.error_free) {
      loaded = new base::Result<SecretAPI>(base::Fail("the secret service library lacks a function it should have"));
      return;
    }
    loaded = new base::Result<SecretAPI>(api);
  });
  if (!*loaded) return base::Fail(loaded->error());
  return &**loaded;
}

const SecretSchema* keySchema() {
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = "dev.quenlor.IntegrationsVault";
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0] = {"purpose", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &schema;
}

constexpr const char* kPurposeAttr = "purpose";
constexpr const char* kPurpose = "vault-key";

std::string takeGError(const SecretAPI& api, GError* err) {
  std::string msg = err && err->message ? err->message : "unknown error";
  if (err) api.error_free(err);
  return msg;
}

/// The key kept in the secret service; nullopt when none is stored there.
base::Result<std::optional<std::string>> keyringLookup() {
  if (!base::HaveSessionBus()) return base::Fail("there is no session bus to reach the secret service");
  auto api = loadSecretAPI();
  if (!api) return base::Fail(api.error());
  GError* err = nullptr;
  gchar* pw = (*api)->lookup(keySchema(), nullptr, &err, kPurposeAttr, kPurpose, nullptr);
  if (err) {
    if (pw) (*api)->free_password(pw);
    return base::Fail(base::Errorf("the secret service didn't give the vault key: %s", takeGError(**api, err)));
  }
  if (!pw) return std::optional<std::string>{};
  std::string hex = pw;
  (*api)->free_password(pw);  // wipes it
  auto key = base::HexDecode(hex);
  OPENSSL_cleanse(hex.data(), hex.size());
  if (!key || key->size() != kKeySize) return base::Fail("the vault key in the secret service is damaged");
  return std::optional<std::string>(std::move(*key));
}

base::Status keyringStore(const std::string& key) {
  auto api = loadSecretAPI();
  if (!api) return base::Fail(api.error());
  std::string hex = base::HexEncode(key);
  GError* err = nullptr;
  gboolean ok = (*api)->store(keySchema(), SECRET_COLLECTION_DEFAULT, "Quenlor integrations vault key", hex.c_str(),
                              nullptr, &err, kPurposeAttr, kPurpose, nullptr);
  OPENSSL_cleanse(hex.data(), hex.size());
  if (!ok || err) {
    return base::Fail(base::Errorf("the secret service didn't keep the vault key: %s", takeGError(**api, err)));
  }
  return {};
}

// ---- the key file ----

base::Result<std::string> stateDir() {
  auto dir = base::UserStateDir();
  if (!dir) return base::Fail(dir.error().Wrap("find the folder of the vault key"));
  return base::JoinPath(*dir, "quenlor");
}

base::Result<std::optional<std::string>> fileLookup(const std::string& path) {
  auto text = base::ReadFile(path, 4096);
  if (!text) {
    if (text.error().Is(base::kNotFound)) return std::optional<std::string>{};
    return base::Fail(text.error().Wrap("read the vault key"));
  }
  auto key = base::HexDecode(base::TrimSpace(*text));
  OPENSSL_cleanse(text->data(), text->size());
  if (!key || key->size() != kKeySize) return base::Fail(base::Errorf("the vault key file %s is damaged", path));
  return std::optional<std::string>(std::move(*key));
}

// ---- getting a store's key, once per process ----

std::mutex& keysMu() {
  static std::mutex mu;
  return mu;
}
std::atomic<int> g_fetches{0};
std::unique_ptr<Key> g_keys[2];           // by Store, under keysMu
std::optional<Store> g_sealStore;          // under keysMu

/// The store's key; with create, one is made and kept when the store has
/// none. Keys are made under a lock file, so that two processes starting
/// at once agree on one key instead of each sealing with its own.
base::Result<const Key*> storeKey(Store store, bool create) {
  std::lock_guard lk(keysMu());
  auto& slot = g_keys[static_cast<int>(store)];
  if (slot) return slot.get();

  auto dir = stateDir();
  if (!dir) return base::Fail(dir.error());
  const std::string keyFile = base::JoinPath(*dir, "vault.key");
  const auto lookup = [&]() -> base::Result<std::optional<std::string>> {
    g_fetches++;
    return store == Store::kKeyring ? keyringLookup() : fileLookup(keyFile);
  };

  auto found = lookup();
  if (!found) return base::Fail(found.error());
  if (!*found) {
    if (!create) {
      return base::Fail(base::Errorf("its key isn't in the %s",
                                     store == Store::kKeyring ? "secret service" : "vault key file"));
    }
    if (auto made = base::MkdirAll(*dir, 0700); !made) return base::Fail(made.error().Wrap("create the vault key"));
    auto lock = base::FileLock::Acquire(base::JoinPath(*dir, "vault.key.lock"));
    if (!lock) return base::Fail(lock.error().Wrap("create the vault key"));
    found = lookup();  // another process may have made it meanwhile
    if (!found) return base::Fail(found.error());
    if (!*found) {
      std::string key(kKeySize, '\0');
      if (auto r = base::RandomFill(key.data(), key.size()); !r) return base::Fail(r.error());
      base::Status kept;
      if (store == Store::kKeyring) {
        kept = keyringStore(key);
      } else {
        std::string hex = base::HexEncode(key) + "\n";
        kept = base::WriteFileAtomic(keyFile, hex, 0600);
        OPENSSL_cleanse(hex.data(), hex.size());
      }
      if (!kept) {
        OPENSSL_cleanse(key.data(), key.size());
        return base::Fail(kept.error());
      }
      found = std::optional<std::string>(std::move(key));
    }
  }
  slot = std::make_unique<Key>();
  slot->bytes = std::move(**found);
  OPENSSL_cleanse((*found)->data(), (*found)->size());
  return slot.get();
}

/// The store new values are sealed under: the secret service when it
/// answers, else the key file. Decided once per process.
base::Result<std::pair<Store, const Key*>> sealingKey() {
  std::optional<Store> chosen;
  {
    std::lock_guard lk(keysMu());
    chosen = g_sealStore;
  }
  if (!chosen && base::HaveSessionBus()) {
    if (auto k = storeKey(Store::kKeyring, true)) {
      std::lock_guard lk(keysMu());
      g_sealStore = Store::kKeyring;
      return std::pair{Store::kKeyring, *k};
    }
  }
  if (chosen == Store::kKeyring) {
    auto k = storeKey(Store::kKeyring, true);
    if (!k) return base::Fail(k.error());
    return std::pair{Store::kKeyring, *k};
  }
  auto k = storeKey(Store::kFile, true);
  if (!k) return base::Fail(k.error());
  std::lock_guard lk(keysMu());
  g_sealStore = Store::kFile;
  return std::pair{Store::kFile, *k};
}

// ---- AES-256-GCM ----

std::string aad(std::string_view provider, std::string_view field) {
  std::string a;
  a.reserve(provider.size() + field.size() + 1);
  a.append(provider).push_back('\0');
  a.append(field);
  return a;
}

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

base::Result<std::string> gcmSeal(const std::string& key, std::string_view ad, std::string_view plain) {
  std::string out(kNonceSize + plain.size() + kTagSize, '\0');
  if (auto r = base::RandomFill(out.data(), kNonceSize); !r) return base::Fail(r.error());
  auto* p = reinterpret_cast<unsigned char*>(out.data());
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  int n = 0;
  bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr,
                                      reinterpret_cast<const unsigned char*>(key.data()), p) == 1 &&
            EVP_EncryptUpdate(ctx.get(), nullptr, &n, reinterpret_cast<const unsigned char*>(ad.data()),
                              static_cast<int>(ad.size())) == 1 &&
            EVP_EncryptUpdate(ctx.get(), p + kNonceSize, &n, reinterpret_cast<const unsigned char*>(plain.data()),
                              static_cast<int>(plain.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx.get(), p + kNonceSize + n, &n) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, p + kNonceSize + plain.size()) == 1;
  if (!ok) return base::Fail("seal a vault value: the cipher failed");
  return out;
}

/// nullopt when the tag doesn't match.
std::optional<std::string> gcmOpen(const std::string& key, std::string_view ad, std::string_view box) {
  if (box.size() < kNonceSize + kTagSize) return std::nullopt;
  const auto* p = reinterpret_cast<const unsigned char*>(box.data());
  const size_t len = box.size() - kNonceSize - kTagSize;
  std::string out(len, '\0');
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  int n = 0;
  bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr,
                                      reinterpret_cast<const unsigned char*>(key.data()), p) == 1 &&
            EVP_DecryptUpdate(ctx.get(), nullptr, &n, reinterpret_cast<const unsigned char*>(ad.data()),
                              static_cast<int>(ad.size())) == 1 &&
            EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n, p + kNonceSize,
                              static_cast<int>(len)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize,
                                const_cast<unsigned char*>(p + kNonceSize + len)) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + n, &n) == 1;
  if (!ok) {
    OPENSSL_cleanse(out.data(), out.size());
    return std::nullopt;
  }
  return out;
}

base::Error locked(std::string msg) { return base::Error(std::move(msg)).WithKind(std::string(kSealLocked)); }

}  // namespace

bool IsSealed(std::string_view text) { return base::HasPrefix(text, kPrefix); }

base::Result<std::string> Seal(std::string_view provider, std::string_view field, std::string_view value) {
  auto key = sealingKey();
  if (!key) return base::Fail(key.error());
  auto box = gcmSeal(key->second->bytes, aad(provider, field), value);
  if (!box) return base::Fail(box.error());
  return std::string(kPrefix) + std::string(storeName(key->first)) + ":" + base::HexEncode(*box);
}

base::Result<std::string> Unseal(std::string_view provider, std::string_view field, std::string_view sealed) {
  std::string_view rest = sealed.substr(std::min(sealed.size(), kPrefix.size()));
  const size_t colon = rest.find(':');
  if (!IsSealed(sealed) || colon == std::string_view::npos) return base::Fail(locked("a value isn't in a sealed form"));
  const std::string_view name = rest.substr(0, colon);
  Store store;
  if (name == kKeyring) {
    store = Store::kKeyring;
  } else if (name == kFile) {
    store = Store::kFile;
  } else {
    return base::Fail(locked(base::Format("a value is sealed by an unknown key store %q", name)));
  }
  auto box = base::HexDecode(rest.substr(colon + 1));
  if (!box) return base::Fail(locked("a sealed value is damaged"));
  auto key = storeKey(store, false);
  if (!key) {
    auto e = key.error().Wrap("a value sealed with the " + std::string(name) + " key can't be opened");
    e.WithKind(std::string(kSealLocked));
    return base::Fail(std::move(e));
  }
  auto plain = gcmOpen((*key)->bytes, aad(provider, field), *box);
  if (!plain) {
    return base::Fail(locked("a value sealed with the " + std::string(name) + " key doesn't open with this user's key"));
  }
  return std::move(*plain);
}

namespace sealtest {
int KeyFetches() { return g_fetches.load(); }
void ForgetKeys() {
  std::lock_guard lk(keysMu());
  g_keys[0].reset();
  g_keys[1].reset();
  g_sealStore.reset();
  g_fetches = 0;
}
}  // namespace sealtest

}  // namespace quenlor::integrations
