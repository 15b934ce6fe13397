#include "desktop/updates/watchdog.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "desktop/updates/records.h"
#include "pkg/base/file.h"
#include "pkg/base/process.h"
#include "pkg/base/strings.h"
#include "testsupport/processes.h"
#include "testsupport/tempdir.h"

namespace quenlor::desktop::updates {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::TempDir;
using testsupport::WaitUntil;

std::vector<std::string> EnvEntries(const std::vector<std::pair<std::string, std::string>>& vars) {
  std::vector<std::string> out;
  for (const auto& [k, v] : vars) out.push_back(k + "=" + v);
  return out;
}

void Set(std::vector<std::string>& env, const std::string& key, const std::string& value) {
  for (auto& e : env) {
    if (base::HasPrefix(e, key + "=")) {
      e = key + "=" + value;
      return;
    }
  }
  env.push_back(key + "=" + value);
}

Pending MakePending(std::string from, std::string to, std::string backup, std::string target, bool package) {
  Pending p;
  p.from = std::move(from);
  p.to = std::move(to);
  p.at = 1;
  p.agent = true;
  p.backup = std::move(backup);
  p.target = std::move(target);
  p.package = package;
  return p;
}

// A copy of sleep (or the like) run for two minutes.
base::Command Sleeper(const std::string& program) {
  base::Command cmd;
  cmd.program = program;
  cmd.args = {"120"};
  return cmd;
}

std::string Slurp(const std::string& path) { return base::ReadFile(path).value_or(""); }

// The watchdog's system side played by the test: a clock that only moves
// when the watchdog sleeps, and every kill and start written down in order.
struct FakeSystem {
  std::chrono::steady_clock::time_point t = std::chrono::steady_clock::time_point{} + 1000h;
  std::chrono::steady_clock::time_point start = t;
  std::vector<std::string> events;
  std::function<void()> on_sleep;  // after the clock moved
  std::function<void()> on_kill;

  std::chrono::seconds Elapsed() const { return std::chrono::duration_cast<std::chrono::seconds>(t - start); }

  WatchdogDeps Deps() {
    WatchdogDeps d;
    d.now = [this] { return t; };
    d.sleep = [this](std::chrono::milliseconds ms) {
      events.push_back("sleep " + std::to_string(ms.count()));
      t += ms;
      if (on_sleep) on_sleep();
    };
    d.kill_under = [this](const std::string& where) {
      events.push_back("kill " + where);
      if (on_kill) on_kill();
    };
    d.start = [this](const std::string& program) { events.push_back("start " + program); };
    return d;
  }
  size_t Polls() const {
    size_t n = 0;
    for (const auto& e : events) n += e == "sleep 2000";
    return n;
  }
};

// A configuration folder with a pending record, an install folder holding
// the new version and a backup holding the old one.
class WatchdogRun : public ::testing::Test {
 protected:
  void SetUp() override {
    config = dir.Join("config");
    target = dir.Join("apps/Quenlor");
    backup = UpdateFile(config, kBackupDir) + "/Quenlor";
    dir.Write("apps/Quenlor/quenlor", "new program");
    dir.Write("apps/Quenlor/lib/data", "new data");
    dir.Write("config/update-backup/Quenlor/quenlor", "old program");
    dir.Write("config/update-backup/Quenlor/lib/data", "old data");
    pending = MakePending("0.2.48", "0.2.49", backup, target, false);
    ASSERT_TRUE(WritePending(config, pending));
    env = EnvEntries(WatchdogEnv(config, WatchdogKind::kFile, pending, 300s, target + "/quenlor"));
  }

  std::string File(const char* name) const { return UpdateFile(config, name); }
  std::optional<nlohmann::json> Result() const {
    auto text = base::ReadFile(File(kResultFile));
    if (!text) return std::nullopt;
    auto j = nlohmann::json::parse(*text, nullptr, false);
    if (j.is_discarded()) return nlohmann::json("not JSON: " + *text);
    return j;
  }

