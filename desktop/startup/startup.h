// Package startup is the desktop application's setup step: it runs once on
// the main thread when the event loop is ready (the hidden main window
// exists), brings up the tray and the background work, and then decides
// whether the agent starts and whether the main window shows.
//
// Every step is a hook that the application's builder fills; a step whose
// service does not exist in this build stays empty and is skipped. The
// package depends on base only.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "pkg/base/error.h"

namespace quenlor::desktop::startup {

/// What a restart for an update that installed itself left behind: whether
/// the agent ran and whether the main window was visible before it (the
/// updates' relaunch note, taken by the restore_after_relaunch step).
struct Relaunch {
  bool agent = false;
  bool window = false;
};

/// The two start-up flags of the desktop settings.
struct StartFlags {
  bool auto_start_agent = true;
  bool start_minimized = false;
};

struct Decision {
  bool start_agent = false;
  bool show_window = false;
};

/// A pending relaunch record decides alone; else a paired computer follows
/// the flags, and one that is not paired shows the window and leaves the
/// agent stopped.
Decision Decide(const std::optional<Relaunch>& relaunch, bool paired, const StartFlags& flags);

/// The steps, in the order they run. Empty hooks are skipped.
struct Steps {
  std::string version;
  std::function<void(const std::string& version)> capture_desktop_start;
  /// The tray; its failure ends the setup (and the application) at once.
  std::function<base::Status()> create_tray;
  std::function<void()> selftest_crash_switch;
  std::function<void()> confirm_update_on_start;
  std::function<void()> selftest_switch;
  /// Background work started on the runtime, not waited for.
  std::function<void()> start_update_loop;
  std::function<void()> start_model_server_update_check;
  std::function<void()> start_keep_awake_loop;
  /// Launch at login: asked, and renewed when it is registered.
  std::function<base::Result<bool>()> launch_at_login_enabled;
  std::function<base::Status()> launch_at_login_enable;
  std::function<void()> start_model_server;
  std::function<void()> load_account;
  std::function<void()> start_first_launch_setup;
  std::function<void()> refresh_android_emulator_entry;
  std::function<void()> apply_staged_git;
  std::function<StartFlags()> load_start_flags;
  std::function<std::optional<Relaunch>()> restore_after_relaunch;
  std::function<bool()> is_paired;
  std::function<void()> start_agent;
  std::function<void()> show_main_window;
};

/// Runs the steps; fails only with the tray's error.
base::Status SetupApp(const Steps& steps);

}  // namespace quenlor::desktop::startup
