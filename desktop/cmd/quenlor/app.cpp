#include "desktop/cmd/quenlor/app.h"

#include <gtk/gtk.h>
#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <optional>

#include "desktop/account/account.h"
#include "desktop/autostart/autostart.h"
#include "desktop/awake/awake.h"
#include "desktop/busy/busy.h"
#include "desktop/cmd/quenlor/commands.h"
#include "desktop/config/config.h"
#include "desktop/deps/components.h"
#include "desktop/deps/git.h"
#include "desktop/deps/installer.h"
#include "desktop/diagnostics/diagnostics.h"
#include "desktop/dispatch/dispatch.h"
#include "desktop/dispatch/dispatcher.h"
#include "desktop/dispatch/runtime.h"
#include "desktop/emulators/emulators.h"
#include "desktop/emulators/entries.h"
#include "desktop/emulators/first_launch.h"
#include "desktop/emulators/requests.h"
#include "desktop/hosting/hosting.h"
#include "desktop/kv/kv.h"
#include "desktop/live_capture/live_capture.h"
#include "desktop/llm/llm.h"
#include "desktop/llm_check/llm_check.h"
#include "desktop/local_client/local.h"
#include "desktop/login/auth.h"
#include "desktop/login/login.h"
#include "desktop/notify/notify.h"
#include "desktop/page/page.h"
#include "desktop/pairing/pairing.h"
#include "desktop/recording/recordings.h"
#include "desktop/recording/stored.h"
#include "desktop/scrub/scrub.h"
#include "desktop/secure/secure.h"
#include "desktop/settings/settings.h"
#include "desktop/shell/reveal.h"
#include "desktop/shell/shell.h"
#include "desktop/shell/windows.h"
#include "desktop/speech/speech.h"
#include "desktop/startup/startup.h"
#include "desktop/store/store.h"
#include "desktop/supervisor/agent_settings.h"
#include "desktop/supervisor/supervisor.h"
#include "desktop/tcp_forward/tcp_forward.h"
#include "desktop/telemetry/process_hooks.h"
#include "desktop/telemetry/telemetry.h"
#include "desktop/tray/tray.h"
#include "desktop/updates/updates.h"
#include "pkg/base/file.h"
#include "pkg/base/json.h"
#include "pkg/base/log.h"
#include "pkg/base/platform.h"
#include "pkg/base/stop.h"
#include "pkg/base/strings.h"

namespace quenlor::desktop::app {

context::AppContext BuildContextOnBigStack() {
  struct Job {
    std::optional<context::AppContext> ctx;
    std::string error;
  } job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8u << 20);
  pthread_t thread;
  auto body = [](void* p) -> void* {
    auto* j = static_cast<Job*>(p);
    pthread_setname_np(pthread_self(), "gen-context");
    try {
      auto r = context::GeneratedContext(page::EmbeddedAssets(),
                                         {.icon_size = 0, .log = base::DefaultLogger().Component("desktop")});
      if (r) {
        j->ctx = std::move(*r);
      } else {
        j->error = r.error().message();
      }
    } catch (const std::exception& e) {
      j->error = e.what();
    }
    return nullptr;
  };
  if (pthread_create(&thread, &attr, body, &job) != 0) {
    std::fputs("quenlor: unable to create thread with 8MiB stack\n", stderr);
    std::_Exit(101);
  }
  pthread_attr_destroy(&attr);
  pthread_join(thread, nullptr);
  if (!job.ctx) {
    std::fprintf(stderr, "quenlor: the generated application context panicked during its creation: %s\n",
                 job.error.c_str());
    std::_Exit(101);
  }
  return std::move(*job.ctx);
}

