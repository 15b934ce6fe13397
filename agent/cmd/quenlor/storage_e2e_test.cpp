// The running agent program answers the storage collector's calls of a
// local client: its status with the home volume's figures, the warning
// threshold kept in storage-gc.json, and a sweep at once that clears the
// installed packages of a chat worktree idle for a month and of the
// temporary build folders takes only those of the agent's own user.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "agent/cmd/quenlor/agent_process_test.h"
#include "agent/cmd/quenlor/pipe_call_test.h"
#include "agent/cmd/quenlor/storage.h"
#include "agent/cmd/quenlor/frame_client_test.h"
#include "agent/internal/git/git_test_support.h"
#include "pkg/base/file.h"
#include "pkg/base/json.h"
#include "quenlor/v1/control.pb.h"
#include "testsupport/closed_port.h"
#include "testsupport/tempdir.h"

namespace quenlor::cmd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using git::testing::Git;
using git::testing::WriteFile;
using nlohmann::ordered_json;

/// Sets the access and modification times of the file a month back.
void MonthOld(const std::string& path) {
  const auto t = std::chrono::system_clock::now() - std::chrono::days(30);
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  struct timeval tv[2] = {{static_cast<time_t>(s), 0}, {static_cast<time_t>(s), 0}};
  ASSERT_EQ(::utimes(path.c_str(), tv), 0) << path;
}

class StorageE2E : public git::testing::GitTest {
 protected:
  void Start(std::vector<std::string> env = {}) {
    cfgDir_ = tmp_.Join("cfg");
    fs::create_directories(cfgDir_);
    WriteFile(cfgDir_ + "/config.toml", AgentConfig("dev-gc", api_.URL(), root_));
    ASSERT_NO_FATAL_FAILURE(StartWithClient(cfgDir_, env, "storage test", false, agent_, client_));
  }
  /// The call's answer as JSON; the test fails on an error.
  ordered_json Call(const std::string& op, const std::string& body = "") {
    auto a = WorkspacesCall(*client_, *agent_, op, body);
    EXPECT_EQ(a.error, "") << op;
    auto j = base::ParseOrderedJSON(a.json);
    EXPECT_TRUE(j) << a.json;
    return j ? *j : ordered_json();
  }

  testsupport::ClosedPort api_;
  std::string cfgDir_;
  std::unique_ptr<AgentProcess> agent_;
  std::unique_ptr<FrameClient> client_;
};

