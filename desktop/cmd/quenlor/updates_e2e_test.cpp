// The application's own updates through the running application: the page's
// update commands and event against a loopback feed, and the phone's update
// requests through the real agent, which asks the application on its
// request pipe. An install replaces a temporary install folder; the restart
// is recorded, not made.
#include <dirent.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "desktop/cmd/quenlor/app.h"
#include "desktop/cmd/quenlor/app_folders_test.h"
#include "desktop/cmd/quenlor/page_script_test.h"
#include "desktop/local_client/local_client.h"
#include "desktop/shell/shell.h"
#include "desktop/testing/session.h"
#include "desktop/updates/records.h"
#include "pkg/base/file.h"
#include "quenlor/v1/control.pb.h"
#include "testsupport/closed_port.h"
#include "testsupport/processes.h"
#include "testsupport/scoped_env.h"
#include "testsupport/tempdir.h"
#include "testsupport/update_feed.h"

namespace quenlor::desktop::app {
namespace {

using namespace std::chrono_literals;
using testsupport::WaitUntil;

constexpr const char* kPackagePath = "/packages/quenlor-0.2.49.tar.gz";

// An install folder with the running version's files, and the next
// version's package on the feed, signed.
struct Release {
  explicit Release(const testsupport::TempDir& dir) : install(dir.Join("install")), program(install + "/quenlor") {
    ok = base::MkdirAll(install + "/lib") && base::WriteFileAtomic(program, "#!/bin/sh\necho 0.2.48\n", 0755) &&
         base::WriteFileAtomic(install + "/lib/old.txt", "old") && base::MkdirAll(dir.Join("next/lib")) &&
         base::WriteFileAtomic(dir.Join("next/quenlor"), "#!/bin/sh\necho 0.2.49\n", 0755) &&
         base::WriteFileAtomic(dir.Join("next/lib/new.txt"), "new") &&
         testsupport::PackTarGz(dir.Join("next"), dir.Join("next.tar.gz"));
    if (!ok) return;
    feed.ServeFile(kPackagePath, dir.Join("next.tar.gz"));
    const std::string sig = signer.Sign(dir.Join("next.tar.gz"));
    ok = !sig.empty();
    feed.SetManifest(testsupport::UpdateFeed::Manifest("0.2.49", feed.URL(kPackagePath), sig));
  }

  updates::FeedConfig Config() const {
    return updates::FeedConfig{.endpoints = {feed.Endpoint()},
                               .pubkey = signer.PublicKey(),
                               .target = "linux-x86_64",
                               .bundle_type = "unknown",
                               .ca_file = feed.CAFile(),
                               .download = {}};
  }

  // The install folder holds the next version's files alone.
  void ExpectReplaced() const {
    EXPECT_EQ(base::ReadFile(program).value_or(""), "#!/bin/sh\necho 0.2.49\n");
    EXPECT_EQ(base::ReadFile(install + "/lib/new.txt").value_or(""), "new");
    EXPECT_FALSE(base::FileExists(install + "/lib/old.txt"));
  }

