#include "desktop/cmd/quenlor/commands.h"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <toml++/toml.h>

#include "desktop/account/account.h"
#include "desktop/awake/awake.h"
#include "desktop/config/config.h"
#include "desktop/diagnostics/diagnostics.h"
#include "desktop/dispatch/dispatch.h"
#include "desktop/emulators/entries.h"
#include "desktop/emulators/os_images.h"
#include "desktop/emulators/scripts.h"
#include "desktop/kv/kv.h"
#include "desktop/live_capture/frames.h"
#include "desktop/local_client/local.h"
#include "desktop/login/auth.h"
#include "desktop/login/login.h"
#include "desktop/pairing/pairing.h"
#include "desktop/records/records.h"
#include "desktop/settings/browser.h"
#include "desktop/settings/capture.h"
#include "desktop/supervisor/agent_settings.h"
#include "desktop/tcp_forward/tcp_forward.h"
#include "desktop/toolchain/components.h"
#include "desktop/toolchain/ios_check.h"
#include "desktop/toolchain/ollama.h"
#include "pkg/base/file.h"
#include "pkg/base/utf8.h"

namespace quenlor::desktop::app {

using dispatch::Arg;
using dispatch::ChannelArg;
using dispatch::Custom;
using dispatch::State;

namespace {

// Runs a call of the secure store as a job of the blocking pool, which
// answers the page when the call ends: with its outcome, or what it threw.
void AnswerFromBlockingJob(const std::function<void(std::function<void()>)>& blocking,
                           dispatch::CommandResponder&& responder,
                           std::function<base::Result<dispatch::Json>()> job) {
  auto held = std::make_shared<dispatch::CommandResponder>(std::move(responder));
  blocking([held, job = std::move(job)] {
    try {
      auto answer = job();
      if (!answer) return held->Reject(answer.error().message());
      held->Resolve(std::move(*answer));
    } catch (const std::exception& e) {
      held->Reject(e.what());
    } catch (...) {
      held->Reject("the job failed");
    }
  });
}

}  // namespace

void RegisterCommands(dispatch::Dispatcher& d, Services s) {
  auto& w = s.windows;
  auto& sup = s.supervisor;
  auto& desk = s.settings;
  auto& login = s.login;

  // Windows.
  d.Sync("open_main_window", [&w](std::optional<std::string> view, std::optional<std::string> anchor) {
    return w.OpenMainWindow(std::move(view), std::move(anchor));
  }, Arg<std::optional<std::string>>{"view"}, Arg<std::optional<std::string>>{"anchor"});
  d.Sync("tray_show", [&w] { w.ShowTrayWindow(); });
  d.Sync("tray_hide", [&w] { w.HideTrayWindow(); });
  d.Async("open_pane_window", [&w](std::string pane) { return w.OpenPaneWindow(pane); }, Arg<std::string>{"pane"});
  d.Sync("app_theme_set", [&w](std::string theme) { return w.AppThemeSet(theme); }, Arg<std::string>{"theme"});
  d.Sync("desktop_host_info", [&w] { return w.DesktopHostInfo(); });
  d.Async("open_privacy_settings", [&w](std::string pane) { return w.OpenPrivacySettings(pane); },
          Arg<std::string>{"pane"});

  // Launch at login.
  d.Sync("launch_at_login_get", [&login] { return autostart::LaunchAtLoginGet(login); });
  d.Sync("launch_at_login_set", [&login](bool enabled) { return autostart::LaunchAtLoginSet(login, enabled); },
         Arg<bool>{"enabled"});

  // Desktop settings.
  d.Sync("app_settings_get", [&desk] { return desk.Get(); });
  d.Sync("app_settings_set", [&desk](settings::AppSettings v) { return desk.Set(std::move(v)); },
         Custom<settings::AppSettings>{"settings", settings::AppSettingsFromJSON});
  d.Sync("set_provider_api_key", [&desk](std::string provider, std::string key) {
    return desk.SetProviderKey(provider, key);
  }, Arg<std::string>{"provider"}, Arg<std::string>{"key"});
  d.Sync("provider_api_key_status", [&desk] { return desk.KeyStatus(); });

  // Keep-awake and the lid-close action.
  using awake::KeepAwake;
  d.Async("lid_awake_set", [](KeepAwake& k, bool enabled) { return k.SetLidClosed(enabled); },
          State<KeepAwake>{"state"}, Arg<bool>{"enabled"});
  d.Sync("lid_awake_info", [](KeepAwake& k) { return k.Info(); }, State<KeepAwake>{"state"});

  // Browser setting, live browser state, capture facts.
  d.Sync("browser_settings_set", [](bool user_profile) {
    return settings::SaveBrowserSettings(config::ConfigDir(), user_profile);
  }, Arg<bool>{"userProfile"});
  d.Sync("live_browser_state", [] { return settings::LiveBrowserState(config::ConfigDir()); });
  d.Sync("capture_info", [] { return settings::CaptureInfo(); });

  // The agent.
  using supervisor::Supervisor;
  d.Sync("agent_start", [](Supervisor& sv) { sv.Start(); }, State<Supervisor>{"sup"});
  d.Sync("agent_stop", [](Supervisor& sv) { sv.Stop(); }, State<Supervisor>{"sup"});
  d.Sync("agent_restart", [](Supervisor& sv) { sv.RestartAgent(); }, State<Supervisor>{"sup"});
  d.Sync("agent_status", [](Supervisor& sv) { return sv.Status().ToJson(); }, State<Supervisor>{"sup"});
  d.Sync("agent_logs", [](Supervisor& sv) { return sv.Logs(); }, State<Supervisor>{"sup"});

  // Pairing: the outcome of a run reaches the page through its events.
  using pairing::Pairing;
  d.Sync("start_pairing", [](Pairing& p) { return p.Start(); }, State<Pairing>{"state"});
  d.Sync("stop_pairing", [](Pairing& p) { p.Stop(); }, State<Pairing>{"state"});

  // The page's link to the agent.
  d.Async("local_connect", [](local_client::Local& l, dispatch::Channel on_frame, dispatch::Channel on_close) {
    return l.Connect(std::move(on_frame), std::move(on_close));
  }, State<local_client::Local>{"state"}, ChannelArg{"onFrame"}, ChannelArg{"onClose"});
  d.Async("local_send", [](local_client::Local& l, dispatch::Body body) { return l.Send(body); },
          State<local_client::Local>{"state"}, dispatch::RawBody{});
  d.Async("local_disconnect", [](local_client::Local& l) { l.Close(); }, State<local_client::Local>{"state"});

  // The coding-model providers' sign-in, its status and sign-out.
  using login::LoginState;
  using login::ProviderAuth;
  d.Async("pi_login_start", [](LoginState& l, std::string provider) { return l.Start(provider); },
          State<LoginState>{"state"}, Arg<std::string>{"provider"});
  d.Async("pi_login_input", [](LoginState& l, std::string value) { return l.Input(value); },
          State<LoginState>{"state"}, Arg<std::string>{"value"});
  d.Sync("pi_login_abort", [](LoginState& l) { l.Abort(); }, State<LoginState>{"state"});
  d.Sync("ai_auth_status", [](ProviderAuth& a) { return a.Status(); }, State<ProviderAuth>{"state"});
  d.Sync("provider_sign_out", [](ProviderAuth& a, std::string provider) { return a.SignOut(provider); },
         State<ProviderAuth>{"state"}, Arg<std::string>{"provider"});

  // The agent's settings.
  d.Sync("settings_agent_get", [] { return supervisor::SettingsAgentGet(); });
  d.Sync("settings_set_feature", [&sup](std::string name, bool value) {
    return supervisor::SettingsSetFeature(sup, name, value);
  }, Arg<std::string>{"name"}, Arg<bool>{"value"});
  d.Sync("settings_set_log_level", [&sup](std::string level) { return supervisor::SettingsSetLogLevel(sup, level); },
         Arg<std::string>{"level"});
  d.Sync("settings_set_files_root", [&sup](std::string path) { return supervisor::SettingsSetFilesRoot(sup, path); },
         Arg<std::string>{"path"});
  d.Sync("settings_set_scrollback", [&sup](int64_t bytes) { return supervisor::SettingsSetScrollback(sup, bytes); },
         Arg<int64_t>{"bytes"});
  d.Sync("settings_set_forward_ports", [&sup](std::vector<int64_t> ports) {
    return supervisor::SettingsSetForwardPorts(sup, ports);
  }, Arg<std::vector<int64_t>>{"ports"});
  d.Sync("settings_set_api_url", [&sup](std::string url) { return supervisor::SettingsSetApiUrl(sup, url); },
         Arg<std::string>{"url"});
  d.Sync("settings_unpair", [&sup] { return supervisor::SettingsUnpair(sup); });

  // The configuration file.
  d.Sync("config_path", [] { return base::RepairUTF8(config::ConfigPath()); });
  d.Sync("open_config", [] { return shell::OpenFileWithDefaultApp(config::ConfigPath()); });

  // The page's key-value store.
  d.Async("kv_keys", [](kv::Store& st) -> base::Result<dispatch::Json> {
    auto keys = st.Keys();
    if (!keys) return base::Fail(keys.error());
    return dispatch::Json(*keys);
  }, State<kv::Store>{"state"});
  d.Async("kv_get", [](kv::Store& st, std::vector<std::string> keys) -> base::Result<dispatch::Json> {
    auto values = st.Get(keys);
    if (!values) return base::Fail(values.error());
    dispatch::Json out = dispatch::Json::array();
    for (auto& v : *values) {
      if (v) {
        out.push_back(std::move(*v));
      } else {
        out.push_back(nullptr);
      }
    }
    return out;
  }, State<kv::Store>{"state"}, Arg<std::vector<std::string>>{"keys"});
  d.Async("kv_set", [](kv::Store& st, dispatch::TextPairs entries) { return st.Set(entries); },
          State<kv::Store>{"state"}, Arg<dispatch::TextPairs>{"entries"});
  d.Async("kv_remove", [](kv::Store& st, std::vector<std::string> keys) { return st.Remove(keys); },
          State<kv::Store>{"state"}, Arg<std::vector<std::string>>{"keys"});

  // The diagnostics report.
  d.Sync("export_diagnostics", [](diagnostics::Diagnostics& dg, Supervisor& sv) {
    return dg.Export(sv.LogPath(), sv.Logs());
  }, State<diagnostics::Diagnostics>{"state"}, State<Supervisor>{"sup"});

  // The page's secure store. Vault calls block (a locked keyring even asks
  // the user), so each runs on the blocking pool and no runtime task waits.
  using dispatch::CommandResponder;
  const secure::SecureStore& vault = s.secure;
  const auto blocking = s.blocking;
  d.Deferred("secure_get", [&vault, blocking](CommandResponder&& r, std::string key) {
    AnswerFromBlockingJob(blocking, std::move(r), [&vault, key = std::move(key)]() -> base::Result<dispatch::Json> {
      auto value = vault.Get(key);
      if (!value) return base::Fail(value.error());
      return *value ? dispatch::Json(std::move(**value)) : dispatch::Json(nullptr);
    });
  }, Arg<std::string>{"key"});
  d.Deferred("secure_set", [&vault, blocking](CommandResponder&& r, std::string key, std::string value) {
    AnswerFromBlockingJob(blocking, std::move(r),
                          [&vault, key = std::move(key), value = std::move(value)]() -> base::Result<dispatch::Json> {
                            if (auto st = vault.Set(key, value); !st) return base::Fail(st.error());
                            return nullptr;
                          });
  }, Arg<std::string>{"key"}, Arg<std::string>{"value"});
  d.Deferred("secure_delete", [&vault, blocking](CommandResponder&& r, std::string key) {
    AnswerFromBlockingJob(blocking, std::move(r), [&vault, key = std::move(key)]() -> base::Result<dispatch::Json> {
      if (auto st = vault.Delete(key); !st) return base::Fail(st.error());
      return nullptr;
    });
  }, Arg<std::string>{"key"});

  // The service account. A provider sign-in answers when the browser has
  // finished; no task of the runtime waits meanwhile.
  using account::Account;
  d.Sync("account_get", [](Account& a) { return a.Get(); }, State<Account>{"account"});
  d.Async("start_email_login", [](Account& a, std::string email) { return a.StartEmailLogin(email); },
          State<Account>{"account"}, Arg<std::string>{"email"});
  d.Async("verify_email_login", [](Account& a, std::string email, std::string code) {
    return a.VerifyEmailLogin(email, code);
  }, State<Account>{"account"}, Arg<std::string>{"email"}, Arg<std::string>{"code"});
  d.Deferred("social_sign_in", [](CommandResponder&& r, Account& a, std::string provider) {
    auto held = std::make_shared<CommandResponder>(std::move(r));
    a.SocialSignIn(provider, [held](base::Result<dispatch::Json> answer) {
      if (!answer) return held->Reject(answer.error().message());
      held->Resolve(std::move(*answer));
    });
  }, State<Account>{"account"}, Arg<std::string>{"provider"});
  d.Async("account_sign_out", [](Account& a) { a.SignOut(); }, State<Account>{"account"});

  // Hosting approvals and the changes that wait for the user's answer.
  hosting::Hosting& host = s.hosting;
  d.Async("hosting_approvals_get", [&host] { return host.ApprovalsGet(); });
  d.Async("hosting_approvals_link", [&host](std::string minter) { return host.ApprovalsLink(minter); },
          Arg<std::string>{"minter"});
  d.Async("hosting_approvals_set_auto", [&host](bool enabled) { return host.ApprovalsSetAuto(enabled); },
          Arg<bool>{"enabled"});
  d.Async("hosting_approvals_disable", [&host] { host.ApprovalsDisable(); });
  d.Sync("hosting_pending", [&host] { return host.Pending(); });
  d.Sync("hosting_answer", [&host](std::string id, bool allow) { return host.Answer(id, allow); },
         Arg<std::string>{"id"}, Arg<bool>{"allow"});

  // The local model server: its status, models and library, its start and
  // stop, and the install and pulls, whose outcomes arrive as page events.
  // A failure reaches the page as its outermost message, without its causes.
  modelserver::Commands& models = s.llm;
  auto outer = [](const base::Status& st) -> base::Status {
    if (!st) return base::Fail(toolchain::OuterMessage(st.error()));
    return base::Ok();
  };
  d.Async("llm_status", [&models]() -> base::Result<dispatch::Json> {
    auto status = dispatch::Json::parse(models.Status(), nullptr, false);
    if (status.is_discarded()) return base::Fail("the model server's status is not JSON");
    return status;
  });
  d.Async("llm_models", [&models]() -> base::Result<dispatch::Json> {
    auto list = models.Models();
    if (!list) return base::Fail(toolchain::OuterMessage(list.error()));
    dispatch::Json out = dispatch::Json::array();
    for (const auto& m : *list) out.push_back(records::ToJSON(m));
    return out;
  });
  d.Async(
      "llm_library", [&models](std::string query) { return models.Library(query); }, Arg<std::string>{"query"});
  d.Async("llm_start", [&models, outer] { return outer(models.StartServer()); });
  d.Async("llm_stop", [&models] { models.StopServer(); });
  d.Async(
      "llm_delete", [&models, outer](std::string name) { return outer(models.Delete(name)); },
      Arg<std::string>{"name"});
  d.Background("llm_install", [&models] { models.Install(); });
  d.Background(
      "llm_pull", [&models](std::string name) { models.Pull(name); }, Arg<std::string>{"name"});

  // Live capture and the live drive. Window searches, capture threads and
  // their joins block: they run on the blocking pool.
  using live_capture::LiveCapture;
  LiveCapture& live = s.live;
  auto on_pool = [blocking](CommandResponder&& r, std::function<base::Result<dispatch::Json>()> job) {
    AnswerFromBlockingJob(blocking, std::move(r), std::move(job));
  };
  auto done = [](const base::Status& st) -> base::Result<dispatch::Json> {
    if (!st) return base::Fail(st.error());
    return nullptr;
  };
  d.Deferred("capture_list_windows", [&live, on_pool](CommandResponder&& r) {
    on_pool(std::move(r), [&live]() -> base::Result<dispatch::Json> {
      auto list = live.ListWindows();
      if (!list) return base::Fail(list.error());
      return *list;
    });
  });
  d.Deferred("capture_start", [&live, on_pool, done](CommandResponder&& r, std::string app, dispatch::Channel on_frame) {
    on_pool(std::move(r), [&live, done, app = std::move(app), on_frame = std::move(on_frame)]() mutable {
      return done(live.Start(app, std::move(on_frame)));
    });
  }, Arg<std::string>{"app"}, ChannelArg{"onFrame"});
  d.Deferred("capture_stop", [&live, on_pool](CommandResponder&& r) {
    on_pool(std::move(r), [&live]() -> base::Result<dispatch::Json> {
      live.Stop();
      return nullptr;
    });
  });
  d.Sync("live_drive_state", [&live]() -> dispatch::Json {
    auto text = live.DriveState();
    return text ? dispatch::Json(*text) : dispatch::Json(nullptr);
  });
  // The page sends a signed process number. A negative one becomes a number
  // above any process number, which never names the running drive.
  d.Deferred("live_drive_stop", [&live, on_pool, done](CommandResponder&& r, int32_t pid) {
    on_pool(std::move(r), [&live, done, pid] { return done(live.DriveStop(static_cast<uint32_t>(pid))); });
  }, Arg<int32_t>{"pid"});
  auto app_data_dir = s.app_data_dir;
  d.Async("frames_screenshot", [app_data_dir](double x, double y, double w, double h) {
    return live_capture::frames_screenshot(app_data_dir(), x, y, w, h);
  }, Arg<double>{"x"}, Arg<double>{"y"}, Arg<double>{"w"}, Arg<double>{"h"});

  // Session recordings and the stored ones. Frames are written and videos
  // encoded on the blocking pool.
  recording::Recordings& recs = s.recordings;
  const recording::Stored& stored = s.stored;
  d.Sync("recording_start", [&recs] { return recs.Start(); });
  d.Deferred("recording_frame", [&recs, on_pool, done](CommandResponder&& r, dispatch::Body body,
                                                       std::map<std::string, std::string> headers) {
    on_pool(std::move(r), [&recs, done, body = std::move(body), headers = std::move(headers)] {
      return done(recs.Frame(body, headers));
    });
  }, dispatch::RawBody{}, dispatch::RequestHeaders{});
  d.Sync("recording_cancel", [&recs](std::string id) { recs.Cancel(id); }, Arg<std::string>{"id"});
  d.Deferred("recording_stop", [&recs, on_pool](CommandResponder&& r, std::string id, std::string name,
                                                std::string steps, std::string started_at, uint64_t duration_ms,
                                                std::optional<std::string> project) {
    recording::StopRequest req{std::move(name), std::move(steps), std::move(started_at), duration_ms,
                               std::move(project)};
    on_pool(std::move(r), [&recs, id = std::move(id), req = std::move(req)]() -> base::Result<dispatch::Json> {
      auto answer = recs.Stop(id, req);
      if (!answer) return base::Fail(answer.error());
      return *answer;
    });
  }, Arg<std::string>{"id"}, Arg<std::string>{"name"}, Arg<std::string>{"stepsJson"}, Arg<std::string>{"startedAt"},
     Arg<uint64_t>{"durationMs"}, Arg<std::optional<std::string>>{"project"});
  d.Sync("recording_list", [&stored](std::optional<std::string> project) { return stored.List(project); },
         Arg<std::optional<std::string>>{"project"});
  d.Deferred("recording_read", [&stored, on_pool](CommandResponder&& r, std::string path) {
    on_pool(std::move(r), [&stored, path = std::move(path)]() -> base::Result<dispatch::Json> {
      auto bytes = stored.Read(path);
      if (!bytes) return base::Fail(bytes.error());
      return dispatch::Json::binary(std::vector<uint8_t>(bytes->begin(), bytes->end()));
    });
  }, Arg<std::string>{"path"});
  // Asking the file manager may wait on the session bus (up to its 5 s
  // limit): never on the main thread.
  d.Deferred("recording_reveal", [&stored, on_pool, done](CommandResponder&& r, std::string path) {
    on_pool(std::move(r), [&stored, done, path = std::move(path)] { return done(stored.Reveal(path)); });
  }, Arg<std::string>{"path"});

  // Listening for the voice chat; speaking is the page's own.
  speech::Speech& talk = s.speech;
  d.Deferred("speech_listen", [&talk, on_pool, done](CommandResponder&& r, std::string locale,
                                                     std::optional<std::string> file, dispatch::Channel on_event) {
    on_pool(std::move(r), [&talk, done, locale = std::move(locale), file = std::move(file),
                           on_event = std::move(on_event)]() mutable {
      return done(talk.Listen(locale, file, std::move(on_event)));
    });
  }, Arg<std::string>{"locale"}, Arg<std::optional<std::string>>{"file"}, ChannelArg{"onEvent"});
  d.Deferred("speech_listen_stop", [&talk, on_pool](CommandResponder&& r) {
    on_pool(std::move(r), [&talk]() -> base::Result<dispatch::Json> {
      talk.ListenStop();
      return nullptr;
    });
  });
  d.Deferred("speech_listen_abort", [&talk, on_pool](CommandResponder&& r) {
    on_pool(std::move(r), [&talk]() -> base::Result<dispatch::Json> {
      talk.ListenAbort();
      return nullptr;
    });
  });
  d.Async("speech_status", [&talk] { return talk.Status(); });
  d.Async("speech_request", [&talk](std::string) { return talk.Status(); }, Arg<std::string>{"what"});
  d.Async("speech_speak", [&talk](std::string, std::string, std::optional<float>, dispatch::Channel) {
    return talk.Speak();
  }, Arg<std::string>{"text"}, Arg<std::string>{"locale"}, Arg<std::optional<float>>{"rate"}, ChannelArg{"onEvent"});
  d.Async("speech_speak_stop", [] {});

  // The toolchain: tool detection runs probe programs and measuring or
  // removing a component walks a large tree, so those run on the blocking
  // pool; installs and set-ups are background tasks whose outcomes reach
  // the page as "deps://progress" and "emu://progress" events.
  toolchain::Installer& inst = s.installer;
  emulators::Emulators& emus = s.emulators;
  d.Deferred("deps_status", [on_pool](CommandResponder&& r) {
    on_pool(std::move(r), []() -> base::Result<dispatch::Json> {
      dispatch::Json out = dispatch::Json::array();
      for (const auto& st : toolchain::ToolStatuses()) out.push_back(records::ToJSON(st));
      return out;
    });
  });
  // Installs and set-ups wait for the one install lock: they run on workers
  // of their own, so that those waiting never hold the runtime's workers
  // from the page's other commands.
  // Each counts as a desktop job from the moment it is queued until it has ended.
  auto installs = s.installs;
  d.Background("deps_install", [&inst, installs](std::vector<std::string> tools) {
    installs([&inst, tools = std::move(tools), job = inst.StartJob()] { inst.DepsInstall(tools); });
  }, Arg<std::vector<std::string>>{"tools"});
  d.Deferred("toolchain_usage", [on_pool](CommandResponder&& r) {
    on_pool(std::move(r), []() -> base::Result<dispatch::Json> {
      dispatch::Json out = dispatch::Json::array();
      for (const auto& u : toolchain::ToolchainUsage()) out.push_back(toolchain::ToJSON(u));
      return out;
    });
  });
  d.Deferred("toolchain_remove", [on_pool, done](CommandResponder&& r, std::string id) {
    on_pool(std::move(r), [done, id = std::move(id)] { return done(toolchain::RemoveToolchainComponent(id)); });
  }, Arg<std::string>{"id"});
  d.Deferred("ios_setup_checks", [on_pool](CommandResponder&& r) {
    on_pool(std::move(r), []() -> base::Result<dispatch::Json> {
      dispatch::Json out = dispatch::Json::array();
      for (const auto& c : toolchain::DetectIosSetup()) out.push_back(records::ToJSON(c));
      return out;
    });
  });
  // Off a Mac nothing starts; either way the answer is null at once.
  d.Sync("ios_open_xcode", [blocking] { toolchain::OpenXcode(blocking); });
  d.Background("emu_setup", [&inst, &emus, installs](std::string platform) {
    installs([&emus, platform = std::move(platform), job = inst.StartJob()] { emus.EmuSetupTask(platform); });
  }, Arg<std::string>{"platform"});
  d.Sync("emu_os_versions", [](std::string platform) {
    dispatch::Json out = dispatch::Json::array();
    for (const auto& v : emulators::ListOsVersions(platform)) out.push_back(records::ToJSON(v));
    return out;
  }, Arg<std::string>{"platform"});
  d.Background("emu_os_download", [&inst, &emus, installs](std::string platform, std::string id) {
    installs([&emus, platform = std::move(platform), id = std::move(id), job = inst.StartJob()] {
      emus.OsDownloadTask(platform, id);
    });
  }, Arg<std::string>{"platform"}, Arg<std::string>{"id"});
  d.Sync("emu_configured", [] { return dispatch::Json(emulators::ConfiguredEmulatorPlatforms(config::ReadConfig())); });
  d.Sync("emulator_declutter_get", [] { return emulators::EmulatorDeclutterOn(config::ConfigDir()); });
  d.Sync("emulator_declutter_set", [](bool enabled) -> base::Status {
    return emulators::SetEmulatorDeclutter(config::ConfigDir(), enabled);
  }, Arg<bool>{"enabled"});

  // The application's own updates. A check downloads the package and an
  // install copies the install folder aside: both on the blocking pool. The
  // check answers with a sentence, never an error.
  updates::Updates& upd = s.updates;
  d.Sync("update_ready", [&upd]() -> dispatch::Json {
    auto st = upd.Status();
    if (!st) return nullptr;
    return updates::ToJSON(*st);
  });
  d.Deferred("check_updates", [&upd, on_pool](CommandResponder&& r) {
    on_pool(std::move(r), [&upd]() -> base::Result<dispatch::Json> { return upd.CheckUpdatesAnswer(); });
  });
  d.Deferred("update_install", [&upd, on_pool, done](CommandResponder&& r) {
    on_pool(std::move(r), [&upd, done] { return done(upd.InstallUpdate(false)); });
  });

  // TCP forwards for the page.
  using tcp_forward::Forwards;
  d.Async("tcp_listen", [](Forwards& f, uint16_t port, dispatch::Channel on_event) {
    return f.Listen(port, std::move(on_event));
  }, dispatch::State<Forwards>{"state"}, Arg<uint16_t>{"port"}, dispatch::ChannelArg{"onEvent"});
  d.Async("tcp_send", [](Forwards& f, dispatch::Body body) { return f.Send(body); }, dispatch::State<Forwards>{"state"},
          dispatch::RawBody{});
  d.Async("tcp_unlisten", [](Forwards& f, uint32_t server) { f.Unlisten(server); }, dispatch::State<Forwards>{"state"},
          Arg<uint32_t>{"server"});
}

namespace {

// Raw bytes go to the page as they are, not as JSON. Kept out of line: inlined
// into the responder, GCC 12 takes the answer's JSON for uninitialised.
[[gnu::noinline]] void AnswerPage(shell::Responder& page, base::Result<dispatch::Json> answer) {
  if (!answer) return page.Err(answer.error().message());
  if (answer->is_binary()) {
    const auto& b = answer->get_binary();
    return page.OkBytes(std::string(b.begin(), b.end()));
  }
  page.Ok(*answer);
}

}  // namespace

bool InvokeFromPage(dispatch::Dispatcher& d, shell::PageRequest req) {
  dispatch::CommandRequest c;
  c.name = std::move(req.command);
  if (req.bytes) {
    c.body = dispatch::RawBytes{std::move(*req.bytes)};
  } else {
    c.body = std::move(req.args);
  }
  c.headers = std::move(req.headers);
  c.window = std::move(req.window);
  auto page = std::make_shared<shell::Responder>(std::move(req.responder));
  // A restart never answers: the page's call goes with the process. Keep the
  // page's responder from answering "not found" while the process ends.
  const bool restart = c.name == "app_restart";
  c.responder = dispatch::CommandResponder(
      [page, restart](base::Result<dispatch::Json> answer) { AnswerPage(*page, std::move(answer)); });
  if (restart) {
    static std::vector<std::shared_ptr<shell::Responder>> kept;  // lives until the process ends
    kept.push_back(page);
  }
  return d.Invoke(std::move(c));
}

namespace {
nlohmann::json ScopeJSON(const context::Scope& s) { return {{"allow", s.allow}, {"deny", s.deny}}; }
context::Scope ScopeOf(const nlohmann::json& j) {
  context::Scope s;
  if (!j.is_object()) return s;
  if (auto it = j.find("allow"); it != j.end() && it->is_array()) s.allow.assign(it->begin(), it->end());
  if (auto it = j.find("deny"); it != j.end() && it->is_array()) s.deny.assign(it->begin(), it->end());
  return s;
}
}  // namespace

nlohmann::json ScopesToJSON(const context::SelectedScopes& s) {
  nlohmann::json out = {{"command", nlohmann::json::array()}, {"global", nullptr}};
  for (const auto& c : s.command) out["command"].push_back(ScopeJSON(c));
  if (s.global) out["global"] = ScopeJSON(*s.global);
  return out;
}

context::SelectedScopes ScopesFromJSON(const nlohmann::json& j) {
  context::SelectedScopes s;
  if (!j.is_object()) return s;
  if (auto it = j.find("command"); it != j.end() && it->is_array()) {
    for (const auto& c : *it) s.command.push_back(ScopeOf(c));
  }
  if (auto it = j.find("global"); it != j.end() && it->is_object()) s.global = ScopeOf(*it);
  return s;
}

void NotificationCommand(notify::Notifier& n, std::function<void(std::function<void()>)> post, const std::string& name,
                         const nlohmann::json& args, shell::Responder responder) {
  auto r = std::make_shared<shell::Responder>(std::move(responder));
  auto text = [&args](const char* key) {
    auto it = args.is_object() ? args.find(key) : args.end();
    return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  if (name == "notify") {
    // The page's notify sends {title, body} or {options: {title, body}}.
    std::string title = text("title"), body = text("body");
    if (title.empty() && args.is_object() && args.contains("options") && args["options"].is_object()) {
      const auto& o = args["options"];
      if (o.contains("title") && o["title"].is_string()) title = o["title"].get<std::string>();
      if (o.contains("body") && o["body"].is_string()) body = o["body"].get<std::string>();
    }
    return post([&n, r, title, body] {
      auto st = n.Notify(title, body);
      if (st) {
        r->Ok(nullptr);
      } else {
        r->Err(st.error().message());
      }
    });
  }
  if (name == "is_permission_granted") {
    return post([&n, r] { r->Ok(n.IsPermissionGranted()); });
  }
  if (name == "request_permission") {
    return post([&n, r] { r->Ok(n.RequestPermission()); });
  }
  r->Err("Command plugin:notification|" + name + " not found");
}

tray::Actions TrayActions(shell::Shell& sh, shell::Windows& windows, supervisor::Supervisor& sup,
                          updates::Updates& upd, std::function<void(std::function<void()>)> post) {
  tray::Actions a;
  a.show_main_window = [&windows] { windows.ShowMainWindow(); };
  a.start_agent = [&sup] { sup.Start(); };
  a.stop_agent = [&sup] { sup.Stop(); };
  a.restart_agent = [&sup] { sup.RestartAgent(); };
  a.update_status = [&upd]() -> std::optional<std::string> {
    auto st = upd.Status();
    if (!st) return std::nullopt;
    return st->version;
  };
  a.install_update = [&upd] { return upd.InstallUpdate(false); };
  a.config_dir = []() -> base::Result<std::string> { return config::ConfigDir(); };
  a.open_path = shell::OpenFileWithDefaultApp;
  a.exit_app = [&sh](int status) { sh.Exit(status); };
  a.post = std::move(post);
  return a;
}

}  // namespace quenlor::desktop::app