TEST_F(StorageE2E, StatusThresholdAndASweepOverARealChatWorktree) {
  const std::string app = Folder("app", true);
  WriteFile(app + "/.gitignore", "node_modules/\n");
  Git(app, {"add", ".gitignore"});
  Git(app, {"commit", "-q", "-m", "ignore packages"});
  const std::string wt = root_ + "/.quenlor/worktrees/app/chat1";
  Git(app, {"worktree", "add", "-q", "-b", "chat1", wt});
  WriteFile(wt + "/node_modules/pkg/index.js", std::string(300, 'n'));
  const std::string gitdir = app + "/.git/worktrees/chat1";
  MonthOld(gitdir + "/HEAD");
  MonthOld(gitdir + "/logs/HEAD");
  Start();

  ordered_json status = Call("gc_status");
  EXPECT_EQ(status["auto"], true);
  EXPECT_TRUE(status["lastSweep"].is_null());
  EXPECT_EQ(status["warnPercent"], 85);
  EXPECT_GT(status["diskTotalBytes"].get<uint64_t>(), 0u) << status.dump();

  status = Call("gc_set_warn", R"({"percent":99})");
  EXPECT_EQ(status["warnPercent"], 95);
  auto stored = base::ParseJSON(base::ReadFile(cfgDir_ + "/storage-gc.json").value_or(""));
  ASSERT_TRUE(stored);
  EXPECT_EQ((*stored)["warnPercent"], 95);

  // Whether this machine lets the agent read every process of this user
  // decides whether the idle worktree may be touched at all.
  ordered_json scan = Call("scan");
  ASSERT_EQ(scan["items"].size(), 1u) << scan.dump();
  const bool checkable = scan["items"][0]["inUse"] != "couldn't check which programs are using it";

  ordered_json swept = Call("gc_sweep");
  const ordered_json& report = swept["report"];
  EXPECT_EQ(report["manual"], true) << swept.dump();
  EXPECT_GT(swept["diskTotalBytes"].get<uint64_t>(), 0u);
  // The sweep also looks at this machine's shared temporary folders, where
  // a day-old leftover of another run may lie: only the actions on the
  // test's own files are checked.
  ordered_json ours = ordered_json::array();
  for (const ordered_json& a : report["actions"])
    if (a["what"].get<std::string>().find("Temporary build folder ") != 0) ours.push_back(a);
  if (checkable) {
    ASSERT_EQ(ours.size(), 1u) << swept.dump();
    EXPECT_EQ(ours[0]["what"], "Cleared build files in chat workspace /.quenlor/worktrees/app/chat1");
    EXPECT_EQ(ours[0]["freed"], 300);
    EXPECT_GE(report["freed"].get<int64_t>(), 300);
    EXPECT_FALSE(fs::exists(wt + "/node_modules"));
  } else {
    EXPECT_TRUE(ours.empty()) << swept.dump();
    EXPECT_TRUE(fs::exists(wt + "/node_modules/pkg/index.js"));
  }
  EXPECT_TRUE(fs::exists(wt + "/.gitignore"));
  EXPECT_EQ(Call("gc_status")["lastSweep"], report);
  stored = base::ParseJSON(base::ReadFile(cfgDir_ + "/storage-gc.json").value_or(""));
  ASSERT_TRUE(stored);
  EXPECT_EQ((*stored)["lastSweep"]["freed"], report["freed"]);
}

TEST_F(StorageE2E, TheSweepTakesOnlyTheAgentsOwnTemporaryBuildFolders) {
  // The temporary folders are shared by every user of the computer: an
  // agent run as root (a managed or headless install) finds the folders of
  // other users' agents there.
  const std::string tmp = tmp_.Join("systmp");
  const std::string tag = std::to_string(::getpid());
  const std::string mine = tmp + "/quenlor-e2e-mine-" + tag, theirs = tmp + "/quenlor-e2e-theirs-" + tag;
  WriteFile(mine + "/out.o", std::string(300, 'o'));
  WriteFile(theirs + "/out.o", std::string(200, 'o'));
  const uid_t other = ::geteuid() + 4242;
  if (::lchown(theirs.c_str(), other, other) != 0 || ::lchown((theirs + "/out.o").c_str(), other, other) != 0)
    GTEST_SKIP() << "giving a folder to another user needs root: " << std::strerror(errno);
  for (const std::string& p : {mine + "/out.o", mine, theirs + "/out.o", theirs}) MonthOld(p);
  Start({"TMPDIR=" + tmp});

  ordered_json swept = Call("gc_sweep");
  std::vector<std::string> ours;
  for (const ordered_json& a : swept["report"]["actions"]) {
    const std::string what = a["what"].get<std::string>();
    if (what.find("quenlor-e2e-") != std::string::npos && what.find(tag) != std::string::npos)
      ours.push_back(what + "=" + std::to_string(a["freed"].get<int64_t>()));
  }
  EXPECT_EQ(ours, std::vector<std::string>{"Temporary build folder quenlor-e2e-mine-" + tag + "=300"}) << swept.dump();
  EXPECT_FALSE(fs::exists(mine));
  EXPECT_TRUE(fs::exists(theirs + "/out.o"));
}

