// The application's windows and the page commands that act on them: the
// main window (hidden instead of closed), the tray window (made on first
// use, hidden when it loses the focus on a paired computer), the pane
// windows (one per pane), the theme, the host information and the system's
// privacy settings. Every operation goes through the Shell, so any thread
// may call them.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "desktop/shell/shell.h"
#include "pkg/base/error.h"

namespace quenlor::desktop::shell {

inline constexpr const char* kMainLabel = "main";
inline constexpr const char* kTrayLabel = "tray";
inline constexpr const char* kPanePrefix = "pane-";

/// The window the application configures at start: `main`, hidden.
WindowSpec MainWindowSpec();
/// The tray window: fixed 400 x 600, no frame, above the others, not in the taskbar, hidden.
WindowSpec TrayWindowSpec();
/// The pane window of a pane id, or nullopt for an id that has none.
std::optional<WindowSpec> PaneWindowSpec(const std::string& pane);

class Windows {
 public:
  struct Deps {
    /// Required.
    Shell* shell = nullptr;
    /// Whether the computer is paired (the tray window then hides when it loses the focus).
    std::function<bool()> is_paired;
    /// The main window gained (true) or lost (false) the focus.
    std::function<void(bool)> record_main_focus;
    /// The theme in the desktop settings, and a change of it.
    std::function<base::Result<std::string>()> load_theme;
    std::function<base::Status(const std::string&)> save_theme;
    /// Starts a program (argv[0] looked up on PATH) and does not wait for it.
    /// Default: g_spawn_async. Returns the system's error text on failure.
    std::function<base::Status(const std::vector<std::string>&)> launch;
    std::string version = "0.2.48";
    std::string identifier = "dev.quenlor.desktop";
  };
  explicit Windows(Deps deps);

  void ShowMainWindow();
  void ShowMainView(std::optional<std::string> view, std::optional<std::string> anchor);
  void HideTrayWindow();
  void ShowTrayWindow();
  void OnTrayBlur();
  /// The window-event hook: close on main and tray hides them; focus changes.
  void OnWindowEvent(WindowEvent& ev);
  void OnSecondInstance();

  // Page commands.
  base::Status OpenMainWindow(std::optional<std::string> view, std::optional<std::string> anchor);
  base::Status OpenPaneWindow(const std::string& pane);
  base::Status AppThemeSet(const std::string& theme);
  nlohmann::json DesktopHostInfo() const;
  /// "microphone" opens the desktop's privacy settings (gnome-control-center
  /// privacy) when the desktop has them; anything else does nothing.
  base::Status OpenPrivacySettings(const std::string& pane);

 private:
  Deps deps_;
};

}  // namespace quenlor::desktop::shell