  TempDir dir;
  std::string config, target, backup;
  Pending pending;
  std::vector<std::string> env;
  FakeSystem sys;
};

TEST(WatchdogEnvTest, TheThirteenVariablesInOrder) {
  Pending p = MakePending("0.2.48\"$x\n", "0.2.49`\\", "/c/update-backup/My$App", "/opt/My$App", false);
  auto file = WatchdogEnv("/c", WatchdogKind::kFile, p, 300s, "/opt/My$App/quenlor");
  std::vector<std::pair<std::string, std::string>> want = {
      {"QL_WAIT", "300"},
      {"QL_PENDING", "/c/update-pending.json"},
      {"QL_FLAG", "/c/update-rollback"},
      {"QL_PID", "/c/update-newpid"},
      {"QL_RESULT", "/c/update-result.json"},
      {"QL_BACKUP", "/c/update-backup/My$App"},
      {"QL_TARGET", "/opt/My$App"},
      {"QL_FROM", "0.2.48x"},
      {"QL_TO", "0.2.49"},
      {"QL_KILL", ""},
      {"QL_EXE", "quenlor"},
      {"QL_KIND", "file"},
      {"QL_HELPER", "/usr/lib/quenlor/quenlor-update-helper"},
  };
  EXPECT_EQ(file, want);

  Pending pkg = MakePending("1.0.0", std::string(300, '9'), "", "/usr/bin/quenlor-desktop", true);
  auto package = WatchdogEnv("/c", WatchdogKind::kPackage, pkg, 2s, "/usr/bin/quenlor-desktop");
  ASSERT_EQ(package.size(), 13u);
  EXPECT_EQ(package[0].second, "2");
  EXPECT_EQ(package[6].second, "/usr/bin/quenlor-desktop");
  EXPECT_EQ(package[8].second, std::string(200, '9'));
  EXPECT_EQ(package[9], std::make_pair(std::string("QL_KILL"), std::string("/usr/bin/quenlor-desktop")));
  EXPECT_EQ(package[10].second, "quenlor-desktop");
  EXPECT_EQ(package[11].second, "pkg");

  // The program's name is always a plain file name.
  for (const char* path : {"", "/"}) {
    EXPECT_EQ(WatchdogEnv("/c", WatchdogKind::kFile, p, 300s, path)[10].second, "quenlor") << path;
  }
}

TEST_F(WatchdogRun, ConfirmationEndsTheWatchAtTheNextPollTouchingNothing) {
  sys.on_sleep = [&] {
    if (sys.Elapsed() >= 30s) ::unlink(File(kPendingFile).c_str());
  };
  EXPECT_EQ(RunWatchdog(env, sys.Deps()), 0);
  EXPECT_LE(sys.Elapsed(), 32s);
  EXPECT_EQ(sys.Polls(), 15u);
  for (const auto& e : sys.events) EXPECT_EQ(e, "sleep 2000");
  EXPECT_FALSE(base::ExistsNoFollow(File(kResultFile)));
  EXPECT_EQ(Slurp(target + "/quenlor"), "new program");
  EXPECT_EQ(Slurp(backup + "/quenlor"), "old program");
}

TEST_F(WatchdogRun, NoPendingRecordEndsAtOnce) {
  ::unlink(File(kPendingFile).c_str());
  EXPECT_EQ(RunWatchdog(env, sys.Deps()), 0);
  EXPECT_TRUE(sys.events.empty());
  Set(env, "QL_PENDING", "");
  EXPECT_EQ(RunWatchdog(env, sys.Deps()), 0);
  EXPECT_TRUE(sys.events.empty());
}

TEST_F(WatchdogRun, HoldsTheFolderLockForItsWholeRunAndASecondOneEndsAtOnce) {
  EXPECT_FALSE(WatchdogAlive(config));
  bool alive_during_run = false;
  bool second_ended_at_once = false;
  sys.on_sleep = [&] {
    alive_during_run = WatchdogAlive(config);
    // A second watchdog for the same folder leaves everything to the first.
    FakeSystem other;
    dir.Write("config/update-rollback", "x");
    EXPECT_EQ(RunWatchdog(env, other.Deps()), 0);
    second_ended_at_once = other.events.empty() && base::ExistsNoFollow(File(kPendingFile));
    ::unlink(File(kRollbackFile).c_str());
    ::unlink(File(kPendingFile).c_str());
  };
  EXPECT_EQ(RunWatchdog(env, sys.Deps()), 0);
  EXPECT_TRUE(alive_during_run);
  EXPECT_TRUE(second_ended_at_once);
  EXPECT_FALSE(base::ExistsNoFollow(File(kResultFile)));
  EXPECT_FALSE(WatchdogAlive(config));
  struct stat st {};
  ASSERT_EQ(::stat(File(kWatchdogLockFile).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Looking is not holding: a watchdog starting while others look still runs.
  std::atomic<bool> stop{false};
  std::thread looker([&] {
    while (!stop) (void)WatchdogAlive(config);
  });
  int ran = 0;
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(WritePending(config, pending));
    FakeSystem run;
    run.on_sleep = [&] { ::unlink(File(kPendingFile).c_str()); };
    (void)RunWatchdog(env, run.Deps());
    ran += !run.events.empty();
  }
  stop = true;
  looker.join();
  EXPECT_EQ(ran, 200);
}

TEST_F(WatchdogRun, DeadlineRollsBackAfterStoppingWhatRunsFromTheFolder) {
  dir.Write("apps/Quenlor.failed/stale", "left from before");
  bool new_version_in_place_at_kill = false;
  sys.on_kill = [&] { new_version_in_place_at_kill = Slurp(target + "/quenlor") == "new program"; };

  EXPECT_EQ(RunWatchdog(env, sys.Deps()), 0);

  // 150 polls of 2 s reach the 300 s deadline; then the kill, the 3 s wait
  // and, once the folders are swapped, the start.
  EXPECT_EQ(sys.Polls(), 150u);
  ASSERT_GE(sys.events.size(), 3u);
  std::vector<std::string> tail(sys.events.end() - 3, sys.events.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"kill " + target + "/", "sleep 3000", "start " + target + "/quenlor"}));
  EXPECT_TRUE(new_version_in_place_at_kill);

