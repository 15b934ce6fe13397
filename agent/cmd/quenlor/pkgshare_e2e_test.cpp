// On a managed computer the running agent shares a project's finished npm
// install with a chat worktree the git service just added, and has the
// share daemon unmount the worktree's shares before the git service removes
// the worktree. The share daemon is the test's own on a real Unix socket and
// makes real overlay mounts in the agent's mount table: the agent runs in a
// mount namespace of its own, where the test's socket folder is
// /run/quenlor. That takes root and mount namespaces; elsewhere the test is
// skipped.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/cmd/quenlor/agent_process_test.h"
#include "agent/cmd/quenlor/frame_client_test.h"
#include "agent/internal/git/git_test_support.h"
#include "pkg/base/process.h"
#include "quenlor/v1/control.pb.h"
#include "testsupport/closed_port.h"
#include "testsupport/tempdir.h"

namespace quenlor::cmd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using git::testing::Git;
using git::testing::WriteFile;

/// Runs a shell script; its error output, or "" when it succeeded.
std::string Shell(const std::string& script) {
  base::Command cmd;
  cmd.program = "sh";
  cmd.args = {"-c", script};
  auto out = base::RunCapture(cmd, 30s);
  if (!out) return out.error().message();
  return out->status.ok() ? "" : out->status.ToString() + ": " + out->err;
}

/// Why this machine cannot run the test, or "".
std::string WhyNotHere(const std::string& scratch) {
  if (::geteuid() != 0) return "mounting needs root";
  const std::string d = scratch + "/probe";
  return Shell("mkdir -p " + d + "/l " + d + "/u " + d + "/w " + d + "/t && unshare -m sh -c 'mount -t tmpfs tmpfs " +
               "/run && mount -t overlay overlay -o lowerdir=" + d + "/l,upperdir=" + d + "/u,workdir=" + d + "/w " +
               d + "/t'");
}

/// A share daemon on a Unix socket that mounts and unmounts overlays in
/// the mount table of the process set with Serve, and records each request
/// as "<op> <target>".
class ShareDaemon {
 public:
  ShareDaemon(const std::string& socket, std::string scratch) : scratch_(std::move(scratch)) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", socket.c_str());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << socket;
    EXPECT_EQ(::listen(fd_, 8), 0);
  }
  ~ShareDaemon() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    if (thread_.joinable()) thread_.join();
  }
  void Serve(pid_t pid) {
    pid_ = pid;
    thread_ = std::thread([this] { serve(); });
  }
  std::vector<std::string> Requests() {
    std::lock_guard l(mu_);
    return requests_;
  }
  bool Saw(const std::string& request) {
    return testsupport::WaitUntil(
        [&] {
          auto r = Requests();
          return std::find(r.begin(), r.end(), request) != r.end();
        },
        60s);
  }

 private:
  void serve() {
    for (int n = 0;; ++n) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string line;
      char ch;
      while (::read(c, &ch, 1) == 1 && ch != '\n') line.push_back(ch);
      auto req = nlohmann::json::parse(line, nullptr, false);
      const std::string op = req.value("op", ""), target = req.value("target", "");
      const std::string in = "nsenter -t " + std::to_string(pid_) + " -m -- ";
      std::string err;
      if (op == "mount") {
        const std::string layer = scratch_ + "/layer" + std::to_string(n);
        err = Shell("mkdir -p " + layer + "/upper " + layer + "/work " + target + " && " + in +
                    "mount -t overlay overlay -o lowerdir=" + req.value("lower", "") + ",upperdir=" + layer +
                    "/upper,workdir=" + layer + "/work " + target);
      } else {
        err = Shell(in + "umount " + target);
      }
      {
        std::lock_guard l(mu_);
        requests_.push_back(op + " " + target);
      }
      nlohmann::json ans = {{"ok", err.empty()}};
      if (!err.empty()) ans["error"] = err;
      const std::string out = ans.dump() + "\n";
      (void)!::write(c, out.data(), out.size());
      ::close(c);
    }
  }

  std::string scratch_;
  int fd_ = -1;
  std::atomic<pid_t> pid_{0};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> requests_;
};

class PkgshareE2E : public git::testing::GitTest {};