TEST_F(StorageE2E, AFullDiskOfTheLastRunPausesTerminalsUntilTheReserveIsHeldAgain) {
  const std::string home = tmp_.Join("home");
  fs::create_directories(home);
  fs::create_directories(tmp_.Join("cfg"));
  WriteFile(tmp_.Join("cfg/storage-gc.json"), R"({"models":{},"lastNotify":0,"full":true})");
  // The reserve is checked every 200 ms instead of every 15 seconds.
  Start({"QUENLOR_MANAGED=1", "HOME=" + home, "QUENLOR_RESERVE_EVERY=200ms"});

  v1::CtlRequest create;
  create.mutable_terminal_create()->set_command("sh");
  create.mutable_terminal_create()->add_args("-c");
  create.mutable_terminal_create()->add_args("exec sleep 60");
  auto refused = client_->Call(create);
  ASSERT_TRUE(refused) << agent_->err();
  ASSERT_EQ(refused->body_case(), v1::CtlResponse::kError) << refused->ShortDebugString();
  EXPECT_EQ(refused->error().message(),
            "Your cloud computer is full, so chats and terminals are paused. Free up space in Storage (or delete a "
            "project you don't need) to keep going.");

  // The reserve check finds room (the test's disk has more than 712 MiB
  // free), holds the reserve in the home folder again and lifts the pause,
  // although nothing keeps the computer busy.
  ASSERT_TRUE(agent_->Saw("msg=\"disk has room again: chats and terminals allowed\"", 30s)) << agent_->err();
  std::error_code ec;
  EXPECT_EQ(fs::file_size(home + "/.quenlor/space-reserve", ec), 200u * 1024 * 1024);
  auto stored = base::ParseJSON(base::ReadFile(cfgDir_ + "/storage-gc.json").value_or(""));
  ASSERT_TRUE(stored);
  EXPECT_FALSE(stored->contains("full")) << stored->dump();
  auto created = client_->Call(create);
  ASSERT_TRUE(created) << agent_->err();
  EXPECT_EQ(created->body_case(), v1::CtlResponse::kTerminalCreated) << created->ShortDebugString();
}

/// Ages a whole tree ten days.
void TenDaysOld(const std::string& path) {
  const auto t = std::chrono::system_clock::now() - std::chrono::days(10);
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  struct timeval tv[2] = {{static_cast<time_t>(s), 0}, {static_cast<time_t>(s), 0}};
  for (const auto& e : fs::recursive_directory_iterator(path)) ASSERT_EQ(::lutimes(e.path().c_str(), tv), 0);
  ASSERT_EQ(::lutimes(path.c_str(), tv), 0);
}

