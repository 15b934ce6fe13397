// The page's commands as the running application answers them: invoked by
// the page's own script through the bridge, against the real agent where a
// command needs one.
#include <gtest/gtest.h>
#include <gio/gio.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "desktop/awake/awake.h"
#include "desktop/cmd/quenlor/app.h"
#include "desktop/cmd/quenlor/app_folders_test.h"
#include "desktop/cmd/quenlor/keyring_desktop_test.h"
#include "desktop/cmd/quenlor/page_script_test.h"
#include "desktop/context/context.h"
#include "desktop/hosting/hosting.h"
#include "desktop/secure/secure.h"
#include "desktop/settings/settings.h"
#include "desktop/shell/shell.h"
#include "desktop/testing/session.h"
#include "pkg/base/file.h"
#include "pkg/base/platform.h"
#include "testsupport/closed_port.h"
#include "testsupport/scoped_env.h"
#include "testsupport/tempdir.h"

namespace quenlor::desktop::app {
namespace {

using testing::GuiSession;

// Every invocation in one page script: the answer of each, in order.
constexpr const char* kInvokeAll = R"JS(
  const Q = window.__QUENLOR__;
  if (!Q || document.readyState !== "complete") return null;
  const out = [];
  for (const [cmd, args] of CALLS) {
    try {
      const ok = await Q.invoke(cmd, args);
      // An object's member names as the page got them, in their order.
      out.push(ok !== null && typeof ok === "object" && !Array.isArray(ok) ? {ok, keys: Object.keys(ok)} : {ok});
    } catch (e) { out.push({err: e}); }
  }
  // A start's status events carry their members in declared order too.
  out.push({eventKeys: await new Promise((resolve) => {
    Q.listen("agent://status", (e) => resolve(Object.keys(e.payload))).then(() => Q.invoke("agent_start", {}));
  })});
  return out;)JS";

void CommandsAnswer() {
  auto gui = GuiSession::Start();
  ASSERT_TRUE(gui) << gui.error().message();
  AppFolders home;
  testsupport::TempDir& dir = home.dir;
  const std::string& config = home.config_dir;
  NoOpener no_opener(dir);
  ASSERT_TRUE(no_opener.ok());
  testsupport::ScopedEnv no_agent("QUENLOR_AGENT_PATH", dir.Join("no-agent"));  // never paired: never started

  const std::string path = config + "/config.toml";
  const std::string opener = "open file://" + path + ": ";
  struct Case {
    const char* command;
    nlohmann::json args;
    nlohmann::json ok;   // the answer expected, when it succeeds
    std::string err;     // the error expected; for the opener, what it starts with
  } cases[] = {
      {"config_path", nlohmann::json::object(), path, ""},
      {"settings_set_scrollback",
       {{"bytes", 1.5}},
       nullptr,
       "invalid args `bytes` for command `settings_set_scrollback`: invalid type: floating point `1.5`, expected i64"},
      {"settings_set_forward_ports", {{"ports", {5173}}}, nullptr, ""},
      {"settings_set_forward_ports", {{"ports", nlohmann::json::array()}}, nullptr, ""},
      // The file is there now, and nothing opens it.
      {"open_config", nlohmann::json::object(), nullptr, opener},
      // Services of later versions, one of each family; arguments are still read first.
      {"start_pairing", nlohmann::json::object(), nullptr, ""},
      {"kv_get",
       {{"keys", "a"}},
       nullptr,
       "invalid args `keys` for command `kv_get`: invalid type: string \"a\", expected a sequence"},
      // A deferred command reads its arguments on the runtime before any job starts.
      {"secure_set",
       {{"key", "k"}},
       nullptr,
       "invalid args `value` for command `secure_set`: command secure_set missing required key value"},
      {"verify_email_login",
       {{"email", "a@b.c"}},
       nullptr,
       "invalid args `code` for command `verify_email_login`: command verify_email_login missing required key code"},
      // A background command reads its arguments before it starts its work.
      {"llm_pull",
       {{"name", 5}},
       nullptr,
       "invalid args `name` for command `llm_pull`: invalid type: integer `5`, expected a string"},
      {"recording_stop",
       {{"id", "r"}, {"name", "n"}, {"stepsJson", "[]"}, {"startedAt", "t"}, {"durationMs", 2.5}},
       nullptr,
       "invalid args `durationMs` for command `recording_stop`: invalid type: floating point `2.5`, expected u64"},
      {"speech_status",
       nlohmann::json::object(),
       {{"listen", true}, {"mic", "granted"}, {"platform", "linux"}, {"speak", "webview"}, {"speech", "not_needed"}},
       ""},
      {"deps_install",
       {{"tools", "node"}},
       nullptr,
       "invalid args `tools` for command `deps_install`: invalid type: string \"node\", expected a sequence"},
      {"emu_os_download",
       {{"platform", "android"}},
       nullptr,
       "invalid args `id` for command `emu_os_download`: command emu_os_download missing required key id"},
      // The feed of the program's tests answers nothing: no update is found.
      {"update_ready", nlohmann::json::object(), nullptr, ""},
      {"check_updates", nlohmann::json::object(),
       "Update check failed: Could not fetch a valid release JSON from the remote", ""},
      {"update_install", nlohmann::json::object(), nullptr, "No update is ready."},
      {"kv_gets", nlohmann::json::object(), nullptr, "Command kv_gets not found"},
  };
  nlohmann::json calls = nlohmann::json::array();
  for (const auto& c : cases) calls.push_back({c.command, c.args});
  // The agent's settings after both forward-port sets, read in the same
  // script: the second, empty list reached the file.
  calls.push_back({"settings_agent_get", nlohmann::json::object()});
  // A record reaches the page with its members in their declared order.
  calls.push_back({"agent_status", nlohmann::json::object()});

  std::string script = kInvokeAll;
  script.replace(script.find("CALLS"), 5, calls.dump());
  const nlohmann::json answers = RunUntilAnswer(script);
  ASSERT_TRUE(answers.is_array() && answers.size() == calls.size() + 1) << answers.dump();
  for (size_t i = 0; i < std::size(cases); i++) {
    const auto& c = cases[i];
    const auto& a = answers[i];
    SCOPED_TRACE(std::string(c.command) + " " + c.args.dump() + " -> " + a.dump());
    if (c.err.empty()) {
      ASSERT_TRUE(a.contains("ok"));
      EXPECT_EQ(a["ok"], c.ok);
      continue;
    }
    ASSERT_TRUE(a.contains("err") && a["err"].is_string());
    const std::string err = a["err"].get<std::string>();
    if (c.err == opener) {
      EXPECT_TRUE(err.starts_with(c.err) && err.size() > c.err.size());
    } else {
      EXPECT_EQ(err, c.err);
    }
  }
  const auto& got = answers[std::size(cases)];
  ASSERT_TRUE(got.contains("ok")) << got.dump();
  EXPECT_EQ(got["ok"]["forwardAllowedPorts"], nlohmann::json::array()) << got.dump();
  const auto& status = answers[calls.size() - 1];
  EXPECT_EQ(status["keys"], nlohmann::json::array({"status", "login_code", "paired"})) << status.dump();
  EXPECT_EQ(status["ok"], nlohmann::json::parse(R"({"status": "stopped", "login_code": null, "paired": false})"));
  EXPECT_EQ(answers.back()["eventKeys"], nlohmann::json::array({"status", "login_code", "paired"}))
      << answers.back().dump();
}

TEST(DesktopCommands, ThePageGetsEachCommandsAnswerOrError) { InOwnProcess(CommandsAnswer); }

// The key-value store and the diagnostics report as the page's own script
// uses them.
void StoreAndReportAnswer() {
  auto gui = GuiSession::Start();
  ASSERT_TRUE(gui) << gui.error().message();
  AppFolders home;
  testsupport::TempDir& dir = home.dir;
  const std::string& config = home.config_dir;
  NoOpener no_opener(dir);
  ASSERT_TRUE(no_opener.ok());
  testsupport::ScopedEnv no_agent("QUENLOR_AGENT_PATH", dir.Join("no-agent"));
  ASSERT_TRUE(base::WriteFileAtomic(config + "/config.toml", "log_level = \"debug\"\n"));

  const std::string kv = dir.Join("data") + "/dev.quenlor.desktop/kv";
  const std::string long_key(126, 'k');
  using J = nlohmann::json;
  struct Case {
    const char* command;
    J args;
    J ok;
    std::string err;
  } cases[] = {
      {"kv_keys", J::object(), J::array(), ""},
      {"kv_set", {{"entries", J::array({J::array({"a", "1"}), J::array({long_key, "two\nlines"}), J::array({"a", "3"})})}},
       nullptr, ""},
      {"kv_get", {{"keys", J::array({"a", long_key, "missing", "a"})}}, J::array({"3", "two\nlines", nullptr, "3"}), ""},
      {"kv_set", {{"entries", J::array({J::array({"b", "1"}), J::array({"c", "2", "3"})})}}, nullptr,
       "invalid args `entries` for command `kv_set`: invalid length 3, expected a tuple of size 2"},
      {"kv_set", {{"entries", J::array({J::array({"", "x"})})}}, nullptr, "write " + kv + ": is a directory"},
      {"kv_get", {{"keys", J::array({"", "b"})}}, J::array({nullptr, nullptr}), ""},
      {"kv_remove", {{"keys", J::array({"", "a", "never"})}}, nullptr, ""},
      {"kv_keys", J::object(), J::array({long_key}), ""},
      {"export_diagnostics", J::object(), config + "/diagnostics.txt", ""},
  };
  J calls = J::array();
  for (const auto& c : cases) calls.push_back({c.command, c.args});
  std::string script = kInvokeAll;
  script.replace(script.find("CALLS"), 5, calls.dump());
  const J answers = RunUntilAnswer(script);
  ASSERT_TRUE(answers.is_array() && answers.size() == std::size(cases) + 1) << answers.dump();
  for (size_t i = 0; i < std::size(cases); i++) {
    const auto& c = cases[i];
    const auto& a = answers[i];
    SCOPED_TRACE(std::string(c.command) + " " + c.args.dump() + " -> " + a.dump());
    if (c.err.empty()) {
      ASSERT_TRUE(a.contains("ok"));
      EXPECT_EQ(a["ok"], c.ok);
    } else {
      ASSERT_TRUE(a.contains("err"));
      EXPECT_EQ(a["err"], c.err);
    }
  }
  // One file for the one key left, nothing else beside it.
  auto names = base::ReadNames(kv);
  ASSERT_TRUE(names) << names.error().message();
  ASSERT_EQ(names->size(), 1u);
  EXPECT_EQ(names->front().size(), 65u);
  EXPECT_EQ(*base::ReadFile(kv + "/" + names->front()), long_key + "\ntwo\nlines");
  auto report = base::ReadFile(config + "/diagnostics.txt");
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_TRUE(report->starts_with("Quenlor desktop 0.2.48\nOS: linux x86_64\n\n== config.toml (token redacted) ==\n"))
      << *report;
  EXPECT_NE(report->find("log_level = 'debug'\n\n== toolchain ==\n\n"), std::string::npos) << *report;
  EXPECT_NE(report->find("\n== recent agent logs ==\n"), std::string::npos) << *report;
}

TEST(DesktopCommands, TheStoreAndTheReportAnswerThePage) { InOwnProcess(StoreAndReportAnswer); }

// What the page's store cannot give back it does not take, and a link in an
// entry's place is no value.
void StoreRefusesWhatItCannotReadBack() {
  auto gui = GuiSession::Start();
  ASSERT_TRUE(gui) << gui.error().message();
  AppFolders home;
  testsupport::TempDir& dir = home.dir;
  testsupport::ScopedEnv no_agent("QUENLOR_AGENT_PATH", dir.Join("no-agent"));
  const std::string kv = dir.Join("data") + "/dev.quenlor.desktop/kv";
  ASSERT_TRUE(base::MkdirAll(kv));
  const std::string outside = dir.Write("outside.txt", "outside value");
  ASSERT_EQ(::symlink(outside.c_str(), (kv + "/6c6e").c_str()), 0);  // the key "ln"

  const std::string script = R"JS(
    const Q = window.__QUENLOR__;
    if (!Q || document.readyState !== "complete") return null;
    const out = {};
    out.link = await Q.invoke("kv_get", {keys: ["ln"]});
    await Q.invoke("kv_set", {entries: [["big", "old"]]});
    try {
      await Q.invoke("kv_set", {entries: [["big", "x".repeat(64 * 1024 * 1024 + 1)]]});
      out.big = "stored";
    } catch (e) { out.big = e; }
    out.after = await Q.invoke("kv_get", {keys: ["big"]});
    return out;)JS";
  const nlohmann::json got = RunUntilAnswer(script);
  EXPECT_EQ(got["link"], nlohmann::json::array({nullptr})) << got.dump();
  EXPECT_EQ(got["big"], "write " + kv + "/626967: the entry is larger than 67108864 bytes") << got.dump();
  EXPECT_EQ(got["after"], nlohmann::json::array({"old"})) << got.dump();
  EXPECT_EQ(*base::ReadFile(outside), "outside value");
}

