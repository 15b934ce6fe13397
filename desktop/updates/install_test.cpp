// Install and relaunch: the kinds of install against a temporary install
// folder, a stand-in watchdog program that records its environment, and a
// stand-in sudo for the Linux update helper; the failures and what they
// leave; and the busy reason.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

#include "desktop/toolchain/immutable_testutil.h"
#include "desktop/updates/updates.h"
#include "pkg/base/file.h"
#include "pkg/base/strings.h"
#include "testsupport/scoped_env.h"
#include "testsupport/tempdir.h"
#include "testsupport/update_feed.h"
#include "testsupport/update_helper_standin.h"

namespace quenlor::desktop::updates {
namespace {

using supervisor::State;
using namespace std::chrono_literals;

// One key pair for the whole run (minisign -G takes a moment); its folder
// goes at exit.
const testsupport::TestSigner& Signer() {
  static const testsupport::TestSigner signer;
  return signer;
}

std::string Script(const testsupport::TempDir& dir, const std::string& name, const std::string& body) {
  const std::string path = dir.Write(name, "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), 0755);
  return path;
}

// The application's side of an install: an install folder with the program
// in it, a configuration folder, the agent as a state with counted stops and
// starts, the restart recorded, and a watchdog stand-in that writes its QL_
// variables to a file.
struct InstallRig {
  testsupport::TempDir root;
  std::string cfg = root.Join("config");
  std::string install = root.Join("apps/Quenlor");
  std::string program = install + "/quenlor";
  std::string watchdog_env = root.Join("watchdog-env");
  std::string watchdog;
  std::optional<std::string> program_path = program;
  base::Stop stop;
  busy::Busy busy{{}};
  std::unique_ptr<linux_helper::Helper> helper;
  std::atomic<State> agent{State::kRunning};
  std::atomic<int> stops{0}, starts{0};
  std::atomic<bool> window_visible{false};
  std::atomic<bool> restart_accepted{true};
  // Runs while the install has the agent stopped.
  std::function<void()> on_stop;
  std::mutex mu;
  std::vector<std::string> restarts;
  std::vector<std::string> lines;
  std::unique_ptr<Updates> upd;

  explicit InstallRig(linux_helper::BundleType bundle = linux_helper::BundleType::kUnknown) {
    root.Write("apps/Quenlor/quenlor", "old program");
    root.Write("apps/Quenlor/lib/data.txt", "old data");
    watchdog = Script(
        root, "bin/quenlor-update-watchdog",
        "env | grep '^QL_' | sort > " + watchdog_env + ".tmp && mv " + watchdog_env + ".tmp " + watchdog_env + "\n");
    linux_helper::Paths paths;
    paths.deb_sources = root.Join("repo/quenlor.sources");
    paths.rpm_repo = root.Join("repo/quenlor.repo");
    paths.helper = root.Join("repo/quenlor-update-helper");
    helper = std::make_unique<linux_helper::Helper>(
        linux_helper::Helper::Deps{.bundle = bundle, .version = "0.2.48", .paths = paths});
    Make();
  }
  void Make() {
    Updates::Deps d;
    d.version = "0.2.48";
    d.config_dir = [this] { return cfg; };
    d.helper = helper.get();
    d.busy = &busy;
    d.agent_state = [this] { return agent.load(); };
    d.stop_agent = [this] {
      ++stops;
      agent = State::kStopped;
      if (on_stop) on_stop();
    };
    d.start_agent = [this] {
      ++starts;
      agent = State::kRunning;
    };
    d.main_window_visible = [this] { return window_visible.load(); };
    d.main_window_focused = [] { return false; };
    d.program_path = [this] { return program_path; };
    d.watchdog_program = [this] { return watchdog; };
    d.restart = [this](const std::string& p) {
      std::lock_guard lock(mu);
      restarts.push_back(p);
      return restart_accepted.load();
    };
    d.write_stderr = [this](std::string_view line) {
      std::lock_guard lock(mu);
      lines.emplace_back(line);
    };
    d.push_log = [](std::string_view) {};
    d.now_millis = [] { return uint64_t{1700000000000}; };
    d.feed.pubkey = Signer().PublicKey();
    d.stop = &stop;
    upd = std::make_unique<Updates>(std::move(d));
  }
  ~InstallRig() {
    stop.Raise();
    upd.reset();
  }
  std::vector<std::string> Restarts() {
    std::lock_guard lock(mu);
    return restarts;
  }
  std::string File(const char* name) const { return UpdateFile(cfg, name); }
  std::string BackupDir() const { return UpdateFile(cfg, kBackupDir) + "/Quenlor"; }
  // A ready update whose package is a file that is not a valid package.
  void ReadyWithBadPackage(const std::string& version = "0.2.49") {
    const std::string path = root.Write("downloads/" + version, "not a package");
    FoundUpdate u;
    u.version = version;
    u.notes = "notes";
    u.url = "https://127.0.0.1:1/quenlor.tar.gz";
    u.signature = "bm90IGEgc2lnbmF0dXJl";
    upd->state().ready.Set(ReadyUpdate{u, std::make_shared<const PackageFile>(path)});
  }
  // A ready update whose package is a signed gzip tar of a new install
  // folder: the program replaced, lib/ gone, a new file.
  void ReadyWithPackage(const std::string& version = "0.2.49") {
    root.Write("new/quenlor", "new program");
    root.Write("new/share/added.txt", "added");
    const std::string path = root.Join("downloads/" + version);
    ASSERT_TRUE(base::MkdirAll(root.Join("downloads")));
    ASSERT_TRUE(testsupport::PackTarGz(root.Join("new"), path));
    FoundUpdate u;
    u.version = version;
    u.url = "https://127.0.0.1:1/quenlor.tar.gz";
    u.signature = Signer().Sign(path);
    ASSERT_FALSE(u.signature.empty());
    upd->state().ready.Set(ReadyUpdate{u, std::make_shared<const PackageFile>(path)});
  }
  std::optional<std::string> ReadyVersion() {
    auto r = upd->state().ready.Get();
    return r ? std::optional<std::string>(r->update.version) : std::nullopt;
  }
  std::map<std::string, std::string> WatchdogEnvSeen() {
    std::map<std::string, std::string> env;
    for (const auto& line : base::Split(base::ReadFile(watchdog_env).value_or(""), '\n')) {
      auto eq = line.find('=');
      if (eq != std::string::npos) env[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return env;
  }
};

TEST(InstallUpdate, NothingReadyChangesNothing) {
  InstallRig rig;
  auto got = rig.upd->InstallUpdate(false);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "No update is ready.");
  EXPECT_FALSE(base::FileExists(rig.cfg));
  EXPECT_EQ(rig.stops, 0);
  EXPECT_TRUE(rig.Restarts().empty());
}

// The version is already on disk: a pending record, a restart, no backup,
// no watchdog; the repository's version is not installed by the helper.
TEST(InstallUpdate, InstalledVersionOnlyRestarts) {
  InstallRig rig;
  rig.upd->state().installed_version.Set("0.2.50");
  rig.upd->state().repo_version.Set("0.2.51");
  ASSERT_TRUE(base::MkdirAll(rig.cfg));
  ASSERT_TRUE(base::WriteFileAtomic(rig.File(kRollbackFile), "old flag"));
  ASSERT_TRUE(base::WriteFileAtomic(rig.File(kNewPidFile), "1"));

  ASSERT_TRUE(rig.upd->InstallUpdate(false));

  EXPECT_EQ(rig.Restarts(), std::vector<std::string>{rig.program});
  auto p = ReadPending(rig.cfg);
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, (Pending{.from = "0.2.48",
                         .to = "0.2.50",
                         .at = 1700000000000,
                         .agent = true,
                         .backup = "",
                         .target = "",
                         .package = false}));
  EXPECT_FALSE(base::FileExists(rig.File(kRollbackFile)));
  EXPECT_FALSE(base::FileExists(rig.File(kNewPidFile)));
  EXPECT_FALSE(base::FileExists(rig.File(kRelaunchFile))) << "not unattended";
  EXPECT_FALSE(base::ExistsNoFollow(UpdateFile(rig.cfg, kBackupDir)));
  EXPECT_FALSE(base::FileExists(rig.watchdog_env));
  EXPECT_EQ(rig.stops, 1);
  EXPECT_EQ(rig.upd->state().repo_version.Get(), "0.2.51");
}

// The relaunch note: only for unattended installs, with the agent's and the
// window's state before the install.
TEST(InstallUpdate, RelaunchNoteOnlyWhenUnattended) {
  struct Case {
    bool unattended;
    State agent;
    bool window;
    std::optional<std::string> note;
  };
  const std::vector<Case> cases = {
      {false, State::kRunning, true, std::nullopt},
      {true, State::kRunning, false, R"({"agent":true,"window":false})"},
      {true, State::kStarting, true, R"({"agent":false,"window":true})"},
      {true, State::kStopped, false, R"({"agent":false,"window":false})"},
  };
  for (const Case& c : cases) {
    InstallRig rig;
    rig.agent = c.agent;
    rig.window_visible = c.window;
    rig.upd->state().installed_version.Set("0.2.50");
    ASSERT_TRUE(rig.upd->InstallUpdate(c.unattended));
    auto note = base::ReadFile(rig.File(kRelaunchFile));
    EXPECT_EQ(note ? std::optional<std::string>(*note) : std::nullopt, c.note);
    EXPECT_EQ(ReadPending(rig.cfg)->agent, c.agent == State::kRunning);
  }
}

// The repository's version through the helper: "sudo -n <helper> install
// <v>", then the restart; its failure is recorded and the agent comes back.
TEST(InstallUpdate, RepositoryVersionThroughTheHelper) {
  for (bool helper_fails : {false, true}) {
    SCOPED_TRACE(helper_fails ? "helper fails" : "helper works");
    InstallRig rig(linux_helper::BundleType::kDeb);
    rig.root.Write("repo/quenlor.sources", "Types: deb\n");
    testsupport::UpdateHelperStandIn tools(rig.root.Join("tools"), rig.root.Join("repo/quenlor-update-helper"));
    tools.SetRule(0);
    if (helper_fails) tools.SetHelperError("E: unable to fetch\n");
    testsupport::ScopedEnv path("PATH", tools.Bin() + ":/usr/bin:/bin");
    rig.upd->state().repo_version.Set("0.2.50");
    rig.window_visible = true;

    auto got = rig.upd->InstallUpdate(true);

    const std::string helper = rig.root.Join("repo/quenlor-update-helper");
    EXPECT_EQ(tools.SudoCalls(), (std::vector<std::string>{"-n -l " + helper, "-n " + helper + " install 0.2.50"}));
    EXPECT_EQ(tools.HelperCalls(), std::vector<std::string>{"install 0.2.50"});
    EXPECT_EQ(rig.stops, 1);
    if (!helper_fails) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(rig.Restarts(), std::vector<std::string>{rig.program});
      EXPECT_EQ(rig.upd->state().repo_version.Get(), std::nullopt);
      auto p = ReadPending(rig.cfg);
      ASSERT_TRUE(p);
      EXPECT_TRUE(p->package);
      EXPECT_EQ(p->target, rig.program);
      EXPECT_EQ(p->backup, "");
      ASSERT_TRUE(testsupport::WaitUntil([&] { return base::FileExists(rig.watchdog_env); }));
      auto env = rig.WatchdogEnvSeen();
      EXPECT_EQ(env["QL_KIND"], "pkg");
      EXPECT_EQ(env["QL_KILL"], rig.program);
      EXPECT_TRUE(base::FileExists(rig.File(kRelaunchFile)));
      EXPECT_EQ(rig.starts, 0);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), "Update 0.2.50 failed to install: E: unable to fetch");
      EXPECT_TRUE(rig.Restarts().empty());
      EXPECT_FALSE(base::FileExists(rig.File(kPendingFile)));
      EXPECT_FALSE(base::FileExists(rig.File(kRelaunchFile)));
      auto o = ReadOutcome(rig.cfg);
      ASSERT_TRUE(o);
      EXPECT_EQ(o->outcome, "failed");
      EXPECT_EQ(o->error, "Update 0.2.50 failed to install: E: unable to fetch");
      EXPECT_EQ(rig.starts, 1);
      EXPECT_EQ(rig.upd->state().repo_version.Get(), "0.2.50");
      EXPECT_FALSE(base::FileExists(rig.watchdog_env)) << "the watchdog starts only once the package is in";
    }
  }
}

