// The running agent program answers workspaces calls of local clients: a
// client speaking the socket's frames reads and sets the Home style and a
// project's automatic sync switch, and gets the call's own refusals (an
// unknown op, JSON that does not parse, a removal outside the worktree
// store) inside the call's result, with the request's id; the chat
// workspaces themselves come from a chat worktree that the client had the
// git service make, and its in-use check leaves out a process it cannot read.
// A program that a client runs in a chat workspace the clean-up removed
// brings the workspace back and notes its use. A client's flood of slow
// calls takes its share of the agent's workers, and the calls past its
// queue are refused at once, while another client is served.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>

#include "agent/cmd/quenlor/agent_process_test.h"
#include "agent/cmd/quenlor/frame_client_test.h"
#include "agent/internal/autosync/autosync.h"
#include "agent/internal/ctl/ctl_shares.h"
#include "agent/internal/exec/replay_batch.h"
#include "agent/internal/git/git_test_support.h"
#include "agent/internal/localclient/localclient.h"
#include "pkg/base/fd.h"
#include "pkg/base/file.h"
#include "pkg/base/json.h"
#include "pkg/base/process.h"
#include "quenlor/v1/exec.pb.h"
#include "testsupport/closed_port.h"

namespace quenlor::cmd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using git::testing::Git;
using git::testing::WriteFile;
using R = v1::CtlRequest;
using A = v1::CtlResponse;

/// The outcome of one workspaces call.
using Outcome = WorkspacesAnswer;

/// A process of ours that makes itself unreadable to others of the same
/// user (not dumpable), as ssh-agent does; killed with the object.
struct UnreadableProcess {
  UnreadableProcess() {
    int ready[2];
    if (::pipe(ready) != 0) return;
    pid = ::fork();
    if (pid == 0) {
      char c = ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0 ? 1 : 0;
      (void)!::write(ready[1], &c, 1);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char c = 0;
    if (pid > 0 && (::read(ready[0], &c, 1) != 1 || c != 1)) pid = -1;
    ::close(ready[0]);
  }
  ~UnreadableProcess() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  pid_t pid = -1;
};

/// A loopback listener whose connections the system completes but nobody
/// accepts: an SSH probe of it waits for a greeting that never comes, until
/// the listener closes and its waiting connections are reset.
class SilentListener {
 public:
  SilentListener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    auto* sa = reinterpret_cast<sockaddr*>(&addr);
    if (::bind(fd_.get(), sa, len) == 0 && ::listen(fd_.get(), 4096) == 0 && ::getsockname(fd_.get(), sa, &len) == 0)
      port_ = ntohs(addr.sin_port);
  }
  uint16_t Port() const { return port_; }
  void Close() { fd_.reset(); }

 private:
  base::Fd fd_;
  uint16_t port_ = 0;
};

/// The threads and open descriptors of a process.
struct Load {
  int threads = 0, fds = 0;
};
Load LoadOf(pid_t pid) {
  Load l;
  const std::string proc = "/proc/" + std::to_string(pid);
  const std::string status = base::ReadFile(proc + "/status").value_or("");
  if (size_t at = status.find("\nThreads:"); at != std::string::npos) l.threads = std::atoi(status.c_str() + at + 10);
  std::error_code ec;
  for (fs::directory_iterator it(proc + "/fd", ec), end; !ec && it != end; it.increment(ec)) ++l.fds;
  return l;
}

/// The files root and git configuration of GitTest, and an agent serving it.
class WorkspacesE2E : public git::testing::GitTest {
 protected:
  void Start(const std::string& features = "", std::vector<std::string> wrapper = {}) {
    cfgDir_ = tmp_.Join("cfg");
    fs::create_directories(cfgDir_);
    WriteFile(cfgDir_ + "/config.toml", AgentConfig("dev-ws", api_.URL(), root_, features));
    ASSERT_NO_FATAL_FAILURE(StartWithClient(cfgDir_, {}, "workspaces test", true, agent_, client_, std::move(wrapper)));
  }
  A Ask(const R& req) {
    auto a = client_->Call(req);
    EXPECT_TRUE(a.has_value()) << agent_->err();
    return a.value_or(A());
  }
  Outcome Call(const std::string& op, const std::string& body = "") {
    return WorkspacesCall(*client_, *agent_, op, body);
  }

  testsupport::ClosedPort api_;
  std::string cfgDir_;
  std::unique_ptr<AgentProcess> agent_;
  std::unique_ptr<FrameClient> client_;
};