  testsupport::UpdateFeed feed;
  testsupport::TestSigner signer;
  std::string install, program;
  bool ok = false;
};

// The restarts the application asked for.
struct Restarts {
  std::function<void(const std::string&)> Hook() {
    return [this](const std::string& p) {
      std::lock_guard lock(mu);
      programs.push_back(p);
    };
  }
  std::vector<std::string> Get() {
    std::lock_guard lock(mu);
    return programs;
  }
  std::mutex mu;
  std::vector<std::string> programs;
};

// The watchdog started for this configuration folder: the process whose
// environment names its pending record; 0 when none runs.
pid_t WatchdogOf(const std::string& config_dir) {
  const std::string want = "QL_PENDING=" + updates::UpdateFile(config_dir, updates::kPendingFile);
  for (pid_t pid : testsupport::PidsRunning(QUENLOR_WATCHDOG_BIN)) {
    if (testsupport::EnvironHas(pid, want)) return pid;
  }
  return 0;
}

// Confirms the update as the new version would (the pending record goes),
// so the watchdog ends touching nothing; true once it has ended.
bool EndWatchdog(const std::string& config_dir) {
  const pid_t pid = WatchdogOf(config_dir);
  if (pid == 0) return true;
  ::unlink(updates::UpdateFile(config_dir, updates::kPendingFile).c_str());
  const bool ended = WaitUntil(
      [&] {
        ::waitpid(pid, nullptr, WNOHANG);  // reaped when it was our child
        return WatchdogOf(config_dir) == 0;
      },
      30s);
  if (!ended) ::kill(pid, SIGKILL);
  return ended;
}

void PageChecksAndInstalls() {
  auto gui = testing::GuiSession::Start();
  ASSERT_TRUE(gui) << gui.error().message();
  AppFolders home;
  NoOpener no_opener(home.dir);
  ASSERT_TRUE(no_opener.ok());
  testsupport::ScopedEnv no_agent("QUENLOR_AGENT_PATH", home.dir.Join("no-agent"));
  Release release(home.dir);
  ASSERT_TRUE(release.ok);

  // The event is listened for before the check; the answers in order.
  const std::string script = R"JS(
    const Q = window.__QUENLOR__;
    if (!Q || document.readyState !== "complete") return null;
    const out = {};
    const ready = new Promise((resolve) => {
      Q.listen("update://ready", (e) => resolve(e.payload)).then(async () => {
        try { out.before = {ok: await Q.invoke("update_ready", {})}; } catch (e) { out.before = {err: String(e)}; }
        try { out.check = {ok: await Q.invoke("check_updates", {})}; } catch (e) { out.check = {err: String(e)}; }
      });
    });
    out.event = await ready;
    out.eventKeys = Object.keys(out.event);
    try { out.after = {ok: await Q.invoke("update_ready", {})}; } catch (e) { out.after = {err: String(e)}; }
    try { out.install = {ok: await Q.invoke("update_install", {})}; } catch (e) { out.install = {err: String(e)}; }
    return out;)JS";

  Restarts restarts;
  nlohmann::json answers;
  Options opts;
  opts.update_feed = release.Config();
  opts.program_path = release.program;
  opts.watchdog_program = QUENLOR_WATCHDOG_BIN;
  opts.restart_into = restarts.Hook();
  opts.after_setup = [&](shell::Shell& sh) {
    Await(sh, script, [&](const nlohmann::json& r) {
      answers = r;
      sh.Exit(0);
    });
  };
  ASSERT_EQ(RunApp(std::move(opts)), 0);

  EXPECT_EQ(answers["before"], nlohmann::json({{"ok", nullptr}})) << answers.dump();
  EXPECT_EQ(answers["check"], nlohmann::json({{"ok", "Quenlor 0.2.49 is ready \u2014 restart to update."}}))
      << answers.dump();
  EXPECT_EQ(answers["event"],
            nlohmann::json({{"version", "0.2.49"}, {"notes", "Release 0.2.49"}, {"installsOnQuit", false}}))
      << answers.dump();
  EXPECT_EQ(answers["eventKeys"], nlohmann::json::array({"version", "notes", "installsOnQuit"})) << answers.dump();
  EXPECT_EQ(answers["after"]["ok"], answers["event"]) << answers.dump();
  EXPECT_EQ(answers["install"], nlohmann::json({{"ok", nullptr}})) << answers.dump();
  EXPECT_EQ(restarts.Get(), std::vector<std::string>{release.program});
  EXPECT_EQ(release.feed.Requests(kPackagePath), 1u);

  release.ExpectReplaced();
  // The record the new version confirms, and the copy the watchdog would
  // put back; an install from the page leaves no relaunch note.
  std::optional<updates::Pending> pending = updates::ReadPending(home.config_dir);
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->from, "0.2.48");
  EXPECT_EQ(pending->to, "0.2.49");
  EXPECT_FALSE(pending->agent);
  EXPECT_FALSE(pending->package);
  EXPECT_EQ(pending->target, release.install);
  ASSERT_FALSE(pending->backup.empty());
  EXPECT_EQ(base::ReadFile(pending->backup + "/lib/old.txt").value_or(""), "old");
  EXPECT_FALSE(base::FileExists(updates::UpdateFile(home.config_dir, updates::kRelaunchFile)));
  EXPECT_NE(WatchdogOf(home.config_dir), 0) << "the watchdog waits for the new version";
  EXPECT_TRUE(EndWatchdog(home.config_dir));
}