// The package manager already installed the new version on a repository
// install: the helper is not run again, the watchdog watches the program.
TEST(InstallUpdate, RepositoryInstallWithTheVersionAlreadyInstalledOnlyRestarts) {
  InstallRig rig(linux_helper::BundleType::kRpm);
  rig.root.Write("repo/quenlor.repo", "[quenlor]\n");
  testsupport::UpdateHelperStandIn tools(rig.root.Join("tools"), rig.root.Join("repo/quenlor-update-helper"));
  tools.SetRule(0);
  testsupport::ScopedEnv path("PATH", tools.Bin() + ":/usr/bin:/bin");
  rig.upd->state().installed_version.Set("0.2.50");
  rig.upd->state().repo_version.Set("0.2.50");

  ASSERT_TRUE(rig.upd->InstallUpdate(false));

  EXPECT_EQ(tools.SudoCalls(), std::vector<std::string>{"-n -l " + rig.root.Join("repo/quenlor-update-helper")});
  EXPECT_TRUE(tools.HelperCalls().empty());
  EXPECT_EQ(rig.Restarts(), std::vector<std::string>{rig.program});
  auto p = ReadPending(rig.cfg);
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->package);
  EXPECT_EQ(p->to, "0.2.50");
  EXPECT_EQ(rig.WatchdogEnvSeen()["QL_KIND"], "pkg");
  EXPECT_EQ(rig.upd->state().repo_version.Get(), "0.2.50");
}

