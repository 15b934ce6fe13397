// The desktop application's services as one record. Run (app.cpp) makes the
// members in start-up order, each step from the members made before it, and
// the record's end is the start-up read backwards: C++ destroys members in
// the reverse order of their declaration.
//
// The window shell is made before every module that sends the page an
// event; they all get the one emitter over it, and the shell outlives them.
// The supervisor follows it (after the sign-in, which Busy asks), so the
// modules that start, stop or ask the agent get it by reference. The hooks of these two run only while
// the shell runs (the agent starts from the shell's set-up step, and the
// page's commands come through the shell): they reach the members made after
// them through the record, which is whole by then, and nothing calls them
// once the closing section below has ended the loops and joined the
// supervisor's readers.
//
// Where a part must stop while the parts made after it still live (the
// runtimes' work reaches nearly every module; the agent's readers reach the
// update service, the model server and the sign-in), its stop is an OnExit
// of its own in the closing section at the bottom, declared at the place of
// its end; the part itself goes where it is declared.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "desktop/account/account.h"
#include "desktop/autostart/autostart.h"
#include "desktop/awake/awake.h"
#include "desktop/busy/busy.h"
#include "desktop/cmd/quenlor/app.h"
#include "desktop/diagnostics/diagnostics.h"
#include "desktop/dispatch/dispatcher.h"
#include "desktop/dispatch/runtime.h"
#include "desktop/emulators/emulators.h"
#include "desktop/emulators/requests.h"
#include "desktop/hosting/hosting.h"
#include "desktop/kv/kv.h"
#include "desktop/linux_helper/helper.h"
#include "desktop/live_capture/live_capture.h"
#include "desktop/local_client/local.h"
#include "desktop/login/auth.h"
#include "desktop/login/login.h"
#include "desktop/modelserver/modelserver.h"
#include "desktop/modelserver/updater.h"
#include "desktop/notify/notify.h"
#include "desktop/pairing/pairing.h"
#include "desktop/recording/recordings.h"
#include "desktop/recording/stored.h"
#include "desktop/scrub/scrub.h"
#include "desktop/secure/secure.h"
#include "desktop/settings/settings.h"
#include "desktop/shell/shell.h"
#include "desktop/shell/windows.h"
#include "desktop/speech/speech.h"
#include "desktop/supervisor/supervisor.h"
#include "desktop/tcp_forward/tcp_forward.h"
#include "desktop/telemetry/process_hooks.h"
#include "desktop/telemetry/telemetry.h"
#include "desktop/toolchain/installer.h"
#include "desktop/toolchain/ollama.h"
#include "desktop/tray/tray.h"
#include "desktop/updates/updates.h"
#include "pkg/base/on_exit.h"
#include "pkg/base/stop.h"

namespace quenlor::desktop::app {

/// The stop of a part the record holds elsewhere, run once when it goes.
using base::OnExit;

/// The tray while it lives. A refresh holds the lock, so none is under way
/// while the tray goes.
class TraySlot {
 public:
  TraySlot() = default;
  TraySlot(const TraySlot&) = delete;
  TraySlot& operator=(const TraySlot&) = delete;
  ~TraySlot() { Drop(); }

  void Hold(std::unique_ptr<tray::Tray> tray);
  /// Refreshes the tray's menu, when there is a tray (only posts to the main
  /// thread). Any thread.
  void Refresh();
  /// The tray goes; later refreshes do nothing.
  void Drop();

 private:
  std::mutex mu_;
  std::unique_ptr<tray::Tray> tray_;  // under mu_
};

/// How the modules send an event to every window of the page.
using Emit = std::function<void(const std::string& event, const nlohmann::ordered_json& payload)>;

struct DesktopServices {
  // Made first and gone last: what leaves the computer or goes to support
  // loses the user's profile folder, personal data and credentials first;
  // every other service may report through telemetry, and the process's
  // fault handlers report through it while fault_hooks lives.
  std::unique_ptr<const scrub::Scrubber> scrubber;
  std::unique_ptr<telemetry::Telemetry> tele;
  std::unique_ptr<telemetry::ProcessHooks> fault_hooks;
  std::function<void(const std::source_location&)> report_panic;

  /// The runtime; the blocking pool (jobs that block on a system service,
  /// kept off the main thread and off the runtime's workers); the
  /// toolchain's installs and set-ups, which block while another holds the
  /// one install lock, so they get workers of their own. Their work ends in
  /// runtimes_end, in the closing section.
  std::unique_ptr<dispatch::Runtime> runtime;
  std::unique_ptr<dispatch::Runtime> blocking;
  std::unique_ptr<dispatch::Runtime> installs;

  /// The window shell: made before the modules that emit, gone after them.
  /// Once its loop has ended, calls from other threads fail at once.
  std::unique_ptr<shell::Shell> shell;
  Emit emit;  ///< through the shell to its windows; nothing once its loop has ended
  /// The application's resource folder: the one given, else beside the program.
  std::function<std::optional<std::string>()> resources_dir;

  /// The providers' sign-in through the login script. It outlives the
  /// supervisor's readers: Busy asks it whether a sign-in runs.
  std::unique_ptr<login::LoginState> sign_in;
  login::ProviderAuth provider_auth;

  /// The agent's supervisor. Closed (the agent killed, its readers joined)
  /// by supervisor_end once the runtimes' work has ended; the object stays
  /// for the members above it and later refuses to start the agent.
  std::unique_ptr<supervisor::Supervisor> supervisor;
  /// Whether the computer is in use: the supervisor hands it the agent's
  /// busy reports.
  std::unique_ptr<busy::Busy> busy;