  auto r = Result();
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["outcome"], "rolled_back");
  EXPECT_EQ((*r)["error"], "the new version didn't start properly");
  EXPECT_EQ((*r)["from"], "0.2.48");
  EXPECT_EQ((*r)["to"], "0.2.49");
  EXPECT_GT((*r)["at"].get<uint64_t>(), 0u);
  // The keys in the record's order, read back by the record's own reader.
  auto outcome = ReadOutcome(config);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->outcome, "rolled_back");
  EXPECT_TRUE(base::HasPrefix(Slurp(File(kResultFile)), "{\"at\":"));

  EXPECT_EQ(Slurp(target + "/quenlor"), "old program");
  EXPECT_EQ(Slurp(target + "/lib/data"), "old data");
  EXPECT_FALSE(base::ExistsNoFollow(target + ".failed"));
  EXPECT_FALSE(base::ExistsNoFollow(backup));
  EXPECT_FALSE(base::ExistsNoFollow(File(kPendingFile)));
}

TEST_F(WatchdogRun, RollbackFlagWithQuotesAndLineBreaksGivesValidJSON) {
  dir.Write("config/update-rollback", "agent \"crashed\"\r\nat C:\\path\nline 3");
  EXPECT_EQ(RunWatchdog(env, sys.Deps()), 0);
  // The flag is acted on at the first look, before any poll.
  ASSERT_FALSE(sys.events.empty());
  EXPECT_EQ(sys.events.front(), "kill " + target + "/");
  auto r = Result();
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->is_object()) << *r;
  EXPECT_EQ((*r)["error"], "agent crashedat C:pathline 3");
  EXPECT_EQ((*r)["outcome"], "rolled_back");
  EXPECT_FALSE(base::ExistsNoFollow(File(kRollbackFile)));
  EXPECT_FALSE(base::ExistsNoFollow(File(kPendingFile)));

  // Bytes that are not UTF-8 are replaced, not a reason to write nothing.
  ASSERT_TRUE(WritePending(config, pending));
  dir.Write("apps/Quenlor.failed/x", "");
  dir.Write("config/update-rollback", "bad \xff\xfe bytes");
  EXPECT_EQ(RunWatchdog(env, sys.Deps()), 0);
  r = Result();
  ASSERT_TRUE(r && r->is_object()) << *r;
  EXPECT_TRUE(base::HasPrefix((*r)["error"].get<std::string>(), "bad ")) << *r;
}