// The clean-up engine reaches the phone, the assistants and the agent's own
// command through the running agent: the disk clean-up scan measures a tool
// cache in the home folder, an emulator idle for ten days is suggested to
// the phone and to the storage tool on the control pipe, the tool removes it
// only by an id it offered, and `storage make-room` gets the collector's answer.
TEST_F(StorageE2E, TheCleanUpEngineThroughThePhoneThePipeAndTheCommand) {
  const std::string home = fs::canonical(tmp_.path()).string() + "/home";
  const std::string avd = home + "/.android/avd/Old_Phone.avd";
  fs::create_directories(avd);
  WriteFile(avd + "/config.ini", "hw.device.name=pixel\n");
  WriteFile(avd + "/userdata-qemu.img", "x");
  fs::resize_file(avd + "/userdata-qemu.img", 310ull << 20);
  ASSERT_NO_FATAL_FAILURE(TenDaysOld(home + "/.android"));
  WriteFile(home + "/.npm/_cacache/content/blob", std::string(4321, 'n'));
  Start({"HOME=" + home, "XDG_CACHE_HOME=" + home + "/.cache", "QUENLOR_NOTIFY_SOCKET=" + cfgDir_ + "/agent.sock"});

  v1::CtlRequest scan;
  scan.mutable_disk_cleanup_scan();
  auto scanned = client_->Call(scan);
  ASSERT_TRUE(scanned) << agent_->err();
  ASSERT_EQ(scanned->body_case(), v1::CtlResponse::kDiskCleanupScanResult) << scanned->ShortDebugString();
  bool sawNpm = false;
  for (const auto& it : scanned->disk_cleanup_scan_result().items())
    if (it.id() == "npm-cache") sawNpm = it.bytes() >= 4321 && it.label() == "npm download cache";
  EXPECT_TRUE(sawNpm) << scanned->ShortDebugString();
  EXPECT_GT(scanned->disk_cleanup_scan_result().disk_total_bytes(), 0u);
  v1::CtlRequest run;
  run.mutable_disk_cleanup_run()->add_ids("npm-cache");
  run.mutable_disk_cleanup_run()->add_ids("xcode-derived-data");
  auto ran = client_->Call(run);
  ASSERT_TRUE(ran) << agent_->err();
  ASSERT_EQ(ran->body_case(), v1::CtlResponse::kDiskCleanupRunResult) << ran->ShortDebugString();
  ASSERT_EQ(ran->disk_cleanup_run_result().items_size(), 2) << ran->ShortDebugString();
  EXPECT_EQ(ran->disk_cleanup_run_result().items(0).id(), "npm-cache");
  EXPECT_GE(ran->disk_cleanup_run_result().items(0).freed_bytes(), 4321u);
  EXPECT_EQ(ran->disk_cleanup_run_result().items(1).error(), "unknown kind");
  EXPECT_FALSE(fs::exists(home + "/.npm/_cacache"));
  EXPECT_TRUE(agent_->Saw("msg=\"disk cleanup\"")) << agent_->err();

  const std::string id = "avddel:" + avd;
  ordered_json suggested = Call("gc_suggest", R"({"fresh":true})");
  bool offered = false;
  for (const auto& it : suggested["items"]) offered = offered || it["id"] == id;
  EXPECT_TRUE(offered) << suggested.dump();

  auto tool = [&](const nlohmann::json& args) {
    nlohmann::json req = {{"type", "tool"}, {"op", "storage"}, {"args", args}};
    return ParsedJSON(PipeCall(cfgDir_ + "/agent.sock", req.dump()));
  };
  nlohmann::json status = tool({{"action", "status"}});
  EXPECT_EQ(status["result"]["automatic_cleanup"], true) << status.dump();
  EXPECT_TRUE(status["result"]["disk"].contains("used_percent")) << status.dump();
  nlohmann::json listed = tool({{"action", "suggest"}});
  bool listedIt = false;
  for (const auto& it : listed["result"]["items"]) listedIt = listedIt || (it["id"] == id && it["name"] == "Old Phone");
  EXPECT_TRUE(listedIt) << listed.dump();
  nlohmann::json refused = tool({{"action", "remove"}, {"ids", {id, "sdk:/"}}});
  EXPECT_NE(refused.value("error", "").find("\"sdk:/\" isn't one of the suggestions"), std::string::npos)
      << refused.dump();
  EXPECT_TRUE(fs::exists(avd));
  nlohmann::json removed = tool({{"action", "remove"}, {"ids", {id}}});
  ASSERT_EQ(removed["result"]["results"].size(), 1u) << removed.dump();
  EXPECT_FALSE(removed["result"]["results"][0].contains("error")) << removed.dump();
  EXPECT_FALSE(fs::exists(avd));
  EXPECT_TRUE(agent_->Saw("msg=\"storage tool\"")) << agent_->err();

  base::Command cmd;
  cmd.program = QUENLOR_AGENT_BIN;
  cmd.args = {"--config", cfgDir_ + "/config.toml", "storage", "make-room", "--need", "1KB"};
  cmd.env = AgentEnv({"HOME=" + home, "QUENLOR_NOTIFY_SOCKET=" + cfgDir_ + "/agent.sock"});
  auto out = base::RunCapture(cmd, std::chrono::seconds(120));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->status.code, 0) << out->err;
  // The test's disk has room for a kilobyte: nothing needs to run.
  EXPECT_TRUE(out->out.starts_with("Enough space: ") && out->out.ends_with(" GB free.\n")) << out->out << out->err;
}

