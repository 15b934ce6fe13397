// Every page command of the running application: its kind as the
// application's dispatcher holds it, and the names and order of the members
// it reads from the body, as the page's own script finds them. Each member is
// found by sending the ones before it valid and it and the ones after it of
// the wrong type: the answer names it, so no body runs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "desktop/cmd/quenlor/app.h"
#include "desktop/cmd/quenlor/app_folders_test.h"
#include "desktop/cmd/quenlor/page_script_test.h"
#include "desktop/dispatch/dispatcher.h"
#include "desktop/shell/shell.h"
#include "desktop/testing/session.h"
#include "pkg/base/file.h"
#include "testsupport/scoped_env.h"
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

const char* KindName(std::optional<Kind> k) {
  if (!k) return "none";
  switch (*k) {
    case Kind::kSync:
      return "S";
    case Kind::kBackground:
      return "SB";
    case Kind::kAsync:
      return "A";
  }
  return "?";
}

void EveryCommandAsDeclared() {
  auto gui = GuiSession::Start();
  ASSERT_TRUE(gui) << gui.error().message();
  AppFolders home;
  testsupport::TempDir& dir = home.dir;
  NoOpener no_opener(dir);
  ASSERT_TRUE(no_opener.ok());
  testsupport::ScopedEnv no_agent("QUENLOR_AGENT_PATH", dir.Join("no-agent"));
  // An "open" that leaves a mark: off a Mac, opening Xcode starts nothing.
  const std::string bin = dir.Join("bin"), mark = dir.Join("open-ran");
  ASSERT_TRUE(base::MkdirAll(bin));
  ASSERT_TRUE(base::WriteFileAtomic(bin + "/open", "#!/bin/sh\ntouch '" + mark + "'\n", 0755));
  const char* old_path = getenv("PATH");
  testsupport::ScopedEnv path("PATH", bin + ":" + (old_path ? old_path : "/usr/bin:/bin"));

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

  std::map<std::string, std::optional<Kind>> kinds;
  std::vector<std::string> registered;
  json answers;
  Options opts;
  opts.commands_declared = [&](const dispatch::Dispatcher& d) {
    for (const auto& c : table) kinds[c.name] = d.KindOf(c.name);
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

  ASSERT_EQ(kinds.size(), table.size()) << "the commands were never declared";
  for (const auto& c : table) {
    EXPECT_EQ(KindName(kinds[c.name]), std::string(KindName(c.kind))) << c.name;
  }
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

TEST(DesktopCommandTable, EveryCommandHasItsKindAndReadsItsMembersInOrder) { InOwnProcess(EveryCommandAsDeclared); }

}  // namespace
}  // namespace quenlor::desktop::app