TEST_F(WatchdogRun, FailedMoveGivesTheFolderItsNameBack) {
  // A backup inside the install folder is gone once that folder has its
  // ".failed" name, so the move fails.
  dir.Write("apps/Quenlor/inner-backup/quenlor", "old program");
  Set(env, "QL_BACKUP", target + "/inner-backup");
  dir.Write("config/update-rollback", "health check failed");
  EXPECT_EQ(RunWatchdog(env, sys.Deps()), 0);
  auto r = Result();
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["outcome"], "failed");
  EXPECT_EQ((*r)["error"], "health check failed; the previous version couldn't be put back");
  EXPECT_EQ(Slurp(target + "/quenlor"), "new program");
  EXPECT_FALSE(base::ExistsNoFollow(target + ".failed"));
  EXPECT_EQ(sys.events.back(), "start " + target + "/quenlor");
}

TEST_F(WatchdogRun, NoBackupLeavesTheFolderAndFails) {
  RemovePath(backup);
  EXPECT_EQ(RunWatchdog(env, sys.Deps()), 0);
  auto r = Result();
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["outcome"], "failed");
  EXPECT_EQ((*r)["error"], "the new version didn't start properly");
  EXPECT_EQ(Slurp(target + "/quenlor"), "new program");
  EXPECT_EQ(sys.events.back(), "start " + target + "/quenlor");
}

TEST_F(WatchdogRun, PackageKindStopsAndStartsExactlyTheProgram) {
  const std::string program = dir.Write("usr/bin/quenlor", "packaged program");
  Pending p = MakePending("1.0.0", "1.1.0", "", program, true);
  ASSERT_TRUE(WritePending(config, p));
  auto pkg = EnvEntries(WatchdogEnv(config, WatchdogKind::kPackage, p, 300s, program));
  // Even a backup named by mistake is never swapped in for a program.
  Set(pkg, "QL_BACKUP", backup);
  dir.Write("config/update-rollback", "agent didn't start");
  EXPECT_EQ(RunWatchdog(pkg, sys.Deps()), 0);
  EXPECT_EQ(sys.events, (std::vector<std::string>{"kill " + program, "sleep 3000", "start " + program}));
  auto r = Result();
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["outcome"], "failed");
  EXPECT_EQ((*r)["error"], "agent didn't start");
  EXPECT_EQ((*r)["to"], "1.1.0");
  EXPECT_EQ(Slurp(program), "packaged program");
  EXPECT_EQ(Slurp(backup + "/quenlor"), "old program");
}

TEST_F(WatchdogRun, TargetsItWillNotActOn) {
  // An empty, relative or root target would make every process of ours and
  // the root folder fair game: nothing is stopped, moved or started.
  for (const std::string bad : {"", "/", "//", "apps/Quenlor"}) {
    SCOPED_TRACE("target \"" + bad + "\"");
    FakeSystem s;
    ASSERT_TRUE(WritePending(config, pending));
    dir.Write("config/update-rollback", "x");
    auto e = env;
    Set(e, "QL_TARGET", bad);
    EXPECT_EQ(RunWatchdog(e, s.Deps()), 0);
    EXPECT_EQ(s.events, (std::vector<std::string>{"sleep 3000"}));
    auto r = Result();
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["outcome"], "failed");
    EXPECT_EQ(Slurp(backup + "/quenlor"), "old program");
  }
  // A trailing slash is not part of the folder's name.
  FakeSystem s;
  ASSERT_TRUE(WritePending(config, pending));
  Set(env, "QL_TARGET", target + "//");
  dir.Write("config/update-rollback", "x");
  EXPECT_EQ(RunWatchdog(env, s.Deps()), 0);
  EXPECT_EQ(s.events.front(), "kill " + target + "/");
  EXPECT_EQ((*Result())["outcome"], "rolled_back");
  EXPECT_EQ(Slurp(target + "/quenlor"), "old program");
}

