// An update installed and relaunched for real: the trial program (the
// application with its version read from a file beside it) runs from an
// install folder of the test's, its update self-test finds a newer copy of
// itself on a loopback feed, installs it in place and restarts into it; the
// new version either confirms itself or, made to crash at start, is rolled
// back by the real watchdog, which starts the old version again.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "desktop/cmd/quenlor/app_folders_test.h"
#include "desktop/testing/session.h"
#include "desktop/updates/watchdog.h"
#include "pkg/base/file.h"
#include "pkg/base/process.h"
#include "testsupport/scoped_env.h"
#include "testsupport/stopped_runs.h"
#include "testsupport/tempdir.h"
#include "testsupport/update_feed.h"

namespace quenlor::desktop::app {
namespace {

using namespace std::chrono_literals;
using testing::GuiSession;

constexpr const char* kProgram = "quenlor-update-trial";
constexpr const char* kOld = "0.2.48";
constexpr const char* kNew = "0.2.49";

// One start of the trial program, as it wrote it to its standard error.
struct Start {
  pid_t pid = 0;
  std::string version, program;
};

std::vector<Start> StartsIn(const std::string& log) {
  std::vector<Start> starts;
  const std::string mark = "[trial] started pid=";
  for (size_t at = log.find(mark); at != std::string::npos; at = log.find(mark, at + 1)) {
    const size_t end = log.find('\n', at);
    if (end == std::string::npos) break;
    const std::string line = log.substr(at + mark.size(), end - at - mark.size());
    const size_t v = line.find(" version="), p = line.find(" program=");
    if (v == std::string::npos || p == std::string::npos || p < v) continue;
    starts.push_back(
        {static_cast<pid_t>(std::stol(line.substr(0, v))), line.substr(v + 9, p - v - 9), line.substr(p + 9)});
  }
  return starts;
}

std::optional<Start> StartOf(const std::string& log, const std::string& version, pid_t not_pid = 0) {
  for (const auto& s : StartsIn(log)) {
    if (s.version == version && s.pid != not_pid) return s;
  }
  return std::nullopt;
}

// The program the process runs now, as the system names it.
std::string ExeOf(pid_t pid) {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  return ec ? std::string() : p.string();
}

// The processes (not this one) whose environment holds the entry.
std::vector<pid_t> ProcessesWithEnv(const std::string& entry) {
  std::vector<pid_t> found;
  DIR* d = opendir("/proc");
  if (!d) return found;
  while (dirent* e = readdir(d)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != '\0' || pid == ::getpid()) continue;
    auto env = base::ReadFile("/proc/" + std::string(e->d_name) + "/environ");
    if (!env) continue;
    if (("\0" + *env).find(std::string(1, '\0') + entry + '\0') != std::string::npos) found.push_back(pid);
  }
  closedir(d);
  return found;
}

// Puts a copy of the file at to (a hard link when the file system allows).
bool Place(const std::string& from, const std::string& to, mode_t mode) {
  if (::link(from.c_str(), to.c_str()) != 0) {
    std::error_code ec;
    if (!std::filesystem::copy_file(from, to, ec)) return false;
  }
  return ::chmod(to.c_str(), mode) == 0;
}

// The application's folders, the install folder with the old version, the
// feed with the new one, and the environment the trial program reads. Every
// process that carries that environment is ended with the trial.
class UpdateTrial : public ::testing::Test {
 protected:
  void SetUp() override {
    auto gui = GuiSession::Start();
    ASSERT_TRUE(gui) << gui.error().message();
    gui_ = std::move(*gui);

    install_ = home_.dir.Join("Quenlor");
    log_ = home_.dir.Join("trial.log");
    ASSERT_TRUE(LayOut(install_, kOld));
    const std::string next = home_.dir.Join("next");
    ASSERT_TRUE(LayOut(next, kNew));
    const std::string package = home_.dir.Join("quenlor-0.2.49.tar.gz");
    ASSERT_TRUE(testsupport::PackTarGz(next, package));
    const std::string signature = signer_.Sign(package);
    ASSERT_FALSE(signature.empty());
    const std::string path = "/releases/quenlor-0.2.49.tar.gz";
    feed_.ServeFile(path, package);
    feed_.SetManifest(testsupport::UpdateFeed::Manifest(kNew, feed_.URL(path), signature));

    env_.emplace_back("QUENLOR_TRIAL_FEED", feed_.Endpoint());
    env_.emplace_back("QUENLOR_TRIAL_PUBKEY", signer_.PublicKey());
    env_.emplace_back("QUENLOR_TRIAL_CA", feed_.CAFile());
    env_.emplace_back("QUENLOR_TRIAL_STDERR", log_);
    env_.emplace_back("QUENLOR_TRIAL_SELFTEST_DELAY", "100");
    env_.emplace_back("QUENLOR_TRIAL_CONFIRM_TICK", "250");
    env_.emplace_back("QUENLOR_TRIAL_CONFIRM_HEALTHY", "2");
    env_.emplace_back("QUENLOR_TRIAL_CONFIRM_LIMIT", "120");
    env_.emplace_back("QUENLOR_UPDATE_SELFTEST", "apply");
    env_.emplace_back("QUENLOR_AGENT_PATH", nullptr);
  }

