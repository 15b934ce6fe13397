// The page commands of the desktop application and the glue between the
// window shell and the modules: each command declared once with its kind and
// its arguments in the order the page sends them.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>

#include "desktop/autostart/autostart.h"
#include "desktop/context/access_rules.h"
#include "desktop/dispatch/dispatcher.h"
#include "desktop/emulators/emulators.h"
#include "desktop/hosting/hosting.h"
#include "desktop/live_capture/live_capture.h"
#include "desktop/modelserver/modelserver.h"
#include "desktop/notify/notify.h"
#include "desktop/recording/recordings.h"
#include "desktop/recording/stored.h"
#include "desktop/secure/secure.h"
#include "desktop/settings/settings.h"
#include "desktop/shell/shell.h"
#include "desktop/shell/windows.h"
#include "desktop/speech/speech.h"
#include "desktop/supervisor/supervisor.h"
#include "desktop/toolchain/installer.h"
#include "desktop/tray/tray_menu.h"
#include "desktop/updates/updates.h"

namespace quenlor::desktop::app {

struct Services {
  shell::Windows& windows;
  supervisor::Supervisor& supervisor;
  settings::DesktopSettings& settings;
  autostart::LaunchAtLogin& login;
  secure::SecureStore& secure;
  hosting::Hosting& hosting;
  /// The local model server's page commands.
  modelserver::Commands& llm;
  /// Live capture and the live drive.
  live_capture::LiveCapture& live;
  /// Stored recordings, and the recordings in progress.
  recording::Stored& stored;
  recording::Recordings& recordings;
  /// Listening for the voice chat.
  speech::Speech& speech;
  /// The toolchain's installer and the emulator set-ups.
  toolchain::Installer& installer;
  emulators::Emulators& emulators;
  /// The application's own updates.
  updates::Updates& updates;
  /// The application's data folder.
  std::function<base::Result<std::string>()> app_data_dir;
  /// Runs a job on the blocking pool.
  std::function<void(std::function<void()>)> blocking;
  /// Runs an install or a set-up on the workers kept for them.
  std::function<void(std::function<void()>)> installs;
};

/// Declares every page command this build serves.
void RegisterCommands(dispatch::Dispatcher& d, Services s);

/// Hands a page's request to the dispatcher; a name it does not know leaves
/// the responder unanswered, so the shell answers "Command <name> not found".
bool InvokeFromPage(dispatch::Dispatcher& d, shell::PageRequest req);

/// The scopes the access rules selected, as the shell carries them to its
/// plugins, and back.
nlohmann::json ScopesToJSON(const context::SelectedScopes& s);
context::SelectedScopes ScopesFromJSON(const nlohmann::json& j);

/// The notification plugin's commands ("notify", "is_permission_granted",
/// "request_permission"), asked of the notification server off the main thread.
void NotificationCommand(notify::Notifier& n, std::function<void(std::function<void()>)> post, const std::string& name,
                         const nlohmann::json& args, shell::Responder responder);

/// What the tray's menu does.
tray::Actions TrayActions(shell::Shell& sh, shell::Windows& windows, supervisor::Supervisor& sup,
                          updates::Updates& upd, std::function<void(std::function<void()>)> post);

}  // namespace quenlor::desktop::app