TEST_F(WatchdogRun, BackupOnAnotherFileSystemIsCopiedBack) {
  struct stat a {
  }, b{};
  if (::stat("/dev/shm", &b) != 0 || ::stat(dir.path().c_str(), &a) != 0 || a.st_dev == b.st_dev)
    GTEST_SKIP() << "no second file system at /dev/shm";
  char tmpl[] = "/dev/shm/watchdog-test-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string other = tmpl;
  const std::string far = other + "/Quenlor";
  ASSERT_TRUE(CopyDir(backup, far));
  ASSERT_TRUE(base::WriteFileAtomic(far + "/run.sh", "#!/bin/sh\n", 0755));
  ::symlink("quenlor", (far + "/link").c_str());
  Set(env, "QL_BACKUP", far);
  dir.Write("config/update-rollback", "x");
  EXPECT_EQ(RunWatchdog(env, sys.Deps()), 0);
  EXPECT_EQ((*Result())["outcome"], "rolled_back");
  EXPECT_EQ(Slurp(target + "/quenlor"), "old program");
  struct stat st {};
  ASSERT_EQ(::stat((target + "/run.sh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_TRUE(fs::is_symlink(target + "/link"));
  EXPECT_FALSE(base::ExistsNoFollow(far));
  EXPECT_FALSE(base::ExistsNoFollow(target + ".failed"));
  RemovePath(other);
}

// Copies of a real program, started by the test, tell the kill's reach.
class RunningCopies : public ::testing::Test {
 protected:
  base::Process Run(const std::string& path) {
    auto p = base::Process::Start(Sleeper(path));
    EXPECT_TRUE(p) << (p ? "" : p.error().message());
    return std::move(*p);
  }
  std::string CopyOfSleep(const std::string& rel) {
    const std::string path = dir.Join(rel);
    EXPECT_TRUE(base::MkdirAll(base::DirName(path)));
    fs::copy_file("/bin/sleep", path);
    return path;
  }
  TempDir dir;
};

TEST_F(RunningCopies, KillReachesOnlyWhatRunsFromTheFolderOrTheProgram) {
  auto deps = SystemWatchdogDeps();
  auto inside = Run(CopyOfSleep("apps/Quenlor/bin/agent"));
  auto beside = Run(CopyOfSleep("apps/Quenlor2/agent"));  // shares the name's start, not the folder
  auto outside = Run(CopyOfSleep("elsewhere/agent"));

  deps.kill_under(dir.Join("apps/Quenlor") + "/");
  auto gone = inside.WaitFor(30s);
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->signal, SIGKILL);
  EXPECT_FALSE(beside.TryWait());
  EXPECT_FALSE(outside.TryWait());

  // One program: exactly that file, not what lies next to it.
  deps.kill_under(dir.Join("elsewhere/agent"));
  gone = outside.WaitFor(30s);
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->signal, SIGKILL);
  EXPECT_FALSE(beside.TryWait());
  beside.Terminate(1s);

  // An install folder reached through a link: the kernel names the real
  // folder, the prefix names the link.
  ASSERT_EQ(::symlink(dir.Join("apps").c_str(), dir.Join("linked").c_str()), 0);
  auto linked = Run(dir.Join("linked/Quenlor/bin/agent"));
  deps.kill_under(dir.Join("linked/Quenlor") + "/");
  gone = linked.WaitFor(30s);
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->signal, SIGKILL);
}

