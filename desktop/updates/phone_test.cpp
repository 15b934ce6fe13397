// The agent's requests about updates: the answer the phone gets, the busy
// list, the refusals of "apply" and the one check that two requests start.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "desktop/supervisor/ipc.h"
#include "desktop/updates/updates.h"
#include "pkg/base/file.h"
#include "pkg/base/stop.h"
#include "testsupport/closed_port.h"
#include "testsupport/scoped_env.h"
#include "testsupport/tempdir.h"

namespace quenlor::desktop::updates {
namespace {

using namespace std::chrono_literals;
using supervisor::DesktopUpdate;
using supervisor::IpcRequest;

class PhoneTest : public ::testing::Test {
 protected:
  ~PhoneTest() override {
    stop_.Raise();
    upd_.reset();
  }

  void Make(linux_helper::BundleType bundle = linux_helper::BundleType::kUnknown, Timings t = {}) {
    helper_ = std::make_unique<linux_helper::Helper>(
        linux_helper::Helper::Deps{.bundle = bundle, .version = "0.2.48", .paths = {}});
    Updates::Deps d;
    d.version = "0.2.48";
    d.config_dir = [this] { return config_.path(); };
    d.feed = FeedConfig{
        .endpoints = {closed_.URL()}, .pubkey = "", .target = "linux-x86_64", .bundle_type = "unknown", .ca_file = "",
        .download = {}};
    d.download_dir = [this]() -> base::Result<std::string> { return config_.Join("download"); };
    d.helper = helper_.get();
    d.busy = &busy_;
    d.agent_state = [this] { return agent_.load(); };
    d.stop_agent = [] {};
    d.start_agent = [] {};
    d.main_window_visible = [] { return false; };
    d.main_window_focused = [] { return false; };
    d.user_idle_time = [] { return std::nullopt; };
    d.program_path = [] { return std::nullopt; };
    d.watchdog_program = [] { return std::string(); };
    d.restart = [this](const std::string& program) {
      std::lock_guard lock(mu_);
      restarts_.push_back(program);
      return true;
    };
    d.exit_process = [](int) { FAIL() << "the process would end"; };
    d.emit = [](const std::string&, const nlohmann::ordered_json&) {};
    d.refresh_tray = [] {};
    d.push_log = [](std::string_view) {};
    d.write_stderr = [this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    };
    d.stop = &stop_;
    d.timings = t;
    upd_ = std::make_unique<Updates>(std::move(d));
  }

  void SetReady(const std::string& version, std::optional<std::string> notes = std::nullopt) {
    FoundUpdate f;
    f.version = version;
    f.notes = std::move(notes);
    f.url = "https://127.0.0.1/none";
    upd_->state().ready.Set(ReadyUpdate{std::move(f), nullptr});
  }

  DesktopUpdate Ask(const std::string& action, bool force = false) {
    IpcRequest r;
    r.t = "desktop_update";
    r.id = "u7";
    r.action = action;
    r.force = force;
    return upd_->HandleDesktopUpdate(r);
  }

  // The log lines that contain the text.
  int LinesWith(const std::string& text) {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const std::string& l : lines_) n += l.find(text) != std::string::npos;
    return n;
  }

  void Advance(std::chrono::milliseconds d) { now_ns_ += std::chrono::nanoseconds(d).count(); }

