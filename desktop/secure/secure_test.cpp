#include "desktop/secure/secure.h"

#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "desktop/testing/own_process.h"
#include "desktop/testing/session.h"
#include "testsupport/scoped_env.h"
#include "testsupport/tempdir.h"

namespace quenlor::desktop::secure {
namespace {

using testing::InOwnProcess;

constexpr const char* kIdentifier = "dev.quenlor.desktop";
constexpr const char* kService = "dev.quenlor.desktop.v2";
const std::string kValueTooLong = "Attribute 'password encoded as UTF-16' is longer than platform limit of 2560 chars";
const std::string kKeyTooLong = "Attribute 'user' is longer than platform limit of 513 chars";

std::string Repeat(const std::string& s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; i++) out += s;
  return out;
}

// The value under key, "<null>" for none, or the error's text.
std::string Got(const SecureStore& store, const std::string& key) {
  auto r = store.Get(key);
  if (!r) return "error: " + r.error().message();
  return *r ? **r : "<null>";
}

std::string Outcome(const base::Status& st) { return st ? "ok" : "error: " + st.error().message(); }

// What the service holds under our schema for key: each item's label and
// object path.
std::vector<std::pair<std::string, std::string>> Items(const std::string& key) {
  SecretSchema schema{};
  schema.name = kService;
  schema.attributes[0] = {"user", SECRET_SCHEMA_ATTRIBUTE_STRING};
  GHashTable* attrs = secret_attributes_build(&schema, "user", key.c_str(), nullptr);
  GError* err = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &err);
  EXPECT_TRUE(service) << (err ? err->message : "");
  std::vector<std::pair<std::string, std::string>> out;
  GList* items = secret_service_search_sync(service, &schema, attrs, SECRET_SEARCH_ALL, nullptr, &err);
  EXPECT_FALSE(err) << err->message;
  for (GList* i = items; i; i = i->next) {
    auto* item = static_cast<SecretItem*>(i->data);
    gchar* label = secret_item_get_label(item);
    out.emplace_back(label, g_dbus_proxy_get_object_path(G_DBUS_PROXY(item)));
    g_free(label);
  }
  g_list_free_full(items, g_object_unref);
  g_hash_table_unref(attrs);
  if (err) g_error_free(err);
  if (service) g_object_unref(service);
  return out;
}

