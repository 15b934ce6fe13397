#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "agent/internal/git/git_test_support.h"
#include "agent/internal/git/spawn.h"
#include "agent/internal/git/state.h"
#include "pkg/base/process.h"
#include "pkg/base/strings.h"
#include "testsupport/scoped_env.h"

namespace quenlor::git::testing {
namespace {
namespace fs = std::filesystem;

/// A folder holding a "git" script placed first on PATH for the scope.
class FakeGit {
 public:
  FakeGit(const testsupport::TempDir& tmp, const std::string& body)
      : dir_(tmp.Join("fakebin")), path_("PATH", dir_ + ":" + base::Getenv("PATH")) {
    WriteFile(dir_ + "/git", "#!/bin/sh\n" + body);
    fs::permissions(dir_ + "/git", fs::perms::owner_all);
  }

 private:
  std::string dir_;
  testsupport::ScopedEnv path_;
};

using GitRunner = GitTest;

TEST_F(GitRunner, KeepsOutputAndPassesInput) {
  const std::string repo = Folder("p", true);
  auto out = svc_->run(repo, {"rev-parse", "--abbrev-ref", "HEAD"});
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, "main\n");

  // A large input and a large output at once must not deadlock.
  std::string big(3 << 20, 'x');
  for (size_t i = 0; i < big.size(); i += 64) big[i] = '\n';
  WriteFile(tmp_.Join("big"), big);
  const std::string want = Git(repo, {"hash-object", tmp_.Join("big")});
  auto hashed = svc_->runInput(repo, big, {"hash-object", "--stdin"});
  ASSERT_TRUE(hashed) << hashed.error().message();
  EXPECT_EQ(*hashed, want);
  auto echoed = svc_->runInput(repo, big, {"-c", "core.pager=cat", "hash-object", "-w", "--stdin"});
  ASSERT_TRUE(echoed);
  auto cat = svc_->run(repo, {"cat-file", "blob", std::string(base::TrimSpace(*echoed))});
  ASSERT_TRUE(cat);
  EXPECT_EQ(*cat, big);
}

TEST_F(GitRunner, TranslatesComplaints) {
  struct Case {
    const char* stderr_text;
    const base::Error* value;  // nullptr: a plain "git <word>: <message>"
    const char* message;
  };
  const Case cases[] = {
      {"fatal: not a git repository (or any of the parent directories): .git", &ErrNotRepo, nullptr},
      {"fatal: not a git repository\nfatal: could not read Username for 'https://x'", &ErrNotRepo, nullptr},
      {"fatal: could not read Username for 'https://example.com': No such device", &ErrAuthRequired, nullptr},
      {"fatal: terminal prompts disabled", &ErrAuthRequired, nullptr},
      {"  fatal: something else  \n", nullptr, "git frob: fatal: something else"},
      {"", nullptr, "git frob: exit status 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stderr_text);
    WriteFile(tmp_.Join("msg"), c.stderr_text);
    FakeGit fake(tmp_, "cat " + base::ShellQuote(tmp_.Join("msg")) + " >&2\nexit 3\n");
    auto r = svc_->run(tmp_.path(), {"frob"});
    ASSERT_FALSE(r);
    if (c.value) {
      EXPECT_TRUE(Is(r.error(), *c.value)) << r.error().message();
      EXPECT_EQ(r.error().message(), c.value->message());
    } else {
      EXPECT_EQ(r.error().message(), c.message);
    }
  }
  // An Xcode refusal where there is no Command Line Tools git to fall back on.
  FakeGit fake(tmp_, "echo 'Agreeing to the Xcode license requires admin' >&2\nexit 69\n");
  auto r = svc_->run(tmp_.path(), {"status"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrXcodeLicense));
  EXPECT_EQ(r.error().message(), "git can't run until Xcode's license is accepted after its update");
  EXPECT_FALSE(useCLTGit.load());
}

TEST_F(GitRunner, NotARepositoryAndMissingGit) {
  auto r = svc_->run(tmp_.path(), {"status"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrNotRepo));
  // Wrapped, it is still recognised.
  EXPECT_TRUE(Is(r.error().Wrap("status"), ErrNotRepo));

  testsupport::ScopedEnv path("PATH", tmp_.Join("nothing-here"));
  auto missing = svc_->run(tmp_.path(), {"status"});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::HasPrefix(missing.error().message(), "git status: exec: \"git\": ")) << missing.error().message();
}

TEST_F(GitRunner, RetriesWhileTheIndexIsLocked) {
  const std::string repo = Folder("p", true);
  const std::string real = std::string(base::TrimSpace(Git(repo, {"--exec-path"}))) + "/git";
  // The first two runs meet a held lock, the third gets through.
  const std::string count = tmp_.Join("count");
  FakeGit fake(tmp_, "echo run >> " + base::ShellQuote(count) + "\n" +
                         "if [ $(wc -l < " + base::ShellQuote(count) + ") -le 2 ]; then\n"
                         "  echo \"fatal: Unable to create '$PWD/.git/index.lock': File exists.\" >&2; exit 128\nfi\n"
                         "exec " + base::ShellQuote(real) + " \"$@\"\n");
  auto ok = svc_->run(repo, {"rev-parse", "HEAD"});
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ReadFile(count), "run\nrun\nrun\n");
}