// Failures before the agent is touched: the update goes back, no pending
// record stays, the backup goes where the table says.
TEST(InstallUpdate, FailuresBeforeTheAgentIsTouched) {
  struct Case {
    const char* name;
    std::function<void(InstallRig&)> arrange;
    std::string error;
    bool backup_stays;
  };
  const std::vector<Case> cases = {
      {"backup folder can't be made", [](InstallRig& r) { r.root.Write("config/update-backup", "a file in the way"); },
       "Update 0.2.49 wasn't installed: couldn't back up the current version: ", false},
      {"configuration folder inside the install folder", [](InstallRig& r) { r.cfg = r.install + "/config"; },
       "Update 0.2.49 wasn't installed: couldn't back up the current version: the configuration folder is inside "
       "the install folder.",
       false},
      {"pending record can't be written",
       [](InstallRig& r) { ASSERT_TRUE(base::MkdirAll(r.File(kPendingFile) + "/in-the-way")); },
       "Update 0.2.49 wasn't installed: ", true},
      {"watchdog program missing", [](InstallRig& r) { r.watchdog = r.root.Join("bin/none"); },
       "Update 0.2.49 wasn't installed: couldn't start the update safety check: No such file or directory.", false},
      {"program path unknown", [](InstallRig& r) { r.program_path.reset(); },
       "Update 0.2.49 wasn't installed: the path of the running program is unknown.", false},
      {"shared folder",
       [](InstallRig& r) {
         r.program_path = "/usr/bin/quenlor";
         r.install = "/usr/bin";
       },
       "Update 0.2.49 wasn't installed: this copy of Quenlor can't update itself: ", false},
      // The backup is removed and made anew: it must never be the running
      // installation, however the paths are written.
      {"running from the backup folder",
       [](InstallRig& r) {
         r.install = r.BackupDir();
         r.program_path = r.install + "/quenlor";
         r.root.Write("config/update-backup/Quenlor/quenlor", "old program");
         r.root.Write("config/update-backup/Quenlor/lib/data.txt", "old data");
       },
       "Update 0.2.49 wasn't installed: couldn't back up the current version: the install folder is inside the "
       "backup folder.",
       true},
      {"running from the backup folder through a link",
       [](InstallRig& r) {
         r.root.Write("config/update-backup/Quenlor/quenlor", "old program");
         r.root.Write("config/update-backup/Quenlor/lib/data.txt", "old data");
         RemovePath(r.root.Join("apps"));
         ASSERT_EQ(::symlink(r.File(kBackupDir).c_str(), r.root.Join("apps").c_str()), 0);
       },
       "Update 0.2.49 wasn't installed: couldn't back up the current version: the install folder is inside the "
       "backup folder.",
       true},
      {"backup folder a link to the install folder's",
       [](InstallRig& r) {
         ASSERT_TRUE(base::MkdirAll(r.cfg));
         ASSERT_EQ(::symlink(r.root.Join("apps").c_str(), r.File(kBackupDir).c_str()), 0);
       },
       "Update 0.2.49 wasn't installed: couldn't back up the current version: the install folder is inside the "
       "backup folder.",
       true},
      {"backup folder a link into the install folder",
       [](InstallRig& r) {
         ASSERT_TRUE(base::MkdirAll(r.cfg));
         ASSERT_TRUE(base::MkdirAll(r.install + "/lib/backups"));
         ASSERT_EQ(::symlink((r.install + "/lib/backups").c_str(), r.File(kBackupDir).c_str()), 0);
       },
       "Update 0.2.49 wasn't installed: couldn't back up the current version: the backup folder is inside the "
       "install folder.",
       false},
      {"configuration folder a link into the install folder",
       [](InstallRig& r) {
         ASSERT_TRUE(base::MkdirAll(r.install + "/config"));
         r.cfg = r.root.Join("config-link");
         ASSERT_EQ(::symlink((r.install + "/config").c_str(), r.cfg.c_str()), 0);
       },
       "Update 0.2.49 wasn't installed: couldn't back up the current version: the configuration folder is inside "
       "the install folder.",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InstallRig rig;
    c.arrange(rig);
    rig.ReadyWithBadPackage();

    auto got = rig.upd->InstallUpdate(true);

    ASSERT_FALSE(got);
    EXPECT_TRUE(base::HasPrefix(got.error().message(), c.error)) << got.error().message();
    EXPECT_TRUE(base::HasSuffix(got.error().message(), ".")) << got.error().message();
    EXPECT_EQ(rig.ReadyVersion(), "0.2.49");
    EXPECT_EQ(rig.stops, 0);
    EXPECT_EQ(rig.starts, 0);
    EXPECT_TRUE(rig.Restarts().empty());
    EXPECT_FALSE(base::FileExists(rig.File(kRelaunchFile)));
    EXPECT_FALSE(ReadPending(rig.cfg));
    EXPECT_FALSE(ReadOutcome(rig.cfg));
    EXPECT_EQ(base::IsDir(rig.BackupDir()), c.backup_stays);
    if (c.backup_stays) {
      EXPECT_EQ(base::ReadFile(rig.BackupDir() + "/lib/data.txt").value_or(""), "old data");
    }
    EXPECT_EQ(base::ReadFile(rig.install + "/quenlor").value_or(""), rig.install == "/usr/bin" ? "" : "old program");
  }
}

// The updater refuses the package after the agent was stopped: recorded as
// failed, the agent back, the update offered again, the old folder whole.
// The whole file install: backup, pending record, agent stopped, package
// in place, then the watchdog (it sees the new program already), then the
// restart into the program's path.
TEST(InstallUpdate, FileInstallReplacesTheInstallFolder) {
  InstallRig rig;
  rig.window_visible = true;
  const std::string saw = rig.root.Join("watchdog-saw");
  rig.watchdog =
      Script(rig.root, "bin/watchdog-recording",
             "cat \"$QL_TARGET/quenlor\" > " + saw + "\nenv | grep '^QL_' | sort > " + rig.watchdog_env + "\n");
  rig.ReadyWithPackage();

  auto got = rig.upd->InstallUpdate(true);

  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(rig.Restarts(), std::vector<std::string>{rig.program});
  EXPECT_EQ(rig.stops, 1);
  EXPECT_EQ(rig.starts, 0);
  // The new contents; what the package does not have is kept.
  EXPECT_EQ(base::ReadFile(rig.program).value_or(""), "new program");
  EXPECT_EQ(base::ReadFile(rig.install + "/share/added.txt").value_or(""), "added");
  EXPECT_EQ(base::ReadFile(rig.install + "/lib/data.txt").value_or(""), "old data");
  // The backup holds the old ones.
  EXPECT_EQ(base::ReadFile(rig.BackupDir() + "/quenlor").value_or(""), "old program");
  EXPECT_EQ(base::ReadFile(rig.BackupDir() + "/lib/data.txt").value_or(""), "old data");
  auto p = ReadPending(rig.cfg);
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, (Pending{.from = "0.2.48",
                         .to = "0.2.49",
                         .at = 1700000000000,
                         .agent = true,
                         .backup = rig.BackupDir(),
                         .target = rig.install,
                         .package = false}));
  EXPECT_EQ(base::ReadFile(rig.File(kRelaunchFile)).value_or(""), R"({"agent":true,"window":true})");
  // The watchdog started once the new version was in place.
  EXPECT_EQ(base::ReadFile(saw).value_or(""), "new program");
  auto env = rig.WatchdogEnvSeen();
  EXPECT_EQ(env["QL_KIND"], "file");
  EXPECT_EQ(env["QL_WAIT"], "300");
  EXPECT_EQ(env["QL_TARGET"], rig.install);
  EXPECT_EQ(env["QL_BACKUP"], rig.BackupDir());
  EXPECT_EQ(env["QL_FROM"], "0.2.48");
  EXPECT_EQ(env["QL_TO"], "0.2.49");
  EXPECT_EQ(env["QL_EXE"], "quenlor");
  EXPECT_EQ(env["QL_KILL"], "");
  EXPECT_EQ(env["QL_PENDING"], rig.File(kPendingFile));
  EXPECT_EQ(env["QL_FLAG"], rig.File(kRollbackFile));
  // The update is used up: nothing ready, its package file gone.
  EXPECT_EQ(rig.ReadyVersion(), std::nullopt);
  EXPECT_FALSE(base::FileExists(rig.root.Join("downloads/0.2.49")));
}

