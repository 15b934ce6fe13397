#include "desktop/tray/theme.h"

#include <gio/gio.h>

#include "pkg/base/platform.h"

namespace quenlor::desktop::tray {
namespace {

constexpr const char* kInterfaceSchema = "org.gnome.desktop.interface";
constexpr const char* kColorScheme = "color-scheme";

}  // namespace

bool LightFromColorScheme(const std::optional<std::string>& color_scheme) {
  return color_scheme && *color_scheme == "prefer-light";
}

std::optional<std::string> ReadColorScheme() {
  // g_settings_new aborts on a schema that is not installed: look it up first.
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  if (!source) return std::nullopt;
  GSettingsSchema* schema = g_settings_schema_source_lookup(source, kInterfaceSchema, TRUE);
  if (!schema) return std::nullopt;
  std::optional<std::string> value;
  if (g_settings_schema_has_key(schema, kColorScheme)) {
    GSettingsSchemaKey* key = g_settings_schema_get_key(schema, kColorScheme);
    const bool text = g_variant_type_equal(g_settings_schema_key_get_value_type(key), G_VARIANT_TYPE_STRING);
    g_settings_schema_key_unref(key);
    if (text) {
      GSettings* settings = g_settings_new_full(schema, nullptr, nullptr);
      gchar* v = g_settings_get_string(settings, kColorScheme);
      value = v;
      g_free(v);
      g_object_unref(settings);
    }
  }
  g_settings_schema_unref(schema);
  return value;
}

bool SystemUsesLightTheme() { return LightFromColorScheme(ReadColorScheme()); }

ThemeWatcher::ThemeWatcher(Options options) : options_(std::move(options)) {
  // A thread that cannot start throws, which ends the process: the tray
  // cannot run without its watcher.
  thread_ = std::thread([this] { Run(); });
}

ThemeWatcher::~ThemeWatcher() { Stop(); }

void ThemeWatcher::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void ThemeWatcher::Run() {
  base::SetThreadName("tray-theme");
  try {
    Watch();
  } catch (...) {
    try {
      if (options_.on_exception) options_.on_exception(std::source_location::current());
    } catch (...) {
    }
  }
}

void ThemeWatcher::Watch() {
  bool last = options_.start;
  std::unique_lock lock(mu_);
  while (!cv_.wait_for(lock, options_.interval, [this] { return stopping_; })) {
    lock.unlock();
    const bool now = options_.read();
    if (now != last) {
      if (options_.on_change) options_.on_change(now);
      last = now;
    }
    lock.lock();
  }
}

}  // namespace quenlor::desktop::tray