TEST(DesktopCommands, TheStoreRefusesWhatItCannotReadBack) { InOwnProcess(StoreRefusesWhatItCannotReadBack); }

// The report for support carries the agent's configuration and recent lines
// without their secrets: the device token is left out, every secret the
// application keeps is replaced wherever it appears, and every other value
// and line goes through the report's scrubber, which leaves addresses
// readable.
void ReportWithoutSecrets() {
  auto desk = KeyringDesktop::Start();
  ASSERT_TRUE(desk) << desk.error().message();
  AppFolders& home = (*desk)->home;
  const std::string profile = base::HomeDir().value_or("");
  ASSERT_GE(profile.size(), 4u);
  // The hosting's minter, in its own store.
  ASSERT_TRUE(secure::SecureStore(std::string(context::kIdentifier) + ".hosting")
                  .Set("minter", hosting::EncodeStored(
                      {.minter = "vault-secret-0123", .api = "http://127.0.0.1:9", .auto_approve = false})));
  ASSERT_TRUE(base::WriteFileAtomic(home.config_dir + "/config.toml",
                                    "device_token = \"dt-0123456789\"\n"
                                    "api_url = \"http://127.0.0.1:9/v1?session=q-0123456789\"\n"
                                    "log_level = \"debug\"\n"
                                    "db = \"postgres://admin:pg-pass-0123@db/app\"\n"
                                    "[env]\n"
                                    "AWS_SECRET_ACCESS_KEY = \"wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY\"\n"
                                    "[files]\nroot = \"" + profile + "/projects\"\n"));
  // An agent that says who signed in, and with what, then waits.
  const std::string agent = home.dir.Write("agent.sh",
                                           "#!/bin/sh\n"
                                           "echo 'quenlor agent starting'\n"
                                           "echo 'signed in as alice@example.com with password=hunter2-0123'\n"
                                           "echo 'run curl -u admin:curl-pass-0123 https://example.com/x'\n"
                                           "echo 'open postgres://admin:pg-pass-0123@db/app'\n"
                                           "echo 'post https://hooks.slack.com/services/T0A1B2C3D/B0A1B2C3D/"
                                           "abcdefABCDEF012345678901'\n"
                                           "echo 'env EMU_TOKEN_X=emu-0123456789'\n"
                                           "echo 'device dt-0123456789, page page-secret-0123, vault "
                                           "vault-secret-0123'\n"
                                           "echo 'all said'\n"
                                           "exec sleep 120\n");
  ASSERT_EQ(chmod(agent.c_str(), 0755), 0);
  testsupport::ScopedEnv agent_path("QUENLOR_AGENT_PATH", agent);

  const std::string script = R"JS(
    const Q = window.__QUENLOR__;
    if (!Q || document.readyState !== "complete") return null;
    if (!window.__started) {
      window.__started = true;
      await Q.invoke("secure_set", {key: "api-token", value: "page-secret-0123"});
      await Q.invoke("agent_start", {});
    }
    const logs = await Q.invoke("agent_logs", {});
    if (!logs.some((l) => l.includes("all said"))) return null;
    return await Q.invoke("export_diagnostics", {});)JS";
  const nlohmann::json path = RunUntilAnswer(script);
  ASSERT_EQ(path, home.config_dir + "/diagnostics.txt");
  auto report = base::ReadFile(home.config_dir + "/diagnostics.txt");
  ASSERT_TRUE(report) << report.error().message();
  for (const char* secret : {"dt-0123456789", "q-0123456789", "alice@example.com", "hunter2-0123", "curl-pass-0123",
                             "pg-pass-0123", "abcdefABCDEF012345678901", "emu-0123456789", "page-secret-0123",
                             "vault-secret-0123", "wJalrXUtnFEMI"}) {
    EXPECT_EQ(report->find(secret), std::string::npos) << secret << " in\n" << *report;
  }
  EXPECT_EQ(report->find(profile + "/"), std::string::npos) << *report;
  for (const char* kept : {"root = '~/projects'", "password=<redacted>", "log_level = 'debug'",
                           "api_url = 'http://127.0.0.1:9/v1?<q>'", "db = 'postgres://<redacted>@db/app'",
                           "curl -u <redacted> https://example.com/x", "EMU_TOKEN_X=<redacted>"}) {
    EXPECT_NE(report->find(kept), std::string::npos) << kept << " not in\n" << *report;
  }
}

