// Whether the desktop's panel is light, for the tray icon's colour, and the
// thread that watches it. GLib stays in the .cpp.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <thread>

namespace quenlor::desktop::tray {

/// Light only for the GNOME interface setting color-scheme 'prefer-light';
/// no value (schema or key missing) and any other value count as dark.
bool LightFromColorScheme(const std::optional<std::string>& color_scheme);

/// The color-scheme key of org.gnome.desktop.interface through GSettings,
/// or nullopt when the schema is not installed, has no such key, or the key
/// holds no text. Never aborts on a missing schema. Callable from any thread.
std::optional<std::string> ReadColorScheme();

/// The theme flag: LightFromColorScheme(ReadColorScheme()).
bool SystemUsesLightTheme();

/// A thread named "tray-theme" that reads the flag every interval and, when
/// it differs from the last one seen, calls on_change with that reading. The
/// first reading is compared with start, the flag the icon was made from, so
/// a switch between making the icon and starting the watcher is applied.
/// Stop (or destruction) wakes it at once and joins it.
class ThemeWatcher {
 public:
  struct Options {
    std::function<bool()> read = SystemUsesLightTheme;
    /// The flag shown when the watcher starts.
    bool start = false;
    /// Called on the watcher's thread.
    std::function<void(bool light)> on_change;
    std::chrono::milliseconds interval = std::chrono::seconds(3);
    /// Called inside the catch, with where it was caught, when the watcher
    /// meets an exception; the watcher then ends (the icon keeps its
    /// colour). Nothing by default.
    std::function<void(const std::source_location&)> on_exception = nullptr;
  };
  explicit ThemeWatcher(Options options);
  ~ThemeWatcher();
  ThemeWatcher(const ThemeWatcher&) = delete;
  ThemeWatcher& operator=(const ThemeWatcher&) = delete;
  void Stop();

 private:
  void Run();
  void Watch();
  Options options_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace quenlor::desktop::tray
