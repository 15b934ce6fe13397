// The tray icon: an AppIndicator (StatusNotifierItem) with the tray menu,
// whose image follows the panel's light or dark theme. GTK stays in the .cpp.
//
// AppIndicator reports no clicks on the icon: the host opens the menu on a
// click, and its secondary activation (a middle click on most hosts) is the
// "Open Quenlor" item, which brings the main window forward. Without a tray
// host (no StatusNotifierWatcher on the bus) the indicator is still created
// and waits for one; only a failure to create it is an error.
#pragma once

#include <chrono>
#include <functional>
#include <source_location>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/tray/theme.h"
#include "desktop/tray/tray_menu.h"
#include "pkg/base/error.h"

namespace quenlor::desktop::tray {

struct TrayDeps {
  Actions actions;
  /// Required: runs a function on the GTK main thread (the shell's RunOnMain).
  std::function<void(std::function<void()>)> run_on_main;
  /// The theme flag; read by the watcher thread.
  std::function<bool()> light_theme = SystemUsesLightTheme;
  std::chrono::milliseconds theme_interval = std::chrono::seconds(3);
  /// The theme watcher's exception report (ThemeWatcher::Options); nothing by default.
  std::function<void(const std::source_location&)> on_exception = nullptr;
  /// Where the icon images are written for the tray host to read; empty:
  /// the private runtime folder's "tray".
  std::string icon_dir;
};

/// The tray, from creation to the end of the process. Create, the
/// destructor and the read-backs run on the main thread; Refresh on any.
class Tray {
 public:
  /// Builds the menu, decodes the icon for the current theme, creates the
  /// indicator and starts the theme watcher; the error of the step that failed.
  static base::Result<std::unique_ptr<Tray>> Create(TrayDeps deps);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  /// Rebuilds the menu (for a new ready update) on the main thread.
  void Refresh();

  /// What the indicator shows now: its id, title, icon file and menu rows.
  std::string Id() const;
  std::string Title() const;
  std::string IconPath() const;
  std::vector<MenuItem> ShownMenu() const;
  /// Activates the menu row with the id, as a choice in the host's menu
  /// does; false when there is no such row.
  bool Activate(std::string_view id) const;
  /// The indicator's secondary activation, as the host sends it.
  void SecondaryActivate() const;

  struct Impl;

 private:
  explicit Tray(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace quenlor::desktop::tray