void KeepsValuesInTheLoginKeyring() {
  auto bus = testing::PrivateBus::Start();
  ASSERT_TRUE(bus) << bus.error().message();
  testsupport::ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", (*bus)->address());
  auto keyring = testing::Keyring::Start(**bus);
  ASSERT_TRUE(keyring) << keyring.error().message();
  const SecureStore store(kIdentifier);
  EXPECT_EQ(store.service(), kService);

  // A key's life: never stored, stored, stored again, deleted, deleted again.
  EXPECT_EQ(Got(store, "token"), "<null>");
  EXPECT_EQ(Outcome(store.Delete("token")), "ok");
  EXPECT_EQ(Outcome(store.Set("token", "first")), "ok");
  EXPECT_EQ(Got(store, "token"), "first");
  EXPECT_EQ(Outcome(store.Set("token", "second")), "ok");
  EXPECT_EQ(Got(store, "token"), "second");
  // One item, in the login keyring, whose label names the key and the service.
  auto items = Items("token");
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].first, "token.dev.quenlor.desktop.v2");
  EXPECT_TRUE(items[0].second.starts_with("/org/freedesktop/secrets/collection/login/")) << items[0].second;
  EXPECT_EQ(Outcome(store.Delete("token")), "ok");
  EXPECT_EQ(Got(store, "token"), "<null>");
  EXPECT_TRUE(Items("token").empty());
  EXPECT_EQ(Outcome(store.Delete("token")), "ok");

  // Values and keys at and past their limits, and texts that must come back
  // as they went in.
  const std::string clef = "\xF0\x9D\x84\x9E";  // U+1D11E: two UTF-16 units
  const std::string euro = "\xE2\x82\xAC";       // U+20AC: one unit, three bytes
  const struct {
    const char* name;
    std::string key;
    std::string value;
    std::string error;  // empty: stored and read back unchanged
  } cases[] = {
      {"empty value", "empty", "", ""},
      {"1,280 units with two above U+FFFF", "edge", Repeat("a", 1276) + clef + clef, ""},
      {"1,280 units of three bytes each", "euros", Repeat(euro, 1280), ""},
      {"640 characters above U+FFFF", "clefs", Repeat(clef, 640), ""},
      {"1,281 units", "over", Repeat("a", 1279) + clef, kValueTooLong},
      {"641 characters above U+FFFF", "over-clefs", Repeat(clef, 641), kValueTooLong},
      {"outside the basic plane", "planes", "\xF0\x9F\x98\x80 \xF0\xA0\x9C\x8E " + clef + " \xF4\x8F\xBF\xBF", ""},
      {"a NUL inside", "nul", std::string("a\0b", 3), ""},
      {"key of 513 bytes", Repeat("k", 513), "v", ""},
      {"key of 171 three-byte characters", Repeat(euro, 171), "v", ""},
      {"key with characters above U+FFFF", clef + " key", "v", ""},
      {"key of 514 bytes", Repeat("k", 514), "v", kKeyTooLong},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.error.empty()) {
      EXPECT_EQ(Outcome(store.Set(c.key, c.value)), "ok");
      EXPECT_EQ(Got(store, c.key), c.value);
      EXPECT_EQ(Outcome(store.Delete(c.key)), "ok");
      EXPECT_EQ(Got(store, c.key), "<null>");
    } else {
      EXPECT_EQ(Outcome(store.Set(c.key, c.value)), "error: " + c.error);
      if (c.error != kKeyTooLong) {
        EXPECT_EQ(Got(store, c.key), "<null>") << "nothing stored";
      }
    }
  }
  // A key past its limit is refused by every command.
  EXPECT_EQ(Got(store, Repeat("k", 514)), "error: " + kKeyTooLong);
  EXPECT_EQ(Outcome(store.Delete(Repeat("k", 514))), "error: " + kKeyTooLong);
  // A NUL would cut the key short on the bus, and two keys would share an item.
  EXPECT_EQ(Outcome(store.Set(std::string("a\0b", 3), "v")),
            "error: Platform secure storage failure: the key holds a NUL character");
  EXPECT_EQ(Got(store, "a"), "<null>");

  // A secret that another program stored under our schema, not UTF-8.
  {
    SecretSchema schema{};
    schema.name = kService;
    schema.attributes[0] = {"user", SECRET_SCHEMA_ATTRIBUTE_STRING};
    SecretValue* bad = secret_value_new("\xFF\xFE", 2, "application/octet-stream");
    GHashTable* attrs = secret_attributes_build(&schema, "user", "binary", nullptr);
    GError* err = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &err);
    ASSERT_TRUE(service) << err->message;
    EXPECT_TRUE(secret_service_store_sync(service, &schema, attrs, SECRET_COLLECTION_DEFAULT, "binary", bad, nullptr,
                                          &err))
        << err->message;
    secret_value_unref(bad);
    g_hash_table_unref(attrs);
    g_object_unref(service);
    EXPECT_EQ(Got(store, "binary"), "error: Data is not UTF-8 encoded");
    EXPECT_EQ(Outcome(store.Delete("binary")), "ok");
  }

  // Calls from many threads at once, each on a key of its own.
  std::vector<std::thread> threads;
  std::vector<std::string> seen(8);
  for (size_t t = 0; t < seen.size(); t++) {
    threads.emplace_back([&store, &seen, t] {
      const std::string key = "thread-" + std::to_string(t);
      for (int round = 0; round < 5; round++) {
        auto st = store.Set(key, key + " round " + std::to_string(round));
        if (!st) {
          seen[t] = st.error().message();
          return;
        }
      }
      seen[t] = Got(store, key);
      (void)store.Delete(key);
    });
  }
  for (auto& th : threads) th.join();
  for (size_t t = 0; t < seen.size(); t++) EXPECT_EQ(seen[t], "thread-" + std::to_string(t) + " round 4");

  // Every value of the store, and only this store's: another store of the
  // application keeps its own.
  const SecureStore other(std::string(kIdentifier) + ".hosting");
  ASSERT_EQ(Outcome(store.Set("one", "first value")), "ok");
  ASSERT_EQ(Outcome(store.Set("two", "second value")), "ok");
  ASSERT_EQ(Outcome(other.Set("one", "other value")), "ok");
  std::vector<std::string> values = store.Values();
  std::sort(values.begin(), values.end());
  EXPECT_EQ(values, (std::vector<std::string>{"first value", "second value"}));
  EXPECT_EQ(other.Values(), std::vector<std::string>{"other value"});
}
TEST(SecureStore, KeepsValuesInTheLoginKeyring) { InOwnProcess(KeepsValuesInTheLoginKeyring); }

