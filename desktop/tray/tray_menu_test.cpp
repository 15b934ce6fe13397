#include "desktop/tray/tray_menu.h"

#include <gtest/gtest.h>

#include <deque>
#include <map>

namespace quenlor::desktop::tray {
namespace {

std::vector<MenuItem> Rows(std::initializer_list<const char*> ids) {
  static const std::map<std::string, std::string> labels = {
      {"open", "Open Quenlor"},   {"start", "Start Agent"}, {"stop", "Stop Agent"},
      {"restart", "Restart Agent"}, {"config", "Open Config"}, {"quit", "Quit"}};
  std::vector<MenuItem> rows;
  for (const char* id : ids) {
    if (*id == '-') {
      rows.push_back({});
    } else if (std::string(id).starts_with("update ")) {
      rows.push_back({"update", "Restart to Update (" + std::string(id + 7) + ")"});
    } else {
      rows.push_back({id, labels.at(id)});
    }
  }
  return rows;
}

TEST(TrayMenu, SevenItemsAndThreeSeparatorsAndTheReadyUpdateBelowOpen) {
  EXPECT_EQ(BuildTrayMenu(std::nullopt), Rows({"open", "-", "start", "stop", "restart", "-", "config", "-", "quit"}));
  EXPECT_EQ(BuildTrayMenu("0.2.49"),
            Rows({"open", "update 0.2.49", "-", "start", "stop", "restart", "-", "config", "-", "quit"}));
}

// Records what the hooks were asked, in order; the agent's work is queued
// as the runtime would run it, off the caller's thread.
struct Recorder {
  std::vector<std::string> calls;
  std::deque<std::function<void()>> queue;
  base::Status update = base::Fail("No update is ready.");
  base::Result<std::string> config_dir = std::string("/home/u/.config/quenlor");

  Actions Make() {
    Actions a;
    a.show_main_window = [this] { calls.push_back("show"); };
    a.start_agent = [this] { calls.push_back("start"); };
    a.stop_agent = [this] { calls.push_back("stop"); };
    a.restart_agent = [this] { calls.push_back("restart"); };
    a.install_update = [this] {
      calls.push_back("install");
      return update;
    };
    a.config_dir = [this] { return config_dir; };
    a.open_path = [this](const std::string& p) {
      calls.push_back("open " + p);
      return base::Ok();
    };
    a.exit_app = [this](int status) { calls.push_back("exit " + std::to_string(status)); };
    a.post = [this](std::function<void()> f) { queue.push_back(std::move(f)); };
    return a;
  }
  void RunQueue() {
    while (!queue.empty()) {
      auto f = std::move(queue.front());
      queue.pop_front();
      f();
    }
  }
};

TEST(TrayMenu, EachItemCallsItsActionAndTheAgentsWorkLeavesTheMainThread) {
  const struct {
    const char* id;
    bool posted;
    std::vector<std::string> calls;
  } cases[] = {
      {"open", false, {"show"}},
      {"start", true, {"start"}},
      {"stop", true, {"stop"}},
      {"restart", true, {"restart"}},
      {"update", true, {"install"}},
      {"config", true, {"open /home/u/.config/quenlor/config.toml"}},
      {"quit", true, {"stop", "exit 0"}},
      {"", false, {}},
      {"Open", false, {}},
      {"quit ", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    Recorder r;
    r.update = base::Ok();
    OnTrayMenu(r.Make(), c.id);
    if (c.posted) {
      EXPECT_EQ(r.calls, std::vector<std::string>{}) << "ran on the menu's thread";
    }
    r.RunQueue();
    EXPECT_EQ(r.calls, c.calls);
  }
}

TEST(TrayMenu, FailuresOfUpdateAndOpenerAreReportedOrIgnored) {
  {  // the update is no longer ready: one line on the real standard error
    Recorder r;
    ::testing::internal::CaptureStderr();
    OnTrayMenu(r.Make(), "update");
    r.RunQueue();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[updates] No update is ready.\n");
  }
  {  // an update that installs writes nothing
    Recorder r;
    r.update = base::Ok();
    ::testing::internal::CaptureStderr();
    OnTrayMenu(r.Make(), "update");
    r.RunQueue();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  }
  {  // no configuration folder: nothing is opened
    Recorder r;
    r.config_dir = base::Fail("no home");
    OnTrayMenu(r.Make(), "config");
    r.RunQueue();
    EXPECT_TRUE(r.calls.empty());
  }
  {  // hooks left empty do nothing, without post the work runs at once
    Actions none;
    for (const char* id : {"open", "start", "stop", "restart", "update", "config", "quit"}) OnTrayMenu(none, id);
  }
}

TEST(TrayIcon, OnlyAReleasedLeftClickShowsTheMainWindow) {
  using E = IconEvent;
  const struct {
    const char* name;
    E event;
    bool shows;
  } cases[] = {
      {"left up", {E::Kind::kClick, E::Button::kLeft, E::State::kUp}, true},
      {"left down", {E::Kind::kClick, E::Button::kLeft, E::State::kDown}, false},
      {"right up", {E::Kind::kClick, E::Button::kRight, E::State::kUp}, false},
      {"middle up", {E::Kind::kClick, E::Button::kMiddle, E::State::kUp}, false},
      {"double left", {E::Kind::kDoubleClick, E::Button::kLeft, E::State::kUp}, false},
      {"enter", {E::Kind::kEnter, E::Button::kLeft, E::State::kUp}, false},
      {"move", {E::Kind::kMove, E::Button::kLeft, E::State::kUp}, false},
      {"leave", {E::Kind::kLeave, E::Button::kLeft, E::State::kUp}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder r;
    OnTrayIcon(r.Make(), c.event);
    r.RunQueue();
    EXPECT_EQ(r.calls, c.shows ? std::vector<std::string>{"show"} : std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace quenlor::desktop::tray
