// The confirmation after an update restart: the start-up decision, the
// agent watch on a clock the test drives, and the two endings.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>

#include "desktop/updates/updates.h"
#include "pkg/base/file.h"
#include "testsupport/tempdir.h"

namespace quenlor::desktop::updates {
namespace {

using supervisor::State;
using namespace std::chrono_literals;

// One service over a temporary configuration folder; the agent's states at
// each look come from a script (the last one repeats), and the watch's
// clock moves only when the watch waits.
struct ConfirmRig {
  testsupport::TempDir root;
  std::string cfg = root.Join("config");
  base::Stop stop;
  busy::Busy busy{{}};
  linux_helper::Helper helper{{}};
  std::mutex mu;
  std::deque<State> states;
  State last = State::kRunning;
  int looks = 0;
  std::string watchdog;
  int starts = 0;
  std::vector<std::string> lines;
  Clock::time_point clock = Clock::time_point{} + 1000h;
  std::unique_ptr<Updates> upd;

  explicit ConfirmRig(bool fake_clock = true, Timings t = {}) {
    EXPECT_TRUE(base::MkdirAll(cfg));
    Updates::Deps d;
    d.version = "0.2.49";
    d.config_dir = [this] { return cfg; };
    d.helper = &helper;
    d.busy = &busy;
    d.agent_state = [this] {
      std::lock_guard lock(mu);
      ++looks;
      if (!states.empty()) {
        last = states.front();
        states.pop_front();
      }
      return last;
    };
    // A started agent runs from then on.
    d.start_agent = [this] {
      std::lock_guard lock(mu);
      ++starts;
      states.clear();
      last = State::kRunning;
    };
    d.write_stderr = [this](std::string_view line) {
      std::lock_guard lock(mu);
      if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
      lines.emplace_back(line);
    };
    d.push_log = [](std::string_view) {};
    d.watchdog_program = [this] { return watchdog; };
    d.now_millis = [] { return uint64_t{1700000000000}; };
    if (fake_clock) {
      d.now = [this] { return clock; };
      d.pause = [this](std::chrono::milliseconds ms) {
        clock += ms;
        return !stop.Raised();
      };
    }
    d.stop = &stop;
    d.timings = t;
    upd = std::make_unique<Updates>(std::move(d));
  }
  ~ConfirmRig() {
    stop.Raise();
    upd.reset();
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu);
    return lines;
  }
  int Starts() {
    std::lock_guard lock(mu);
    return starts;
  }
  std::string LastLine() {
    std::lock_guard lock(mu);
    return lines.empty() ? std::string() : lines.back();
  }
  std::string File(const char* name) const { return UpdateFile(cfg, name); }
  std::string Backup() const {
    const std::string b = UpdateFile(cfg, kBackupDir) + "/Quenlor";
    EXPECT_TRUE(base::MkdirAll(b));
    root.Write("config/update-backup/Quenlor/quenlor", "old program");
    return b;
  }
};

Pending Record(std::string from, std::string to, bool agent, std::string backup = "", bool package = false) {
  Pending p;
  p.from = std::move(from);
  p.to = std::move(to);
  p.at = 1;
  p.agent = agent;
  p.backup = std::move(backup);
  p.target = "/opt/somewhere/Quenlor";
  p.package = package;
  return p;
}

TEST(ConfirmOnStart, NoPendingRecordDoesNothing) {
  ConfirmRig rig;
  rig.upd->ConfirmUpdateOnStart();
  EXPECT_TRUE(rig.Lines().empty());
  EXPECT_EQ(base::ListNames(rig.cfg).value_or(std::vector<std::string>{"?"}), std::vector<std::string>{});
}

TEST(ConfirmOnStart, OldVersionStillRunningRecordsThatTheUpdateDidNotInstall) {
  ConfirmRig rig;
  const std::string backup = rig.Backup();
  Pending p = Record("0.2.49", "0.2.50", true, backup);
  ASSERT_TRUE(WritePending(rig.cfg, p));
  ASSERT_TRUE(base::WriteFileAtomic(rig.File(kNewPidFile), "12"));

  rig.upd->ConfirmUpdateOnStart();

  EXPECT_EQ(rig.Lines(), std::vector<std::string>{"[updates] update 0.2.50 didn't install; still on 0.2.49"});
  EXPECT_FALSE(base::FileExists(rig.File(kPendingFile)));
  EXPECT_FALSE(base::FileExists(rig.File(kNewPidFile)));
  EXPECT_FALSE(base::ExistsNoFollow(backup));
  auto o = ReadOutcome(rig.cfg);
  ASSERT_TRUE(o);
  EXPECT_EQ(*o, (Outcome{.at = 1700000000000,
                         .from = "0.2.49",
                         .to = "0.2.50",
                         .outcome = "failed",
                         .error = "the new version didn't install"}));
  EXPECT_EQ(rig.looks, 0) << "no watch";
}

// The watch runs on its own thread on the real clock; short timings.
TEST(ConfirmOnStart, NewVersionOrSameVersionAgainStartsTheWatch) {
  struct Case {
    std::string from, to;
  };
  for (const Case& c : {Case{"0.2.48", "0.2.49"}, Case{"0.2.49", "0.2.49"}, Case{"0.2.48", ""}}) {
    SCOPED_TRACE(c.from + " -> " + c.to);
    Timings t;
    t.confirm_tick = 20ms;
    t.confirm_healthy = 0s;
    ConfirmRig rig(false, t);
    const std::string backup = rig.Backup();
    ASSERT_TRUE(WritePending(rig.cfg, Record(c.from, c.to, true, backup)));

    rig.upd->ConfirmUpdateOnStart();

    EXPECT_EQ(rig.LastLine(), "[updates] updated " + c.from + " \u2192 0.2.49; checking it works");
    // The confirmation needs more than a whole second of health.
    ASSERT_TRUE(testsupport::WaitUntil([&] { return ReadOutcome(rig.cfg).has_value(); }, 30s));
    auto o = ReadOutcome(rig.cfg);
    EXPECT_EQ(o->outcome, "updated");
    EXPECT_EQ(o->from, c.from);
    EXPECT_EQ(o->to, "0.2.49");
    EXPECT_EQ(o->error, "");
    EXPECT_FALSE(base::FileExists(rig.File(kPendingFile)));
    EXPECT_FALSE(base::FileExists(rig.File(kNewPidFile)));
    EXPECT_TRUE(testsupport::WaitUntil([&] { return !base::ExistsNoFollow(backup); }, 30s));
    EXPECT_EQ(rig.LastLine(), "[updates] update to 0.2.49 confirmed");
  }
}

// Only the version the record expects is confirmed, and never one older
// than the version it replaced (an older signed package served under a
// newer version's name): the update is rolled back where something can
// roll it back, recorded as failed otherwise, and no watch starts.
TEST(ConfirmOnStart, AnotherOrAnOlderVersionIsRefused) {
  struct Case {
    const char* name;
    std::string from, to;
    bool backup;
    std::string why;
  };
  const std::string not_expected = "the version that started (0.2.49) is not the update's (0.2.50)";
  const std::string older = "the version that started (0.2.49) is older than the one it replaced (0.2.50)";
  const Case cases[] = {
      {"an older package under the next version's name", "0.2.48", "0.2.50", true, not_expected},
      {"an older package than the one replaced", "0.2.50", "0.2.51", true,
       "the version that started (0.2.49) is not the update's (0.2.51)"},
      {"the record's version, below the one replaced", "0.2.50", "0.2.49", true, older},
      {"no version expected, below the one replaced", "0.2.50", "", true, older},
      {"without a way back", "0.2.48", "0.2.50", false, not_expected},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConfirmRig rig;
    Pending p = Record(c.from, c.to, true, c.backup ? rig.Backup() : "");
    ASSERT_TRUE(WritePending(rig.cfg, p));

    rig.upd->ConfirmUpdateOnStart();

    const auto lines = rig.Lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "[updates] update to " + c.to + " refused: " + c.why + "; rolling back");
    EXPECT_EQ(rig.looks, 0) << "no watch";
    auto o = ReadOutcome(rig.cfg);
    if (c.backup) {
      EXPECT_EQ(base::ReadFile(rig.File(kRollbackFile)).value_or(""), c.why);
      EXPECT_TRUE(base::FileExists(rig.File(kPendingFile))) << "the watchdog acts on it";
      EXPECT_FALSE(o);
    } else {
      EXPECT_FALSE(base::FileExists(rig.File(kRollbackFile)));
      EXPECT_FALSE(base::FileExists(rig.File(kPendingFile)));
      ASSERT_TRUE(o);
      EXPECT_EQ(*o, (Outcome{.at = 1700000000000, .from = c.from, .to = c.to, .outcome = "failed", .error = c.why}));
    }
  }
}