  void TearDown() override {
    // The first start, then whatever the watchdog started or still runs.
    if (first_ && !first_->TryWait()) first_->Terminate(10s);
    for (pid_t pid : ProcessesWithEnv("QUENLOR_TRIAL_STDERR=" + log_)) ::kill(pid, SIGKILL);
    EXPECT_TRUE(testsupport::WaitUntil(
        [&] {
          for (pid_t pid : ProcessesWithEnv("QUENLOR_TRIAL_STDERR=" + log_)) {
            if (!testsupport::ProcessGone(pid)) return false;
          }
          return true;
        },
        30s));
  }

  // The program, the watchdog beside it and the version file.
  static bool LayOut(const std::string& dir, const std::string& version) {
    return base::MkdirAll(dir) && Place(QUENLOR_TRIAL_BIN, dir + "/" + kProgram, 0755) &&
           Place(QUENLOR_WATCHDOG_BIN, dir + "/quenlor-update-watchdog", 0755) &&
           base::WriteFileAtomic(dir + "/trial-version", version + "\n");
  }

  void StartOld() {
    base::Command cmd;
    cmd.program = install_ + "/" + kProgram;
    auto p = base::Process::Start(cmd);
    ASSERT_TRUE(p) << p.error().message();
    first_ = std::move(*p);
  }

  std::string Log() const { return base::ReadFile(log_).value_or(""); }
  bool Logged(const std::string& text) const { return Log().find(text) != std::string::npos; }
  // Whether the self-test has said that it will not install.
  static bool GaveUp(const std::string& log) {
    for (const char* line : {"[updates] self-test: check failed", "[updates] self-test: install failed",
                             "[updates] self-test: no update on the feed"}) {
      if (log.find(line) != std::string::npos) return true;
    }
    return false;
  }
  // Waits until the text is logged, or the self-test gives up.
  bool AwaitLogged(const std::string& text) const {
    testsupport::WaitUntil([&] { return Logged(text) || GaveUp(Log()); }, 120s);
    return Logged(text);
  }
  // Waits for a start of the version (by another process than not_pid), or
  // until the self-test gives up.
  std::optional<Start> AwaitStart(const std::string& version, pid_t not_pid = 0) const {
    std::optional<Start> found;
    testsupport::WaitUntil(
        [&] {
          const std::string log = Log();
          found = StartOf(log, version, not_pid);
          return found || GaveUp(log);
        },
        120s);
    return found;
  }
  std::string Config(const std::string& name) const { return home_.config_dir + "/" + name; }
  std::string Version() const { return base::ReadFile(install_ + "/trial-version").value_or(""); }
  nlohmann::json Result() const {
    auto text = base::ReadFile(Config("update-result.json"));
    if (!text) return nullptr;
    return nlohmann::json::parse(*text, nullptr, false);
  }
  // The entries of a folder; none when it is missing.
  static std::vector<std::string> Entries(const std::string& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
    return names;
  }
  // What lies beside the install folder under its name (a staging or an
  // old copy left behind would).
  std::vector<std::string> Siblings() const {
    std::vector<std::string> found;
    for (const auto& n : Entries(home_.dir.path())) {
      if (n.starts_with("Quenlor") && n != "Quenlor") found.push_back(n);
    }
    return found;
  }
  // A watchdog of the configuration folder runs (from wherever it was
  // started): it holds the folder's lock.
  bool WatchdogRuns() const { return updates::WatchdogAlive(home_.config_dir); }