  /// The hosting ticket minter, in a store of its own (the page's secure
  /// store cannot reach it), and the approval of the agent's hosting changes.
  notify::Notifier notifier;
  std::unique_ptr<const secure::SecureStore> minter_vault;
  std::unique_ptr<hosting::Hosting> hosting;

  /// The local model server, its commands and updates, and the toolchain's
  /// installer and emulator set-ups. downloads is raised at exit: downloads
  /// and pulls end. The server is stopped before it goes (model_server_end).
  base::Stop downloads;
  toolchain::InstallDeps install;
  std::unique_ptr<modelserver::Llm> model_server;
  OnExit model_server_end;
  std::unique_ptr<modelserver::Commands> llm_commands;
  std::unique_ptr<modelserver::Updater> updater;
  std::unique_ptr<toolchain::Installer> installer;
  std::unique_ptr<emulators::Emulators> emulators;
  std::unique_ptr<emulators::SetupRequests> setup_requests;

  /// The application's own updates: the program's path read at start-up,
  /// before an install can replace its file; updates_closing is raised at
  /// exit (the loop, the watch and the waits end). The tray it refreshes
  /// lives in tray, which is emptied at exit (tray_end).
  std::optional<std::string> program_path;
  TraySlot tray;
  base::Stop updates_closing;
  std::unique_ptr<linux_helper::Helper> update_helper;
  std::unique_ptr<updates::Updates> updates;

  // The page's services.
  std::unique_ptr<tcp_forward::Forwards> forwards;
  std::unique_ptr<settings::DesktopSettings> settings;
  autostart::LaunchAtLogin login;
  std::unique_ptr<awake::KeepAwake> keep_awake;  ///< its loop ends in keep_awake_end
  kv::Store kv_store;
  std::unique_ptr<secure::SecureStore> secure_store;
  std::unique_ptr<diagnostics::Diagnostics> diagnostics;
  /// Live capture, recordings and listening. recordings_closing is raised
  /// at exit: an encode in progress ends unsaved.
  std::function<base::Result<std::string>()> app_data_dir;
  std::unique_ptr<live_capture::LiveCapture> live;
  std::unique_ptr<recording::Stored> stored;
  base::Stop recordings_closing;
  std::unique_ptr<recording::Recordings> recordings;
  std::unique_ptr<speech::Speech> speech;
  /// The service account: the sign-in session, account.json and the sign-ins.
  std::unique_ptr<account::Account> account;
  /// The page's link to the agent; closed in local_end.
  std::unique_ptr<local_client::Local> local;
  std::unique_ptr<dispatch::Dispatcher> dispatcher;
  std::unique_ptr<shell::Windows> windows;

  // The closing section, read from the bottom up: what each member stops
  // happens before everything declared above it goes.

  /// Last of the stops: the agent is killed and the supervisor's readers,
  /// which hand its busy, update and hosting requests over, are joined.
  OnExit supervisor_end;
  /// The runtimes' work ends: the delayed tasks are dropped, the waiting
  /// ones run, the workers are joined (the installs', the runtime's, then
  /// the blocking pool's).
  OnExit runtimes_end;
  /// The model server's update loop and a trial's waits end before the
  /// runtimes' tasks drain.
  OnExit updater_end;
  /// Downloads, pulls and encodes end.
  OnExit closing_stops;
  /// No task waits for a hosting answer while the runtime ends.
  OnExit hosting_end;
  /// The keep-awake loop ends (releasing its inhibitors) and frees its worker.
  OnExit keep_awake_end;
  /// Pairing: a register still running ends with it.
  std::unique_ptr<pairing::Pairing> pairer;
  OnExit local_end;
  /// A page's check on the blocking pool may still refresh the tray.
  OnExit tray_end;
  /// First: an update's loop, watch and waits end, and its threads are
  /// joined, so no update task outlives the tray or the supervisor; the
  /// agent's requests that still arrive are answered without starting one.
  OnExit updates_end;
};

// The steps of Run, in start-up order; each makes members from those made
// before it.

/// The scrubber, telemetry with the process's fault hooks, and the runtimes.
void MakeReporting(DesktopServices& d);
void MakeRuntimes(DesktopServices& d);
/// The shell over the context's page and rules, and the emitter. Its hooks
/// (the page's commands, the window events, the set-up step) reach the
/// members made later through d.
void MakeShell(DesktopServices& d, const context::AppContext& ctx, const Options& opts);
void MakeSignIn(DesktopServices& d);
/// The supervisor, whose hooks reach the members made after it through d.
void MakeSupervisor(DesktopServices& d, const Options& opts);
void MakeBusy(DesktopServices& d);
void MakeHosting(DesktopServices& d, const context::Config& app);
void MakeModelServer(DesktopServices& d, const Options& opts);
void MakeToolchain(DesktopServices& d, const Options& opts);
void MakeUpdates(DesktopServices& d, const context::Config& app, const Options& opts);
/// The page's services: the forwards, the settings, keep-awake, the stores
/// and the report; live capture, the recordings and listening; the account
/// and pairing; the link to the agent.
void MakeSettings(DesktopServices& d, const context::Config& app);
void MakeRecordings(DesktopServices& d, const context::Config& app, const Options& opts);
void MakeAccount(DesktopServices& d);
void MakeLocal(DesktopServices& d);
/// The windows, and the page's commands declared to the dispatcher.
void MakeCommands(DesktopServices& d, const context::AppContext& ctx, const Options& opts);

}  // namespace quenlor::desktop::app