TEST(ConfirmOnStart, NewPidIsWrittenBeforeTheWatch) {
  Timings t;
  t.confirm_tick = 1h;  // the watch waits; the pid file stays
  ConfirmRig rig(false, t);
  ASSERT_TRUE(WritePending(rig.cfg, Record("0.2.48", "0.2.49", true)));
  rig.upd->ConfirmUpdateOnStart();
  EXPECT_EQ(base::ReadFile(rig.File(kNewPidFile)).value_or(""), std::to_string(::getpid()));
  EXPECT_TRUE(base::FileExists(rig.File(kPendingFile)));
}

// The watch starts nothing: with the agent's automatic start off (or the
// agent stopped by the user), a stopped agent stays stopped, and the
// update is confirmed all the same.
TEST(ConfirmOnStart, TheAgentIsLeftAsTheStartUpLeftIt) {
  for (bool agent_before : {true, false}) {
    SCOPED_TRACE(agent_before ? "agent ran before" : "no agent before");
    ConfirmRig rig;
    rig.last = State::kStopped;
    const std::string backup = rig.Backup();
    ASSERT_TRUE(WritePending(rig.cfg, Record("0.2.48", "0.2.49", agent_before, backup)));

    rig.upd->ConfirmUpdateOnStart();

    ASSERT_TRUE(testsupport::WaitUntil(
        [&] { return ReadOutcome(rig.cfg).has_value() || base::FileExists(rig.File(kRollbackFile)); }, 30s));
    EXPECT_EQ(ReadOutcome(rig.cfg)->outcome, "updated");
    EXPECT_FALSE(base::FileExists(rig.File(kRollbackFile)));
    EXPECT_EQ(rig.Starts(), 0);
  }
}