  std::unique_ptr<GuiSession> gui_;
  AppFolders home_;
  testsupport::UpdateFeed feed_;
  testsupport::TestSigner signer_;
  std::string install_, log_;
  std::deque<testsupport::ScopedEnv> env_;
  std::optional<base::Process> first_;
};

TEST_F(UpdateTrial, TheSelfTestInstallsRelaunchesInPlaceAndConfirms) {
  env_.emplace_back("QUENLOR_TRIAL_WATCHDOG_WAIT", "240");
  struct stat before {};
  ASSERT_EQ(::stat((install_ + "/" + kProgram).c_str(), &before), 0);
  StartOld();

  ASSERT_TRUE(AwaitLogged("[updates] self-test: installing 0.2.49\n")) << Log();
  // The new copy starts from the very same path, from the replaced file.
  const std::optional<Start> next = AwaitStart(kNew);
  ASSERT_TRUE(next) << Log();
  EXPECT_EQ(next->program, install_ + "/" + kProgram);
  auto old = StartOf(Log(), kOld);
  ASSERT_TRUE(old) << Log();
  // The restart replaces the process's program in place: the first start
  // runs on as the new version.
  EXPECT_EQ(next->pid, old->pid);
  EXPECT_EQ(next->pid, first_->pid());
  EXPECT_EQ(Version(), std::string(kNew) + "\n");
  struct stat after {};
  ASSERT_EQ(::stat((install_ + "/" + kProgram).c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino) << "the program file was not replaced";
  EXPECT_EQ(ExeOf(next->pid), install_ + "/" + kProgram);
  // The watchdog, started from the new folder, waits beside it (unless the
  // confirmation already came).
  EXPECT_TRUE(WatchdogRuns() || Result().is_object()) << Log();
  // The downloaded package went with the old process; the new one took the
  // relaunch note.
  EXPECT_EQ(Entries(home_.dir.Join("data/dev.quenlor.desktop/update-download")), std::vector<std::string>{});
  EXPECT_TRUE(testsupport::WaitUntil([&] { return !base::FileExists(Config("update-relaunch.json")); }, 60s));

  // Confirmed after its short healthy time: the outcome, the pending record
  // gone, the backup removed and the watchdog ended on its own.
  EXPECT_TRUE(testsupport::WaitUntil([&] { return Result().is_object(); }, 120s)) << Log();
  const nlohmann::json result = Result();
  EXPECT_EQ(result.value("outcome", ""), "updated") << result.dump();
  EXPECT_EQ(result.value("from", ""), kOld) << result.dump();
  EXPECT_EQ(result.value("to", ""), kNew) << result.dump();
  EXPECT_TRUE(Logged("[updates] updated 0.2.48 \u2192 0.2.49; checking it works\n")) << Log();
  EXPECT_TRUE(Logged("[updates] update to 0.2.49 confirmed\n")) << Log();
  EXPECT_FALSE(base::FileExists(Config("update-pending.json")));
  EXPECT_TRUE(testsupport::WaitUntil([&] { return !base::FileExists(Config("update-backup/Quenlor")); }, 60s));
  EXPECT_TRUE(testsupport::WaitUntil([&] { return !WatchdogRuns(); }, 30s)) << "the watchdog did not end";
  EXPECT_FALSE(first_->TryWait()) << "the new version ended";
  EXPECT_EQ(Version(), std::string(kNew) + "\n");
  EXPECT_EQ(Siblings(), std::vector<std::string>{});
}

TEST_F(UpdateTrial, ANewVersionThatCrashesAtStartIsRolledBackByTheWatchdog) {
  // Long enough for the new version to reach its crash on a loaded machine.
  env_.emplace_back("QUENLOR_TRIAL_WATCHDOG_WAIT", "12");
  env_.emplace_back("QUENLOR_UPDATE_SELFTEST_CRASH", kNew);
  StartOld();

  ASSERT_TRUE(AwaitLogged("[updates] self-test: installing 0.2.49\n")) << Log();
  // The new version ends at start with status 3.
  std::optional<base::ExitStatus> ended;
  testsupport::WaitUntil(
      [&] {
        if (!ended) ended = first_->TryWait();
        return ended || GaveUp(Log());
      },
      120s);
  ASSERT_TRUE(ended) << Log();
  EXPECT_EQ(ended->code, 3) << Log();
  EXPECT_TRUE(Logged("[updates] self-test: 0.2.49 crashes on start\n")) << Log();
  ASSERT_TRUE(StartOf(Log(), kNew)) << Log();
  // The watchdog outlives it (unless it has already put the old one back).
  EXPECT_TRUE(WatchdogRuns() || StartOf(Log(), kOld, first_->pid())) << Log();

  // After its deadline the watchdog puts the old version back and starts it.
  const std::optional<Start> again = AwaitStart(kOld, first_->pid());
  ASSERT_TRUE(again) << Log();
  EXPECT_EQ(again->program, install_ + "/" + kProgram);
  EXPECT_TRUE(testsupport::WaitUntil(
      [&] { return Logged("[updates] self-test: an update already ran; not applying again\n"); }, 60s))
      << Log();
  EXPECT_FALSE(testsupport::ProcessGone(again->pid)) << Log();
  EXPECT_EQ(ExeOf(again->pid), install_ + "/" + kProgram);
  EXPECT_EQ(Version(), std::string(kOld) + "\n");

  const nlohmann::json result = Result();
  ASSERT_TRUE(result.is_object()) << Log();
  EXPECT_EQ(result.value("outcome", ""), "rolled_back") << result.dump();
  EXPECT_EQ(result.value("from", ""), kOld) << result.dump();
  EXPECT_EQ(result.value("to", ""), kNew) << result.dump();
  EXPECT_EQ(result.value("error", ""), "the new version didn't start properly") << result.dump();
  EXPECT_FALSE(base::FileExists(Config("update-pending.json")));
  EXPECT_FALSE(base::FileExists(Config("update-backup/Quenlor")));
  EXPECT_EQ(Siblings(), std::vector<std::string>{});
  // The restored version took the relaunch note that the crashed one left.
  EXPECT_TRUE(testsupport::WaitUntil([&] { return !base::FileExists(Config("update-relaunch.json")); }, 60s));
  // The old version, started once more, installs nothing again.
  EXPECT_EQ(StartsIn(Log()).size(), 3u) << Log();
}

// A feed that serves an older signed package under the next version's name
// (the version in the manifest is not signed): the version that starts is
// not the one the install expected, so it does not confirm itself but has
// the watchdog put the replaced version back at once.
TEST_F(UpdateTrial, AnOlderPackageUnderTheNextVersionsNameIsRolledBack) {
  // Long enough that only the refusal, not the deadline, makes it act.
  env_.emplace_back("QUENLOR_TRIAL_WATCHDOG_WAIT", "240");
  const std::string older = home_.dir.Join("older");
  ASSERT_TRUE(LayOut(older, "0.2.47"));
  const std::string package = home_.dir.Join("quenlor-0.2.47.tar.gz");
  ASSERT_TRUE(testsupport::PackTarGz(older, package));
  const std::string signature = signer_.Sign(package);
  ASSERT_FALSE(signature.empty());
  feed_.ServeFile("/releases/quenlor-0.2.49.tar.gz", package);
  feed_.SetManifest(
      testsupport::UpdateFeed::Manifest(kNew, feed_.URL("/releases/quenlor-0.2.49.tar.gz"), signature));
  StartOld();

  ASSERT_TRUE(AwaitLogged("[updates] self-test: installing 0.2.49\n")) << Log();
  ASSERT_TRUE(AwaitStart("0.2.47")) << Log();
  // Either the replayed version confirms itself, or the watchdog ends the
  // update with the old version put back.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return Result().is_object(); }, 120s)) << Log();
  const nlohmann::json result = Result();
  const std::string why = "the version that started (0.2.47) is not the update's (0.2.49)";
  ASSERT_EQ(result.value("outcome", ""), "rolled_back") << result.dump();
  EXPECT_EQ(result.value("from", ""), kOld) << result.dump();
  EXPECT_EQ(result.value("to", ""), kNew) << result.dump();
  EXPECT_EQ(result.value("error", ""), why) << result.dump();
  EXPECT_TRUE(Logged("[updates] update to 0.2.49 refused: " + why + "; rolling back\n")) << Log();
  EXPECT_FALSE(Logged("[updates] update to 0.2.47 confirmed")) << Log();

  // The old version runs again from its folder.
  const std::optional<Start> again = AwaitStart(kOld, first_->pid());
  ASSERT_TRUE(again) << Log();
  EXPECT_EQ(again->program, install_ + "/" + kProgram);
  EXPECT_EQ(Version(), std::string(kOld) + "\n");
  EXPECT_FALSE(base::FileExists(Config("update-pending.json")));
  EXPECT_EQ(Siblings(), std::vector<std::string>{});
}

}  // namespace
}  // namespace quenlor::desktop::app