TEST_F(GitRunner, GivesUpOnAHeldIndexLockAfterFiveRuns) {
  const std::string repo = Folder("p", true);
  WriteFile(repo + "/new.txt", "x\n");
  WriteFile(repo + "/.git/index.lock", "");
  const auto start = std::chrono::steady_clock::now();
  auto r = svc_->run(repo, {"add", "new.txt"});
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::HasPrefix(r.error().message(), "git add: fatal: Unable to create")) << r.error().message();
  EXPECT_NE(r.error().message().find("index.lock"), std::string::npos);
  // Four sleeps of 150, 300, 450 and 600 ms.
  EXPECT_GE(took, std::chrono::milliseconds(1500));
}

TEST_F(GitRunner, EnvironmentReachesGit) {
  struct FixedAuth : git::Auth {
    std::vector<std::string> EnvForGit() const override {
      return {"GIT_TERMINAL_PROMPT=0", "QUENLOR_GIT_TOKEN=tok", "GIT_OPTIONAL_LOCKS=0"};
    }
  };
  testsupport::ScopedEnv user("GIT_ALLOW_PROTOCOL", "ext");
  testsupport::ScopedEnv prompt("GIT_TERMINAL_PROMPT", "1");
  Service with_auth(resolver_, std::make_shared<FixedAuth>());
  FakeGit fake(tmp_, "env\n");
  auto out = with_auth.run(tmp_.path(), {"version"});
  ASSERT_TRUE(out) << out.error().message();
  std::vector<std::string> lines = base::Split(*out, '\n');
  auto count = [&](const std::string& entry) { return std::count(lines.begin(), lines.end(), entry); };
  EXPECT_EQ(count("GIT_OPTIONAL_LOCKS=0"), 1);
  EXPECT_EQ(count("GIT_TERMINAL_PROMPT=0"), 1);
  EXPECT_EQ(count("GIT_TERMINAL_PROMPT=1"), 0);
  EXPECT_EQ(count("GIT_ALLOW_PROTOCOL=file:git:http:https:ssh"), 1);
  EXPECT_EQ(count("GIT_ALLOW_PROTOCOL=ext"), 0);
  EXPECT_EQ(count("QUENLOR_GIT_TOKEN=tok"), 1);
  EXPECT_EQ(count("HOME=" + base::Getenv("HOME")), 1);
}

TEST_F(GitRunner, ExtRemotesRunNothing) {
  const std::string repo = Folder("p", true);
  // The user's configuration allows every transport; ours still refuses ext::.
  Git(repo, {"config", "protocol.allow", "always"});
  const std::string marker = tmp_.Join("marker");
  const std::string url = "ext::sh -c touch% " + marker;
  auto r = svc_->run(repo, {"ls-remote", url});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("ext"), std::string::npos) << r.error().message();
  EXPECT_FALSE(fs::exists(marker));

  // The same command through a plain git does run the command, so the check
  // above is not vacuous.
  base::Command cmd;
  cmd.program = "git";
  cmd.args = {"ls-remote", url};
  cmd.dir = repo;
  ASSERT_TRUE(base::RunCapture(cmd, std::chrono::seconds(60)));
  EXPECT_TRUE(fs::exists(marker));
}

bool Gone(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  // Killed but not yet reaped by whoever adopted it.
  std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

TEST_F(GitRunner, NetworkLimitKillsTheStalledRemoteAndItsChildren) {
  const std::string origin = Folder("origin", true);
  const std::string repo = Folder("p", true);
  const std::string pidfile = tmp_.Join("sleep.pid");
  const std::string wrapper = tmp_.Join("stall-upload-pack");
  // upload-pack that starts a child and never answers.
  WriteFile(wrapper, "#!/bin/sh\nsleep 300 &\necho $! > " + base::ShellQuote(pidfile) + "\nwait\n");
  fs::permissions(wrapper, fs::perms::owner_all);
  Git(repo, {"remote", "add", "origin", "file://" + origin});
  // The user's own pack program (a repository's own is never used).
  Git(repo, {"config", "--global", "remote.origin.uploadpack", wrapper});

  Service svc(resolver_, nullptr);
  svc.network_timeout = std::chrono::seconds(4);
  auto r = svc.run(repo, {"fetch", "origin"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "git fetch: timed out after 4s");
  ASSERT_TRUE(fs::exists(pidfile));
  const pid_t child = static_cast<pid_t>(std::stol(ReadFile(pidfile)));
  EXPECT_TRUE(testsupport::WaitUntil([&] { return Gone(child); }, std::chrono::seconds(30)));
  if (!Gone(child)) ::kill(child, SIGKILL);

  // Local commands have no limit.
  svc.network_timeout = std::chrono::nanoseconds(1);
  EXPECT_TRUE(svc.run(repo, {"rev-parse", "HEAD"}));
}

}  // namespace
}  // namespace quenlor::git::testing