TEST(DesktopCommands, TheReportLeavesTheSecretsOfTheConfigurationAndTheLogOut) {
  InOwnProcess(ReportWithoutSecrets);
}

void CloseArrivesAsJSON() {
  auto gui = GuiSession::Start();
  ASSERT_TRUE(gui) << gui.error().message();
  AppFolders home;
  testsupport::TempDir& dir = home.dir;
  testsupport::ClosedPort closed;
  ASSERT_TRUE(base::MkdirAll(dir.Join("config")));
  ASSERT_TRUE(base::WriteFileAtomic(dir.Join("config/config.toml"),
                                    "api_url = \"" + closed.URL() + "\"\ndevice_token = \"t0k\"\n"));
  testsupport::ScopedEnv agent_path("QUENLOR_AGENT_PATH", QUENLOR_AGENT_BIN);

  // Links to the agent once it listens, stops it, and reports what onClose heard.
  const std::string script = R"JS(
    const Q = window.__QUENLOR__;
    if (!Q || document.readyState !== "complete") return null;
    if (!window.__link) {
      window.__closed = [];
      const onFrame = Q.channel(() => {});
      const onClose = Q.channel(m => window.__closed.push(m));
      try { await Q.invoke("local_connect", {onFrame, onClose}); } catch (e) { return null; }
      window.__link = true;
      await Q.invoke("agent_stop", {});
    }
    if (window.__closed.length === 0) return null;
    return window.__closed.map(m => ({type: typeof m, binary: m instanceof ArrayBuffer, value: m}));)JS";
  const nlohmann::json heard = RunUntilAnswer(script);
  EXPECT_EQ(heard, nlohmann::json::parse(R"([{"type": "string", "binary": false, "value": "early eof"}])"));
}