// A pipe or a device in the install folder is no file of the application:
// the backup leaves it out instead of failing every update on it.
TEST(InstallUpdate, AnInstallFolderHoldingAPipeIsStillBackedUp) {
  InstallRig rig;
  ASSERT_EQ(::mkfifo((rig.install + "/a-fifo").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((rig.install + "/lib/another-fifo").c_str(), 0600), 0);
  rig.ReadyWithPackage();

  auto got = rig.upd->InstallUpdate(false);

  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(base::ReadFile(rig.program).value_or(""), "new program");
  EXPECT_EQ(base::ReadFile(rig.BackupDir() + "/quenlor").value_or(""), "old program");
  EXPECT_EQ(base::ReadFile(rig.BackupDir() + "/lib/data.txt").value_or(""), "old data");
  EXPECT_FALSE(base::ExistsNoFollow(rig.BackupDir() + "/a-fifo"));
  EXPECT_FALSE(base::ExistsNoFollow(rig.BackupDir() + "/lib/another-fifo"));
  EXPECT_EQ(rig.Restarts(), std::vector<std::string>{rig.program});
}

// A watchdog that can't start once the package is in: the old folder goes
// back, nothing is left of the install, the agent runs again.
TEST(InstallUpdate, WatchdogFailureAfterTheInstallPutsTheOldVersionBack) {
  InstallRig rig;
  rig.watchdog = Script(rig.root, "bin/watchdog-failing", "exit 1\n");
  rig.ReadyWithPackage();

  auto got = rig.upd->InstallUpdate(true);

  ASSERT_FALSE(got);
  EXPECT_TRUE(base::HasPrefix(got.error().message(),
                              "Update 0.2.49 wasn't installed: couldn't start the update safety check: "))
      << got.error().message();
  EXPECT_EQ(base::ReadFile(rig.program).value_or(""), "old program");
  EXPECT_EQ(base::ReadFile(rig.install + "/lib/data.txt").value_or(""), "old data");
  EXPECT_FALSE(base::ExistsNoFollow(rig.install + "/share"));
  EXPECT_FALSE(base::ExistsNoFollow(rig.install + ".failed"));
  EXPECT_FALSE(base::ExistsNoFollow(rig.install + ".restore"));
  EXPECT_FALSE(base::FileExists(rig.File(kPendingFile)));
  EXPECT_FALSE(base::FileExists(rig.File(kRelaunchFile)));
  EXPECT_FALSE(base::ExistsNoFollow(rig.BackupDir()));
  EXPECT_FALSE(ReadOutcome(rig.cfg));
  EXPECT_EQ(rig.ReadyVersion(), "0.2.49");
  EXPECT_EQ(rig.stops, 1);
  EXPECT_EQ(rig.starts, 1);
  EXPECT_TRUE(rig.Restarts().empty());
}

TEST(InstallUpdate, UpdaterFailureIsRecordedAndTheUpdateOfferedAgain) {
  InstallRig rig;
  rig.ReadyWithBadPackage();
  auto got = rig.upd->InstallUpdate(true);
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::HasPrefix(got.error().message(), "Update 0.2.49 failed to install: ")) << got.error().message();
  EXPECT_EQ(rig.stops, 1);
  EXPECT_EQ(rig.starts, 1);
  EXPECT_EQ(rig.agent.load(), State::kRunning);
  EXPECT_EQ(rig.ReadyVersion(), "0.2.49");
  EXPECT_TRUE(rig.Restarts().empty());
  EXPECT_FALSE(base::FileExists(rig.File(kPendingFile)));
  EXPECT_FALSE(base::FileExists(rig.File(kRelaunchFile)));
  EXPECT_FALSE(base::ExistsNoFollow(rig.BackupDir()));
  auto o = ReadOutcome(rig.cfg);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->outcome, "failed");
  EXPECT_EQ(o->from, "0.2.48");
  EXPECT_EQ(o->to, "0.2.49");
  EXPECT_EQ(o->error, SanitizeScriptValue(got.error().message(), 200));
  EXPECT_EQ(base::ReadFile(rig.program).value_or(""), "old program");
  EXPECT_FALSE(base::FileExists(rig.watchdog_env));
  // The package file stays while the update is ready.
  EXPECT_TRUE(base::FileExists(rig.root.Join("downloads/0.2.49")));
}