TEST_F(PkgshareE2E, ANewChatWorktreeIsSharedAndItsSharesGoBeforeTheWorktree) {
  const std::string scratch = tmp_.Join("share");
  fs::create_directories(scratch + "/sock");
  if (std::string why = WhyNotHere(scratch); !why.empty()) GTEST_SKIP() << "no mount namespace here: " << why;

  // A project with a finished install of its lock file.
  const std::string app = Folder("app", true);
  WriteFile(app + "/.gitignore", "node_modules/\n");
  WriteFile(app + "/package-lock.json",
            R"({"name":"app","lockfileVersion":3,"packages":{"":{"name":"app"},"node_modules/pkg-a":{}}})");
  Git(app, {"add", "."});
  Git(app, {"commit", "-q", "-m", "lock"});
  WriteFile(app + "/node_modules/pkg-a/index.js", "module.exports = 1;\n");
  WriteFile(app + "/node_modules/.package-lock.json", "{}");

  ShareDaemon share(scratch + "/sock/share.sock", scratch);
  const std::string home = tmp_.Join("home"), cfgDir = tmp_.Join("cfg");
  fs::create_directories(home);
  fs::create_directories(cfgDir);
  testsupport::ClosedPort api;
  WriteFile(cfgDir + "/config.toml", AgentConfig("dev-share", api.URL(), root_));
  std::unique_ptr<AgentProcess> agent;
  std::unique_ptr<FrameClient> client;
  const std::vector<std::string> ownMounts = {
      "unshare", "-m", "--", "sh", "-c",
      "mount -t tmpfs tmpfs /run && mkdir /run/quenlor && mount --bind " + scratch + "/sock /run/quenlor && exec \"$0\" \"$@\""};
  ASSERT_NO_FATAL_FAILURE(
      StartWithClient(cfgDir, {"QUENLOR_MANAGED=1", "HOME=" + home}, "share test", false, agent, client, ownMounts));
  share.Serve(agent->proc().pid());

  v1::CtlRequest add;
  add.mutable_git_worktree_add()->set_path("/app");
  add.mutable_git_worktree_add()->set_worktree_path(".quenlor/worktrees/app/chat1");
  add.mutable_git_worktree_add()->set_branch("chat1");
  add.mutable_git_worktree_add()->set_create_branch(true);
  auto added = client->Call(add);
  ASSERT_TRUE(added) << agent->err();
  ASSERT_EQ(added->body_case(), v1::CtlResponse::kGitWorktreeAddResult) << added->ShortDebugString();

  // The pass after the add moves the project's install into the store and
  // mounts it on both folders.
  const std::string wt = root_ + "/.quenlor/worktrees/app/chat1";
  ASSERT_TRUE(share.Saw("mount " + wt + "/node_modules")) << agent->err();
  EXPECT_TRUE(share.Saw("mount " + app + "/node_modules"));
  bool stored = false;
  for (const auto& e : fs::directory_iterator(home + "/.quenlor/shared-packages/store"))
    stored = stored || fs::exists(e.path() / "node_modules/pkg-a/index.js");
  EXPECT_TRUE(stored);
  EXPECT_EQ(Shell("nsenter -t " + std::to_string(agent->proc().pid()) + " -m -- test -f " + wt +
                  "/node_modules/pkg-a/index.js"),
            "");

  // Removing the worktree unmounts its share first; the project keeps its own.
  v1::CtlRequest remove;
  remove.mutable_git_worktree_remove()->set_path("/app");
  remove.mutable_git_worktree_remove()->set_worktree_path(".quenlor/worktrees/app/chat1");
  remove.mutable_git_worktree_remove()->set_force(true);
  auto removed = client->Call(remove);
  ASSERT_TRUE(removed) << agent->err();
  EXPECT_EQ(removed->body_case(), v1::CtlResponse::kOk) << removed->ShortDebugString();
  EXPECT_TRUE(share.Saw("umount " + wt + "/node_modules"));
  EXPECT_FALSE(fs::exists(wt));
  for (const auto& r : share.Requests()) EXPECT_NE(r, "umount " + app + "/node_modules");
}

}  // namespace
}  // namespace quenlor::cmd