  testsupport::TempDir config_;
  testsupport::ClosedPort closed_;
  std::atomic<supervisor::State> agent_{supervisor::State::kRunning};
  std::atomic<bool> sign_in_{false};
  std::atomic<int64_t> now_ns_{std::chrono::nanoseconds(1h).count()};
  busy::Busy busy_{{.agent_running = [this] { return agent_.load() == supervisor::State::kRunning; },
                    .sign_in_running = [this] { return sign_in_.load(); },
                    .now = [this] { return Clock::time_point(std::chrono::nanoseconds(now_ns_.load())); }}};
  base::Stop stop_;
  std::unique_ptr<linux_helper::Helper> helper_;
  std::unique_ptr<Updates> upd_;
  std::mutex mu_;
  std::vector<std::string> lines_;
  std::vector<std::string> restarts_;
};

TEST_F(PhoneTest, AnswerWithNothingToTellHoldsOnlyTheFixedKeys) {
  agent_ = supervisor::State::kStopped;
  Make();
  for (const char* action : {"status", "", "frobnicate"}) {
    EXPECT_EQ(supervisor::AnswerLine("u7", Ask(action)),
              R"({"t":"desktop_update","id":"u7","current":"0.2.48","checking":false,"checked_at":0,"busy":[],)"
              R"("needs_password":false,"restarting":false,"last_at":0})")
        << "action " << action;
  }
}

TEST_F(PhoneTest, AnswerCarriesTheReadyUpdateAndTheLastOutcome) {
  Make();
  SetReady("0.2.49", "Faster sync.\nFewer crashes.");
  ASSERT_TRUE(base::WriteFileAtomic(
      UpdateFile(config_.path(), kResultFile),
      R"({"at":1767225600000,"from":"0.2.47","to":"0.2.48","outcome":"rolled_back","error":"the agent didn't start"})"));
  const DesktopUpdate u = Ask("status");
  EXPECT_EQ(u.current, "0.2.48");
  EXPECT_EQ(u.ready, "0.2.49");
  EXPECT_EQ(u.notes, "Faster sync.\nFewer crashes.");
  EXPECT_EQ(u.last_at, 1767225600000);
  EXPECT_EQ(u.last_from, "0.2.47");
  EXPECT_EQ(u.last_to, "0.2.48");
  EXPECT_EQ(u.last_outcome, "rolled_back");
  EXPECT_EQ(u.last_error, "the agent didn't start");
  EXPECT_FALSE(u.needs_password);  // not a package install
  EXPECT_EQ(u.error, "");
}

// The busy list of the answer beside Busy::IsBusy, which the keep-awake task
// asks: the phone is not told about its own connection or a terminal, the
// computer still counts as busy for them; a report counts for 89 whole seconds.
TEST_F(PhoneTest, BusyListAndIsBusy) {
  struct Case {
    const char* name;
    supervisor::State agent;
    bool job;
    bool sign_in;
    std::optional<std::vector<std::string>> reasons;
    std::chrono::milliseconds age;
    std::vector<std::string> busy;
    bool is_busy;
  };
  using supervisor::State;
  const std::vector<Case> cases = {
      {"no report", State::kRunning, false, false, std::nullopt, 0ms, {}, false},
      {"empty report", State::kRunning, false, false, std::vector<std::string>{}, 0ms, {}, false},
      {"terminal and peer only",
       State::kRunning,
       false,
       false,
       std::vector<std::string>{"terminal", "peer", "terminal"},
       0ms,
       {},
       true},
      {"reasons kept in order",
       State::kRunning,
       false,
       false,
       std::vector<std::string>{"build", "peer", "run", "terminal"},
       0ms,
       {"build", "run"},
       true},
      {"89.9 s old", State::kRunning, false, false, std::vector<std::string>{"build"}, 89900ms, {"build"}, true},
      {"90 s old", State::kRunning, false, false, std::vector<std::string>{"build"}, 90000ms, {}, false},
      {"agent starting", State::kStarting, false, false, std::vector<std::string>{"build"}, 0ms, {}, false},
      {"agent stopped, job and sign-in",
       State::kStopped,
       true,
       true,
       std::vector<std::string>{"build"},
       0ms,
       {"desktop_task", "sign_in"},
       true},
      {"job, sign-in and the agent's",
       State::kRunning,
       true,
       true,
       std::vector<std::string>{"build"},
       0ms,
       {"desktop_task", "sign_in", "build"},
       true},
  };
  Make();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    agent_ = c.agent;
    sign_in_ = c.sign_in;
    std::optional<busy::Busy::Job> job;
    if (c.job) job.emplace(busy_.StartJob());
    if (c.reasons) {
      busy_.Report(*c.reasons);
      Advance(c.age);
    }
    EXPECT_EQ(Ask("status").busy, c.busy);
    EXPECT_EQ(busy_.IsBusy(), c.is_busy);
    // The next case starts without this one's report: it only grows old.
    Advance(1000s);
  }
}

TEST_F(PhoneTest, ApplyRefusesWithoutAnUpdateOrWhileBusyAndForceStartsTheInstall) {
  Timings t;
  t.phone_update_delay = 1h;  // the install waits until the test ends
  Make(linux_helper::BundleType::kUnknown, t);

  DesktopUpdate u = Ask("apply", true);
  EXPECT_EQ(u.error, "no_update");
  EXPECT_FALSE(u.restarting);
  EXPECT_FALSE(upd_->state().restarting.load());

  SetReady("0.2.49");
  busy_.Report({"build"});
  u = Ask("apply");
  EXPECT_EQ(u.error, "busy");
  EXPECT_EQ(u.busy, std::vector<std::string>{"build"});
  EXPECT_FALSE(upd_->state().restarting.load());

  u = Ask("apply", true);
  EXPECT_EQ(u.error, "");
  EXPECT_EQ(u.ready, "0.2.49");
  EXPECT_TRUE(u.restarting);
  EXPECT_TRUE(upd_->state().restarting.load());
  EXPECT_EQ(LinesWith("[updates] phone asked to update to 0.2.49"), 1);

  // While the install is under way another apply changes nothing.
  u = Ask("apply", true);
  EXPECT_EQ(u.error, "");
  EXPECT_TRUE(u.restarting);
  EXPECT_EQ(LinesWith("phone asked to update to"), 1);
  EXPECT_TRUE(Ask("status").restarting);
}

TEST_F(PhoneTest, FailedInstallIsLoggedAndAllowsAnotherApply) {
  Timings t;
  t.phone_update_delay = 0ms;
  Make(linux_helper::BundleType::kUnknown, t);
  SetReady("0.2.49");
  agent_ = supervisor::State::kStopped;
  ASSERT_TRUE(Ask("apply").restarting);
  // No program path: the install can't be made, and says so.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return !upd_->state().restarting.load(); }, 30s));
  EXPECT_EQ(LinesWith("[updates] phone update failed: "), 1);
  {
    std::lock_guard lock(mu_);
    EXPECT_TRUE(restarts_.empty());
  }
  SetReady("0.2.49");
  EXPECT_TRUE(Ask("apply").restarting);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return LinesWith("phone update failed: ") == 2; }, 30s));
}