// Refusals before anything is written: the configuration folder is not
// even made, the agent untouched, the update still ready.
TEST(InstallUpdate, RefusedBeforeAnythingChanges) {
  struct Case {
    const char* name;
    std::function<void(InstallRig&)> arrange;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"the application is closing", [](InstallRig& r) { r.stop.Raise(); },
       "Update 0.2.49 wasn't installed: the application is closing."},
      {"folder name not valid text",
       [](InstallRig& r) {
         r.install = r.root.Join(
             "apps/Qu\xff"
             "enlor");
         r.program_path = r.install + "/quenlor";
         r.root.Write(
             "apps/Qu\xff"
             "enlor/quenlor",
             "old program");
       },
       "Update 0.2.49 wasn't installed: this copy of Quenlor can't update itself: its folder's name is not valid "
       "text."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InstallRig rig;
    rig.ReadyWithPackage();
    c.arrange(rig);

    auto got = rig.upd->InstallUpdate(true);

    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.error);
    EXPECT_FALSE(base::ExistsNoFollow(rig.cfg));
    EXPECT_EQ(rig.ReadyVersion(), "0.2.49");
    EXPECT_EQ(rig.stops, 0);
    EXPECT_TRUE(rig.Restarts().empty());
    EXPECT_EQ(base::ReadFile(rig.install + "/quenlor").value_or(""), "old program");
    EXPECT_FALSE(base::FileExists(rig.watchdog_env));
  }
}