// A program a chat left running in its workspace, whose parent went away, is
// shown on that workspace by the running agent's sweeper and listed by
// `storage leftovers`.
TEST_F(StorageE2E, AChatsLeftoverProgramIsShownOnItsWorkspace) {
  const std::string app = Folder("app", true);
  const std::string wt = root_ + "/.quenlor/worktrees/app/chat1";
  Git(app, {"worktree", "add", "-q", "-b", "chat1", wt});
  base::Command orphan;
  orphan.program = "/bin/sh";
  orphan.args = {"-c", "exec sleep 300 >/dev/null 2>&1 &"};
  orphan.dir = wt;
  orphan.env = AgentEnv({"QUENLOR_EXEC_SESSION=chat-e2e"});
  auto sh = base::Process::Start(orphan);
  ASSERT_TRUE(sh);
  const pid_t group = sh->pid();
  ASSERT_TRUE(sh->Wait());
  struct Kill {
    pid_t g;
    ~Kill() { ::kill(-g, SIGKILL); }
  } kill{group};
  Start();

  base::Command list;
  list.program = QUENLOR_AGENT_BIN;
  list.args = {"--config", cfgDir_ + "/config.toml", "storage", "leftovers"};
  list.env = AgentEnv({});
  std::string listed;
  ASSERT_TRUE(testsupport::WaitUntil([&] {
    auto out = base::RunCapture(list, std::chrono::seconds(30));
    listed = out ? out->out : "";
    return listed.find("\tchat-e2e\ta leftover program (sleep)\tage ") != std::string::npos;
  })) << listed;

  ordered_json scan = Call("scan");
  ASSERT_EQ(scan["items"].size(), 1u) << scan.dump();
  EXPECT_EQ(scan["items"][0]["leftovers"], ordered_json::array({"a leftover program (sleep)"})) << scan.dump();
}

// The package-sharing self-test of the command line on a computer without
// the share daemon: it says so, and "all" still clears its test folder.
TEST(StorageCommands, TheSelfTestWithoutTheShareDaemon) {
  if (fs::exists("/run/quenlor/share.sock")) GTEST_SKIP() << "this computer has a share daemon";
  testsupport::TempDir tmp;
  const std::string dir = tmp.Join("selftest");
  fs::create_directories(dir + "/proj");
  base::Command cmd;
  cmd.program = QUENLOR_AGENT_BIN;
  cmd.args = {"storage", "selftest", "--phase", "all", "--dir", dir};
  cmd.env = AgentEnv({});
  auto out = base::RunCapture(cmd, std::chrono::seconds(60));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->status.code, 1);
  EXPECT_NE(out->err.find("FAIL: the share daemon isn't running (/run/quenlor/share.sock)"), std::string::npos)
      << out->err;
  EXPECT_FALSE(fs::exists(dir));
  cmd.args = {"storage", "selftest", "--phase", "All", "--dir", dir};
  out = base::RunCapture(cmd, std::chrono::seconds(60));
  ASSERT_TRUE(out);
  EXPECT_NE(out->err.find("unknown phase \"All\""), std::string::npos) << out->err;
}

TEST(StorageSettings, TheReserveCheckPeriod) {
  struct Case {
    const char* setting;
    std::chrono::milliseconds want;  // 0: the collector's own period
  } cases[] = {
      {"", 0ms}, {"200ms", 200ms}, {"1m", 60000ms}, {"10us", 1ms}, {"0", 0ms}, {"-1s", 0ms}, {"soon", 0ms}, {"15", 0ms},
  };
  for (const Case& c : cases) EXPECT_EQ(periodSetting(c.setting), c.want) << c.setting;
}

}  // namespace
}  // namespace quenlor::cmd
