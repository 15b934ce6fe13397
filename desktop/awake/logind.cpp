#include "desktop/awake/logind.h"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>

#include <memory>

namespace quenlor::desktop::awake {
namespace {

// How long logind may take to answer.
constexpr int kCallTimeoutMs = 10000;

std::string Take(GError*& error) {
  std::string why = error ? error->message : "unknown error";
  g_clear_error(&error);
  return why;
}

}  // namespace

base::Result<base::Fd> Logind::Inhibit(const std::string& what, const std::string& why,
                                       const base::Stop& stop) const {
  std::unique_ptr<GCancellable, void (*)(gpointer)> owned(g_cancellable_new(), g_object_unref);
  GCancellable* cancel = owned.get();
  // Made after the cancellable, so it ends first.
  auto sub = stop.OnRaise([cancel] { g_cancellable_cancel(cancel); });

  GError* error = nullptr;
  std::string address = address_;
  if (address.empty()) {
    gchar* a = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, cancel, &error);
    if (!a) return base::Fail("find the system bus: " + Take(error));
    address = a;
    g_free(a);
  }
  GDBusConnection* c = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, cancel, &error);
  if (!c) return base::Fail("connect to the system bus: " + Take(error));

  GUnixFDList* fds = nullptr;
  GVariant* r = g_dbus_connection_call_with_unix_fd_list_sync(
      c, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "Inhibit",
      g_variant_new("(ssss)", what.c_str(), "Quenlor", why.c_str(), "block"), G_VARIANT_TYPE("(h)"),
      G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &fds, cancel, &error);
  base::Result<base::Fd> out = base::Fail("no answer");
  if (!r) {
    out = base::Fail("logind Inhibit: " + Take(error));
  } else {
    gint32 index = -1;
    g_variant_get(r, "(h)", &index);
    g_variant_unref(r);
    int fd = fds ? g_unix_fd_list_get(fds, index, &error) : -1;  // a copy of its own
    if (fd < 0) {
      out = base::Fail("logind Inhibit answered no descriptor" + (error ? ": " + Take(error) : std::string()));
    } else {
      out = base::Fd(fd);
    }
  }
  if (fds) g_object_unref(fds);  // closes the list's descriptors
  g_dbus_connection_close_sync(c, nullptr, nullptr);
  g_object_unref(c);
  return out;
}

}  // namespace quenlor::desktop::awake