TEST(ConfirmOnStart, TheAgentIsNotStartedWhenTheUpdateDidNotInstall) {
  ConfirmRig rig;
  ASSERT_TRUE(WritePending(rig.cfg, Record("0.2.49", "0.2.50", true)));
  rig.upd->ConfirmUpdateOnStart();
  EXPECT_EQ(rig.Starts(), 0);
}

// The confirmed backup leaves its place at once (the next install makes a
// backup there) and is removed under a name of its own.
TEST(ConfirmUpdate, TheBackupLeavesItsPlaceAtOnce) {
  ConfirmRig rig;
  const std::string backup = rig.Backup();
  for (int i = 0; i < 300; ++i) rig.root.Write("config/update-backup/Quenlor/lib/f" + std::to_string(i), "old");
  Pending p = Record("0.2.48", "0.2.49", true, backup);
  ASSERT_TRUE(WritePending(rig.cfg, p));

  rig.upd->ConfirmUpdate(p, "0.2.49");

  EXPECT_FALSE(base::ExistsNoFollow(backup));
  // The next backup, made at once, outlives the removal.
  rig.root.Write("config/update-backup/Quenlor/quenlor", "next backup");
  rig.stop.Raise();
  rig.upd.reset();
  EXPECT_EQ(base::ReadFile(backup + "/quenlor").value_or(""), "next backup");
  EXPECT_EQ(base::ListNames(UpdateFile(rig.cfg, kBackupDir)).value_or(std::vector<std::string>{}),
            std::vector<std::string>{"Quenlor"});
}