// A second install while one runs finds nothing to install and changes
// nothing: one pending record, one agent stop, one restart.
TEST(InstallUpdate, OneInstallAtATime) {
  InstallRig rig;
  rig.upd->state().installed_version.Set("0.2.50");
  std::optional<base::Status> second;
  bool ran = false;
  rig.on_stop = [&] {
    if (std::exchange(ran, true)) return;  // a second install that got this far
    std::thread t([&] { second = rig.upd->InstallUpdate(false); });
    t.join();
  };

  ASSERT_TRUE(rig.upd->InstallUpdate(false));

  ASSERT_TRUE(second);
  ASSERT_FALSE(*second);
  EXPECT_EQ(second->error().message(), "No update is ready.");
  EXPECT_EQ(rig.stops, 1);
  EXPECT_EQ(rig.Restarts(), std::vector<std::string>{rig.program});
  EXPECT_FALSE(rig.upd->state().installing.load());
  // The next one runs again.
  rig.on_stop = nullptr;
  ASSERT_TRUE(rig.upd->InstallUpdate(false));
  EXPECT_EQ(rig.Restarts().size(), 2u);
}

// The restart isn't accepted (the application is closing): what the
// install did is undone as when the watchdog can't start.
TEST(InstallUpdate, RestartRefusedUndoesTheInstall) {
  for (bool file_install : {true, false}) {
    SCOPED_TRACE(file_install ? "file install" : "restart only");
    InstallRig rig;
    rig.restart_accepted = false;
    if (file_install) {
      rig.ReadyWithPackage();
    } else {
      rig.upd->state().installed_version.Set("0.2.49");
    }

    auto got = rig.upd->InstallUpdate(true);

    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "Update 0.2.49 wasn't installed: the application is closing.");
    EXPECT_EQ(rig.Restarts(), std::vector<std::string>{rig.program});
    EXPECT_EQ(base::ReadFile(rig.program).value_or(""), "old program");
    EXPECT_EQ(base::ReadFile(rig.install + "/lib/data.txt").value_or(""), "old data");
    EXPECT_FALSE(base::ExistsNoFollow(rig.install + "/share"));
    EXPECT_FALSE(base::FileExists(rig.File(kPendingFile)));
    EXPECT_FALSE(base::FileExists(rig.File(kRelaunchFile)));
    EXPECT_FALSE(base::ExistsNoFollow(rig.BackupDir()));
    EXPECT_FALSE(ReadOutcome(rig.cfg));
    EXPECT_EQ(rig.stops, 1);
    EXPECT_EQ(rig.starts, 1);
    if (file_install) {
      EXPECT_EQ(rig.ReadyVersion(), "0.2.49");
    }
  }
}