TEST(DesktopCommands, TheLinksCloseReachesThePageAsAJSONString) { InOwnProcess(CloseArrivesAsJSON); }

// The page's theme command: a theme that could not be saved is an error and
// reaches no window; one that was saved is kept and sent to the windows.
void ThemeFromThePage() {
  auto gui = GuiSession::Start();
  ASSERT_TRUE(gui) << gui.error().message();
  AppFolders home;
  testsupport::TempDir& dir = home.dir;
  const std::string& config = home.config_dir;
  testsupport::ScopedEnv no_agent("QUENLOR_AGENT_PATH", dir.Join("no-agent"));
  // A folder where the settings file goes: the save fails.
  const std::string settings = config + "/desktop-settings.json";
  ASSERT_TRUE(base::MkdirAll(settings));

  // Sets the theme once; answers what the call gave and the theme events
  // that came, once the theme itself came when WAIT is true.
  const std::string script = R"JS(
    const Q = window.__QUENLOR__;
    if (!Q || document.readyState !== "complete") return null;
    if (!window.__themes) {
      window.__themes = [];
      window.__answers = {};
      await Q.listen("app://theme", (e) => window.__themes.push(e.payload));
    }
    if (!(THEME in window.__answers)) {
      let answer;
      try { answer = {ok: await Q.invoke("app_theme_set", {theme: THEME})}; } catch (e) { answer = {err: e}; }
      window.__answers[THEME] = answer;
    }
    if (WAIT && !window.__themes.includes(THEME)) return null;
    return {answer: window.__answers[THEME], themes: window.__themes.slice()};)JS";
  auto with = [&](const char* theme, bool wait) {
    std::string s = script;
    for (size_t at; (at = s.find("THEME")) != std::string::npos;) s.replace(at, 5, nlohmann::json(theme).dump());
    s.replace(s.find("WAIT"), 4, wait ? "true" : "false");
    return s;
  };
  nlohmann::json failed, saved;
  Options opts;
  opts.after_setup = [&](shell::Shell& sh) {
    Await(sh, with("dark", false), [&](const nlohmann::json& r) {
      failed = r;
      std::filesystem::remove_all(settings);
      Await(sh, with("light", true), [&](const nlohmann::json& r2) {
        saved = r2;
        sh.Exit(0);
      });
    });
  };
  ASSERT_EQ(RunApp(std::move(opts)), 0);
  ASSERT_TRUE(failed["answer"].contains("err")) << failed.dump();
  EXPECT_NE(failed["answer"]["err"].get<std::string>().find("desktop-settings.json"), std::string::npos)
      << failed.dump();
  EXPECT_EQ(saved["answer"], nlohmann::json({{"ok", nullptr}})) << saved.dump();
  auto file = base::ReadFile(settings);
  ASSERT_TRUE(file);
  EXPECT_EQ(nlohmann::json::parse(*file)["theme"], "light") << *file;
  // Events and answers reach the page in the order they were sent: a theme
  // event of the failed call would have come before the saved one's.
  EXPECT_EQ(saved["themes"], nlohmann::json::array({"light"})) << saved.dump();
}