// How many looks the watch takes and how it ends, by the agent's states.
TEST(ConfirmWatch, EndsByTheAgentsStates) {
  struct Case {
    const char* name;
    bool agent;
    std::vector<State> states;  // the last repeats
    bool with_backup;
    bool package;
    int looks;
    std::string ending;  // "updated", "rollback" (the flag) or "failed"
    std::string reason;  // of an unhealthy ending
  };
  const std::vector<Case> cases = {
      {"running throughout", true, {State::kRunning}, true, false, 21, "updated", ""},
      {"starting twice, then running",
       true,
       {State::kStarting, State::kStarting, State::kRunning},
       true,
       false,
       23,
       "updated",
       ""},
      {"no agent before, stopped now", false, {State::kStopped}, false, false, 21, "updated", ""},
      {"no agent before, failing now", false, {State::kError}, false, false, 21, "updated", ""},
      // Stopped (its automatic start off, or by the user): no sign of a bad update.
      {"agent before, stopped now", true, {State::kStopped}, true, false, 21, "updated", ""},
      {"agent before, stopped by the user during the watch",
       true,
       {State::kRunning, State::kRunning, State::kRunning, State::kRunning, State::kRunning, State::kStopped},
       true,
       false,
       21,
       "updated",
       ""},
      {"agent before, failing, then stopped",
       true,
       {State::kError, State::kError, State::kStopped},
       true,
       false,
       23,
       "updated",
       ""},
      {"kept failing", true, {State::kError}, true, false, 200, "rollback", "it kept failing"},
      {"still starting", true, {State::kStarting}, false, true, 200, "rollback", "still starting"},
      {"failing without a way back", true, {State::kError}, false, false, 200, "failed", "it kept failing"},
      // Running again from 190 s: not long enough before the limit.
      {"healthy too late", true, std::vector<State>(189, State::kError), true, false, 200, "rollback", "it stopped"},
  };
  for (Case c : cases) {
    SCOPED_TRACE(c.name);
    if (std::string(c.name) == "healthy too late") c.states.push_back(State::kRunning);
    ConfirmRig rig;
    const std::string backup = c.with_backup ? rig.Backup() : "";
    Pending p = Record("0.2.48", "0.2.49", c.agent, backup, c.package);
    ASSERT_TRUE(WritePending(rig.cfg, p));
    rig.states.assign(c.states.begin(), c.states.end());

    rig.upd->WatchAgentAfterUpdate(p, "0.2.49");

    EXPECT_EQ(rig.looks, c.looks);
    const std::string message = "the new version's background service didn't stay running (" + c.reason + ")";
    auto o = ReadOutcome(rig.cfg);
    if (c.ending == "updated") {
      ASSERT_TRUE(o);
      EXPECT_EQ(o->outcome, "updated");
      EXPECT_EQ(rig.LastLine(), "[updates] update to 0.2.49 confirmed");
      EXPECT_FALSE(base::FileExists(rig.File(kPendingFile)));
    } else {
      // (a rollback without a watchdog program logs that it can't start one)
      const auto lines = rig.Lines();
      EXPECT_NE(
          std::find(lines.begin(), lines.end(), "[updates] update to 0.2.49 unhealthy: " + message + "; rolling back"),
          lines.end());
    }
    if (c.ending == "rollback") {
      EXPECT_EQ(base::ReadFile(rig.File(kRollbackFile)).value_or(""), message);
      EXPECT_TRUE(base::FileExists(rig.File(kPendingFile))) << "the watchdog acts on it";
      EXPECT_FALSE(o);
      if (c.with_backup) {
        EXPECT_TRUE(base::IsDir(backup));
      }
    }
    if (c.ending == "failed") {
      EXPECT_FALSE(base::FileExists(rig.File(kRollbackFile)));
      EXPECT_FALSE(base::FileExists(rig.File(kPendingFile)));
      ASSERT_TRUE(o);
      EXPECT_EQ(
          *o, (Outcome{.at = 1700000000000, .from = "0.2.48", .to = "0.2.49", .outcome = "failed", .error = message}));
    }
  }
}

TEST(ConfirmWatch, EndsAtTheStop) {
  ConfirmRig rig;
  rig.last = State::kError;
  Pending p = Record("0.2.48", "0.2.49", true);
  rig.stop.Raise();
  rig.upd->WatchAgentAfterUpdate(p, "0.2.49");
  EXPECT_EQ(rig.looks, 0);
  EXPECT_FALSE(ReadOutcome(rig.cfg));
}