// The real program, as the application starts it.
class WatchdogProgram : public WatchdogRun {
 protected:
  // The watchdog's process for this test's pending record: the one whose
  // environment names it.
  static std::vector<pid_t> Watchdogs(const std::string& pending_path) {
    std::vector<pid_t> found;
    for (pid_t pid : testsupport::PidsRunning(QUENLOR_WATCHDOG_BIN)) {
      if (testsupport::EnvironHas(pid, "QL_PENDING=" + pending_path)) found.push_back(pid);
    }
    return found;
  }
  static std::optional<pid_t> FindWatchdog(const std::string& pending_path) {
    auto all = Watchdogs(pending_path);
    if (all.empty()) return std::nullopt;
    return all.front();
  }
  static std::optional<std::string> StatField(pid_t pid, int field) {
    auto stat = base::ReadFile("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return std::nullopt;
    auto rest = stat->substr(stat->rfind(')') + 2);
    auto fields = base::Split(rest, ' ');  // from field 3 (state) on
    if (static_cast<size_t>(field - 3) >= fields.size()) return std::nullopt;
    return fields[field - 3];
  }
  // Ended: gone, or a zombie waiting for whoever took it over to reap it.
  static bool Gone(pid_t pid) {
    auto state = StatField(pid, 3);
    return !state || *state == "Z";
  }
  // Whatever watchdog (or copy of it) a test started ends at its next look.
  void TearDown() override {
    ::unlink(File(kPendingFile).c_str());
    EXPECT_TRUE(WaitUntil([&] { return !WatchdogAlive(config); }, 30s));
  }
};

TEST_F(WatchdogProgram, StartsDetachedAndEndsOnConfirmation) {
  ASSERT_TRUE(StartWatchdog(QUENLOR_WATCHDOG_BIN,
                            WatchdogEnv(config, WatchdogKind::kFile, pending, 300s, target + "/quenlor")));
  std::optional<pid_t> pid;
  ASSERT_TRUE(WaitUntil([&] { return (pid = FindWatchdog(File(kPendingFile))).has_value(); }, 30s));
  // Its own session, and not a child of ours: nothing is left to reap. The
  // process shows up before it has left our session, so wait for that.
  EXPECT_TRUE(WaitUntil([&] { return ::getsid(*pid) == *pid; }, 30s)) << ::getsid(*pid);
  EXPECT_NE(StatField(*pid, 4), std::to_string(::getpid()));

  ASSERT_EQ(::unlink(File(kPendingFile).c_str()), 0);
  EXPECT_TRUE(WaitUntil([&] { return Gone(*pid); }, 30s));
  EXPECT_FALSE(base::ExistsNoFollow(File(kResultFile)));
  EXPECT_EQ(Slurp(target + "/quenlor"), "new program");
  EXPECT_EQ(Slurp(backup + "/quenlor"), "old program");
}

TEST_F(WatchdogProgram, OneWatchdogPerConfigurationFolderHoldingItsLockUntilItEnds) {
  const auto vars = WatchdogEnv(config, WatchdogKind::kFile, pending, 300s, target + "/quenlor");
  ASSERT_TRUE(StartWatchdog(QUENLOR_WATCHDOG_BIN, vars));
  ASSERT_TRUE(WaitUntil([&] { return WatchdogAlive(config); }, 30s));
  ASSERT_TRUE(StartWatchdog(QUENLOR_WATCHDOG_BIN, vars));
  // The second finds the lock held and ends; the first keeps watching.
  EXPECT_TRUE(WaitUntil([&] { return Watchdogs(File(kPendingFile)).size() == 1; }, 30s));
  EXPECT_TRUE(WatchdogAlive(config));

  ASSERT_EQ(::unlink(File(kPendingFile).c_str()), 0);
  EXPECT_TRUE(WaitUntil([&] { return !WatchdogAlive(config); }, 30s));
  EXPECT_TRUE(WaitUntil([&] { return Watchdogs(File(kPendingFile)).empty(); }, 30s));
  EXPECT_FALSE(base::ExistsNoFollow(File(kResultFile)));
}

TEST_F(WatchdogProgram, StartFailures) {
  auto vars = WatchdogEnv(config, WatchdogKind::kFile, pending, 300s, target + "/quenlor");
  auto missing = StartWatchdog(dir.Join("no-such-program"), vars);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("no-such-program"), std::string::npos) << missing.error().message();
  EXPECT_FALSE(StartWatchdog("quenlor-update-watchdog", vars));
  const std::string failing = dir.Write("failing", "#!/bin/sh\nexit 3\n");
  ::chmod(failing.c_str(), 0755);
  auto st = StartWatchdog(failing, vars);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("exit status 3"), std::string::npos) << st.error().message();
}