TEST(DesktopCommands, AThemeFromThePageIsSavedAndSentOnlyWhenItCouldBeSaved) { InOwnProcess(ThemeFromThePage); }

// What logind holds now, as "what/who/mode".
std::vector<std::string> Inhibitors(const testing::PrivateBus& bus) {
  auto r = bus.Call("org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                    "ListInhibitors", nullptr, "(a(ssssuu))");
  if (!r) return {"ListInhibitors: " + r.error().message()};
  std::vector<std::string> out;
  GVariant* list = g_variant_get_child_value(*r, 0);
  for (gsize i = 0; i < g_variant_n_children(list); i++) {
    const char *what = nullptr, *who = nullptr, *why = nullptr, *mode = nullptr;
    guint32 uid = 0, pid = 0;
    g_variant_get_child(list, i, "(&s&s&s&suu)", &what, &who, &why, &mode, &uid, &pid);
    out.push_back(std::string(what) + "/" + who + "/" + mode);
  }
  g_variant_unref(list);
  g_variant_unref(*r);
  return out;
}

void KeepAwakeRunsWithTheApplication() {
  auto gui = GuiSession::Start();
  ASSERT_TRUE(gui) << gui.error().message();
  // logind on a system bus of the test's own.
  auto system = testing::PrivateBus::Start();
  ASSERT_TRUE(system) << system.error().message();
  auto logind = testing::Mock::Start(**system, "logind", "org.freedesktop.login1");
  ASSERT_TRUE(logind) << logind.error().message();
  testsupport::ScopedEnv system_bus("DBUS_SYSTEM_BUS_ADDRESS", (*system)->address());
  AppFolders home;
  testsupport::TempDir& dir = home.dir;
  const std::string& config = home.config_dir;
  testsupport::ScopedEnv no_agent("QUENLOR_AGENT_PATH", dir.Join("no-agent"));
  settings::AppSettings stored;
  stored.keep_awake = "always";
  ASSERT_TRUE(settings::SaveAppSettings(config, stored));

  const std::string script = R"JS(
    const Q = window.__QUENLOR__;
    if (!Q || document.readyState !== "complete") return null;
    const info = await Q.invoke("lid_awake_info", {});
    const on = await Q.invoke("lid_awake_set", {enabled: true});
    const afterOn = (await Q.invoke("app_settings_get", {})).awakeLidClosed;
    const off = await Q.invoke("lid_awake_set", {enabled: false});
    const afterOff = (await Q.invoke("app_settings_get", {})).awakeLidClosed;
    let missing = null;
    try { await Q.invoke("lid_awake_set", {}); } catch (e) { missing = e; }
    return {info, infoKeys: Object.keys(info), on, afterOn, off, afterOff, missing};)JS";
  nlohmann::json answers;
  std::vector<std::string> held;
  Options opts;
  opts.after_setup = [&](shell::Shell& sh) {
    Await(sh, script, [&](const nlohmann::json& r) {
      answers = r;
      // The loop's first pass runs as the application starts.
      testsupport::WaitUntil([&] { return !Inhibitors(**system).empty(); });
      held = Inhibitors(**system);
      sh.Exit(0);
    });
  };
  ASSERT_EQ(RunApp(std::move(opts)), 0);
  const bool battery = awake::ReadPower(awake::kPowerSupplyDir).has_battery;
  EXPECT_EQ(answers["info"], nlohmann::json({{"platform", "linux"}, {"hasBattery", battery}})) << answers.dump();
  EXPECT_EQ(answers["infoKeys"], nlohmann::json::array({"platform", "hasBattery"}));
  EXPECT_EQ(answers["on"], nullptr);
  EXPECT_EQ(answers["afterOn"], true);
  EXPECT_EQ(answers["off"], nullptr);
  EXPECT_EQ(answers["afterOff"], false);
  EXPECT_EQ(answers["missing"],
            "invalid args `enabled` for command `lid_awake_set`: command lid_awake_set missing required key enabled");
  EXPECT_EQ(held, std::vector<std::string>{"sleep/Quenlor/block"});
  // The application's end released it.
  EXPECT_TRUE(testsupport::WaitUntil([&] { return Inhibitors(**system).empty(); })) << Inhibitors(**system).size();
  EXPECT_FALSE(settings::LoadAppSettings(config).awake_lid_closed);
}