// The old version can't be put back after the watchdog failed: the new one
// stays, the update is used up (not offered again), the backup stays as
// the only copy of the old version.
TEST(InstallUpdate, FailedPutBackDropsTheUpdateAndKeepsTheBackup) {
  InstallRig rig;
  // The watchdog fails, and leaves at the copy's place beside the install
  // folder a folder that can't be written or removed.
  const std::string held = rig.install + ".restore";
  {
    const std::string probe = rig.root.Join("probe");
    ASSERT_TRUE(base::MkdirAll(probe));
    toolchain::Immutable can(probe);
    if (!can.set) GTEST_SKIP() << toolchain::NoImmutable("an old version that can't be put back");
  }
  struct Release {
    std::string path;
    ~Release() { toolchain::SetImmutable(path, false); }
  } release{held};
  rig.watchdog = Script(rig.root, "bin/watchdog-failing",
                        "mkdir -p \"$QL_TARGET.restore\" && chattr +i \"$QL_TARGET.restore\"\nexit 1\n");
  rig.ReadyWithPackage();

  auto got = rig.upd->InstallUpdate(true);

  ASSERT_FALSE(got);
  EXPECT_TRUE(base::HasPrefix(got.error().message(),
                              "Update 0.2.49 failed to install: couldn't start the update safety check: "))
      << got.error().message();
  EXPECT_TRUE(base::HasSuffix(got.error().message(), "; the previous version couldn't be put back"))
      << got.error().message();
  EXPECT_EQ(rig.ReadyVersion(), std::nullopt);
  EXPECT_EQ(base::ReadFile(rig.program).value_or(""), "new program");
  EXPECT_EQ(base::ReadFile(rig.BackupDir() + "/quenlor").value_or(""), "old program");
  EXPECT_EQ(base::ReadFile(rig.BackupDir() + "/lib/data.txt").value_or(""), "old data");
  EXPECT_FALSE(base::FileExists(rig.File(kPendingFile)));
  EXPECT_FALSE(base::FileExists(rig.File(kRelaunchFile)));
  auto o = ReadOutcome(rig.cfg);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->outcome, "failed");
  EXPECT_EQ(rig.starts, 1);
  EXPECT_TRUE(rig.Restarts().empty());
}