TEST(DesktopUpdates, ThePageChecksGetsTheEventAndInstalls) { InOwnProcess(PageChecksAndInstalls); }

// One control request to the running agent over its local client socket:
// the same control service that the phone's requests reach.
base::Result<v1::CtlResponse> CtlCall(const std::string& config_dir, const v1::CtlRequest& req) {
  auto token = local_client::ReadClientToken(config_dir);
  if (!token) return base::Fail(token.error());
  auto fd = local_client::Dial(local_client::SocketPath(config_dir));
  if (!fd) return base::Fail(fd.error());
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{*fd};
  timeval limit{.tv_sec = 40, .tv_usec = 0};  // beyond the agent's own 20 s wait
  ::setsockopt(*fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  local_client::FrameReader reader(*fd);
  if (auto s = local_client::WriteAll(
          *fd, local_client::EncodeFrame(local_client::kHello, 0, local_client::HelloPayload(*token)));
      !s)
    return base::Fail(s.error());
  auto welcome = reader.Next();
  if (!welcome) return base::Fail(welcome.error());
  if (static_cast<uint8_t>((*welcome)[4]) != local_client::kWelcome) return base::Fail("no welcome");
  if (auto s = local_client::WriteAll(
          *fd, local_client::EncodeFrame(2, 1, "ctl") + local_client::EncodeFrame(3, 1, req.SerializeAsString()));
      !s)
    return base::Fail(s.error());
  for (;;) {
    auto frame = reader.Next();
    if (!frame) return base::Fail(frame.error());
    v1::CtlResponse resp;
    if (static_cast<uint8_t>((*frame)[4]) == 3 && resp.ParseFromString(frame->substr(local_client::kHeaderSize)))
      return resp;
  }
}

v1::DesktopUpdateResult AskUpdate(const std::string& config_dir, const std::string& action, bool force = false) {
  v1::CtlRequest req;
  req.set_req_id(1);
  req.mutable_desktop_update()->set_action(action);
  if (force) req.mutable_desktop_update()->set_force(true);
  auto r = CtlCall(config_dir, req);
  EXPECT_TRUE(r) << action << ": " << r.error().message();
  if (!r) return {};
  EXPECT_TRUE(r->has_desktop_update_result()) << r->ShortDebugString();
  return r->desktop_update_result();
}

bool Has(const v1::DesktopUpdateResult& u, const std::string& reason) {
  for (const std::string& b : u.busy())
    if (b == reason) return true;
  return false;
}

void PhoneAsksThroughTheAgent() {
  auto gui = testing::GuiSession::Start();
  ASSERT_TRUE(gui) << gui.error().message();
  AppFolders home;
  NoOpener no_opener(home.dir);
  ASSERT_TRUE(no_opener.ok());
  Release release(home.dir);
  ASSERT_TRUE(release.ok);
  testsupport::ClosedPort service;
  ASSERT_TRUE(base::MkdirAll(home.config_dir));
  ASSERT_TRUE(
      base::WriteFileAtomic(home.config_dir + "/config.toml",
                            "api_url = \"" + service.URL() + "\"\ndevice_id = \"dev1\"\ndevice_token = \"t0k\"\n"));
  ::chmod((home.config_dir + "/config.toml").c_str(), 0600);
  testsupport::ScopedEnv agent_path("QUENLOR_AGENT_PATH", QUENLOR_AGENT_BIN);
  // The agent finds the processor busy from its first report on.
  testsupport::ScopedEnv load("QUENLOR_LOADAVG_FILE", home.dir.Write("loadavg", "999.00 999.00 999.00 1/100 1\n"));
  // A stand-in watchdog: the environment it was started with.
  const std::string watchdog_env = home.dir.Join("watchdog-env");
  const std::string watchdog = home.dir.Write("watchdog", "#!/bin/sh\nenv > '" + watchdog_env + ".tmp' && mv '" +
                                                              watchdog_env + ".tmp' '" + watchdog_env + "'\n");
  ::chmod(watchdog.c_str(), 0755);

  Restarts restarts;
  std::vector<v1::DesktopUpdateResult> seen;  // status, apply, check, apply, apply forced
  std::thread phone;
  std::atomic<bool> app_gone{false};
  Options opts;
  opts.update_feed = release.Config();
  opts.program_path = release.program;
  opts.watchdog_program = watchdog;
  opts.restart_into = restarts.Hook();
  opts.after_setup = [&](shell::Shell& sh) {
    phone = std::thread([&] {
      const std::string& config = home.config_dir;
      // A wait that runs out fails the test and ends the application.
      auto give_up = [&](const char* what) {
        ADD_FAILURE() << "gave up waiting: " << what;
        if (!app_gone) sh.RunOnMain([&sh] { sh.Exit(1); });
      };
      v1::DesktopUpdateResult u;
      // Once the agent listens and has sent its first busy report.
      if (!WaitUntil(
              [&] {
                if (app_gone) return true;
                v1::CtlRequest req;
                req.mutable_desktop_update()->set_action("status");
                auto r = CtlCall(config, req);
                if (!r || !r->has_desktop_update_result()) return false;
                u = r->desktop_update_result();
                return Has(u, "cpu");
              },
              90s) ||
          app_gone)
        return give_up("the agent's first busy report");
      seen.push_back(u);
      seen.push_back(AskUpdate(config, "apply", true));
      seen.push_back(AskUpdate(config, "check"));
      if (!WaitUntil(
              [&] {
                u = AskUpdate(config, "status");
                return !u.checking() || app_gone;
              },
              60s) ||
          app_gone)
        return give_up("the phone's check");
      seen.push_back(u);
      seen.push_back(AskUpdate(config, "apply"));
      seen.push_back(AskUpdate(config, "apply", true));
      if (!WaitUntil([&] { return !restarts.Get().empty() || app_gone; }, 60s) || app_gone)
        return give_up("the restart");
      sh.RunOnMain([&sh] { sh.Exit(0); });
    });
  };
  EXPECT_EQ(RunApp(std::move(opts)), 0);
  app_gone = true;
  if (phone.joinable()) phone.join();

  ASSERT_EQ(seen.size(), 6u);
  const v1::DesktopUpdateResult& status = seen[0];
  EXPECT_TRUE(status.available());
  EXPECT_EQ(status.current_version(), "0.2.48");
  EXPECT_EQ(status.ready_version(), "");
  EXPECT_FALSE(status.checking());
  EXPECT_EQ(status.checked_at(), 0);
  EXPECT_TRUE(Has(status, "cpu")) << status.ShortDebugString();
  EXPECT_FALSE(status.restarting());
  EXPECT_EQ(status.last_at(), 0);
  EXPECT_EQ(status.error(), "");

  EXPECT_EQ(seen[1].error(), "no_update") << seen[1].ShortDebugString();
  EXPECT_FALSE(seen[1].restarting());
  EXPECT_TRUE(seen[2].checking()) << seen[2].ShortDebugString();

  const v1::DesktopUpdateResult& checked = seen[3];
  EXPECT_FALSE(checked.checking());
  EXPECT_GT(checked.checked_at(), 0);
  EXPECT_EQ(checked.check_error(), "");
  EXPECT_EQ(checked.ready_version(), "0.2.49") << checked.ShortDebugString();
  EXPECT_EQ(checked.notes(), "Release 0.2.49");

  EXPECT_EQ(seen[4].error(), "busy") << seen[4].ShortDebugString();
  EXPECT_TRUE(Has(seen[4], "cpu"));
  EXPECT_FALSE(seen[4].restarting());

  EXPECT_EQ(seen[5].error(), "") << seen[5].ShortDebugString();
  EXPECT_TRUE(seen[5].restarting());
  EXPECT_EQ(seen[5].ready_version(), "0.2.49");

  EXPECT_EQ(restarts.Get(), std::vector<std::string>{release.program});
  release.ExpectReplaced();
  // An unattended install with the agent running brings it back afterwards,
  // and the main window that a paired computer showed at start.
  const std::string relaunch =
      base::ReadFile(updates::UpdateFile(home.config_dir, updates::kRelaunchFile)).value_or("");
  const std::optional<updates::Relaunch> note = updates::ParseRelaunch(relaunch);
  ASSERT_TRUE(note) << relaunch;
  EXPECT_TRUE(note->agent) << relaunch;
  EXPECT_TRUE(note->window) << relaunch;
  std::optional<updates::Pending> pending = updates::ReadPending(home.config_dir);
  ASSERT_TRUE(pending);
  EXPECT_TRUE(pending->agent);
  EXPECT_EQ(pending->to, "0.2.49");
  ASSERT_TRUE(WaitUntil([&] { return base::FileExists(watchdog_env); }, 30s));
  const std::string env = base::ReadFile(watchdog_env).value_or("");
  EXPECT_NE(env.find("\nQL_TO=0.2.49\n"), std::string::npos) << env;
  EXPECT_NE(env.find("\nQL_TARGET=" + release.install + "\n"), std::string::npos) << env;
  const std::string log = base::ReadFile(home.dir.Join("data/dev.quenlor.desktop/logs/agent.log")).value_or("");
  EXPECT_NE(log.find("[updates] phone check: update 0.2.49 ready"), std::string::npos) << log;
  EXPECT_NE(log.find("[updates] phone asked to update to 0.2.49"), std::string::npos) << log;
}

TEST(DesktopUpdates, ThePhoneChecksAndInstallsThroughTheAgent) { InOwnProcess(PhoneAsksThroughTheAgent); }

// Whether the agent log the page reads (agent_logs) has a line with text.
bool LogHas(PageDriver& page, const std::string& text) {
  const nlohmann::json r = page.Invoke("agent_logs");
  if (!r.contains("ok") || !r["ok"].is_array()) return false;
  for (const auto& line : r["ok"])
    if (line.is_string() && line.get<std::string>().find(text) != std::string::npos) return true;
  return false;
}

// A paired computer (its service a closed port) in folders of its own, whose
// agent is a stand-in: it leaves a mark at started, says it starts and waits
// for its standard input to close.
struct PairedWithStandInAgent {
  PairedWithStandInAgent() {
    EXPECT_TRUE(base::MkdirAll(home.config_dir));
    EXPECT_TRUE(base::WriteFileAtomic(
        home.config_dir + "/config.toml",
        "api_url = \"" + service.URL() + "\"\ndevice_id = \"dev1\"\ndevice_token = \"t0k\"\n"));
    ::chmod((home.config_dir + "/config.toml").c_str(), 0600);
    const std::string stand_in = home.dir.Write("agent", "#!/bin/sh\n: > '" + started +
                                                             "'\n"
                                                             "echo 'level=INFO msg=\"quenlor agent starting\"'\n"
                                                             "exec cat > /dev/null\n");
    ::chmod(stand_in.c_str(), 0755);
    agent_path.emplace("QUENLOR_AGENT_PATH", stand_in);
  }
  AppFolders home;
  NoOpener no_opener{home.dir};
  testsupport::ClosedPort service;
  const std::string started = home.dir.Join("agent-started");
  std::optional<testsupport::ScopedEnv> agent_path;
};

// A relaunch note left by an unattended install decides the next start alone,
// once: a paired computer would otherwise start the agent and show the window.
void RelaunchNoteDecides(bool agent, bool window) {
  auto gui = testing::GuiSession::Start();
  ASSERT_TRUE(gui) << gui.error().message();
  PairedWithStandInAgent paired;
  ASSERT_TRUE(paired.no_opener.ok());
  const std::string note = updates::UpdateFile(paired.home.config_dir, updates::kRelaunchFile);
  ASSERT_TRUE(base::WriteFileAtomic(note, updates::RelaunchJSON({.agent = agent, .window = window})));

  bool shown = !window, note_left = true;
  nlohmann::json status;
  std::thread driver;
  std::atomic<bool> app_gone{false};
  Options opts;
  opts.after_setup = [&](shell::Shell& sh) {
    // The start-up has decided by now.
    shown = sh.IsVisible("main");
    note_left = base::FileExists(note);
    driver = std::thread([&] {
      PageDriver page(sh);
      const bool settled = WaitUntil(
          [&] {
            if (app_gone) return true;
            status = page.Invoke("agent_status");
            const std::string want = agent ? "running" : "stopped";
            return status.contains("ok") && status["ok"].value("status", "") == want;
          },
          60s);
      EXPECT_TRUE(settled && !app_gone) << status.dump();
      if (!app_gone) page.Exit();
    });
  };
  EXPECT_EQ(RunApp(std::move(opts)), 0);
  app_gone = true;
  if (driver.joinable()) driver.join();

  EXPECT_EQ(shown, window);
  EXPECT_FALSE(note_left) << "the note decides one start only";
  EXPECT_FALSE(base::FileExists(note));
  EXPECT_EQ(base::FileExists(paired.started), agent);
  EXPECT_EQ(status["ok"].value("status", ""), agent ? "running" : "stopped") << status.dump();
}

TEST(DesktopUpdates, ARelaunchNoteWithTheAgentAndNoWindowStartsTheAgentHidden) {
  InOwnProcess([] { RelaunchNoteDecides(/*agent=*/true, /*window=*/false); });
}

TEST(DesktopUpdates, ARelaunchNoteWithTheWindowAndNoAgentShowsTheWindowAlone) {
  InOwnProcess([] { RelaunchNoteDecides(/*agent=*/false, /*window=*/true); });
}

// The confirmation after an update restart only watches the agent: on a
// paired computer whose agent starts by hand, the agent that ran before the
// update stays stopped, and the update is confirmed all the same.
void ConfirmationStartsNoAgent() {
  auto gui = testing::GuiSession::Start();
  ASSERT_TRUE(gui) << gui.error().message();
  PairedWithStandInAgent paired;
  ASSERT_TRUE(paired.no_opener.ok());
  ASSERT_TRUE(base::WriteFileAtomic(paired.home.config_dir + "/desktop-settings.json", R"({"autoStartAgent":false})"));
  // The record of an update from 0.2.47 that had the agent running.
  const updates::Pending record{.from = "0.2.47", .to = "0.2.48", .at = 1, .agent = true, .backup = {}, .target = {}};
  ASSERT_TRUE(updates::WritePending(paired.home.config_dir, record));

  nlohmann::json status;
  bool decided = false;
  std::thread driver;
  std::atomic<bool> app_gone{false};
  Options opts;
  updates::Timings timings;
  timings.confirm_tick = 50ms;
  timings.confirm_healthy = 0s;
  opts.update_timings = timings;
  opts.after_setup = [&](shell::Shell& sh) {
    driver = std::thread([&] {
      PageDriver page(sh);
      decided = WaitUntil([&] { return app_gone || updates::ReadOutcome(paired.home.config_dir).has_value(); }, 60s);
      if (app_gone) return;
      // The outcome can come before the page has loaded: asked again until it answers.
      WaitUntil(
          [&] {
            if (app_gone) return true;
            status = page.Invoke("agent_status");
            return status.contains("ok");
          },
          60s);
      if (!app_gone) page.Exit();
    });
  };
  EXPECT_EQ(RunApp(std::move(opts)), 0);
  app_gone = true;
  if (driver.joinable()) driver.join();

  ASSERT_TRUE(decided);
  auto outcome = updates::ReadOutcome(paired.home.config_dir);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->outcome, "updated");
  EXPECT_EQ(outcome->to, "0.2.48");
  EXPECT_FALSE(base::FileExists(updates::UpdateFile(paired.home.config_dir, updates::kRollbackFile)));
  EXPECT_FALSE(base::FileExists(paired.started)) << "the agent was started";
  EXPECT_EQ(status["ok"].value("status", ""), "stopped") << status.dump();
}

