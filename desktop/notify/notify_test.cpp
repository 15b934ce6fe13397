#include "desktop/notify/notify.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <tuple>
#include <vector>

#include "desktop/notify/session_testing.h"
#include "testsupport/scoped_env.h"

namespace quenlor::desktop::notify {
namespace {

struct Shown {
  std::string app, title, body;
};

// The Notify calls that the mock server received, in order.
std::vector<Shown> NotifyCalls(const std::string& address) {
  std::vector<Shown> shown;
  GError* error = nullptr;
  GDBusConnection* c = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  EXPECT_NE(c, nullptr) << (error ? error->message : "");
  if (!c) return shown;
  GVariant* r = g_dbus_connection_call_sync(c, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                            "org.freedesktop.DBus.Mock", "GetCalls", nullptr,
                                            G_VARIANT_TYPE("(a(tsav))"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
  EXPECT_NE(r, nullptr) << (error ? error->message : "");
  if (r) {
    GVariant* calls = g_variant_get_child_value(r, 0);
    for (gsize i = 0; i < g_variant_n_children(calls); i++) {
      guint64 at = 0;
      const char* method = nullptr;
      GVariant* args = nullptr;
      g_variant_get_child(calls, i, "(t&s@av)", &at, &method, &args);
      if (std::string(method) == "Notify" && g_variant_n_children(args) >= 5) {
        auto text = [&](gsize k) {
          GVariant* boxed = g_variant_get_child_value(args, k);
          GVariant* v = g_variant_get_variant(boxed);
          std::string s = g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) ? g_variant_get_string(v, nullptr) : "";
          g_variant_unref(v);
          g_variant_unref(boxed);
          return s;
        };
        shown.push_back({text(0), text(3), text(4)});
      }
      g_variant_unref(args);
    }
    g_variant_unref(calls);
    g_variant_unref(r);
  }
  g_clear_error(&error);
  g_dbus_connection_close_sync(c, nullptr, nullptr);
  g_object_unref(c);
  return shown;
}

// One test for the whole life of a session bus: GLib keeps the process's
// session bus connection once made, so the bus must not change under it.
TEST(Notifier, ShowsOnTheSessionsServerAndAnswersWhetherOneIsThere) {
  auto bus = testing::PrivateBus::Start();
  ASSERT_TRUE(bus) << bus.error().message();
  testsupport::ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", (*bus)->address());
  Notifier notifier;

  // No server yet.
  EXPECT_FALSE(notifier.IsPermissionGranted());
  EXPECT_EQ(notifier.RequestPermission(), kDenied);
  EXPECT_FALSE(notifier.Notify("Quenlor", "nobody listens"));

  auto server = testing::Mock::Start(**bus, "notification_daemon", "org.freedesktop.Notifications");
  ASSERT_TRUE(server) << server.error().message();
  EXPECT_TRUE(notifier.IsPermissionGranted());
  EXPECT_EQ(notifier.RequestPermission(), kGranted);

  const struct {
    const char* title;
    const char* body;
    const char* arrives;  // the mock reads markup in the body
  } cases[] = {
      {"Build finished", "All 3 steps passed", "All 3 steps passed"},
      {"Übersetzung ✓", "a < b & <b>bold</b> <a href=\"x\">link</a>",
       "a &lt; b &amp; &lt;b&gt;bold&lt;/b&gt; &lt;a href=&quot;x&quot;&gt;link&lt;/a&gt;"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    auto st = notifier.Notify(c.title, c.body);
    ASSERT_TRUE(st) << st.error().message();
  }
  const auto calls = NotifyCalls((*bus)->address());
  ASSERT_EQ(calls.size(), std::size(cases));
  for (size_t i = 0; i < calls.size(); i++) {
    SCOPED_TRACE(cases[i].title);
    EXPECT_EQ(calls[i].app, "Quenlor");
    EXPECT_EQ(calls[i].title, cases[i].title);
    EXPECT_EQ(calls[i].body, cases[i].arrives);
  }

  // The server goes away.
  ASSERT_TRUE((*server)->Stop());
  EXPECT_FALSE(notifier.IsPermissionGranted());
  EXPECT_FALSE(notifier.Notify("Quenlor", "gone"));
}

}  // namespace
}  // namespace quenlor::desktop::notify