// A deb install with a downloaded update needs the helper, which here may not
// run without a password (no sudo to be found); an update the package
// manager already installed needs nothing.
TEST_F(PhoneTest, PackageInstallWithoutPasswordlessHelperNeedsPassword) {
  testsupport::TempDir empty_path;
  testsupport::ScopedEnv path("PATH", empty_path.path());
  Make(linux_helper::BundleType::kDeb);
  EXPECT_FALSE(Ask("status").needs_password);  // nothing ready

  SetReady("0.2.49");
  DesktopUpdate u = Ask("status");
  EXPECT_TRUE(u.needs_password);
  u = Ask("apply", true);
  EXPECT_EQ(u.error, "needs_password");
  EXPECT_FALSE(upd_->state().restarting.load());

  upd_->state().installed_version.Set("0.2.49");
  EXPECT_FALSE(Ask("status").needs_password);
}

TEST_F(PhoneTest, TwoChecksStartOneAndTheFailureIsShownAfterwards) {
  Make();
  {
    // A check of someone else's holds the lock: the phone's check waits.
    std::unique_lock hold(upd_->state().check_lock);
    DesktopUpdate first = Ask("check");
    EXPECT_TRUE(first.checking);
    EXPECT_EQ(first.checked_at, 0);
    DesktopUpdate second = Ask("check");
    EXPECT_TRUE(second.checking);
    EXPECT_TRUE(Ask("status").checking);
  }
  ASSERT_TRUE(testsupport::WaitUntil([&] { return !Ask("status").checking; }, 60s));
  const DesktopUpdate after = Ask("status");
  EXPECT_GT(after.checked_at, 1600000000000);  // a wall-clock time in ms
  EXPECT_NE(after.check_error, "");
  EXPECT_EQ(LinesWith("[updates] phone check failed: " + after.check_error), 1);
  EXPECT_EQ(LinesWith("phone check"), 1);

  // A later check runs again.
  EXPECT_TRUE(Ask("check").checking);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return LinesWith("phone check failed: ") == 2; }, 60s));
}

// At exit the application closes the service while the agent's requests may
// still arrive: they are answered, but nothing starts any more, and Close
// waits for the install that was already under way.
TEST_F(PhoneTest, AfterCloseRequestsAreAnsweredAndStartNothing) {
  Timings t;
  t.phone_update_delay = 1h;  // the install waits for the stop
  Make(linux_helper::BundleType::kUnknown, t);
  SetReady("0.2.49");
  ASSERT_TRUE(Ask("apply", true).restarting);
  stop_.Raise();
  upd_->Close();  // returns once the install's task has ended
  EXPECT_FALSE(upd_->state().restarting.load());

  DesktopUpdate u = Ask("check");
  EXPECT_FALSE(u.checking);
  EXPECT_EQ(u.current, "0.2.48");
  EXPECT_FALSE(Ask("status").checking);
  EXPECT_FALSE(upd_->state().phone_check.Get().checking);

  u = Ask("apply", true);
  EXPECT_EQ(u.ready, "0.2.49");
  EXPECT_FALSE(u.restarting);
  EXPECT_FALSE(upd_->state().restarting.load());
  EXPECT_FALSE(Ask("status").restarting);
  EXPECT_EQ(LinesWith("phone check"), 0);
  std::lock_guard lock(mu_);
  EXPECT_TRUE(restarts_.empty());
}

}  // namespace
}  // namespace quenlor::desktop::updates