TEST_F(WorkspacesE2E, HomeStyleAndAutoSyncAreKeptInTheConfigurationFolder) {
  Folder("app", true);
  Start();

  EXPECT_EQ(Call("home_style_get").json, "{}");
  EXPECT_EQ(Call("home_style_set", R"({"style":"advanced","at":1700})").json, R"({"style":"advanced","at":1700})");
  EXPECT_EQ(Call("home_style_set", R"({"style":"simple","at":1600})").json, R"({"style":"advanced","at":1700})");
  EXPECT_EQ(Call("home_style_set", R"({"style":"fancy","at":1800})").error, "style must be simple or advanced");
  auto stored = base::ReadFile(cfgDir_ + "/home-style.json");
  ASSERT_TRUE(stored);
  EXPECT_NE(stored->find("advanced"), std::string::npos) << *stored;

  EXPECT_EQ(Call("auto_sync_get", R"({"path":"/app"})").json, R"({"on":false,"path":"/app"})");
  EXPECT_EQ(Call("auto_sync_set", R"({"path":"/app","on":true})").json, R"({"on":true,"path":"/app"})");
  EXPECT_EQ(Call("auto_sync_get", R"({"path":"/app"})").json, R"({"on":true,"path":"/app"})");
  EXPECT_TRUE(autosync::Enabled(cfgDir_, "/app"));
  EXPECT_EQ(Call("auto_sync_set", R"({"path":"/app"})").error, "on is required");
  EXPECT_EQ(Call("auto_sync_get", "{}").error, "path is required");

  // The call's refusals travel in its result; the channel goes on serving.
  EXPECT_EQ(Call("nonsense").error, "unknown workspaces op nonsense");
  EXPECT_EQ(Call("scan", "{\"measure\":").error.rfind("invalid JSON", 0), 0u);
  // "gc_" ops go to the storage collector, which names the op it does not know.
  EXPECT_EQ(Call("gc_nonsense").error, "unknown storage op gc_nonsense");
  R ping;
  ping.mutable_ping();
  EXPECT_EQ(Ask(ping).body_case(), A::kOk);
}

TEST_F(WorkspacesE2E, TheChatWorktreeTheGitServiceMadeIsListedAndClaimed) {
  Folder("app", true);
  // A process of this user that the agent cannot read, as ssh-agent makes
  // itself: not dumpable, and the agent without the capability that reads
  // such processes all the same (root has it).
  UnreadableProcess hidden;
  ASSERT_GT(hidden.pid, 0);
  std::vector<std::string> wrapper;
  if (::geteuid() == 0) wrapper = {"setpriv", "--bounding-set", "-sys_ptrace", "--"};
  Start("", wrapper);
  auto listed = [&](const std::string& op) {
    Outcome o = Call(op);
    EXPECT_EQ(o.error, "");
    auto j = base::ParseOrderedJSON(o.json);
    EXPECT_TRUE(j) << o.json;
    return j ? *j : nlohmann::ordered_json();
  };
  auto j = listed("scan");
  EXPECT_TRUE(j["items"].is_array() && j["items"].empty()) << j.dump();
  EXPECT_EQ(j["auto"], true);

  R add;
  add.mutable_git_worktree_add()->set_path("/app");
  add.mutable_git_worktree_add()->set_worktree_path(".quenlor/worktrees/app/chat1");
  add.mutable_git_worktree_add()->set_branch("chat1");
  add.mutable_git_worktree_add()->set_create_branch(true);
  A a = Ask(add);
  ASSERT_EQ(a.body_case(), A::kGitWorktreeAddResult) << a.ShortDebugString();
  const std::string wt = root_ + "/.quenlor/worktrees/app/chat1";
  WriteFile(wt + "/notes.txt", "work in progress\n");

  j = listed("measure");
  ASSERT_EQ(j["items"].size(), 1u) << j.dump();
  EXPECT_EQ(j["items"][0]["path"], "/.quenlor/worktrees/app/chat1");
  EXPECT_EQ(j["items"][0]["project"], "app");
  EXPECT_EQ(j["items"][0]["branch"], "chat1");
  EXPECT_EQ(j["items"][0]["uncommitted"], 1);
  EXPECT_EQ(j["items"][0]["measured"], true);
  EXPECT_EQ(j["idleDays"], 7);

  // The unreadable process is left out of the in-use check, which still
  // counts; a program working inside the chat worktree holds it open.
  EXPECT_EQ(j["items"][0]["inUse"], "") << agent_->err();
  EXPECT_TRUE(agent_->Saw("msg=\"in-use check skipped a process it cannot read\" component=workspaces pid=" +
                          std::to_string(hidden.pid) + " "))
      << agent_->err();
  // The program runs as the agent does, so that the agent may read it.
  base::Command sleeper;
  sleeper.program = wrapper.empty() ? "sleep" : wrapper.front();
  if (!wrapper.empty()) sleeper.args.assign(wrapper.begin() + 1, wrapper.end());
  sleeper.args.insert(sleeper.args.end(), {"sleep", "120"});
  if (wrapper.empty()) sleeper.args.erase(sleeper.args.begin());
  sleeper.dir = wt;
  auto held = base::Process::Start(sleeper);
  ASSERT_TRUE(held) << held.error().message();
  // setpriv first runs as itself from the folder: the check looks at what it
  // runs once it has become the sleeper.
  const std::string comm = "/proc/" + std::to_string(held->pid()) + "/comm";
  ASSERT_TRUE(testsupport::WaitUntil([&] { return base::ReadFile(comm).value_or("") == "sleep\n"; }, 30s));
  EXPECT_EQ(listed("scan")["items"][0]["inUse"], "a program is using it");
  held->Terminate(5s);

  EXPECT_EQ(Call("claim", R"({"paths":["/.quenlor/worktrees/app/chat1"]})").json, "{}");
  EXPECT_EQ(Call("set_auto", R"({"on":false})").json, "{}");
  EXPECT_EQ(listed("scan")["auto"], false);
  // The state sits beside the configuration file.
  auto saved = base::ParseJSON(base::ReadFile(cfgDir_ + "/workspaces.json").value_or(""));
  ASSERT_TRUE(saved);
  EXPECT_EQ((*saved)["auto"], false);
  EXPECT_TRUE((*saved)["claims"].contains(wt)) << saved->dump();

  // Removal: a path outside the root or the worktree store removes nothing;
  // the chat worktree goes when the in-use check can vouch for it.
  EXPECT_EQ(Call("remove", R"({"path":"/../../","force":true})").error, "not a chat workspace");
  EXPECT_EQ(Call("remove", R"({"path":"/app","force":true})").error, "not a chat workspace");
  EXPECT_EQ(Call("remove", R"({"path":"/.quenlor/worktrees/app/chat1"})").error,
            "not removed: it has work that isn't merged");
  EXPECT_TRUE(fs::exists(wt + "/notes.txt"));
  EXPECT_TRUE(fs::exists(root_ + "/app/.git"));
  fs::create_directories(wt + "/recordings");
  WriteFile(wt + "/recordings/take1.mp4", "a recording");
  Outcome removed = Call("remove", R"({"path":"/.quenlor/worktrees/app/chat1","force":true})");
  EXPECT_EQ(removed.error, "");
  auto freed = base::ParseOrderedJSON(removed.json);
  ASSERT_TRUE(freed) << removed.json;
  EXPECT_GT((*freed)["freed"].get<uint64_t>(), 0u) << removed.json;
  EXPECT_FALSE(fs::exists(wt));
  EXPECT_TRUE(listed("scan")["items"].empty());
  // Its recordings were carried into the project, not deleted with it.
  EXPECT_EQ(base::ReadFile(root_ + "/app/recordings/take1.mp4").value_or(""), "a recording");
  EXPECT_TRUE(fs::exists(root_ + "/app/.git"));
}

