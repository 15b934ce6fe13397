#include "desktop/startup/startup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace quenlor::desktop::startup {
namespace {

TEST(SetupApp, TheDecisionFollowsRelaunchThenPairingThenFlags) {
  struct Case {
    const char* name;
    std::optional<Relaunch> relaunch;
    bool paired;
    StartFlags flags;
    bool agent, window;
  };
  const Case cases[] = {
      {"first start, not paired", std::nullopt, false, {true, true}, false, true},
      {"paired, defaults", std::nullopt, true, {}, true, true},
      {"paired, tray only", std::nullopt, true, {false, true}, false, false},
      {"relaunch beats pairing", Relaunch{true, false}, false, {false, false}, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> calls;
    bool paired_asked = false;
    Steps s;
    s.restore_after_relaunch = [&] { return c.relaunch; };
    s.is_paired = [&] {
      paired_asked = true;
      return c.paired;
    };
    s.load_start_flags = [&] { return c.flags; };
    s.start_agent = [&] { calls.push_back("agent"); };
    s.show_main_window = [&] { calls.push_back("window"); };
    ASSERT_TRUE(SetupApp(s));
    std::vector<std::string> want;
    if (c.agent) want.push_back("agent");
    if (c.window) want.push_back("window");
    EXPECT_EQ(calls, want);
    EXPECT_EQ(paired_asked, !c.relaunch.has_value());
  }
}

TEST(SetupApp, StepsRunInOrderAndATrayFailureStopsEverything) {
  std::vector<std::string> calls;
  auto step = [&](const char* name) { return [&calls, name] { calls.push_back(name); }; };
  Steps s;
  s.version = "0.2.48";
  s.capture_desktop_start = [&](const std::string& v) { calls.push_back("start " + v); };
  s.create_tray = [&] {
    calls.push_back("tray");
    return base::Ok();
  };
  s.selftest_crash_switch = step("crash switch");
  s.start_update_loop = step("update loop");
  s.start_keep_awake_loop = step("keep awake");
  s.launch_at_login_enabled = [&]() -> base::Result<bool> {
    calls.push_back("login?");
    return true;
  };
  s.launch_at_login_enable = [&] {
    calls.push_back("login renew");
    return base::Status(base::Fail("no entry"));  // ignored
  };
  s.start_model_server = step("model server");
  s.load_account = step("account");
  s.apply_staged_git = step("git");
  s.is_paired = [] { return true; };
  s.start_agent = step("agent");
  s.show_main_window = step("window");
  ASSERT_TRUE(SetupApp(s));
  auto at = [&](const std::string& name) {
    auto it = std::find(calls.begin(), calls.end(), name);
    EXPECT_NE(it, calls.end()) << name << " never ran";
    return it - calls.begin();
  };
  // The orders that matter: the start event comes first, so that even a run
  // whose tray fails has one; the tray is up before any background work;
  // launch at login is renewed only once it was found registered, and its
  // failure stops nothing; the agent starts and the window shows once every
  // other step has run.
  EXPECT_EQ(calls.size(), 12u);
  EXPECT_EQ(at("start 0.2.48"), 0);
  EXPECT_EQ(at("tray"), 1);
  EXPECT_LT(at("login?"), at("login renew"));
  for (const char* other :
       {"crash switch", "update loop", "keep awake", "login renew", "model server", "account", "git"}) {
    EXPECT_LT(at(other), at("agent")) << other;
    EXPECT_LT(at(other), at("window")) << other;
  }

  // Not registered: nothing is renewed.
  calls.clear();
  s.launch_at_login_enabled = [&]() -> base::Result<bool> {
    calls.push_back("login?");
    return false;
  };
  ASSERT_TRUE(SetupApp(s));
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "login renew"), 0);
  EXPECT_EQ(calls.back(), "window");

  calls.clear();
  s.create_tray = [&] {
    calls.push_back("tray");
    return base::Status(base::Fail("no tray"));
  };
  auto st = SetupApp(s);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "no tray");
  EXPECT_EQ(calls, (std::vector<std::string>{"start 0.2.48", "tray"}));
}

}  // namespace
}  // namespace quenlor::desktop::startup