namespace {

// One yes/no question in a dialog. The dialog is touched on the main thread
// only, and is null there once it has closed.
struct Question {
  std::promise<bool> answer;
  GtkWidget* dialog = nullptr;
};

// Asks the question in a dialog on the main thread and waits for the answer
// until the time; then the dialog closes unanswered and the answer is false
// (as it is once the loop has ended).
bool AskOnMain(shell::Shell& sh, const std::string& question, std::chrono::steady_clock::time_point until) {
  auto asked = std::make_shared<Question>();
  auto got = asked->answer.get_future();
  bool posted = sh.RunOnMain([asked, question] {
    GtkWidget* dlg = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING, GTK_BUTTONS_NONE, "%s",
                                            question.c_str());
    gtk_window_set_title(GTK_WINDOW(dlg), "Quenlor");
    gtk_dialog_add_buttons(GTK_DIALOG(dlg), "Cancel", GTK_RESPONSE_CANCEL, "Allow", GTK_RESPONSE_ACCEPT, nullptr);
    asked->dialog = dlg;
    g_signal_connect_data(
        dlg, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
          auto& q = **static_cast<std::shared_ptr<Question>*>(data);
          if (!q.dialog) return;
          q.dialog = nullptr;
          q.answer.set_value(response == GTK_RESPONSE_ACCEPT);
          gtk_widget_destroy(GTK_WIDGET(d));
        }),
        new std::shared_ptr<Question>(asked),
        +[](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<Question>*>(data); }, GConnectFlags{});
    gtk_widget_show_all(dlg);
  });
  if (!posted) return false;
  if (got.wait_until(until) == std::future_status::ready) return got.get();
  // Nobody waits for the answer any more: the question goes, and an answer
  // given in the meantime is not heard.
  sh.RunOnMain([asked] {
    if (asked->dialog) gtk_dialog_response(GTK_DIALOG(asked->dialog), GTK_RESPONSE_NONE);
  });
  return false;
}

