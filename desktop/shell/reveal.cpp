// Showing a file: the desktop's file manager, asked on the session bus to
// show the file selected in its folder; without one (no owner of the name,
// or the call failing), the folder opened by the desktop's default
// application for folders.
#include "desktop/shell/reveal.h"

#include <gio/gio.h>
#include <unistd.h>

#include <climits>

#include "desktop/shell/shell.h"
#include "pkg/base/strings.h"

namespace quenlor::desktop::shell {
namespace {

constexpr int kCallLimitMs = 5000;

std::string Absolute(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  char cwd[PATH_MAX];
  if (!getcwd(cwd, sizeof cwd)) return path;
  return std::string(cwd) + "/" + path;
}

// Asks org.freedesktop.FileManager1 to show the file; the error's text when it could not.
base::Status ShowItem(const std::string& path) {
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!bus) {
    std::string msg = err ? err->message : "no session bus";
    if (err) g_error_free(err);
    return base::Fail(msg);
  }
  const std::string uri = "file://" + base::PercentEncode(path, "/");
  GVariantBuilder items;
  g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
  g_variant_builder_add(&items, "s", uri.c_str());
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1", "ShowItems",
      g_variant_new("(ass)", &items, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, kCallLimitMs, nullptr, &err);
  g_object_unref(bus);
  if (!reply) {
    std::string msg = err ? err->message : "the file manager did not answer";
    if (err) g_error_free(err);
    return base::Fail(msg);
  }
  g_variant_unref(reply);
  return base::Ok();
}

}  // namespace

base::Status RevealFile(const std::string& path) {
  const std::string file = Absolute(path);
  if (ShowItem(file)) return base::Ok();
  const auto cut = file.find_last_of('/');
  return OpenFileWithDefaultApp(cut == 0 ? "/" : file.substr(0, cut));
}

}  // namespace quenlor::desktop::shell
