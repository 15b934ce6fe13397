// Every page command of the running application, as the page's own script
// finds it: the names and order of the members it reads from the body, and
// where it runs, told by its answer while every worker of the application's
// runtime is held. Each member is found by sending the ones before it valid
// and it and the ones after it of the wrong type: the answer names it, so no
// body runs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "desktop/cmd/quenlor/app.h"
#include "desktop/cmd/quenlor/app_folders_test.h"
#include "desktop/cmd/quenlor/page_script_test.h"
#include "desktop/dispatch/dispatcher.h"
#include "desktop/shell/shell.h"
#include "desktop/testing/session.h"
#include "pkg/base/file.h"
#include "pkg/base/stop.h"
#include "testsupport/closed_port.h"
#include "testsupport/scoped_env.h"
#include "testsupport/standin.h"
#include "testsupport/tempdir.h"

namespace quenlor::desktop::app {
namespace {

using dispatch::Kind;
using nlohmann::json;
using testing::GuiSession;

constexpr Kind S = Kind::kSync;
constexpr Kind SB = Kind::kBackground;
constexpr Kind A = Kind::kAsync;

/// How a body member is read.
enum class M {
  kText,
  kOptText,
  kFlag,
  kU16,
  kU32,
  kI32,
  kI64,
  kU64,
  kNumber,
  kOptNumber,
  kTexts,
  kInt64s,
  kPairs,
  kRecord,
  kChannel
};

struct Member {
  const char* key;
  M kind;
};

struct Command {
  const char* name;
  /// Where it runs: S reads its members and runs its body on the main
  /// thread and answers from there; SB reads its members there, answers
  /// null at once and leaves its body to the runtime; A does all of it on
  /// the runtime.
  Kind kind;
  std::vector<Member> members;  // the body members, in reading order
  /// Also invoked with every member valid (an optional one null), where its
  /// body is harmless here (no program, service or file outside the test's
  /// folders), to see that the command is served and reads no more than its
  /// members.
  bool served = false;
};

// A channel the page's script makes in place of this value.
const json kChannel = {{"__make_channel", true}};

/// A value the member accepts. An optional member is left out instead, so
/// that a member read after it is only reached when it is indeed optional.
std::optional<json> Valid(M m) {
  switch (m) {
    case M::kText:
      return "x";
    case M::kOptText:
      return std::nullopt;
    case M::kFlag:
      return false;
    case M::kU16:
    case M::kU32:
    case M::kI32:
    case M::kI64:
    case M::kU64:
      return 1;
    case M::kNumber:
      return 1.5;
    case M::kOptNumber:
      return std::nullopt;
    case M::kTexts:
      return json::array({"x"});
    case M::kInt64s:
      return json::array({1});
    case M::kPairs:
      return json::array({json::array({"a", "b"})});
    case M::kRecord:
      return json::object();
    case M::kChannel:
      return kChannel;
  }
  return std::nullopt;
}

bool Optional(M m) { return m == M::kOptText || m == M::kOptNumber; }

/// The value a call gives a member before the one it is about: a valid one,
/// and null for an optional member (null counts as absent).
json Given(M m) {
  if (Optional(m)) return nullptr;
  return *Valid(m);
}

/// A value of the wrong type for the member, and the reason the answer gives
/// for it: the reason names the kind read, so a member of another kind (a
/// 32-bit number in place of a 16-bit one, say) is told apart.
std::pair<json, std::string> Wrong(M m) {
  auto number = [](const char* kind) {
    return std::pair<json, std::string>("x", std::string("invalid type: string \"x\", expected ") + kind);
  };
  switch (m) {
    case M::kText:
    case M::kOptText:
      return {5, "invalid type: integer `5`, expected a string"};
    case M::kFlag:
      return {"x", "invalid type: string \"x\", expected a boolean"};
    case M::kU16:
      return number("u16");
    case M::kU32:
      return number("u32");
    case M::kI32:
      return number("i32");
    case M::kI64:
      return number("i64");
    case M::kU64:
      return number("u64");
    case M::kNumber:
      return number("f64");
    case M::kOptNumber:
      return number("f32");
    case M::kTexts:
      return {json::array({5}), "invalid type: integer `5`, expected a string"};
    case M::kInt64s:
      return {json::array({"x"}), "invalid type: string \"x\", expected i64"};
    case M::kPairs:
      return {json::array({json::array({"a"})}), "invalid length 1, expected a tuple of size 2"};
    case M::kRecord:
      return {"x", "invalid type: string \"x\", expected struct AppSettings"};
    case M::kChannel:
      return {5, "not a callback channel"};
  }
  return {nullptr, ""};
}

// The commands; desktop/page/commands.mjs reads this table to write the
// page's command declaration, so each entry keeps this form. The handle, the
// calling window and the state objects are not body members; a command whose
// body is the raw request body is listed with its kind alone. The commands
// answered by the dispatcher itself are synchronous.
const std::vector<Command>& Commands() {
  using enum M;
  static const std::vector<Command> table = {
      // The agent and its settings.
      {"agent_status", S, {}, true},
      {"agent_logs", S, {}, true},
      {"agent_start", S, {}, true},
      {"agent_stop", S, {}, true},
      {"agent_restart", S, {}, true},
      {"config_path", S, {}, true},
      {"open_config", S, {}, true},
      {"settings_agent_get", S, {}, true},
      {"settings_set_api_url", S, {{"url", kText}}},
      {"settings_set_feature", S, {{"name", kText}, {"value", kFlag}}},
      {"settings_set_files_root", S, {{"path", kText}}},
      {"settings_set_forward_ports", S, {{"ports", kInt64s}}},
      {"settings_set_log_level", S, {{"level", kText}}},
      {"settings_set_scrollback", S, {{"bytes", kI64}}},
      {"settings_unpair", S, {}, true},
      {"start_pairing", S, {}, true},
      {"stop_pairing", S, {}, true},
      {"dev_log", S, {{"level", kText}, {"message", kText}}, true},
      // The desktop application.
      {"open_main_window", S, {{"view", kOptText}, {"anchor", kOptText}}, true},
      {"open_pane_window", A, {{"pane", kText}}},
      {"open_privacy_settings", A, {{"pane", kText}}},
      {"tray_show", S, {}, true},
      {"tray_hide", S, {}, true},
      {"app_theme_set", S, {{"theme", kText}}},
      {"app_restart", S, {}},
      {"desktop_host_info", S, {}, true},
      {"launch_at_login_get", S, {}, true},
      {"launch_at_login_set", S, {{"enabled", kFlag}}},
      {"app_settings_get", S, {}, true},
      {"app_settings_set", S, {{"settings", kRecord}}},
      {"provider_api_key_status", S, {}, true},
      {"set_provider_api_key", S, {{"provider", kText}, {"key", kText}}},
      {"lid_awake_info", S, {}, true},
      {"lid_awake_set", A, {{"enabled", kFlag}}},
      {"browser_settings_set", S, {{"userProfile", kFlag}}},
      {"live_browser_state", S, {}, true},
      {"export_diagnostics", S, {}, true},
      {"full_disk_access", S, {}, true},
      {"open_full_disk_access_settings", S, {}, true},
      {"request_screen_recording", S, {}, true},
      {"screen_recording_permission", S, {}, true},
      // The page's stores.
      {"kv_keys", A, {}, true},
      {"kv_get", A, {{"keys", kTexts}}, true},
      {"kv_set", A, {{"entries", kPairs}}},
      {"kv_remove", A, {{"keys", kTexts}}},
      {"secure_get", A, {{"key", kText}}},
      {"secure_set", A, {{"key", kText}, {"value", kText}}},
      {"secure_delete", A, {{"key", kText}}},
      // The page's links to the agent and to local ports.
      {"local_connect", A, {{"onFrame", kChannel}, {"onClose", kChannel}}},
      {"local_send", A, {}},
      {"local_disconnect", A, {}, true},
      {"tcp_listen", A, {{"port", kU16}, {"onEvent", kChannel}}},
      {"tcp_send", A, {}},
      {"tcp_unlisten", A, {{"server", kU32}}},
      // The account, the coding-model providers and hosting approvals.
      {"account_get", S, {}, true},
      {"start_email_login", A, {{"email", kText}}},
      {"verify_email_login", A, {{"email", kText}, {"code", kText}}},
      {"social_sign_in", A, {{"provider", kText}}},
      {"account_sign_out", A, {}, true},
      {"ai_auth_status", S, {}, true},
      {"pi_login_start", A, {{"provider", kText}}},
      {"pi_login_input", A, {{"value", kText}}},
      {"pi_login_abort", S, {}, true},
      {"provider_sign_out", S, {{"provider", kText}}},
      {"hosting_pending", S, {}, true},
      {"hosting_answer", S, {{"id", kText}, {"allow", kFlag}}},
      {"hosting_approvals_get", A, {}, true},
      {"hosting_approvals_link", A, {{"minter", kText}}},
      {"hosting_approvals_set_auto", A, {{"enabled", kFlag}}},
      {"hosting_approvals_disable", A, {}, true},
      // Local models.
      {"llm_status", A, {}, true},
      {"llm_install", SB, {}},
      {"llm_models", A, {}, true},
      {"llm_library", A, {{"query", kText}}},
      {"llm_pull", SB, {{"name", kText}}},
      {"llm_start", A, {}, true},
      {"llm_stop", A, {}, true},
      {"llm_delete", A, {{"name", kText}}},
      // Capture, recordings, the live drive and speech.
      {"capture_info", S, {}, true},
      {"capture_list_windows", A, {}, true},
      {"capture_start", A, {{"app", kText}, {"onFrame", kChannel}}},
      {"capture_stop", A, {}, true},
      {"frames_screenshot", A, {{"x", kNumber}, {"y", kNumber}, {"w", kNumber}, {"h", kNumber}}},
      {"live_drive_state", S, {}, true},
      {"live_drive_stop", A, {{"pid", kI32}}},
      {"recording_start", S, {}, true},
      {"recording_frame", A, {}},
      {"recording_stop",
       A,
       {{"id", kText},
        {"name", kText},
        {"stepsJson", kText},
        {"startedAt", kText},
        {"durationMs", kU64},
        {"project", kOptText}},
       true},
      {"recording_cancel", S, {{"id", kText}}, true},
      {"recording_list", S, {{"project", kOptText}}, true},
      {"recording_read", A, {{"path", kText}}, true},
      // Asking the file manager may wait on the session bus: off the main thread.
      {"recording_reveal", A, {{"path", kText}}},
      {"speech_speak", A, {{"text", kText}, {"locale", kText}, {"rate", kOptNumber}, {"onEvent", kChannel}}},
      {"speech_speak_stop", A, {}, true},
      {"speech_listen", A, {{"locale", kText}, {"file", kOptText}, {"onEvent", kChannel}}},
      {"speech_listen_stop", A, {}, true},
      {"speech_listen_abort", A, {}, true},
      {"speech_request", A, {{"what", kText}}},
      {"speech_status", A, {}, true},
      // The toolchain and the emulators. Tool detection runs probe programs,
      // and measuring or removing a component walks a large tree: those run
      // off the main thread.
      {"deps_status", A, {}, true},
      {"deps_install", SB, {{"tools", kTexts}}},
      {"ios_setup_checks", A, {}, true},
      {"ios_open_xcode", S, {}, true},
      {"emu_configured", S, {}, true},
      {"emu_setup", SB, {{"platform", kText}}},
      {"emu_os_versions", S, {{"platform", kText}}, true},
      {"emu_os_download", SB, {{"platform", kText}, {"id", kText}}},
      {"emulator_declutter_get", S, {}, true},
      {"emulator_declutter_set", S, {{"enabled", kFlag}}},
      {"toolchain_usage", A, {}, true},
      {"toolchain_remove", A, {{"id", kText}}, true},
      // The application's updates. An install copies the install folder
      // aside: off the main thread.
      {"check_updates", A, {}, true},
      {"update_ready", S, {}, true},
      {"update_install", A, {}, true},
  };
  return table;
}

// Every invocation in one page script, in order; a value marked so becomes a
// callback channel of the page's bridge.
constexpr const char* kInvokeAll = R"JS(
  const Q = window.__QUENLOR__;
  if (!Q || document.readyState !== "complete") return null;
  const value = (v) => (v !== null && typeof v === "object" && v.__make_channel ? Q.channel(() => {}) : v);
  const out = [];
  for (const [cmd, args] of CALLS) {
    const sent = {};
    for (const [k, v] of Object.entries(args)) sent[k] = value(v);
    try {
      out.push({ok: await Q.invoke(cmd, sent)});
    } catch (e) {
      out.push({err: String(e)});
    }
  }
  for (const [cmd, headers] of BYTES) {
    try {
      out.push({ok: await Q.invokeBytes(cmd, new Uint8Array([1, 2, 3]), headers)});
    } catch (e) {
      out.push({err: String(e)});
    }
  }
  return out;)JS";

// A command that reads the raw request body, sent bytes: a frame of a
// recording reads its two headers in turn, before the bytes; the link to the
// agent and the forwards take the bytes as they are, and with no link open
// each refuses three stray bytes for its own reason.
struct BytesCall {
  const char* command;
  json headers;
  const char* err;  // the answer expected
};
const BytesCall kBytesCalls[] = {
    {"recording_frame", json::object(), "missing x-rec-id"},
    {"recording_frame", {{"x-rec-id", "r1"}}, "missing x-ts"},
    {"local_send", json::object(), "not connected"},
    {"tcp_send", json::object(), "short frame"},
};

/// The folders of a run of the application, no agent, and an "open" on the
/// path that leaves a mark: off a Mac, opening Xcode starts nothing.
struct TableRun {
  AppFolders home;
  NoOpener no_opener{home.dir};
  testsupport::ScopedEnv no_agent{"QUENLOR_AGENT_PATH", home.dir.Join("no-agent")};
  const std::string bin = home.dir.Join("bin"), mark = home.dir.Join("open-ran");
  const bool ok = no_opener.ok() && base::MkdirAll(bin) &&
                  base::WriteFileAtomic(bin + "/open", "#!/bin/sh\ntouch '" + mark + "'\n", 0755);
  testsupport::ScopedEnv path{"PATH", bin + ":" + (getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin")};
};

void EveryCommandAsDeclared() {
  auto gui = GuiSession::Start();
  ASSERT_TRUE(gui) << gui.error().message();
  TableRun run;
  ASSERT_TRUE(run.ok);
  const std::string& mark = run.mark;

  const auto& table = Commands();
  std::set<std::string> names;
  for (const auto& c : table) names.insert(c.name);
  ASSERT_EQ(table.size(), 114u);
  ASSERT_EQ(names.size(), table.size());

  // What each invocation is for: the answer expected, or none for a command
  // served with valid members.
  struct Expect {
    const Command* command;
    std::optional<std::string> err;
  };
  auto invalid = [](const Command& c, const Member& m, const std::string& reason) {
    return std::string("invalid args `") + m.key + "` for command `" + c.name + "`: " + reason;
  };
  std::vector<Expect> expects;
  json calls = json::array();
  // Each member of the wrong type, the ones before it valid (an optional one
  // left out).
  for (const auto& c : table) {
    for (size_t i = 0; i < c.members.size(); i++) {
      json args = json::object();
      for (size_t j = 0; j < i; j++) {
        if (auto v = Valid(c.members[j].kind)) args[c.members[j].key] = *v;
      }
      for (size_t j = i; j < c.members.size(); j++) args[c.members[j].key] = Wrong(c.members[j].kind).first;
      calls.push_back({c.name, args});
      expects.push_back({&c, invalid(c, c.members[i], Wrong(c.members[i].kind).second)});
    }
  }
  // Each required member left out, the ones before it valid (an optional one
  // null): an optional member read as required, or a required one read as
  // optional, gives another answer.
  for (const auto& c : table) {
    for (size_t i = 0; i < c.members.size(); i++) {
      if (Optional(c.members[i].kind)) continue;
      json args = json::object();
      for (size_t j = 0; j < i; j++) args[c.members[j].key] = Given(c.members[j].kind);
      calls.push_back({c.name, args});
      const std::string key = c.members[i].key;
      expects.push_back(
          {&c, invalid(c, c.members[i], "command " + std::string(c.name) + " missing required key " + key)});
    }
  }
  // Every member valid, an optional one null.
  for (const auto& c : table) {
    if (!c.served) continue;
    json args = json::object();
    for (const auto& m : c.members) args[m.key] = Given(m.kind);
    calls.push_back({c.name, args});
    expects.push_back({&c, std::nullopt});
  }

  std::vector<std::string> registered;
  bool declared = false;
  json answers;
  Options opts;
  opts.commands_declared = [&](const dispatch::Dispatcher& d) {
    declared = true;
    registered = d.Names();
  };
  json bytes = json::array();
  for (const auto& b : kBytesCalls) bytes.push_back({b.command, b.headers});
  std::string script = kInvokeAll;
  script.replace(script.find("CALLS"), 5, calls.dump());
  script.replace(script.find("BYTES"), 5, bytes.dump());
  opts.after_setup = [&](shell::Shell& sh) {
    Await(sh, script, [&](const json& r) {
      answers = r;
      sh.Exit(0);
    });
  };
  ASSERT_EQ(RunApp(std::move(opts)), 0);

  ASSERT_TRUE(declared) << "the commands were never declared";
  // No command beyond the table: the dispatcher's own are in it too.
  std::set<std::string> own;
  {
    dispatch::Dispatcher bare({.post = [](std::function<void()>) {}, .restart_app = nullptr, .open_channel = nullptr});
    for (const auto& n : bare.Names()) own.insert(n);
  }
  EXPECT_FALSE(own.empty());
  for (const auto& n : own) EXPECT_TRUE(names.contains(n)) << "the dispatcher's own " << n << " is not in the table";
  for (const auto& n : registered) {
    EXPECT_TRUE(names.contains(n)) << "the application serves " << n << ", which is not in the table";
  }
  EXPECT_EQ(std::set<std::string>(registered.begin(), registered.end()), names);

  ASSERT_TRUE(answers.is_array() && answers.size() == expects.size() + std::size(kBytesCalls)) << answers.dump();
  for (size_t i = 0; i < expects.size(); i++) {
    const auto& e = expects[i];
    const auto& a = answers[i];
    SCOPED_TRACE(std::string(e.command->name) + " " + calls[i][1].dump() + " -> " + a.dump());
    if (e.err) {
      EXPECT_EQ(a, json({{"err", *e.err}}));
      continue;
    }
    // Served: whatever its body makes of it here, it is no placeholder and
    // its members were all read as sent.
    if (!a.contains("err")) continue;
    ASSERT_TRUE(a["err"].is_string());
    const std::string err = a["err"];
    EXPECT_NE(err, "not available yet");
    EXPECT_FALSE(err.starts_with("Command ")) << err;
    EXPECT_FALSE(err.starts_with("invalid args")) << err;
  }
  for (size_t i = 0; i < std::size(kBytesCalls); i++) {
    const auto& b = kBytesCalls[i];
    const auto& a = answers[expects.size() + i];
    SCOPED_TRACE(std::string(b.command) + " bytes, headers " + b.headers.dump() + " -> " + a.dump());
    EXPECT_EQ(a, json({{"err", b.err}}));
  }
  // Opening Xcode answered null and started no program.
  for (size_t i = 0; i < expects.size(); i++) {
    if (std::string(expects[i].command->name) == "ios_open_xcode") {
      EXPECT_EQ(answers[i], json({{"ok", nullptr}}));
    }
  }
  EXPECT_FALSE(base::FileExists(mark));
}

// A valid call of each command that answers at once and leaves its body to
// the runtime; here each body ends in a failure that only its events tell
// (no model server or release host, no such platform; a tool of no known
// name is not installed and says nothing).
struct BackgroundCall {
  const char* command;
  json args;
  const char* event;  // the event that ends the body's work, or nullptr
  json ended;         // members of that event's payload
};
const BackgroundCall kBackgroundCalls[] = {
    {"llm_install", json::object(), "llm://progress", {{"done", true}}},
    {"llm_pull", {{"name", "x"}}, "llm://pull", {{"name", "x"}, {"done", true}}},
    {"deps_install", {{"tools", {"no-such-tool"}}}, nullptr, nullptr},
    {"emu_setup", {{"platform", "no-such-platform"}}, "emu://progress", {{"platform", "no-such-platform"}, {"done", true}}},
    {"emu_os_download",
     {{"platform", "no-such-image-platform"}, {"id", "x"}},
     "emu://progress",
     {{"platform", "no-such-image-platform"}, {"done", true}}},
};

// The library searches that hold the runtime's workers: more than it has,
// so that every task posted after them waits until one of them ends.
constexpr int kHolds = 12;

constexpr const char* kHold = R"JS(
  const Q = window.__QUENLOR__;
  if (!Q || document.readyState !== "complete") return null;
  window.__held = [];
  for (let i = 0; i < HOLDS; i++) {
    Q.invoke("llm_library", {query: "held"}).then((v) => window.__held.push(v), (e) => window.__held.push({err: String(e)}));
  }
  return true;)JS";

// Sends every probe without waiting; each answer and each event of the
// background work is logged with whether it came after the release was
// marked.
constexpr const char* kProbe = R"JS(
  const Q = window.__QUENLOR__;
  const value = (v) => (v !== null && typeof v === "object" && v.__make_channel ? Q.channel(() => {}) : v);
  const p = (window.__probe = {released: false, log: [], events: []});
  for (const event of ["llm://progress", "llm://pull", "emu://progress"]) {
    await Q.listen(event, (e) => p.events.push({event, payload: e.payload, late: p.released}));
  }
  PROBES.forEach(([cmd, args, headers], i) => {
    const sent = {};
    for (const [k, v] of Object.entries(args)) sent[k] = value(v);
    const call = headers === null ? Q.invoke(cmd, sent) : Q.invokeBytes(cmd, new Uint8Array([1, 2, 3]), headers);
    call.then((ok) => p.log.push({i, late: p.released, ok}), (e) => p.log.push({i, late: p.released, err: String(e)}));
  });
  return true;)JS";

std::string WithNumber(std::string script, const char* name, size_t n) {
  return script.replace(script.find(name), std::string_view(name).size(), std::to_string(n));
}

/// Every command invoked while the runtime's workers are all busy: those
/// of kind S and SB are answered then, those of kind A only once the
/// workers are free again.
void EveryCommandAnsweredAsItsKindSays() {
  auto gui = GuiSession::Start();
  ASSERT_TRUE(gui) << gui.error().message();
  TableRun run;
  ASSERT_TRUE(run.ok);

  // The model library's site answers a search only once released; the
  // release is raised on every way out.
  const base::Stop release;
  auto arrived = std::make_shared<std::atomic<int>>(0);
  testsupport::StandIn library;
  library.Route("GET", "/search", [release, arrived](const testsupport::StandIn::Request&) {
    ++*arrived;
    release.WaitFor(std::chrono::seconds(120));
    return testsupport::StandIn::Reply(200, "<html></html>", {{"Content-Type", "text/html"}});
  });
  std::shared_ptr<void> release_at_end(nullptr, [release](void*) { release.Raise(); });
  testsupport::ClosedPort no_model_server;

  // The probes: each command with its first member of the wrong type, else
  // with its harmless valid call, else with its bytes; and the background
  // commands' valid calls. The restart of the application is left out.
  struct Probe {
    const Command* command;
    bool late;                       // answered only after the release
    std::optional<json> answer;      // the answer expected, when it is known
  };
  std::vector<Probe> probes;
  json sent = json::array();
  std::set<std::string> probed;
  for (const auto& c : Commands()) {
    const bool late = c.kind == A;
    if (!c.members.empty()) {
      json args = json::object();
      for (const auto& m : c.members) args[m.key] = Wrong(m.kind).first;
      const auto& first = c.members.front();
      sent.push_back({c.name, args, nullptr});
      probes.push_back({&c, late,
                        json({{"err", std::string("invalid args `") + first.key + "` for command `" + c.name +
                                          "`: " + Wrong(first.kind).second}})});
    } else if (c.served) {
      sent.push_back({c.name, json::object(), nullptr});
      probes.push_back({&c, late, std::nullopt});
    } else {
      for (const auto& b : kBytesCalls) {
        if (std::string(b.command) != c.name) continue;
        sent.push_back({c.name, json::object(), b.headers});
        probes.push_back({&c, late, json({{"err", b.err}})});
        break;
      }
    }
    if (!probes.empty() && probes.back().command == &c) probed.insert(c.name);
  }
  for (const auto& b : kBackgroundCalls) {
    const Command* c = nullptr;
    for (const auto& x : Commands())
      if (std::string(x.name) == b.command) c = &x;
    ASSERT_NE(c, nullptr) << b.command;
    sent.push_back({b.command, b.args, nullptr});
    probes.push_back({c, c->kind == A, json({{"ok", nullptr}})});
    probed.insert(b.command);
  }
  for (const auto& c : Commands()) {
    if (std::string(c.name) != "app_restart") {
      EXPECT_TRUE(probed.contains(c.name)) << c.name << " is not probed";
    }
    if (c.kind == SB) {
      bool valid = false;
      for (const auto& b : kBackgroundCalls) valid = valid || std::string(b.command) == c.name;
      EXPECT_TRUE(valid) << c.name << " has no valid call";
    }
  }
  size_t at_once = 0;
  for (const auto& p : probes) at_once += p.late ? 0 : 1;

  // Whether an event of the log ends a background call's work.
  auto ends = [](const BackgroundCall& b, const json& e) {
    if (!b.event || e.value("event", "") != b.event || !e["payload"].is_object()) return false;
    for (const auto& [k, v] : b.ended.items())
      if (!e["payload"].contains(k) || e["payload"][k] != v) return false;
    return true;
  };
  json log, held, events;
  bool released = false;
  Options opts;
  toolchain::OllamaHosts hosts;
  hosts.source = hosts.api = hosts.compat = "https://127.0.0.1:1";
  hosts.library = library.URL();
  opts.model_server_hosts = hosts;
  opts.model_server_port = no_model_server.Port();
  std::thread driver;
  opts.after_setup = [&](shell::Shell& sh) {
    driver = std::thread([&, page = std::make_shared<PageDriver>(sh)] {
      struct ExitAtEnd {
        PageDriver& p;
        const base::Stop& release;
        ~ExitAtEnd() {
          release.Raise();
          p.Exit();
        }
      } exit_at_end{*page, release};
      const std::string hold = WithNumber(kHold, "HOLDS", kHolds);
      ASSERT_TRUE(testsupport::WaitUntil([&] { return page->Run(hold) == json(true); }, std::chrono::seconds(60)));
      // Every worker has taken a search; the rest wait behind them.
      ASSERT_TRUE(testsupport::WaitUntil([&] { return *arrived >= 1; }, std::chrono::seconds(30)));
      std::string probe = kProbe;
      probe.replace(probe.find("PROBES"), 6, sent.dump());
      ASSERT_EQ(page->Run(probe), json(true));
      // The answers that come at once, or what has come when they do not
      // (in less than the 15 seconds after which a search gives up).
      testsupport::WaitUntil(
          [&] {
            const json n = page->Run("return window.__probe.log.length;");
            return n.is_number() && n.get<size_t>() >= at_once;
          },
          std::chrono::seconds(10));
      ASSERT_EQ(page->Run("window.__probe.released = true; return true;"), json(true));
      released = true;
      release.Raise();
      const std::string all = WithNumber(WithNumber(R"JS(
        const p = window.__probe;
        return p.log.length === ALL && window.__held.length === HOLDS
          ? {log: p.log, held: window.__held, events: p.events}
          : null;)JS",
                                                    "ALL", probes.size()),
                                         "HOLDS", kHolds);
      ASSERT_TRUE(testsupport::WaitUntil(
          [&] {
            const json r = page->Run(all);
            if (!r.is_object()) return false;
            log = r["log"];
            held = r["held"];
            events = r["events"];
            // And the background work has ended.
            for (const auto& b : kBackgroundCalls) {
              bool ended = !b.event;
              for (const auto& e : events) ended = ended || ends(b, e);
              if (!ended) return false;
            }
            return true;
          },
          std::chrono::seconds(60)));
    });
  };
  ASSERT_EQ(RunApp(std::move(opts)), 0);
  if (driver.joinable()) driver.join();
  ASSERT_TRUE(released);
  ASSERT_TRUE(log.is_array() && log.size() == probes.size()) << log.dump();
  // The searches held their workers until the release: none ended on its own time limit.
  for (const auto& h : held) EXPECT_EQ(h, json({{"models", json::array()}, {"offline", false}}));

