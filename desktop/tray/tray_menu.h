// The tray's menu and what its items and icon events do, as plain code with
// no GTK: the menu is a list of items, the actions are hooks that the
// program fills (the supervisor, the updates, the opener, the windows).
// Depends on pkg/base only.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"

namespace quenlor::desktop::tray {

inline constexpr const char* kTrayId = "quenlor-tray";
inline constexpr const char* kTooltip = "Quenlor";

/// One row of the tray menu; a separator has an empty id and label.
struct MenuItem {
  std::string id;
  std::string label;
  bool separator() const { return id.empty(); }
  bool operator==(const MenuItem&) const = default;
};

/// The tray menu, top to bottom: "open", "update" only when ready_version
/// is set ("Restart to Update (<version>)"), a separator, "start", "stop",
/// "restart", a separator, "config", a separator and "quit".
std::vector<MenuItem> BuildTrayMenu(const std::optional<std::string>& ready_version);

/// What the tray's items do. Every hook is optional (a missing one does
/// nothing); the program fills them all.
struct Actions {
  /// Shows and focuses the main window. Called on the main thread.
  std::function<void()> show_main_window;
  /// The supervisor's start, stop and restart (stop now, start after 1 s).
  std::function<void()> start_agent, stop_agent, restart_agent;
  /// The version of the ready update, or nullopt. Called on the main thread
  /// whenever the menu is built: a snapshot, it must not block.
  std::function<std::optional<std::string>()> update_status;
  /// Installs the ready update without a relaunch record; the error's text
  /// ("No update is ready.") goes to standard error.
  std::function<base::Status()> install_update;
  /// The configuration folder, and the opener that shows a file with the
  /// system's default program.
  std::function<base::Result<std::string>()> config_dir;
  std::function<base::Status(const std::string& path)> open_path;
  /// Ends the application with the exit status; callable from any thread.
  std::function<void(int status)> exit_app;
  /// Runs work off the main thread (the runtime's Post): the agent, the
  /// update install and the opener never wait on the main thread. Missing:
  /// the work runs at once.
  std::function<void(std::function<void()>)> post;
  /// Writes a line to standard error; missing: fd 2.
  std::function<void(std::string_view line)> write_stderr;
};

/// The action of the chosen item: "open" shows the main window at once;
/// "start", "stop", "restart", "update", "config" and "quit" (stop the
/// agent, then exit 0) run through post; any other id does nothing.
void OnTrayMenu(const Actions& actions, std::string_view id);

/// An event of the tray icon.
struct IconEvent {
  enum class Kind { kClick, kDoubleClick, kEnter, kMove, kLeave };
  enum class Button { kLeft, kRight, kMiddle };
  enum class State { kUp, kDown };
  Kind kind = Kind::kClick;
  Button button = Button::kLeft;
  State state = State::kUp;
};

/// A left click, released, shows the main window; every other event does nothing.
void OnTrayIcon(const Actions& actions, const IconEvent& event);

}  // namespace quenlor::desktop::tray
