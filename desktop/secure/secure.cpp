#include "desktop/secure/secure.h"

#include <gio/gio.h>
#include <libsecret/secret.h>
#include <sys/stat.h>

#include "pkg/base/file.h"
#include "pkg/base/platform.h"
#include "pkg/base/strings.h"
#include "pkg/base/utf8.h"

namespace quenlor::desktop::secure {
namespace {

constexpr const char* kKeyAttribute = "user";
constexpr const char* kFailure = "Platform secure storage failure: ";
constexpr const char* kUnreachable = "Couldn't access platform secure storage: ";

std::string TooLong(const char* attribute, size_t limit) {
  return "Attribute '" + std::string(attribute) + "' is longer than platform limit of " + std::to_string(limit) +
         " chars";
}

/// The key's own limits, checked before any call, whatever the command.
base::Status CheckKey(const std::string& key) {
  if (key.size() > kMaxKeyBytes) return base::Fail(TooLong("user", kMaxKeyBytes));
  // An item's attributes are D-Bus strings, which cannot hold a NUL: the
  // service would cut the key there and two keys would share one item.
  if (key.find('\0') != std::string::npos) return base::Fail(std::string(kFailure) + "the key holds a NUL character");
  return base::Ok();
}

/// Errors that say the service is not there at all (not on the bus, not
/// activatable, or gone), as against the service refusing the call.
bool Unreachable(const GError* e) {
  if (e->domain == G_IO_ERROR) return e->code == G_IO_ERROR_CLOSED;
  if (e->domain != G_DBUS_ERROR) return false;
  switch (e->code) {
    case G_DBUS_ERROR_SERVICE_UNKNOWN:
    case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
    case G_DBUS_ERROR_NO_SERVER:
    case G_DBUS_ERROR_DISCONNECTED:
    case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
    case G_DBUS_ERROR_SPAWN_FORK_FAILED:
    case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
    case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
    case G_DBUS_ERROR_SPAWN_FAILED:
    case G_DBUS_ERROR_SPAWN_SETUP_FAILED:
    case G_DBUS_ERROR_SPAWN_CONFIG_INVALID:
    case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
    case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
    case G_DBUS_ERROR_SPAWN_PERMISSIONS_INVALID:
    case G_DBUS_ERROR_SPAWN_FILE_INVALID:
    case G_DBUS_ERROR_SPAWN_NO_MEMORY:
      return true;
    default:
      return false;
  }
}

/// The error's text, with its prefix; the GError is freed.
base::Error TakeError(GError* e, bool reaching) {
  std::string detail = e && e->message ? e->message : "unknown error";
  const bool unreachable = reaching || (e && Unreachable(e));
  if (e) g_error_free(e);
  return base::Error((unreachable ? kUnreachable : kFailure) + detail);
}

/// The process's connection to the Secret Service, with a session opened
/// for the transfer of secrets; libsecret keeps it once made.
base::Result<SecretService*> Service() {
  if (!base::HaveSessionBus()) return base::Fail(std::string(kUnreachable) + "there is no session bus");
  GError* err = nullptr;
  SecretService* s = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &err);
  if (!s || err) {
    if (s) g_object_unref(s);
    return base::Fail(TakeError(err, true));
  }
  return s;
}

/// The items' schema: the service name and the key as the one attribute.
struct Schema {
  explicit Schema(const std::string& service) {
    schema.name = service.c_str();
    schema.flags = SECRET_SCHEMA_NONE;
    schema.attributes[0] = {kKeyAttribute, SECRET_SCHEMA_ATTRIBUTE_STRING};
  }
  SecretSchema schema{};
};

/// The attributes that find the key's item.
struct Attributes {
  Attributes(const Schema& s, const std::string& key)
      : table(secret_attributes_build(&s.schema, kKeyAttribute, key.c_str(), nullptr)) {}
  ~Attributes() {
    if (table) g_hash_table_unref(table);
  }
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;
  GHashTable* table;
};

struct ServiceRef {
  ~ServiceRef() { g_object_unref(service); }
  SecretService* service;
};

}  // namespace