  for (const auto& entry : log) {
    const size_t i = entry["i"].get<size_t>();
    ASSERT_LT(i, probes.size());
    const Probe& p = probes[i];
    json answer = entry;
    answer.erase("i");
    answer.erase("late");
    SCOPED_TRACE(std::string(p.command->name) + " " + sent[i][1].dump() + " -> " + answer.dump());
    EXPECT_EQ(entry["late"].get<bool>(), p.late)
        << (p.late ? "answered while the runtime was busy" : "answered only once the runtime was free");
    if (p.answer) {
      EXPECT_EQ(answer, *p.answer);
    } else if (answer.contains("err")) {
      const std::string err = answer["err"];
      EXPECT_NE(err, "not available yet");
      EXPECT_FALSE(err.starts_with("invalid args")) << err;
    }
  }
  // The background work ran on the runtime: it ended only once the runtime was free.
  for (const auto& b : kBackgroundCalls) {
    if (!b.event) continue;
    for (const auto& e : events) {
      if (ends(b, e)) {
        EXPECT_TRUE(e["late"].get<bool>()) << b.command << " ended while the runtime was busy";
      }
    }
  }
  EXPECT_FALSE(base::FileExists(run.mark));
}

TEST(DesktopCommandTable, EveryCommandReadsItsMembersInOrder) { InOwnProcess(EveryCommandAsDeclared); }
TEST(DesktopCommandTable, EveryCommandIsAnsweredFromWhereItsKindSays) { InOwnProcess(EveryCommandAnsweredAsItsKindSays); }

}  // namespace
}  // namespace quenlor::desktop::app
