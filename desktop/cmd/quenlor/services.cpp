#include "desktop/cmd/quenlor/services.h"

#include <future>
#include <utility>

#include "desktop/cmd/quenlor/commands.h"
#include "desktop/cmd/quenlor/dialogs.h"
#include "desktop/config/config.h"
#include "desktop/dispatch/dispatch.h"
#include "desktop/emulators/entries.h"
#include "desktop/emulators/first_launch.h"
#include "desktop/shell/reveal.h"
#include "desktop/startup/startup.h"
#include "desktop/store/store.h"
#include "desktop/supervisor/agent_settings.h"
#include "desktop/toolchain/components.h"
#include "desktop/toolchain/git.h"
#include "pkg/base/file.h"
#include "pkg/base/json.h"
#include "pkg/base/log.h"
#include "pkg/base/platform.h"
#include "pkg/base/strings.h"

namespace quenlor::desktop::app {

void TraySlot::Hold(std::unique_ptr<tray::Tray> tray) {
  std::lock_guard lock(mu_);
  tray_ = std::move(tray);
}

void TraySlot::Refresh() {
  std::lock_guard lock(mu_);
  if (tray_) tray_->Refresh();
}

void TraySlot::Drop() {
  std::unique_ptr<tray::Tray> gone;  // goes once the lock is let go
  std::lock_guard lock(mu_);
  gone = std::move(tray_);
}

namespace {

// The user's home folder without a trailing separator (the scrubber matches
// it literally); empty when there is none.
std::string ProfileFolder() {
  std::string home = base::HomeDir().value_or("");
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  return home;
}

telemetry::ErrorRecord AgentCrashRecord(const supervisor::ErrorReport& r) {
  telemetry::ErrorRecord e;
  e.name = r.name;
  e.type = r.type;
  e.message = r.message;
  e.stack = r.stack;
  e.fingerprint = r.fingerprint;
  e.fatal = r.fatal;
  e.handled = r.handled;
  e.props = base::ParseJSON(base::EncodeJSON(r.properties)).value_or(nlohmann::json::object());
  e.breadcrumbs = r.breadcrumbs;
  return e;
}

// The report's hooks: what it scrubs with, and the secrets it must never
// show (the page's and the hosting's, whose record holds its minter).
diagnostics::Diagnostics::Deps DiagnosticsDeps(const std::string& version, const scrub::Scrubber& scrubber,
                                               const secure::SecureStore& secure_store,
                                               const secure::SecureStore& minter_vault) {
  return {
      .version = version,
      // The telemetry scrubber's report form: no cut, addresses readable.
      .scrub = [&scrubber](std::string_view text) { return scrubber.ScrubReport(text); },
      .open = shell::OpenFileWithDefaultApp,
      .toolchain_usage =
          [] {
            std::vector<diagnostics::ToolchainUsage> out;
            for (const auto& u : toolchain::ToolchainUsage()) out.push_back({u.id, u.bytes});
            return out;
          },
      .secrets =
          [&secure_store, &minter_vault] {
            std::vector<std::string> out = secure_store.Values();
            for (auto& v : minter_vault.Values()) {
              if (auto stored = hosting::DecodeStored(v)) out.push_back(stored->minter);
              out.push_back(std::move(v));
            }
            return out;
          },
      .secret_setting = scrub::Scrubber::SecretName,
  };
}

// Opens a page's callback channel through the shell while it runs. The shell
// holds a producer back while a slow page has not yet run what it was sent.
dispatch::OpenChannelFn ChannelOpener(shell::Shell& sh) {
  return [&sh](const std::string& window, const nlohmann::json& ref) -> base::Result<dispatch::Channel> {
    auto channel = shell::ChannelOf(ref);
    if (!channel) return base::Fail("not a callback channel");
    return dispatch::Channel(
        [&sh, window, channel = *channel](std::string bytes) {
          return sh.SendBytesToChannel(window, channel, std::move(bytes));
        },
        [&sh, window, channel = *channel](const nlohmann::json& value) {
          return sh.SendToChannel(window, channel, value);
        });
  };
}

// The running program's path: the one given, else this executable's.
std::optional<std::string> ProgramPath(const Options& opts) {
  if (opts.program_path) return opts.program_path;
  auto exe = base::ExecutablePath();
  if (!exe) return std::nullopt;
  return *exe;
}

// The listening worker: the one given, else the one beside the program;
// nothing when the program's own place is unknown (never a file of that
// name in the working folder).
std::function<std::string()> ListenerProgram(const Options& opts) {
  return [program = opts.listener_program]() -> std::string {
    if (program) return *program;
    auto exe = base::ExecutablePath();
    return exe ? base::JoinPath(base::DirName(*exe), "quenlor-listen") : std::string();
  };
}

// The update service's hooks over the agent's supervisor and the shell.
updates::Updates::Deps UpdatesDeps(DesktopServices& d, const context::Config& app, const Options& opts) {
  supervisor::Supervisor& sup = *d.supervisor;
  shell::Shell& sh = *d.shell;
  const std::optional<std::string> program_path = d.program_path;
  updates::Updates::Deps upd_deps;
  upd_deps.version = app.version;
  upd_deps.config_dir = config::ConfigDir;
  upd_deps.feed = opts.update_feed.value_or(updates::FeedConfig{
      .endpoints = {context::kUpdateEndpoint},
      .pubkey = context::kUpdaterPublicKey,
      .target = "linux-x86_64",
      .bundle_type = std::string(linux_helper::BundleTypeName(d.update_helper->bundle())),
      .ca_file = "",
      .download = {},
  });
  upd_deps.download_dir = [identifier = app.identifier]() -> base::Result<std::string> {
    auto data = base::UserDataDir();
    if (!data) return base::Fail(data.error());
    return base::JoinPath(base::JoinPath(*data, identifier), "update-download");
  };
  upd_deps.helper = d.update_helper.get();
  upd_deps.busy = d.busy.get();
  upd_deps.agent_state = [&sup] { return sup.Status().state; };
  upd_deps.stop_agent = [&sup] { sup.Stop(); };
  upd_deps.start_agent = [&sup] { sup.Start(); };
  upd_deps.main_window_visible = [&sh] { return sh.HasWindow("main") && sh.IsVisible("main"); };
  upd_deps.main_window_focused = [&sh] { return sh.IsFocused("main"); };
  upd_deps.user_idle_time = updates::UserIdleTime;
  upd_deps.program_path = [program_path] { return program_path; };
  upd_deps.watchdog_program = [program_path, watchdog = opts.watchdog_program]() -> std::string {
    if (watchdog) return *watchdog;
    return program_path ? base::JoinPath(base::DirName(*program_path), "quenlor-update-watchdog") : std::string();
  };
  upd_deps.restart = [&sh, restart_into = opts.restart_into](const std::string& program) {
    if (restart_into) {
      restart_into(program);
      return true;
    }
    return sh.RestartInto(program);
  };
  upd_deps.emit = d.emit;
  upd_deps.refresh_tray = [&tray = d.tray] { tray.Refresh(); };
  upd_deps.push_log = [&sup](std::string_view line) { sup.PushLog(line); };
  upd_deps.stop = &d.updates_closing;
  upd_deps.timings = opts.update_timings.value_or(updates::Timings{});
  return upd_deps;
}

// How the shell answers the page's asset requests and checks its commands
// and the links it opens, by the context's rules.
void AddPageChecks(const context::AppContext& ctx, const base::Logger& log, shell::Deps& deps) {
  deps.answer = [&ctx, log](const std::string& path) -> base::Result<shell::Asset> {
    auto r = context::AnswerAssetRequest(ctx.assets, path, log);
    if (!r) return base::Fail(r.error());
    return shell::Asset{std::move(r->bytes), std::move(r->mime), ""};
  };
  deps.check = [&ctx](const std::string& command, const std::string& window,
                      bool local) -> base::Result<nlohmann::json> {
    auto r = ctx.access.Check(command, {.window = window, .webview = "", .local = local, .url = ""});
    if (!r) return base::Fail(r.error());
    return ScopesToJSON(*r);
  };
  deps.opener_check = [](const std::string& url, const nlohmann::json& scopes) {
    return context::CheckOpenUrl(ScopesFromJSON(scopes), url);
  };
}


// The tray, made in the set-up step. The menu's actions block (an install
// waits for the agent to stop): they run on the blocking pool, never on a
// runtime worker.
base::Status MakeTray(DesktopServices& d) {
  tray::TrayDeps td;
  td.actions = TrayActions(*d.shell, *d.windows, *d.supervisor, *d.updates, d.blocking->Poster());
  td.on_exception = d.report_panic;
  td.run_on_main = [&sh = *d.shell](std::function<void()> fn) { sh.RunOnMain(std::move(fn)); };
  auto t = tray::Tray::Create(std::move(td));
  if (!t) return base::Fail(t.error());
  d.tray.Hold(std::move(*t));
  return base::Ok();
}

// The set-up step's parts, in the order SetupApp runs them.
startup::Steps StartupSteps(DesktopServices& d, const context::AppContext& ctx, const Options& opts) {
  supervisor::Supervisor& sup = *d.supervisor;
  updates::Updates& upd = *d.updates;
  startup::Steps steps;
  steps.version = ctx.config.version;
  steps.capture_desktop_start = [&tele = *d.tele](const std::string& version) { tele.CaptureDesktopStart(version); };
  if (opts.tray) steps.create_tray = [&d] { return MakeTray(d); };
  steps.selftest_crash_switch = [&upd] { upd.SelftestCrashSwitch(); };
  steps.confirm_update_on_start = [&upd] { upd.ConfirmUpdateOnStart(); };
  steps.selftest_switch = [&upd] { upd.SelftestSwitch(); };
  if (opts.update_loop.value_or(true)) steps.start_update_loop = [&upd] { upd.StartLoop(); };
  steps.start_model_server_update_check = [&updater = *d.updater] { updater.StartLoop(); };
  steps.start_keep_awake_loop = [&d] { d.keep_awake->Start(d.runtime->Poster()); };
  steps.launch_at_login_enabled = [&login = d.login] { return login.IsEnabled(); };
  steps.launch_at_login_enable = [&login = d.login] { return login.Enable(); };
  steps.start_model_server = [&d] { d.runtime->Post([&updater = *d.updater] { updater.AutoStart(); }); };
  steps.load_account = [&acct = *d.account] { acct.Load(); };
  if (opts.first_launch_setup.value_or(true)) {
    steps.start_first_launch_setup = [&d, &sup] {
      emulators::FirstLaunchDeps fl;
      fl.installer = d.installer.get();
      fl.emulators = d.emulators.get();
      fl.agent_active = [&sup] {
        auto st = sup.Status().state;
        return st == supervisor::State::kStarting || st == supervisor::State::kRunning;
      };
      fl.restart_agent = [&sup] { sup.RestartAgent(); };
      fl.install_ollama = [&d] {
        return toolchain::InstallOllama(
            d.install, [&emit = d.emit](const toolchain::LlmProgress& p) { emit("llm://progress", toolchain::ToJSON(p)); });
      };
      fl.start_ollama = [&server = *d.model_server] { return server.Start(); };
      d.installs->Post([fl = std::move(fl), job = d.installer->StartJob()] { emulators::FirstLaunchSetup(fl); });
    };
  }
  steps.refresh_android_emulator_entry = [] {
    emulators::RefreshAndroidEmulatorEntry(emulators::DefaultScriptPlaces());
  };
  steps.apply_staged_git = [] { (void)toolchain::ApplyStagedGit(store::GitDir()); };
  steps.load_start_flags = [&desk = *d.settings] {
    auto s = desk.Load();
    return startup::StartFlags{s.auto_start_agent, s.start_minimized};
  };
  steps.restore_after_relaunch = []() -> std::optional<startup::Relaunch> {
    auto note = updates::TakeRelaunch(config::ConfigDir());
    if (!note) return std::nullopt;
    return startup::Relaunch{.agent = note->agent, .window = note->window};
  };
  steps.is_paired = config::IsPaired;
  steps.start_agent = [&sup] { sup.Start(); };
  steps.show_main_window = [&windows = *d.windows] { windows.ShowMainWindow(); };
  return steps;
}

}  // namespace

void MakeReporting(DesktopServices& d) {
  d.scrubber = std::make_unique<const scrub::Scrubber>(ProfileFolder());
  d.tele = std::make_unique<telemetry::Telemetry>(telemetry::Deps{
      .config_dir = config::ConfigDir,
      .scrub = [&scrubber = *d.scrubber](std::string_view text, size_t limit) { return scrubber.Scrub(text, limit); },
      .version = context::kVersion,
  });
  d.fault_hooks = std::make_unique<telemetry::ProcessHooks>(*d.tele);
  d.report_panic = [&tele = *d.tele](const std::source_location& at) {
    tele.ReportPanic(telemetry::CurrentPanic(at));
  };
}

void MakeRuntimes(DesktopServices& d) {
  d.runtime = std::make_unique<dispatch::Runtime>(
      dispatch::Runtime::Options{.workers = 8, .name = "runtime", .on_task_exception = d.report_panic});
  d.blocking = std::make_unique<dispatch::Runtime>(
      dispatch::Runtime::Options{.workers = 4, .name = "blocking", .on_task_exception = d.report_panic});
  // Those beyond the installs' workers wait in its queue.
  d.installs = std::make_unique<dispatch::Runtime>(
      dispatch::Runtime::Options{.workers = 4, .name = "installs", .on_task_exception = d.report_panic});
  d.runtimes_end = OnExit([&d] {
    d.installs->Shutdown();
    d.runtime->Shutdown();
    d.blocking->Shutdown();
  });
}

void MakeShell(DesktopServices& d, const context::AppContext& ctx, const Options& opts) {
  shell::Options so;
  so.app_id = ctx.config.identifier;
  so.version = ctx.config.version;
  so.windows = {shell::MainWindowSpec()};
  if (const auto& icon = ctx.default_window_icon) so.icon = shell::WindowIcon{icon->width, icon->height, icon->rgba};

  shell::Deps deps;
  AddPageChecks(ctx, base::DefaultLogger().Component("desktop"), deps);
  deps.invoke = [&d](shell::PageRequest req) { return InvokeFromPage(*d.dispatcher, std::move(req)); };
  deps.notification = [&d](const std::string& name, const nlohmann::json& args, shell::Responder responder) {
    NotificationCommand(d.notifier, d.runtime->Poster(), name, args, std::move(responder));
  };
  deps.on_second_instance = [&d](std::vector<std::string>, std::string) { d.windows->OnSecondInstance(); };
  deps.on_window_event = [&d](shell::WindowEvent& ev) { d.windows->OnWindowEvent(ev); };
  // An update's loop may take the windows going for the user's absence: its
  // stop is raised before they go, so no install begins while the
  // application ends.
  deps.on_quitting = [&d] { d.updates_closing.Raise(); };
  deps.on_exit = [&d] {
    // The main window's focus span ends with the application, and the
    // lid-close action is restored.
    d.tele->RecordMainFocus(false);
    d.keep_awake->RestoreLidAction();
    // A restart must not leave a sign-in's script behind, nor the model
    // server: a restart replaces the process right after this, so the server
    // is ended here and waited for (killed after its grace). It is stopped
    // again once the runtime's work is done, in case a task started it.
    d.sign_in->Abort();
    d.model_server->StopAndWait();
  };
  deps.setup = [&d, &ctx, &opts]() -> base::Status {
    auto st = startup::SetupApp(StartupSteps(d, ctx, opts));
    if (st && opts.after_setup) opts.after_setup(*d.shell);
    return st;
  };
  d.shell = std::make_unique<shell::Shell>(std::move(so), std::move(deps));
  d.emit = [&sh = *d.shell](const std::string& event, const nlohmann::ordered_json& payload) {
    sh.Emit(event, payload);
  };
  d.resources_dir = [dir = opts.resources_dir]() -> std::optional<std::string> {
    if (dir) return dir;
    return supervisor::DefaultResourcesDir();
  };
}

void MakeSignIn(DesktopServices& d) {
  // Under the toolchain's node first.
  login::LoginState::Deps lsd;
  lsd.toolchain_env = store::ToolchainEnv;
  lsd.emit = d.emit;
  lsd.open_url = [](const std::string& url) { (void)shell::OpenWithDefaultApp(url); };
  lsd.resources_dir = d.resources_dir;
  d.sign_in = std::make_unique<login::LoginState>(std::move(lsd));
}

void MakeSupervisor(DesktopServices& d, const Options& opts) {
  shell::Shell& sh = *d.shell;
  supervisor::Deps sd;
  sd.toolchain_env = store::ToolchainEnv;
  // Each toolchain task counts as a desktop job from the moment it is
  // queued until it has ended.
  sd.android_setup = [&d] {
    d.installs->Post([&d, job = d.installer->StartJob()] { d.setup_requests->HandleAndroidSetupRequest(); });
  };
  sd.ios_setup = [&d] {
    d.installs->Post([&d, job = d.installer->StartJob()] { d.setup_requests->HandleIosSetupRequest(); });
  };
  sd.emit = d.emit;
  sd.post = d.runtime->Poster();
  sd.post_after = d.runtime->DelayedPoster();
  sd.anthropic_api_key = [] { return settings::LoadAppSettings(config::ConfigDir()).anthropic_api_key; };
  sd.confirm = [&sh](const std::string& question, std::chrono::steady_clock::time_point until) {
    return AskOnMain(sh, question, until);
  };
  if (opts.approvals_wait) sd.approvals_wait = *opts.approvals_wait;
  sd.capture_error = [&tele = *d.tele](const supervisor::ErrorReport& r) { tele.CaptureError(AgentCrashRecord(r)); };
  sd.on_exception = d.report_panic;
  sd.restart_desktop = [&sh] { sh.Restart(); };
  sd.busy = [&d](const std::vector<std::string>& reasons) { d.busy->Report(reasons); };
  sd.desktop_update = [&d](const supervisor::IpcRequest& r) { return d.updates->HandleDesktopUpdate(r); };
  sd.resources_dir = d.resources_dir;
  sd.hosting_approvals = [&d](const supervisor::IpcRequest& r) { return d.hosting->AnswerApprovals(r); };
  sd.hosting_ticket = [&d](const supervisor::IpcRequest& r) { return d.hosting->HandleTicket(r); };
  sd.delete_minter = [&d] { d.hosting->DeleteMinter(); };
  // The model server follows the agent: raised to the pinned version and
  // served after each start, stopped with each stop; the agent's requests
  // restart it or check for an update.
  sd.ensure_model_server = [&d] { d.updater->EnsureModelServer(); };
  sd.stop_model_server = [&d] { d.model_server->Stop(); };
  sd.restart_model_server = [&d] { d.model_server->Restart(); };
  sd.update_model_server = [&d] { d.updater->UpdateOnRequest(); };
  d.supervisor = std::make_unique<supervisor::Supervisor>(std::move(sd));
  d.supervisor_end = OnExit([&sup = *d.supervisor] { sup.Close(); });
}

void MakeBusy(DesktopServices& d) {
  d.busy = std::make_unique<busy::Busy>(busy::Busy::Deps{
      .agent_running = [&sup = *d.supervisor] { return sup.Status().state == supervisor::State::kRunning; },
      .sign_in_running = [&sign_in = *d.sign_in] { return sign_in.Running(); },
      .now = {}});
}

void MakeHosting(DesktopServices& d, const context::Config& app) {
  d.minter_vault = std::make_unique<const secure::SecureStore>(app.identifier + ".hosting");
  hosting::Hosting::Deps hd;
  hd.vault = d.minter_vault.get();
  hd.blocking = d.blocking->Poster();
  hd.emit = d.emit;
  hd.notify = [&notifier = d.notifier](const hosting::PromptText& t) { (void)notifier.Notify(t.title, t.body); };
  hd.prompt = [&sh = *d.shell](const hosting::PendingChange&, const hosting::PromptText& t,
                               std::function<void(bool)> answer) { ShowApproval(sh, t, std::move(answer)); };
  hd.start_job = [&busy = *d.busy] { return std::make_shared<busy::Busy::Job>(busy.StartJob()); };
  d.hosting = std::make_unique<hosting::Hosting>(std::move(hd));
  d.hosting_end = OnExit([&host = *d.hosting] { host.Close(); });
}

void MakeModelServer(DesktopServices& d, const Options& opts) {
  d.install.hosts = opts.model_server_hosts.value_or(toolchain::OllamaHosts{});
  d.install.download_proxy = [] { return settings::LoadAppSettings(config::ConfigDir()).download_proxy; };
  d.install.stop = &d.downloads;
  auto start_job = [&busy = *d.busy]() -> std::shared_ptr<void> {
    return std::make_shared<busy::Busy::Job>(busy.StartJob());
  };
  modelserver::Llm::Deps lmd;
  lmd.port = opts.model_server_port.value_or(modelserver::kPort);
  lmd.config_dir = config::ConfigDir;
  lmd.allow_model_server_port = [&sup = *d.supervisor] { supervisor::AllowModelServerPort(sup); };
  d.model_server = std::make_unique<modelserver::Llm>(std::move(lmd));
  // Nothing starts the model server any more: it ends with the application
  // (it is reaped as the state goes).
  d.model_server_end = OnExit([&server = *d.model_server] { server.Stop(); });
  modelserver::Commands::Deps lcd;
  lcd.llm = d.model_server.get();
  lcd.emit = d.emit;
  lcd.start_job = start_job;
  lcd.install = d.install;
  d.llm_commands = std::make_unique<modelserver::Commands>(std::move(lcd));
  modelserver::Updater::Deps ud;
  ud.llm = d.model_server.get();
  ud.install = d.install;
  ud.capture_event = [&tele = *d.tele](std::string_view name, const nlohmann::json& props) {
    tele.CaptureEvent(name, props);
  };
  ud.start_job = start_job;
  d.updater = std::make_unique<modelserver::Updater>(std::move(ud));
  d.updater_end = OnExit([&updater = *d.updater] { updater.Stop(); });
}

void MakeToolchain(DesktopServices& d, const Options& opts) {
  // Installs hold the one install lock; their downloads end when the
  // application does.
  toolchain::Installer::Deps idd;
  idd.emit = d.emit;
  idd.hosts = opts.release_hosts.value_or(toolchain::ReleaseHosts{});
  idd.download_proxy = d.install.download_proxy;
  idd.stop = &d.downloads;
  idd.agent_program = supervisor::DefaultAgentProgram;
  idd.start_job = [&busy = *d.busy]() -> std::shared_ptr<void> {
    return std::make_shared<busy::Busy::Job>(busy.StartJob());
  };
  d.installer = std::make_unique<toolchain::Installer>(std::move(idd));
  d.emulators = std::make_unique<emulators::Emulators>(emulators::Emulators::Deps{
      .installer = d.installer.get(),
      .restart_agent = [&sup = *d.supervisor] { sup.RestartAgent(); },
      .config_dir = config::ConfigDir,
      .pause = [&downloads = d.downloads](std::chrono::milliseconds wait) { downloads.WaitFor(wait); },
      .log = {},
  });
  d.setup_requests = std::make_unique<emulators::SetupRequests>(emulators::SetupRequests::Deps{
      .installer = d.installer.get(), .emulators = d.emulators.get(), .config_dir = config::ConfigDir});
}

void MakeUpdates(DesktopServices& d, const context::Config& app, const Options& opts) {
  d.program_path = ProgramPath(opts);
  d.update_helper = std::make_unique<linux_helper::Helper>(
      linux_helper::Helper::Deps{.bundle = opts.bundle.value_or(linux_helper::BuildBundleType()),
                                 .version = app.version,
                                 .paths = opts.helper_paths.value_or(linux_helper::Paths{}),
                                 .stop = &d.updates_closing});
  d.updates = std::make_unique<updates::Updates>(UpdatesDeps(d, app, opts));
  d.updates_end = OnExit([&d] {
    d.updates_closing.Raise();
    d.updates->Close();
  });
  d.tray_end = OnExit([&tray = d.tray] { tray.Drop(); });
}

void MakeSettings(DesktopServices& d, const context::Config& app) {
  supervisor::Supervisor& sup = *d.supervisor;
  d.forwards = std::make_unique<tcp_forward::Forwards>(tcp_forward::Forwards::Options{.on_exception = d.report_panic});
  d.settings = std::make_unique<settings::DesktopSettings>(
      settings::DesktopSettings::Deps{.config_dir = config::ConfigDir, .restart_agent = [&sup] { sup.RestartAgent(); }});
  awake::KeepAwake::Deps kd;
  kd.settings = d.settings.get();
  kd.is_busy = [&busy = *d.busy] { return busy.IsBusy(); };
  kd.log = base::DefaultLogger().Component("desktop").Component("awake");
  d.keep_awake = std::make_unique<awake::KeepAwake>(std::move(kd));
  d.keep_awake_end = OnExit([&awake = *d.keep_awake] { awake.Stop(); });
  d.secure_store = std::make_unique<secure::SecureStore>(app.identifier);
  d.diagnostics = std::make_unique<diagnostics::Diagnostics>(
      DiagnosticsDeps(app.version, *d.scrubber, *d.secure_store, *d.minter_vault));
}

void MakeRecordings(DesktopServices& d, const context::Config& app, const Options& opts) {
  // The application's data folder holds its own recordings; recordings in
  // progress keep their frames in private folders under the system's
  // temporary folder (on a disk: the runtime folder is often in memory).
  d.app_data_dir = [identifier = app.identifier]() -> base::Result<std::string> {
    auto data = base::UserDataDir();
    if (!data) return base::Fail(data.error());
    return base::JoinPath(*data, identifier);
  };
  d.live = std::make_unique<live_capture::LiveCapture>(live_capture::LiveCapture::Deps{
      .config_dir = config::ConfigDir, .display = base::Getenv("DISPLAY"), .settings = {}});
  d.stored = std::make_unique<recording::Stored>(recording::Stored::Deps{
      .config_dir = config::ConfigDir, .app_data_dir = d.app_data_dir, .reveal = shell::RevealFile});
  d.recordings = std::make_unique<recording::Recordings>(
      recording::Recordings::Deps{.stored = d.stored.get(),
                                  .temp_dir = []() -> base::Result<std::string> { return base::TempDir(); },
                                  .stop = &d.recordings_closing});
  d.closing_stops = OnExit([&d] {
    d.downloads.Raise();
    d.recordings_closing.Raise();
  });
  d.speech = std::make_unique<speech::Speech>(speech::Speech::Deps{.listener_program = ListenerProgram(opts)});
}

void MakeAccount(DesktopServices& d) {
  supervisor::Supervisor& sup = *d.supervisor;
  account::Account::Deps acd;
  acd.open_url = shell::OpenWithDefaultApp;
  acd.post = d.runtime->Poster();
  acd.post_after = [&runtime = *d.runtime](std::chrono::milliseconds delay, std::function<void()> fn) {
    runtime.PostAfter(delay, std::move(fn));
  };
  // A sign-in on a paired computer, and pairing itself, link the minter with
  // the sign-in's token; a sign-out removes its record (the store blocks: on
  // the pool).
  acd.link_minter = [&host = *d.hosting](const std::string& access_token) { return host.LinkMinter(access_token); };
  acd.delete_minter = [&host = *d.hosting, &blocking = *d.blocking] {
    auto done = std::make_shared<std::promise<void>>();
    auto waited = done->get_future();
    blocking.Post([&host, done] {
      host.DeleteMinter();
      done->set_value();
    });
    waited.wait();
  };
  d.account = std::make_unique<account::Account>(std::move(acd));

  // Pairing runs the agent's register with the sign-in's access token and,
  // once paired, starts the agent; the account then links the minter and
  // logs that session out.
  pairing::Deps pd;
  pd.emit = d.emit;
  pd.agent_program = [&sup] { return sup.deps().agent_program(); };
  pd.start_agent = [&sup] { sup.Start(); };
  pd.access_token = [&acct = *d.account] { return acct.SessionAccessToken(); };
  pd.on_paired = [&acct = *d.account] { acct.OnPaired(); };
  d.pairer = std::make_unique<pairing::Pairing>(std::move(pd));
}

void MakeLocal(DesktopServices& d) {
  // The page's link to the agent. A frame has reached the page once the
  // shell's main queue, which carries it, has run past it.
  local_client::Local::Deps ld;
  ld.config_dir = config::ConfigDir;
  ld.on_exception = d.report_panic;
  ld.after_delivery = [&sh = *d.shell](std::function<void()> fn) {
    if (!sh.RunOnMain(fn)) fn();
  };
  d.local = std::make_unique<local_client::Local>(std::move(ld));
  d.local_end = OnExit([&local = *d.local] { local.Close(); });
}

void MakeCommands(DesktopServices& d, const context::AppContext& ctx, const Options& opts) {
  d.dispatcher = std::make_unique<dispatch::Dispatcher>(dispatch::Dispatcher::Deps{
      .post = d.runtime->Poster(),
      .restart_app = [&sh = *d.shell] { sh.Restart(); },
      .open_channel = ChannelOpener(*d.shell),
  });

  shell::Windows::Deps wd;
  wd.shell = d.shell.get();
  wd.is_paired = config::IsPaired;
  wd.record_main_focus = [&tele = *d.tele](bool focused) { tele.RecordMainFocus(focused); };
  wd.load_theme = [&desk = *d.settings]() -> base::Result<std::string> { return desk.Load().theme; };
  wd.save_theme = [&desk = *d.settings](const std::string& theme) {
    return desk.Update([&](settings::AppSettings& s) { s.theme = theme; });
  };
  wd.version = ctx.config.version;
  wd.identifier = ctx.config.identifier;
  d.windows = std::make_unique<shell::Windows>(std::move(wd));

  dispatch::Dispatcher& dispatcher = *d.dispatcher;
  dispatcher.Manage(*d.supervisor);
  dispatcher.Manage(*d.forwards);
  dispatcher.Manage(*d.local);
  dispatcher.Manage(*d.pairer);
  dispatcher.Manage(*d.keep_awake);
  dispatcher.Manage(d.kv_store);
  dispatcher.Manage(*d.diagnostics);
  dispatcher.Manage(*d.sign_in);
  dispatcher.Manage(d.provider_auth);
  dispatcher.Manage(*d.account);
  dispatcher.Manage(*d.model_server);
  RegisterCommands(dispatcher, {.windows = *d.windows,
                                .supervisor = *d.supervisor,
                                .settings = *d.settings,
                                .login = d.login,
                                .secure = *d.secure_store,
                                .hosting = *d.hosting,
                                .llm = *d.llm_commands,
                                .live = *d.live,
                                .stored = *d.stored,
                                .recordings = *d.recordings,
                                .speech = *d.speech,
                                .installer = *d.installer,
                                .emulators = *d.emulators,
                                .updates = *d.updates,
                                .app_data_dir = d.app_data_dir,
                                .blocking = d.blocking->Poster(),
                                .installs = d.installs->Poster()});
  if (opts.commands_declared) opts.commands_declared(dispatcher);
}

}  // namespace quenlor::desktop::app
