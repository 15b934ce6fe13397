#include "desktop/startup/startup.h"

namespace quenlor::desktop::startup {

Decision Decide(const std::optional<Relaunch>& relaunch, bool paired, const StartFlags& flags) {
  if (relaunch) return {relaunch->agent, relaunch->window};
  if (paired) return {flags.auto_start_agent, !flags.start_minimized};
  return {false, true};
}

namespace {
void Call(const std::function<void()>& fn) {
  if (fn) fn();
}
}  // namespace

base::Status SetupApp(const Steps& s) {
  if (s.capture_desktop_start) s.capture_desktop_start(s.version);
  if (s.create_tray) {
    if (auto st = s.create_tray(); !st) return st;
  }
  Call(s.selftest_crash_switch);
  Call(s.confirm_update_on_start);
  Call(s.selftest_switch);
  Call(s.start_update_loop);
  Call(s.start_model_server_update_check);
  Call(s.start_keep_awake_loop);
  if (s.launch_at_login_enabled) {
    // Registered: register again so that the entry names where the program
    // is now. Errors of either call leave the start-up alone.
    auto on = s.launch_at_login_enabled();
    if (on && *on && s.launch_at_login_enable) (void)s.launch_at_login_enable();
  }
  Call(s.start_model_server);
  Call(s.load_account);
  Call(s.start_first_launch_setup);
  Call(s.refresh_android_emulator_entry);
  Call(s.apply_staged_git);
  StartFlags flags = s.load_start_flags ? s.load_start_flags() : StartFlags{};
  std::optional<Relaunch> relaunch = s.restore_after_relaunch ? s.restore_after_relaunch() : std::nullopt;
  // The pairing is asked only when no relaunch record decides.
  bool paired = !relaunch && s.is_paired && s.is_paired();
  Decision d = Decide(relaunch, paired, flags);
  if (d.start_agent) Call(s.start_agent);
  if (d.show_window) Call(s.show_main_window);
  return base::Ok();
}

}  // namespace quenlor::desktop::startup