TEST(MarkUpdateFailed, TheFlagCarriesTheFilteredMessage) {
  ConfirmRig rig;
  Pending p = Record("0.2.48", "0.2.49", true, rig.Backup());
  EXPECT_TRUE(rig.upd->MarkUpdateFailed(p, "it said \"no\"\r\nat $HOME\\`x`"));
  EXPECT_EQ(base::ReadFile(rig.File(kRollbackFile)).value_or(""), "it said noat HOMEx");

  const std::string long_message(300, 'x');
  Pending q = Record("0.2.48", "0.2.49", true);
  ASSERT_TRUE(WritePending(rig.cfg, q));
  EXPECT_FALSE(rig.upd->MarkUpdateFailed(q, "\"" + long_message));
  auto o = ReadOutcome(rig.cfg);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->error, std::string(200, 'x'));
  EXPECT_FALSE(base::FileExists(rig.File(kPendingFile)));
}

// A rollback asked for when no watchdog runs any more starts one that acts
// at once: the old version's copy in the backup when there is one, else
// the running version's; none when a watchdog still holds its lock.
TEST(MarkUpdateFailed, StartsAWatchdogWhenNoneRuns) {
  struct Case {
    const char* name;
    bool copy_in_backup;
    bool alive;
    std::string ran;  // "backup", "ours" or "" (none started)
  };
  const std::vector<Case> cases = {
      {"the backup's copy", true, false, "backup"},
      {"no copy in the backup", false, false, "ours"},
      {"a watchdog still runs", true, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConfirmRig rig;
    const std::string seen = rig.root.Join("watchdog-seen");
    const std::string body = "#!/bin/sh\n{ echo \"QL_RAN=$0\"; env | grep '^QL_'; } | sort > " + seen + "\n";
    const std::string target = rig.root.Join("apps/Quenlor");
    rig.watchdog = target + "/quenlor-update-watchdog";
    rig.root.Write("apps/Quenlor/quenlor-update-watchdog", body);
    ::chmod(rig.watchdog.c_str(), 0755);
    Pending p = Record("0.2.48", "0.2.49", true, rig.Backup());
    p.target = target;
    const std::string copy = p.backup + "/quenlor-update-watchdog";
    if (c.copy_in_backup) {
      rig.root.Write("config/update-backup/Quenlor/quenlor-update-watchdog", body);
      ::chmod(copy.c_str(), 0755);
    }
    ASSERT_TRUE(WritePending(rig.cfg, p));
    int lock = -1;
    if (c.alive) {
      lock = ::open(rig.File(kWatchdogLockFile).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      ASSERT_GE(lock, 0);
      ASSERT_EQ(::flock(lock, LOCK_EX), 0);
    }

    EXPECT_TRUE(rig.upd->MarkUpdateFailed(p, "it stopped"));

    if (lock >= 0) ::close(lock);
    EXPECT_EQ(base::ReadFile(rig.File(kRollbackFile)).value_or(""), "it stopped");
    if (c.ran.empty()) {
      EXPECT_FALSE(base::FileExists(seen));
      continue;
    }
    ASSERT_TRUE(testsupport::WaitUntil([&] { return base::FileExists(seen); }, 30s));
    const std::string env = base::ReadFile(seen).value_or("");
    EXPECT_NE(env.find("QL_RAN=" + (c.ran == "backup" ? copy : rig.watchdog) + "\n"), std::string::npos) << env;
    EXPECT_NE(env.find("QL_WAIT=0\n"), std::string::npos) << env;
    EXPECT_NE(env.find("QL_KIND=file\n"), std::string::npos) << env;
    EXPECT_NE(env.find("QL_BACKUP=" + p.backup + "\n"), std::string::npos) << env;
  }
}

TEST(ConfirmUpdate, RemovesTheRecordsEvenWhenTheOutcomeCannotBeWritten) {
  ConfirmRig rig;
  Pending p = Record("0.2.48", "0.2.49", true);
  ASSERT_TRUE(WritePending(rig.cfg, p));
  ASSERT_TRUE(base::MkdirAll(rig.File(kResultFile) + "/in-the-way"));
  rig.upd->ConfirmUpdate(p, "0.2.49");
  EXPECT_FALSE(base::FileExists(rig.File(kPendingFile)));
}

}  // namespace
}  // namespace quenlor::desktop::updates