// The product's layout: the watchdog beside the program inside the install
// folder. The package replaces that folder, so the old version's copy in
// the backup guards the install; when that one can't start, the old
// version goes back.
TEST(InstallUpdate, TheOldVersionsWatchdogGuards) {
  for (bool old_watchdog_works : {true, false}) {
    SCOPED_TRACE(old_watchdog_works ? "old watchdog works" : "old watchdog fails");
    InstallRig rig;
    rig.watchdog =
        Script(rig.root, "apps/Quenlor/quenlor-update-watchdog",
               old_watchdog_works ? "{ echo \"QL_RAN=$0\"; env | grep '^QL_'; } | sort > " + rig.watchdog_env + "\n"
                                  : std::string("exit 1\n"));
    rig.ReadyWithPackage();  // without a watchdog

    auto got = rig.upd->InstallUpdate(true);

    if (old_watchdog_works) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(base::ReadFile(rig.program).value_or(""), "new program");
      auto env = rig.WatchdogEnvSeen();
      EXPECT_EQ(env["QL_RAN"], rig.BackupDir() + "/quenlor-update-watchdog");
      EXPECT_EQ(env["QL_BACKUP"], rig.BackupDir());
      EXPECT_EQ(env["QL_TARGET"], rig.install);
      EXPECT_EQ(rig.Restarts(), std::vector<std::string>{rig.program});
    } else {
      ASSERT_FALSE(got);
      EXPECT_TRUE(base::HasPrefix(got.error().message(),
                                  "Update 0.2.49 wasn't installed: couldn't start the update safety check: "))
          << got.error().message();
      EXPECT_EQ(base::ReadFile(rig.program).value_or(""), "old program");
      EXPECT_TRUE(base::FileExists(rig.watchdog));
      EXPECT_FALSE(base::ExistsNoFollow(rig.BackupDir()));
      EXPECT_EQ(rig.ReadyVersion(), "0.2.49");
      EXPECT_EQ(rig.starts, 1);
      EXPECT_TRUE(rig.Restarts().empty());
    }
  }
}

// The busy reason, first match wins.
TEST(BusyReason, FirstReasonThatApplies) {
  struct Case {
    const char* name;
    int jobs;
    bool sign_in;
    bool visible, focused;
    std::optional<std::chrono::milliseconds> idle;
    State agent;
    std::optional<std::chrono::milliseconds> report_age;
    std::vector<std::string> reasons;
    std::optional<std::string> want;
  };
  const auto none = std::nullopt;
  const std::vector<Case> cases = {
      {"a desktop job", 1, true, true, true, none, State::kStarting, none, {}, "desktop task"},
      {"a sign-in", 0, true, true, true, none, State::kStarting, none, {}, "sign-in"},
      {"focused, idle unknown", 0, false, true, true, none, State::kStopped, none, {}, "window in use"},
      {"focused, recent input", 0, false, true, true, 599s, State::kStopped, none, {}, "window in use"},
      {"focused, quiet", 0, false, true, true, 600s, State::kStopped, none, {}, std::nullopt},
      {"focused but hidden", 0, false, false, true, 1s, State::kStopped, none, {}, std::nullopt},
      {"visible, not focused", 0, false, true, false, 1s, State::kStopped, none, {}, std::nullopt},
      {"agent starting", 0, false, false, false, none, State::kStarting, none, {}, "agent starting"},
      {"agent error", 0, false, false, false, none, State::kError, none, {}, std::nullopt},
      {"agent never reported", 0, false, false, false, none, State::kRunning, none, {}, "agent not reporting"},
      {"report 90 s old", 0, false, false, false, none, State::kRunning, 90s, {"terminal"}, "agent not reporting"},
      {"report 89.9 s old", 0, false, false, false, none, State::kRunning, 89900ms, {"terminal"}, "terminal"},
      {"idle report", 0, false, false, false, none, State::kRunning, 1s, {}, std::nullopt},
      {"reasons joined", 0, false, false, false, none, State::kRunning, 1s, {"terminal", "peer"}, "terminal,peer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Clock::time_point now = Clock::time_point{} + 1000h;
    const bool sign_in = c.sign_in;
    busy::Busy b(
        {.agent_running = {}, .sign_in_running = [sign_in] { return sign_in; }, .now = [&now] { return now; }});
    std::vector<busy::Busy::Job> jobs;
    for (int i = 0; i < c.jobs; ++i) jobs.push_back(b.StartJob());
    if (c.report_age) {
      b.Report(c.reasons);
      now += *c.report_age;
    }
    linux_helper::Helper helper({});
    base::Stop stop;
    Updates::Deps d;
    d.version = "0.2.48";
    d.config_dir = [] { return std::string("/nonexistent"); };
    d.helper = &helper;
    d.busy = &b;
    d.agent_state = [&c] { return c.agent; };
    d.main_window_visible = [&c] { return c.visible; };
    d.main_window_focused = [&c] { return c.focused; };
    d.user_idle_time = [&c] { return c.idle; };
    d.stop = &stop;
    Updates upd(std::move(d));
    EXPECT_EQ(upd.BusyReason(), c.want);
  }
}

}  // namespace
}  // namespace quenlor::desktop::updates