TEST_F(WatchdogProgram, RollsBackFromInsideTheFolderWithoutStoppingItself) {
  // The watchdog runs from the install folder, as it does beside the
  // application; so does an agent. The restored old version is a script that
  // leaves a marker when it is started.
  const std::string watchdog = target + "/quenlor-update-watchdog";
  fs::copy_file(QUENLOR_WATCHDOG_BIN, watchdog);
  fs::copy_file("/bin/sleep", target + "/agent");
  fs::copy_file("/bin/sleep", dir.Join("outside-agent"));
  const std::string marker = dir.Join("restarted");
  ASSERT_TRUE(
      base::WriteFileAtomic(backup + "/quenlor", "#!/bin/sh\n{ echo \"$QL_TO\"; pwd; } > '" + marker + "'\n", 0755));
  auto agent = base::Process::Start(Sleeper(target + "/agent"));
  ASSERT_TRUE(agent);
  auto outside = base::Process::Start(Sleeper(dir.Join("outside-agent")));
  ASSERT_TRUE(outside);

  dir.Write("config/update-rollback", "the agent kept \"crashing\"\nsee log");
  ASSERT_TRUE(StartWatchdog(watchdog, WatchdogEnv(config, WatchdogKind::kFile, pending, 300s, target + "/quenlor")));

  ASSERT_TRUE(WaitUntil([&] { return base::FileExists(marker); }, 60s));
  auto r = Result();
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["outcome"], "rolled_back");
  EXPECT_EQ((*r)["error"], "the agent kept crashingsee log");
  auto ended = agent->WaitFor(30s);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->signal, SIGKILL);
  EXPECT_FALSE(outside->TryWait());
  outside->Terminate(1s);
  // Started in the root folder, never in a folder the rollback moved away.
  EXPECT_TRUE(WaitUntil([&] { return Slurp(marker) == "0.2.49\n/\n"; }, 30s)) << Slurp(marker);
  EXPECT_FALSE(base::ExistsNoFollow(target + "/agent"));  // the old folder's contents
  EXPECT_FALSE(base::ExistsNoFollow(target + ".failed"));
  EXPECT_FALSE(base::ExistsNoFollow(backup));
  EXPECT_FALSE(base::ExistsNoFollow(File(kPendingFile)));
  EXPECT_FALSE(base::ExistsNoFollow(File(kRollbackFile)));
}

TEST_F(WatchdogProgram, PackageInstallThatNeverConfirmsIsStoppedAtTheDeadline) {
  const std::string program = dir.Join("usr/bin/quenlor");
  ASSERT_TRUE(base::MkdirAll(base::DirName(program)));
  fs::copy_file("/bin/sleep", program);
  fs::copy_file("/bin/sleep", dir.Join("usr/bin/quenlor-agent"));
  auto app = base::Process::Start(Sleeper(program));
  ASSERT_TRUE(app);
  auto other = base::Process::Start(Sleeper(dir.Join("usr/bin/quenlor-agent")));
  ASSERT_TRUE(other);
  Pending p = MakePending("1.0.0", "1.1.0", "", program, true);
  ASSERT_TRUE(WritePending(config, p));

  ASSERT_TRUE(StartWatchdog(QUENLOR_WATCHDOG_BIN, WatchdogEnv(config, WatchdogKind::kPackage, p, 1s, program)));
  ASSERT_TRUE(WaitUntil([&] { return Result().has_value(); }, 60s));
  auto r = Result();
  EXPECT_EQ((*r)["outcome"], "failed");
  EXPECT_EQ((*r)["error"], "the new version didn't start properly");
  EXPECT_EQ((*r)["from"], "1.0.0");
  auto ended = app->WaitFor(30s);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->signal, SIGKILL);
  EXPECT_FALSE(other->TryWait());
  other->Terminate(1s);
  EXPECT_TRUE(base::FileExists(program));
}

}  // namespace
}  // namespace quenlor::desktop::updates