TEST(DesktopCommands, TheKeepAwakeLoopHoldsLogindsInhibitorAndTheLidCommandsAnswer) {
  InOwnProcess(KeepAwakeRunsWithTheApplication);
}

void SecureStoreFromThePage() {
  auto desk = KeyringDesktop::Start();
  ASSERT_TRUE(desk) << desk.error().message();
  AppFolders& home = (*desk)->home;
  testsupport::TempDir& dir = home.dir;
  testsupport::ScopedEnv no_agent("QUENLOR_AGENT_PATH", dir.Join("no-agent"));

  const std::string value = "s3cr\xC3\xABt \xF0\x9F\x94\x91";  // with a character above U+FFFF
  using nlohmann::json;
  // Each call an explicit array: a braced list of [name, args] pairs would read as an object.
  const json calls = json::array({
      json::array({"secure_get", {{"key", "api-token"}}}),
      json::array({"secure_set", {{"key", "api-token"}, {"value", value}}}),
      json::array({"secure_get", {{"key", "api-token"}}}),
      json::array({"secure_delete", {{"key", "api-token"}}}),
      json::array({"secure_get", {{"key", "api-token"}}}),
      json::array({"secure_delete", {{"key", "api-token"}}}),
      json::array({"secure_set", {{"key", "kept"}, {"value", "for later"}}}),
      json::array({"secure_set", {{"key", "long"}, {"value", std::string(1281, 'x')}}}),
  });
  std::string script = kInvokeAll;
  script.replace(script.find("CALLS"), 5, calls.dump());
  nlohmann::json answers = RunUntilAnswer(script);
  ASSERT_TRUE(answers.is_array() && answers.size() == calls.size() + 1) << answers.dump();
  answers.erase(answers.size() - 1);  // the status event's keys
  const json null_answer = {{"ok", nullptr}};
  const json want = json::array({
      null_answer, null_answer, {{"ok", value}}, null_answer, null_answer, null_answer, null_answer,
      {{"err", "Attribute 'password encoded as UTF-16' is longer than platform limit of 2560 chars"}},
  });
  EXPECT_EQ(answers, want);
  // What the page stored is the keyring's, under the application's identifier.
  auto kept = secure::SecureStore(context::kIdentifier).Get("kept");
  ASSERT_TRUE(kept) << kept.error().message();
  EXPECT_EQ(kept->value_or("<none>"), "for later");
}

TEST(DesktopCommands, ThePageKeepsSecretsInTheKeyring) { InOwnProcess(SecureStoreFromThePage); }

}  // namespace
}  // namespace quenlor::desktop::app