TEST_F(WorkspacesE2E, AProgramRunInARemovedChatWorkspaceBringsItBackAndNotesItsUse) {
  Folder("app", true);
  Start();
  R add;
  add.mutable_git_worktree_add()->set_path("/app");
  add.mutable_git_worktree_add()->set_worktree_path(".quenlor/worktrees/app/chat2");
  add.mutable_git_worktree_add()->set_branch("chat2");
  add.mutable_git_worktree_add()->set_create_branch(true);
  ASSERT_EQ(Ask(add).body_case(), A::kGitWorktreeAddResult);
  const std::string wt = root_ + "/.quenlor/worktrees/app/chat2";
  ASSERT_EQ(Call("remove", R"({"path":"/.quenlor/worktrees/app/chat2","force":true})").error, "");
  ASSERT_FALSE(fs::exists(wt));

  // A phone's chat comes back to the workspace: an exec channel asks for
  // its folder, and the program runs there on the chat's own branch.
  auto local = localclient::Dial(cfgDir_, "exec in a workspace");
  ASSERT_TRUE(local) << local.error().message() << agent_->err();
  auto ch = (*local)->Open("exec-ws");
  ASSERT_TRUE(ch) << ch.error().message();
  v1::ExecStart start;
  for (const char* a : {"/bin/sh", "-c", "pwd; git rev-parse --abbrev-ref HEAD"}) start.add_argv(a);
  start.set_cwd("/.quenlor/worktrees/app/chat2");
  start.set_session_id("ws-1");
  ASSERT_TRUE((*ch)->Send(start.SerializeAsString()));
  std::string out;
  bool exited = false;
  while (!exited) {
    auto m = (*ch)->Msgs.RecvFor(20s);
    ASSERT_TRUE(m) << "output so far: " << out << agent_->err();
    v1::ExecFrame f;
    ASSERT_TRUE(f.ParseFromString(*m));
    std::vector<v1::ExecFrame> frames{f};
    if (f.has_replay()) {
      auto inner = exec::UnpackReplay(f.replay());
      ASSERT_TRUE(inner);
      frames = *inner;
    }
    for (const auto& g : frames) {
      if (g.has_output() && g.output().stream() == v1::ExecOutput::STREAM_STDOUT) out += g.output().data();
      if (g.has_exit()) {
        EXPECT_EQ(g.exit().code(), 0) << out;
        exited = true;
      }
    }
  }
  EXPECT_EQ(out, fs::canonical(wt).string() + "\nchat2\n");
  EXPECT_TRUE(agent_->Saw("msg=\"workspace restored\"")) << agent_->err();
  auto saved = base::ParseJSON(base::ReadFile(cfgDir_ + "/workspaces.json").value_or(""));
  ASSERT_TRUE(saved);
  EXPECT_TRUE((*saved)["used"].contains(wt)) << saved->dump();
  EXPECT_FALSE((*saved).contains("removed") && (*saved)["removed"].contains(wt)) << saved->dump();
}