TEST(DesktopUpdates, TheConfirmationStartsNoAgentAndAStoppedOneStillConfirms) {
  InOwnProcess(ConfirmationStartsNoAgent);
}

// The background loop of the running application: a short first wait, then
// the check against the loopback feed, its line in the agent log, the ready
// update answering the page; with the main window shown and focused under a
// window manager, the loop's busy reason is the window in use.
void LoopFindsTheUpdateAndWaitsForTheWindow() {
  auto gui = testing::GuiSession::Start();
  ASSERT_TRUE(gui) << gui.error().message();
  auto wm = testing::WindowManager::Start(gui->get()->display());
  ASSERT_TRUE(wm) << wm.error().message();
  AppFolders home;  // not paired: the main window shows and no agent starts
  NoOpener no_opener(home.dir);
  ASSERT_TRUE(no_opener.ok());
  testsupport::ScopedEnv no_agent("QUENLOR_AGENT_PATH", home.dir.Join("no-agent"));
  Release release(home.dir);
  ASSERT_TRUE(release.ok);

  // No quiet time: the first look at an update that finds nothing going on
  // installs it. The release's manifest waits until the window has the
  // focus, so every look at the update ready finds the window in use.
  updates::Timings t;
  t.first_check = 200ms;
  t.tick = 100ms;
  t.quiet = 0s;
  release.feed.Hold(testsupport::UpdateFeed::kManifestPath);
  Restarts restarts;
  nlohmann::json ready;
  bool found = false, focused = false, in_use = false;
  std::thread driver;
  std::atomic<bool> app_gone{false};
  Options opts;
  opts.update_feed = release.Config();
  opts.update_loop = true;
  opts.update_timings = t;
  opts.program_path = release.program;
  // An install would go ahead: the watchdog is there and the restart is
  // recorded.
  opts.watchdog_program = QUENLOR_WATCHDOG_BIN;
  opts.restart_into = restarts.Hook();
  opts.after_setup = [&](shell::Shell& sh) {
    driver = std::thread([&] {
      PageDriver page(sh);
      focused = WaitUntil([&] { return app_gone || sh.IsFocused("main"); }, 60s) && !app_gone;
      release.feed.Release(testsupport::UpdateFeed::kManifestPath);
      found = focused &&
              WaitUntil([&] { return app_gone || LogHas(page, "[updates] update 0.2.49 ready"); }, 60s) && !app_gone;
      if (found) ready = page.Invoke("update_ready");
      in_use = found &&
               WaitUntil([&] { return app_gone || LogHas(page, "[updates] waiting to install: busy (window in use)"); },
                         60s) &&
               !app_gone;
      if (!app_gone) page.Exit();
    });
  };
  EXPECT_EQ(RunApp(std::move(opts)), 0);
  app_gone = true;
  if (driver.joinable()) driver.join();

  ASSERT_TRUE(focused) << "the main window never had the focus";
  ASSERT_TRUE(found) << "the loop's check never logged the update";
  EXPECT_EQ(ready,
            nlohmann::json({{"ok", {{"version", "0.2.49"}, {"notes", "Release 0.2.49"}, {"installsOnQuit", false}}}}))
      << ready.dump();
  EXPECT_EQ(release.feed.Requests(kPackagePath), 1u);
  EXPECT_TRUE(in_use) << "the loop never waited for the window in use";
  // Nothing was installed, though no quiet time held the install back: the
  // window was in use.
  EXPECT_FALSE(base::FileExists(updates::UpdateFile(home.config_dir, updates::kPendingFile)));
  EXPECT_EQ(restarts.Get(), std::vector<std::string>{});
  EXPECT_TRUE(EndWatchdog(home.config_dir));
}

TEST(DesktopUpdates, TheLoopFindsTheUpdateAndWaitsWhileTheWindowIsInUse) {
  InOwnProcess(LoopFindsTheUpdateAndWaitsForTheWindow);
}

}  // namespace
}  // namespace quenlor::desktop::app