void SaysWhenNoSecretServiceCanBeReached() {
  const SecureStore store(kIdentifier);
  const std::string unreachable = "error: Couldn't access platform secure storage: ";
  {
    // No bus at all: none named, none in the runtime folder.
    testsupport::TempDir runtime;
    testsupport::ScopedEnv no_address("DBUS_SESSION_BUS_ADDRESS", nullptr);
    testsupport::ScopedEnv run("XDG_RUNTIME_DIR", runtime.path());
    EXPECT_EQ(Got(store, "token"), unreachable + "there is no session bus");
    EXPECT_EQ(Outcome(store.Set("token", "v")), unreachable + "there is no session bus");
    EXPECT_EQ(Outcome(store.Delete("token")), unreachable + "there is no session bus");
  }
  // A bus on which nothing owns or can activate the service.
  auto bus = testing::PrivateBus::Start();
  ASSERT_TRUE(bus) << bus.error().message();
  testsupport::ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", (*bus)->address());
  const std::string got = Got(store, "token");
  EXPECT_TRUE(got.starts_with(unreachable)) << got;
  EXPECT_NE(got.find("org.freedesktop.secrets"), std::string::npos) << got;
  EXPECT_TRUE(Outcome(store.Set("token", "v")).starts_with(unreachable));
  EXPECT_TRUE(Outcome(store.Delete("token")).starts_with(unreachable));
  // The limits come first: the entry is refused before the service is asked.
  EXPECT_EQ(Outcome(store.Set("token", Repeat("a", 1281))), "error: " + kValueTooLong);
  EXPECT_EQ(Got(store, Repeat("k", 514)), "error: " + kKeyTooLong);
  EXPECT_TRUE(store.Values().empty());
}
TEST(SecureStore, SaysWhenNoSecretServiceCanBeReached) { InOwnProcess(SaysWhenNoSecretServiceCanBeReached); }

TEST(SecureStore, CountsUTF16Units) {
  const struct {
    std::string text;
    size_t units;
  } cases[] = {
      {"", 0},
      {"abc", 3},
      {"\xC3\xA9", 1},                     // U+00E9
      {"\xE2\x82\xAC", 1},                 // U+20AC
      {"\xEF\xBF\xBF", 1},                 // U+FFFF, the last of the plane
      {"\xF0\x90\x80\x80", 2},             // U+10000, the first past it
      {"\xF4\x8F\xBF\xBF", 2},             // U+10FFFF
      {"a\xF0\x9F\x98\x80" "b", 4},
  };
  for (const auto& c : cases) EXPECT_EQ(UTF16Length(c.text), c.units) << c.text;
}

}  // namespace
}  // namespace quenlor::desktop::secure