TEST_F(WorkspacesE2E, AFloodOfSlowCallsFromOneClientKeepsTheThreadsBoundedAndOthersServed) {
  Start();
  SilentListener silent;
  ASSERT_NE(silent.Port(), 0);
  const pid_t pid = agent_->proc().pid();
  const Load before = LoadOf(pid);
  FrameClient flood(cfgDir_, "flooding test");
  ASSERT_TRUE(flood.ready()) << agent_->err();

  // Every probe waits on the silent listener: the client's share of the
  // workers runs, its queue fills and the rest is refused at once.
  constexpr int kCalls = 1500;
  const ctl::ShareLimits limits;
  const int kRefused = kCalls - static_cast<int>(limits.share + limits.queued);
  v1::CtlRequest probe;
  probe.mutable_workspaces_call()->set_op("remote_probe");
  probe.mutable_workspaces_call()->set_json(R"({"host":"127.0.0.1","port":)" + std::to_string(silent.Port()) + "}");
  for (int i = 0; i < kCalls; ++i) ASSERT_NE(flood.Send(probe), 0u) << i;
  std::set<uint64_t> answered;
  Load peak = LoadOf(pid);
  auto note = [&](const v1::CtlResponse& a) {
    EXPECT_EQ(a.body_case(), A::kWorkspacesResult) << a.ShortDebugString();
    EXPECT_TRUE(answered.insert(a.req_id()).second) << "answered twice: " << a.req_id();
    const Load now = LoadOf(pid);
    peak = {std::max(peak.threads, now.threads), std::max(peak.fds, now.fds)};
  };
  const std::string busy = "this computer is busy with your earlier requests \u2014 try again once they have finished";
  for (int i = 0; i < kRefused; ++i) {
    auto a = flood.NextAnswer();
    ASSERT_TRUE(a) << "answers so far: " << answered.size() << "\n" << agent_->err();
    note(*a);
    if (a->workspaces_result().error() != busy) {
      ADD_FAILURE() << "answer " << i << " is no refusal: " << a->ShortDebugString();
      break;
    }
  }

  // While its probes wait, a new client is served at once.
  FrameClient other(cfgDir_, "another test client");
  ASSERT_TRUE(other.ready()) << agent_->err();
  EXPECT_EQ(WorkspacesCall(other, *agent_, "home_style_get", "").json, "{}");
  const Load held = LoadOf(pid);
  peak = {std::max(peak.threads, held.threads), std::max(peak.fds, held.fds)};
  // A worker and a deadline timer per running call, and a connection each.
  EXPECT_LE(peak.threads, before.threads + 2 * static_cast<int>(limits.workers)) << before.threads;
  EXPECT_LE(peak.fds, before.fds + 2 * static_cast<int>(limits.workers)) << before.fds;

  // The listener goes: the probes fail, and so do those that waited.
  silent.Close();
  for (size_t i = answered.size(); i < kCalls; ++i) {
    auto a = flood.NextAnswer();
    ASSERT_TRUE(a) << "answers so far: " << answered.size() << "\n" << agent_->err();
    note(*a);
    EXPECT_NE(a->workspaces_result().error(), "") << a->ShortDebugString();
    EXPECT_NE(a->workspaces_result().error(), busy);
  }
  EXPECT_EQ(answered.size(), static_cast<size_t>(kCalls));
  EXPECT_EQ(*answered.begin(), 1u);
  EXPECT_EQ(*answered.rbegin(), static_cast<uint64_t>(kCalls));
}

TEST_F(WorkspacesE2E, WithoutGitThereAreNoChatWorkspaces) {
  Start("[features]\ngit = false\n");
  EXPECT_EQ(Call("scan").error, "chat workspaces aren't available on this computer \u2014 update the desktop app");
  // The settings operations do not need the workspaces service.
  EXPECT_EQ(Call("home_style_get").json, "{}");
}

}  // namespace
}  // namespace quenlor::cmd