size_t UTF16Length(std::string_view utf8) {
  size_t units = 0;
  while (!utf8.empty()) {
    auto [rune, n] = base::DecodeRune(utf8);
    units += rune > 0xFFFF ? 2 : 1;
    utf8.remove_prefix(n);
  }
  return units;
}

SecureStore::SecureStore(std::string identifier) : service_(std::move(identifier) + ".v2") {}

base::Result<std::optional<std::string>> SecureStore::Get(const std::string& key) const {
  if (auto st = CheckKey(key); !st) return base::Fail(st.error());
  auto service = Service();
  if (!service) return base::Fail(service.error());
  ServiceRef ref{*service};
  Schema schema(service_);
  Attributes attrs(schema, key);
  GError* err = nullptr;
  SecretValue* value = secret_service_lookup_sync(*service, &schema.schema, attrs.table, nullptr, &err);
  if (err) {
    if (value) secret_value_unref(value);
    return base::Fail(TakeError(err, false));
  }
  if (!value) return std::optional<std::string>();
  gsize length = 0;
  const gchar* bytes = secret_value_get(value, &length);
  std::string text(bytes ? bytes : "", bytes ? length : 0);
  secret_value_unref(value);
  if (!base::ValidUTF8(text)) return base::Fail("Data is not UTF-8 encoded");
  return std::optional<std::string>(std::move(text));
}

base::Status SecureStore::Set(const std::string& key, const std::string& value) const {
  if (auto st = CheckKey(key); !st) return st;
  if (UTF16Length(value) > kMaxValueUnits) return base::Fail(TooLong("password encoded as UTF-16", 2 * kMaxValueUnits));
  auto service = Service();
  if (!service) return base::Fail(service.error());
  ServiceRef ref{*service};
  Schema schema(service_);
  Attributes attrs(schema, key);
  const std::string label = key + "." + service_;
  SecretValue* secret = secret_value_new(value.data(), static_cast<gssize>(value.size()), "text/plain");
  GError* err = nullptr;
  const gboolean stored = secret_service_store_sync(*service, &schema.schema, attrs.table, SECRET_COLLECTION_DEFAULT,
                                                    label.c_str(), secret, nullptr, &err);
  secret_value_unref(secret);
  if (!stored || err) return base::Fail(TakeError(err, false));
  return base::Ok();
}

base::Status SecureStore::Delete(const std::string& key) const {
  if (auto st = CheckKey(key); !st) return st;
  auto service = Service();
  if (!service) return base::Fail(service.error());
  ServiceRef ref{*service};
  Schema schema(service_);
  Attributes attrs(schema, key);
  GError* err = nullptr;
  // False without an error when there was no item: nothing to delete.
  secret_service_clear_sync(*service, &schema.schema, attrs.table, nullptr, &err);
  if (err) return base::Fail(TakeError(err, false));
  return base::Ok();
}

std::vector<std::string> SecureStore::Values() const {
  std::vector<std::string> out;
  auto service = Service();
  if (!service) return out;
  ServiceRef ref{*service};
  Schema schema(service_);
  GHashTable* none = secret_attributes_build(&schema.schema, nullptr);
  GError* err = nullptr;
  // No unlocking: the user is never asked for a keyring's password here.
  GList* items = secret_service_search_sync(*service, &schema.schema, none,
                                            static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS),
                                            nullptr, &err);
  if (none) g_hash_table_unref(none);
  if (err) g_error_free(err);
  for (GList* l = items; l; l = l->next) {
    SecretValue* value = secret_item_get_secret(SECRET_ITEM(l->data));
    if (!value) continue;
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    if (bytes && length > 0) out.emplace_back(bytes, length);
    secret_value_unref(value);
  }
  g_list_free_full(items, g_object_unref);
  return out;
}

}  // namespace quenlor::desktop::secure