// The approval dialog of a hosting change, shown on the main thread without
// waiting for it: answer(true) for "Allow", answer(false) for "Deny" or any
// other close. Nothing is shown once the loop has ended.
void ShowApproval(shell::Shell& sh, const hosting::PromptText& text, std::function<void(bool)> answer) {
  sh.RunOnMain([text, answer = std::move(answer)] {
    GtkWidget* dlg = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s",
                                            text.body.c_str());
    gtk_window_set_title(GTK_WINDOW(dlg), text.title.c_str());
    gtk_dialog_add_buttons(GTK_DIALOG(dlg), "Deny", GTK_RESPONSE_REJECT, "Allow", GTK_RESPONSE_ACCEPT, nullptr);
    gtk_dialog_set_default_response(GTK_DIALOG(dlg), GTK_RESPONSE_ACCEPT);
    auto* holder = new std::function<void(bool)>(answer);
    g_signal_connect(dlg, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                       auto* h = static_cast<std::function<void(bool)>*>(data);
                       (*h)(response == GTK_RESPONSE_ACCEPT);
                       delete h;
                       gtk_widget_destroy(GTK_WIDGET(d));
                     }),
                     holder);
    gtk_widget_show_all(dlg);
  });
}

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
            for (const auto& u : deps::ToolchainUsage()) out.push_back({u.id, u.bytes});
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
dispatch::OpenChannelFn ChannelOpener(std::atomic<shell::Shell*>& sh) {
  return [&sh](const std::string& window, const nlohmann::json& ref) -> base::Result<dispatch::Channel> {
    auto channel = shell::ChannelOf(ref);
    if (!channel) return base::Fail("not a callback channel");
    return dispatch::Channel(
        [&sh, window, channel = *channel](std::string bytes) {
          auto* s = sh.load();
          return s && s->SendBytesToChannel(window, channel, std::move(bytes));
        },
        [&sh, window, channel = *channel](const nlohmann::json& value) {
          auto* s = sh.load();
          return s && s->SendToChannel(window, channel, value);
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

// The update service's hooks. The agent and the window are reached through
// the pointers set once they exist.
updates::Updates::Deps UpdatesDeps(const context::Config& app, const Options& opts, linux_helper::Helper& helper,
                                   busy::Busy& busy_state, std::atomic<supervisor::Supervisor*>& agent,
                                   std::atomic<shell::Shell*>& sh, decltype(updates::Updates::Deps::emit) emit,
                                   std::function<void()> refresh_tray, base::Stop& closing,
                                   std::optional<std::string> program_path) {
  updates::Updates::Deps upd_deps;
  upd_deps.version = app.version;
  upd_deps.config_dir = config::ConfigDir;
  upd_deps.feed = opts.update_feed.value_or(updates::FeedConfig{
      .endpoints = {context::kUpdateEndpoint},
      .pubkey = context::kUpdaterPublicKey,
      .target = "linux-x86_64",
      .bundle_type = std::string(linux_helper::BundleTypeName(helper.bundle())),
      .ca_file = "",
      .download = {},
  });
  upd_deps.download_dir = [identifier = app.identifier]() -> base::Result<std::string> {
    auto data = base::UserDataDir();
    if (!data) return base::Fail(data.error());
    return base::JoinPath(base::JoinPath(*data, identifier), "update-download");
  };
  upd_deps.helper = &helper;
  upd_deps.busy = &busy_state;
  upd_deps.agent_state = [&agent] {
    auto* s = agent.load();
    return s ? s->Status().state : supervisor::State::kStopped;
  };
  upd_deps.stop_agent = [&agent] {
    if (auto* s = agent.load()) s->Stop();
  };
  upd_deps.start_agent = [&agent] {
    if (auto* s = agent.load()) s->Start();
  };
  upd_deps.main_window_visible = [&sh] {
    auto* s = sh.load();
    return s && s->HasWindow("main") && s->IsVisible("main");
  };
  upd_deps.main_window_focused = [&sh] {
    auto* s = sh.load();
    return s && s->IsFocused("main");
  };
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
    auto* s = sh.load();
    return s && s->RestartInto(program);
  };
  upd_deps.emit = std::move(emit);
  upd_deps.refresh_tray = std::move(refresh_tray);
  upd_deps.push_log = [&agent](std::string_view line) {
    if (auto* s = agent.load()) s->PushLog(line);
  };
  upd_deps.stop = &closing;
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

}  // namespace

int Run(int argc, char** argv, context::AppContext ctx, Options opts) {
  base::Logger log = base::DefaultLogger().Component("desktop");
  // What leaves the computer or goes to support loses the user's profile
  // folder, personal data and credentials first.
  const scrub::Scrubber scrubber(ProfileFolder());
  // First made and last gone: every other service may report through it, and
  // the process's fault handlers report through it while fault_hooks lives.
  telemetry::Telemetry tele({
      .config_dir = config::ConfigDir,
      .scrub = [&scrubber](std::string_view text, size_t limit) { return scrubber.Scrub(text, limit); },
      .version = context::kVersion,
  });
  telemetry::ProcessHooks fault_hooks(tele);
  auto report_panic = [&tele](const std::source_location& at) { tele.ReportPanic(telemetry::CurrentPanic(at)); };
  dispatch::Runtime runtime({.workers = 8, .name = "runtime", .on_task_exception = report_panic});
  // The blocking pool: jobs that block on a system service, kept off the
  // main thread and off the runtime's workers.
  dispatch::Runtime blocking({.workers = 4, .name = "blocking", .on_task_exception = report_panic});
  // The toolchain's installs and set-ups: they block while another holds the
  // one install lock, so they get workers of their own and a wait never
  // holds a runtime worker from everything else; those beyond its workers
  // wait in its queue.
  dispatch::Runtime installs({.workers = 4, .name = "installs", .on_task_exception = report_panic});
  // Set while the shell runs; hooks called from other threads read it once.
  std::atomic<shell::Shell*> sh{nullptr};
  // The one way the modules send an event to the page; nothing before the
  // shell runs or after it has gone.
  const auto emit = [&sh](const std::string& event, const nlohmann::ordered_json& payload) {
    if (auto* s = sh.load()) s->Emit(event, payload);
  };
  // The application's resource folder: the one given, else beside the program.
  auto resources_dir = [dir = opts.resources_dir]() -> std::optional<std::string> {
    if (dir) return dir;
    return supervisor::DefaultResourcesDir();
  };
  // The providers' sign-in through the login script, under the toolchain's
  // node first.
  login::LoginState::Deps lsd;
  lsd.toolchain_env = store::ToolchainEnv;
  lsd.emit = emit;
  lsd.open_url = [](const std::string& url) { (void)shell::OpenWithDefaultApp(url); };
  lsd.resources_dir = resources_dir;
  auto sign_in = std::make_unique<login::LoginState>(std::move(lsd));
  login::ProviderAuth provider_auth;

  // Whether the computer is in use: the supervisor hands it the agent's busy
  // reports and, once it exists, tells it whether the agent runs.
  std::atomic<supervisor::Supervisor*> agent{nullptr};
  busy::Busy busy({.agent_running =
                       [&agent] {
                         auto* s = agent.load();
                         return s && s->Status().state == supervisor::State::kRunning;
                       },
                   .sign_in_running = [&sign_in] { return sign_in->Running(); },
                   .now = {}});

  // The hosting ticket minter, in a store of its own (the page's secure
  // store cannot reach it), and the approval of the agent's hosting changes.
  notify::Notifier notifier;
  const secure::SecureStore minter_vault(ctx.config.identifier + ".hosting");
  hosting::Hosting::Deps hd;
  hd.vault = &minter_vault;
  hd.blocking = blocking.Poster();
  hd.emit = emit;
  hd.notify = [&notifier](const hosting::PromptText& t) { (void)notifier.Notify(t.title, t.body); };
  hd.prompt = [&sh](const hosting::PendingChange&, const hosting::PromptText& t, std::function<void(bool)> answer) {
    if (auto* s = sh.load()) ShowApproval(*s, t, std::move(answer));
  };
  hd.start_job = [&busy] { return std::make_shared<busy::Busy::Job>(busy.StartJob()); };
  hosting::Hosting host(std::move(hd));

  // The local model server and its commands and updates. They are made
  // before the supervisor, whose hooks call them, and go after it.
  base::Stop llm_downloads;  // raised at exit: downloads and pulls end
  deps::InstallDeps install;
  install.hosts = opts.model_server_hosts.value_or(deps::OllamaHosts{});
  install.download_proxy = [] { return settings::LoadAppSettings(config::ConfigDir()).download_proxy; };
  install.stop = &llm_downloads;
  auto start_job = [&busy]() -> std::shared_ptr<void> { return std::make_shared<busy::Busy::Job>(busy.StartJob()); };
  llm::Llm::Deps lmd;
  lmd.port = opts.model_server_port.value_or(llm::kPort);
  lmd.config_dir = config::ConfigDir;
  lmd.allow_model_server_port = [&agent] {
    if (auto* s = agent.load()) supervisor::AllowModelServerPort(*s);
  };
  auto model_server = std::make_unique<llm::Llm>(std::move(lmd));
  llm::Commands::Deps lcd;
  lcd.llm = model_server.get();
  lcd.emit = emit;
  lcd.start_job = start_job;
  lcd.install = install;
  auto llm_commands = std::make_unique<llm::Commands>(std::move(lcd));
  llm_check::Updater::Deps ud;
  ud.llm = model_server.get();
  ud.install = install;
  ud.capture_event = [&tele](std::string_view name, const nlohmann::json& props) { tele.CaptureEvent(name, props); };
  ud.start_job = start_job;
  auto updater = std::make_unique<llm_check::Updater>(std::move(ud));

  // The toolchain's installer and the emulator set-ups. Installs hold the one
  // install lock; their downloads end when the application does.
  deps::Installer::Deps idd;
  idd.emit = emit;
  idd.hosts = opts.release_hosts.value_or(deps::ReleaseHosts{});
  idd.download_proxy = install.download_proxy;
  idd.stop = &llm_downloads;
  idd.agent_program = supervisor::DefaultAgentProgram;
  idd.start_job = start_job;
  auto installer = std::make_unique<deps::Installer>(std::move(idd));
  auto restart_agent = [&agent] {
    if (auto* s = agent.load()) s->RestartAgent();
  };
  auto emus = std::make_unique<emulators::Emulators>(emulators::Emulators::Deps{
      .installer = installer.get(),
      .restart_agent = restart_agent,
      .config_dir = config::ConfigDir,
      .pause = [&llm_downloads](std::chrono::milliseconds d) { llm_downloads.WaitFor(d); },
      .log = {},
  });
  auto setup_requests = std::make_unique<emulators::SetupRequests>(emulators::SetupRequests::Deps{
      .installer = installer.get(), .emulators = emus.get(), .config_dir = config::ConfigDir});

  // The application's own updates. The program's path is read now, before
  // an install can replace its file; the agent and the window are reached
  // through the pointers set once they exist.
  const std::optional<std::string> program_path = ProgramPath(opts);
  // The tray while it lives; a refresh holds the lock, so none is under way
  // while the tray goes.
  std::mutex tray_mu;
  tray::Tray* tray_now = nullptr;  // under tray_mu
  base::Stop updates_closing;      // raised at exit: the loop, the watch and the waits end
  linux_helper::Helper update_helper({.bundle = opts.bundle.value_or(linux_helper::BuildBundleType()),
                                      .version = ctx.config.version,
                                      .paths = opts.helper_paths.value_or(linux_helper::Paths{}),
                                      .stop = &updates_closing});
  auto update_service = std::make_unique<updates::Updates>(UpdatesDeps(
      ctx.config, opts, update_helper, busy, agent, sh, emit,
      [&tray_mu, &tray_now] {
        std::lock_guard lock(tray_mu);
        if (tray_now) tray_now->Refresh();  // only posts to the main thread
      },
      updates_closing, program_path));
  updates::Updates& upd = *update_service;

  supervisor::Deps sd;
  sd.toolchain_env = store::ToolchainEnv;
  // Each toolchain task counts as a desktop job from the moment it is
  // queued until it has ended.
  sd.android_setup = [&setup_requests, &installs, &installer] {
    installs.Post([&setup_requests, job = installer->StartJob()] { setup_requests->HandleAndroidSetupRequest(); });
  };
  sd.ios_setup = [&setup_requests, &installs, &installer] {
    installs.Post([&setup_requests, job = installer->StartJob()] { setup_requests->HandleIosSetupRequest(); });
  };
  sd.emit = emit;
  sd.post = runtime.Poster();
  sd.post_after = runtime.DelayedPoster();
  sd.anthropic_api_key = [] { return settings::LoadAppSettings(config::ConfigDir()).anthropic_api_key; };
  sd.confirm = [&sh](const std::string& question, std::chrono::steady_clock::time_point until) {
    auto* s = sh.load();
    return s && AskOnMain(*s, question, until);
  };
  if (opts.approvals_wait) sd.approvals_wait = *opts.approvals_wait;
  sd.capture_error = [&tele](const supervisor::ErrorReport& r) { tele.CaptureError(AgentCrashRecord(r)); };
  sd.on_exception = report_panic;
  sd.restart_desktop = [&sh] {
    if (auto* s = sh.load()) s->Restart();
  };
  sd.busy = [&busy](const std::vector<std::string>& reasons) { busy.Report(reasons); };
  sd.desktop_update = [&upd](const supervisor::IpcRequest& r) { return upd.HandleDesktopUpdate(r); };
  sd.resources_dir = resources_dir;
  sd.hosting_approvals = [&host](const supervisor::IpcRequest& r) { return host.AnswerApprovals(r); };
  sd.hosting_ticket = [&host](const supervisor::IpcRequest& r) { return host.HandleTicket(r); };
  sd.delete_minter = [&host] { host.DeleteMinter(); };
  // The model server follows the agent: raised to the pinned version and
  // served after each start, stopped with each stop; the agent's requests
  // restart it or check for an update.
  sd.ensure_model_server = [&updater] { updater->EnsureModelServer(); };
  sd.stop_model_server = [&model_server] { model_server->Stop(); };
  sd.restart_model_server = [&model_server] { model_server->Restart(); };
  sd.update_model_server = [&updater] { updater->UpdateOnRequest(); };
  auto sup_owner = std::make_unique<supervisor::Supervisor>(std::move(sd));
  supervisor::Supervisor& sup = *sup_owner;
  agent.store(&sup);
  auto forwards = std::make_unique<tcp_forward::Forwards>(tcp_forward::Forwards::Options{.on_exception = report_panic});

  settings::DesktopSettings desk({.config_dir = config::ConfigDir, .restart_agent = [&sup] { sup.RestartAgent(); }});
  autostart::LaunchAtLogin login;
  awake::KeepAwake::Deps kd;
  kd.settings = &desk;
  kd.is_busy = [&busy] { return busy.IsBusy(); };
  kd.log = log.Component("awake");
  auto keep_awake = std::make_unique<awake::KeepAwake>(std::move(kd));
  kv::Store kv_store;
  secure::SecureStore secure_store(ctx.config.identifier);
  diagnostics::Diagnostics diag(DiagnosticsDeps(ctx.config.version, scrubber, secure_store, minter_vault));

  // Live capture, recordings and listening. The application's data folder
  // holds its own recordings; recordings in progress keep their frames in
  // private folders under the system's temporary folder (on a disk: the
  // runtime folder is often in memory).
  const std::string identifier = ctx.config.identifier;
  auto app_data_dir = [identifier]() -> base::Result<std::string> {
    auto data = base::UserDataDir();
    if (!data) return base::Fail(data.error());
    return base::JoinPath(*data, identifier);
  };
  auto live = std::make_unique<live_capture::LiveCapture>(live_capture::LiveCapture::Deps{
      .config_dir = config::ConfigDir, .display = base::Getenv("DISPLAY"), .settings = {}});
  recording::Stored stored(
      {.config_dir = config::ConfigDir, .app_data_dir = app_data_dir, .reveal = shell::RevealFile});
  base::Stop recordings_closing;  // raised at exit: an encode in progress ends unsaved
  recording::Recordings recordings(
      {.stored = &stored, .temp_dir = []() -> base::Result<std::string> { return base::TempDir(); },
       .stop = &recordings_closing});
  auto talk = std::make_unique<speech::Speech>(speech::Speech::Deps{.listener_program = ListenerProgram(opts)});

  // The service account: the sign-in session, account.json and the sign-ins.
  account::Account::Deps acd;
  acd.open_url = shell::OpenWithDefaultApp;
  acd.post = runtime.Poster();
  acd.post_after = [&runtime](std::chrono::milliseconds delay, std::function<void()> fn) {
    runtime.PostAfter(delay, std::move(fn));
  };
  // A sign-in on a paired computer, and pairing itself, link the minter with
  // the sign-in's token; a sign-out removes its record (the store blocks: on
  // the pool).
  acd.link_minter = [&host](const std::string& access_token) { return host.LinkMinter(access_token); };
  acd.delete_minter = [&host, &blocking] {
    auto done = std::make_shared<std::promise<void>>();
    auto waited = done->get_future();
    blocking.Poster()([&host, done] {
      host.DeleteMinter();
      done->set_value();
    });
    waited.wait();
  };
  account::Account acct(std::move(acd));

  // Pairing runs the agent's register with the sign-in's access token and,
  // once paired, starts the agent; the account then links the minter and
  // logs that session out.
  pairing::Deps pd;
  pd.emit = emit;
  pd.agent_program = [&sup] { return sup.deps().agent_program(); };
  pd.start_agent = [&sup] { sup.Start(); };
  pd.access_token = [&acct] { return acct.SessionAccessToken(); };
  pd.on_paired = [&acct] { acct.OnPaired(); };
  auto pairer = std::make_unique<pairing::Pairing>(std::move(pd));

  // The page's link to the agent. A frame has reached the page once the
  // shell's main queue, which carries it, has run past it.
  local_client::Local::Deps ld;
  ld.config_dir = config::ConfigDir;
  ld.on_exception = report_panic;
  ld.after_delivery = [&sh](std::function<void()> fn) {
    auto* s = sh.load();
    if (!s || !s->RunOnMain(fn)) fn();
  };
  local_client::Local local(std::move(ld));

  dispatch::Dispatcher dispatcher({
      .post = runtime.Poster(),
      .restart_app =
          [&sh] {
            if (auto* s = sh.load()) s->Restart();
          },
      .open_channel = ChannelOpener(sh),
  });

  std::unique_ptr<shell::Windows> windows;
  std::unique_ptr<tray::Tray> tray_icon;

  shell::Options so;
  so.app_id = ctx.config.identifier;
  so.version = ctx.config.version;
  so.windows = {shell::MainWindowSpec()};
  if (const auto& icon = ctx.default_window_icon) so.icon = shell::WindowIcon{icon->width, icon->height, icon->rgba};

  shell::Deps deps;
  AddPageChecks(ctx, log, deps);
  deps.invoke = [&dispatcher](shell::PageRequest req) { return InvokeFromPage(dispatcher, std::move(req)); };
  deps.notification = [&notifier, &runtime](const std::string& name, const nlohmann::json& args,
                                            shell::Responder responder) {
    NotificationCommand(notifier, runtime.Poster(), name, args, std::move(responder));
  };
  deps.on_second_instance = [&windows](std::vector<std::string>, std::string) {
    if (windows) windows->OnSecondInstance();
  };
  deps.on_window_event = [&windows](shell::WindowEvent& ev) {
    if (windows) windows->OnWindowEvent(ev);
  };
  deps.on_exit = [&tele, &keep_awake, &sign_in, &model_server] {
    // The main window's focus span ends with the application, and the
    // lid-close action is restored.
    tele.RecordMainFocus(false);
    keep_awake->RestoreLidAction();
    // A restart must not leave a sign-in's script behind, nor the model
    // server: a restart replaces the process right after this, so the server
    // is ended here and waited for (killed after its grace). It is stopped
    // again once the runtime's work is done, in case a task started it.
    sign_in->Abort();
    model_server->StopAndWait();
  };
  deps.setup = [&]() -> base::Status {
    startup::Steps steps;
    steps.version = ctx.config.version;
    steps.capture_desktop_start = [&tele](const std::string& version) { tele.CaptureDesktopStart(version); };
    if (opts.tray) {
      steps.create_tray = [&]() -> base::Status {
        tray::TrayDeps td;
        // The menu's actions block (an install waits for the agent to stop):
        // they run on the blocking pool, never on a runtime worker.
        td.actions = TrayActions(*sh.load(), *windows, sup, upd, blocking.Poster());
        td.on_exception = report_panic;
        td.run_on_main = [&sh](std::function<void()> fn) {
          if (auto* s = sh.load()) s->RunOnMain(std::move(fn));
        };
        auto t = tray::Tray::Create(std::move(td));
        if (!t) return base::Fail(t.error());
        tray_icon = std::move(*t);
        std::lock_guard lock(tray_mu);
        tray_now = tray_icon.get();
        return base::Ok();
      };
    }
    steps.selftest_crash_switch = [&upd] { upd.SelftestCrashSwitch(); };
    steps.confirm_update_on_start = [&upd] { upd.ConfirmUpdateOnStart(); };
    steps.selftest_switch = [&upd] { upd.SelftestSwitch(); };
    if (opts.update_loop.value_or(true)) steps.start_update_loop = [&upd] { upd.StartLoop(); };
    steps.start_model_server_update_check = [&updater] { updater->StartLoop(); };
    steps.start_keep_awake_loop = [&keep_awake, &runtime] { keep_awake->Start(runtime.Poster()); };
    steps.launch_at_login_enabled = [&login] { return login.IsEnabled(); };
    steps.launch_at_login_enable = [&login] { return login.Enable(); };
    steps.start_model_server = [&updater, &runtime] { runtime.Post([&updater] { updater->AutoStart(); }); };
    steps.load_account = [&acct] { acct.Load(); };
    if (opts.first_launch_setup.value_or(true)) {
      steps.start_first_launch_setup = [&] {
        emulators::FirstLaunchDeps fl;
        fl.installer = installer.get();
        fl.emulators = emus.get();
        fl.agent_active = [&sup] {
          auto st = sup.Status().state;
          return st == supervisor::State::kStarting || st == supervisor::State::kRunning;
        };
        fl.restart_agent = restart_agent;
        fl.install_ollama = [&install, &emit] {
          return deps::InstallOllama(install,
                                     [&emit](const deps::LlmProgress& p) { emit("llm://progress", deps::ToJSON(p)); });
        };
        fl.start_ollama = [&model_server] { return model_server->Start(); };
        installs.Post([fl = std::move(fl), job = installer->StartJob()] { emulators::FirstLaunchSetup(fl); });
      };
    }
    steps.refresh_android_emulator_entry = [] {
      emulators::RefreshAndroidEmulatorEntry(emulators::DefaultScriptPlaces());
    };
    steps.apply_staged_git = [] { (void)deps::ApplyStagedGit(store::GitDir()); };
    steps.load_start_flags = [&desk] {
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
    steps.show_main_window = [&windows] { windows->ShowMainWindow(); };
    auto st = startup::SetupApp(steps);
    if (st && opts.after_setup) opts.after_setup(*sh.load());
    return st;
  };

  shell::Shell shell_obj(std::move(so), std::move(deps));
  sh.store(&shell_obj);
  shell::Windows::Deps wd;
  wd.shell = &shell_obj;
  wd.is_paired = config::IsPaired;
  wd.record_main_focus = [&tele](bool focused) { tele.RecordMainFocus(focused); };
  wd.load_theme = [&desk]() -> base::Result<std::string> { return desk.Load().theme; };
  wd.save_theme = [&desk](const std::string& theme) {
    return desk.Update([&](settings::AppSettings& s) { s.theme = theme; });
  };
  wd.version = ctx.config.version;
  wd.identifier = ctx.config.identifier;
  windows = std::make_unique<shell::Windows>(std::move(wd));

  dispatcher.Manage(sup);
  dispatcher.Manage(*forwards);
  dispatcher.Manage(local);
  dispatcher.Manage(*pairer);
  dispatcher.Manage(*keep_awake);
  dispatcher.Manage(kv_store);
  dispatcher.Manage(diag);
  dispatcher.Manage(*sign_in);
  dispatcher.Manage(provider_auth);
  dispatcher.Manage(acct);
  dispatcher.Manage(*model_server);
  RegisterCommands(dispatcher, {.windows = *windows,
                                .supervisor = sup,
                                .settings = desk,
                                .login = login,
                                .secure = secure_store,
                                .hosting = host,
                                .llm = *llm_commands,
                                .live = *live,
                                .stored = stored,
                                .recordings = recordings,
                                .speech = *talk,
                                .installer = *installer,
                                .emulators = *emus,
                                .updates = upd,
                                .app_data_dir = app_data_dir,
                                .blocking = blocking.Poster(),
                                .installs = installs.Poster()});
  if (opts.commands_declared) opts.commands_declared(dispatcher);

  int status = shell_obj.Run(argc, argv);
  // In this order: nothing reaches the shell any more, the keep-awake loop
  // ends (releasing its inhibitors) and frees its worker, the runtime's work
  // ends, then the supervisor kills the agent and joins its readers, so the
  // agent never outlives the application and no late line finds the shell gone.
  updates_closing.Raise();  // an update's loop, watch and waits end first
  // No update task outlives the tray, the shell or the supervisor: the
  // service's threads are joined here, and the agent's requests that still
  // arrive are answered without starting one.
  upd.Close();
  {
    // A page's check on the blocking pool may still refresh the tray.
    std::lock_guard lock(tray_mu);
    tray_now = nullptr;
  }
  tray_icon.reset();
  sh.store(nullptr);
  local.Close();
  pairer.reset();  // a register still running ends with it
  keep_awake->Stop();
  host.Close();  // no task waits for an answer while the runtime ends
  // Downloads and pulls end, and the update loop and a trial's waits end,
  // before the runtime's tasks drain; the model commands go (joining their
  // runs) only once no queued or running task can reach them.
  llm_downloads.Raise();
  recordings_closing.Raise();
  updater->Stop();
  installs.Shutdown();
  runtime.Shutdown();
  blocking.Shutdown();
  llm_commands.reset();
  // A live capture's thread and a listener's worker end with the application.
  live.reset();
  talk.reset();
  keep_awake.reset();
  forwards.reset();
  agent.store(nullptr);
  // The supervisor's readers hand the agent's busy and update requests over
  // until they are joined here; the answers ask the update service and Busy,
  // which asks whether a sign-in runs, so both stay until then.
  sup_owner.reset();
  update_service.reset();
  // Nothing asks whether a sign-in runs any more: a running one's script
  // ends and its readers are joined.
  sign_in.reset();
  // Nothing starts the model server any more: it ends with the application
  // (it is reaped as the state goes).
  updater.reset();
  model_server->Stop();
  model_server.reset();
  return status;
}

}  // namespace quenlor::desktop::app
