// The runner: every git of the service starts here.
#include <unistd.h>

#include <algorithm>
#include <iterator>

#include "agent/internal/git/git.h"
#include "agent/internal/git/launch.h"
#include "agent/internal/git/pin.h"
#include "agent/internal/git/spawn.h"
#include "agent/internal/git/state.h"
#include "pkg/base/format.h"
#include "pkg/base/retry.h"
#include "pkg/base/strings.h"
#include "pkg/base/utf8.h"

extern char** environ;

namespace quenlor::git {

const base::Error ErrNotRepo = base::Error("git: not a git repository").WithKind("git.not_repo");
const base::Error ErrAuthRequired =
    base::Error("git: authentication required — sign in via the Git settings").WithKind("git.auth_required");
const base::Error ErrXcodeLicense =
    base::Error("git can't run until Xcode's license is accepted after its update").WithKind("git.xcode_license");
const base::Error ErrNoGHCLI =
    base::Error("git: gh CLI not installed (install from https://cli.github.com)").WithKind("git.no_gh_cli");
const base::Error ErrGHNoAuth =
    base::Error("git: gh CLI not authenticated (run 'gh auth login' on this PC)").WithKind("git.gh_no_auth");
const base::Error ErrWorkspaceRoot =
    base::Error("git: the workspace root isn't a project — pick or create a project first").WithKind("git.workspace_root");
const base::Error ErrUncommitted =
    base::Error("the project has unsaved changes; save or discard them first").WithKind("git.uncommitted");
const base::Error ErrPushRejected = base::Error("push rejected (not a fast-forward)").WithKind("git.push_rejected");

bool Is(const base::Error& err, const base::Error& value) { return err.Is(value.kind()); }

namespace {

/// A command that found the index locked by another git is run again after
/// a pause that grows by 150 ms each time, five runs in all.
constexpr base::RetryPolicy kLockRetry{.attempts = 5, .pause = std::chrono::milliseconds(150),
                                       .growth = base::RetryPolicy::Growth::kLinear};

/// Transports a git of ours may use; ext:: (which runs a command) and the
/// other exotic ones stay off whatever the user's configuration allows.
constexpr const char* kAllowProtocol = "GIT_ALLOW_PROTOCOL=file:git:http:https:ssh";

bool IsNetworkCommand(std::string_view sub) {
  return sub == "fetch" || sub == "pull" || sub == "push" || sub == "ls-remote";
}

bool Contains(std::string_view s, std::string_view what) { return s.find(what) != std::string_view::npos; }

/// The variables that point git at a repository, a work tree or an index.
constexpr std::string_view kRepoVars[] = {"GIT_DIR=",          "GIT_WORK_TREE=",        "GIT_COMMON_DIR=",
                                          "GIT_INDEX_FILE=",   "GIT_OBJECT_DIRECTORY=", "GIT_ALTERNATE_OBJECT_DIRECTORIES=",
                                          "GIT_NAMESPACE="};

}  // namespace

Service::Service(std::shared_ptr<const PathResolver> resolver, std::shared_ptr<const git::Auth> auth)
    : resolver_(std::move(resolver)), auth_(std::move(auth)), pins_(std::make_shared<PinTable>()) {}

std::vector<std::string> Service::gitEnv() const {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    // git finds the repository of the folder it runs in, never one that
    // our own environment names.
    const std::string_view entry(*e);
    if (std::any_of(std::begin(kRepoVars), std::end(kRepoVars),
                    [&](std::string_view key) { return base::HasPrefix(entry, key); })) {
      continue;
    }
    env.emplace_back(*e);
  }
  SetEnv(env, "GIT_OPTIONAL_LOCKS=0");
  SetEnv(env, "GIT_TERMINAL_PROMPT=0");
  SetEnv(env, kAllowProtocol);
  if (auth_) {
    for (auto& entry : auth_->EnvForGit()) SetEnv(env, std::move(entry));
  }
  return env;
}

base::Result<std::string> Service::runInput(const std::string& dir, std::string_view input,
                                            const std::vector<std::string>& args) const {
  GitRun run;
  run.program = useCLTGit.load() ? kCLTGit : "git";
  run.dir = dir;
  run.args = args;
  run.input = input;
  return runChecked(run);
}

base::Result<std::string> Service::runWritingTo(const std::string& dir, const std::string& out_dir,
                                               const std::vector<std::string>& args) const {
  GitRun run;
  run.program = useCLTGit.load() ? kCLTGit : "git";
  run.dir = dir;
  run.args = args;
  run.out_dir = out_dir;
  return runChecked(run);
}

base::Result<std::string> Service::runChecked(const GitRun& run_in) const {
  GitRun run = run_in;
  const bool clt = run.program == kCLTGit;
  const std::vector<std::string>& args = run.args;
  // The command word names the failure, also behind "-c key=value" or "-C dir".
  const size_t at = subCommandAt(args);
  const std::string_view sub = at < args.size() ? std::string_view(args[at]) : std::string_view();
  const std::chrono::nanoseconds limit =
      IsNetworkCommand(sub) ? network_timeout : std::chrono::nanoseconds::zero();
  run.limit = limit;
  const std::string word = !sub.empty() ? std::string(sub) : args.empty() ? std::string() : args.front();

  RunOutcome r = base::Retry(kLockRetry, base::Stop(), [&] { return launch(run); }, [](const RunOutcome& o) {
    return !o.ok() && !o.timed_out && Contains(o.err, "index.lock");
  });
  if (r.ok() && !r.timed_out) return std::move(r.out);
  if (r.timed_out) return base::Fail(base::Format("git %s: timed out after %s", word, base::FormatDuration(limit)));

  std::string message(base::TrimSpace(r.err));
  if (message.empty()) message = r.FailureText();
  // "git diff" outside a repository words it with a capital letter.
  if (Contains(message, "not a git repository") || Contains(message, "Not a git repository")) {
    return base::Fail(ErrNotRepo);
  }
  if (Contains(message, "Xcode license")) {
    // The run again reads the flag on, so a second refusal ends here.
    if (!clt && ::access(kCLTGit, F_OK) == 0) {
      useCLTGit.exchange(true);
      run.program = kCLTGit;
      return runChecked(run);
    }
    return base::Fail(ErrXcodeLicense);
  }
  if (Contains(message, "could not read Username") || Contains(message, "terminal prompts disabled")) {
    return base::Fail(ErrAuthRequired);
  }
  if (!exec_allowed) {
    if (auto filter = requiredFilter(message)) {
      return base::Fail(base::Format(
          "git %s: %s needs the filter %q, which runs a program, and running programs is switched off on this agent",
          word, base::RepairUTF8(filter->first), base::RepairUTF8(filter->second)));
    }
  }
  // Git quotes most odd names, but not all of its messages do; the text
  // goes into protocol strings.
  return base::Fail(base::Format("git %s: %s", word, base::RepairUTF8(message)));
}

}  // namespace quenlor::git
