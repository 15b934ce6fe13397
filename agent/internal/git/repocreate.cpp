// The service's face of the sign-in store, and the creation of a new
// repository on the source host with its command-line tool gh.
#include <sys/stat.h>
#include <unistd.h>

#include "agent/internal/git/git.h"
#include "agent/internal/git/pin.h"
#include "agent/internal/git/signin.h"
#include "agent/internal/git/spawn.h"
#include "pkg/base/file.h"
#include "pkg/base/format.h"
#include "pkg/base/process.h"
#include "pkg/base/strings.h"
#include "pkg/base/utf8.h"

extern char** environ;

namespace quenlor::git {

namespace {

constexpr std::string_view kNoStore = "auth not initialized";

bool Contains(std::string_view s, std::string_view what) { return s.find(what) != std::string_view::npos; }

}  // namespace

v1::GitHubAuthStatusResult Service::GitHubAuthStatus() const {
  if (AuthStore* store = StoreOf(*this)) return store->AuthStatus();
  v1::GitHubAuthStatusResult r;
  r.set_installed(true);
  return r;
}

base::Status Service::GitHubAuthToken(std::string_view token) const {
  AuthStore* store = StoreOf(*this);
  if (!store) return base::Fail(std::string(kNoStore));
  if (token.empty()) return store->Logout();
  return store->SetToken(token);
}

base::Result<v1::GitAuthDeviceStartResult> Service::AuthDeviceStart() const {
  AuthStore* store = StoreOf(*this);
  if (!store) return base::Fail(std::string(kNoStore));
  return store->StartDeviceFlow();
}

v1::GitAuthDeviceFinishResult Service::AuthDeviceFinish() const {
  if (AuthStore* store = StoreOf(*this)) return store->PollDeviceFlow();
  v1::GitAuthDeviceFinishResult r;
  r.set_error(std::string(kNoStore));
  return r;
}

base::Status Service::AuthLogout() const {
  AuthStore* store = StoreOf(*this);
  if (!store) return base::Fail(std::string(kNoStore));
  return store->Logout();
}

base::Result<v1::GitHubRepoCreateResult> Service::GitHubRepoCreate(std::string_view path, std::string_view name,
                                                                   bool isPrivate,
                                                                   std::string_view description) const {
  FolderPin pin;
  auto dir = openRepo(path, pin);
  if (!dir) return base::Fail(dir.error());
  // gh would read a name such as "--public" as one of its options.
  if (base::HasPrefix(name, "-")) return base::Fail(base::Format("invalid repository name %q", name));
  const std::string gh = base::LookPath("gh", base::Getenv("PATH")).value_or("");
  if (gh.empty()) return base::Fail(ErrNoGHCLI);

  // gh pushes the current branch, so there must be a commit: everything
  // when nothing is staged, otherwise what is.
  if (!run(*dir, {"rev-parse", "--verify", "HEAD"})) {
    if (run(*dir, {"diff", "--cached", "--quiet"})) {
      if (auto added = run(*dir, {"add", "-A"}); !added) return base::Fail(added.error());
    }
    auto first = run(*dir, {"commit", "-m", "Initial commit"});
    if (!first) {
      auto again = run(*dir, {"-c", "user.name=" + std::string(kLocalCommitterName), "-c",
                              "user.email=" + std::string(kLocalCommitterEmail), "commit", "-m", "Initial commit"});
      if (!again) return base::Fail(first.error());
    }
  }

  std::vector<std::string> args = {"repo", "create"};
  if (!name.empty()) args.emplace_back(name);
  args.insert(args.end(), {"--source", *dir, "--remote", "origin", isPrivate ? "--private" : "--public"});
  if (!description.empty()) {
    args.emplace_back("--description");
    args.emplace_back(description);
  }
  args.emplace_back("--push");

  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  if (AuthStore* store = StoreOf(*this)) {
    if (std::string token = store->Token(); !token.empty()) {
      SetEnv(env, "GH_TOKEN=" + token);
      SetEnv(env, "GH_HOST=" + store->Options().ghHost);
    }
  }
  // The git that gh starts for the push keeps to our rules too: no
  // repository above the files root, no file-system monitor, and no hook
  // unless the agent may run programs.
  std::string params;
  for (const char* entry : {"core.fsmonitor=false", "core.hooksPath=/dev/null"}) {
    if (exec_allowed && std::string_view(entry).starts_with("core.hooksPath")) continue;
    params += std::string(params.empty() ? "" : " ") + "'" + entry + "'";
  }
  for (const auto& e : env) {
    if (base::HasPrefix(e, "GIT_CONFIG_PARAMETERS=")) params = e.substr(22) + " " + params;
  }
  SetEnv(env, "GIT_CONFIG_PARAMETERS=" + params);
  std::string tops;
  for (const auto& t : ceilings(*dir)) tops += ":" + t;
  if (!tops.empty()) SetEnv(env, "GIT_CEILING_DIRECTORIES=" + tops);
  const std::shared_ptr<const HeldFolder> held = pins_->Find(*dir);
  // gh talks to the host and pushes: the network limit of the runner.
  RunOutcome r = SpawnCapture(gh, args, *dir, env, {}, network_timeout, held ? held->fd.get() : -1);
  if (r.timed_out) return base::Fail(base::Format("gh repo create: timed out after %s", base::FormatDuration(network_timeout)));
  if (!r.ok()) {
    std::string message(base::TrimSpace(r.err));
    if (message.empty()) message = base::TrimSpace(r.out);
    if (message.empty()) message = r.FailureText();
    if (Contains(message, "not logged") || Contains(message, "auth login")) return base::Fail(ErrGHNoAuth);
    return base::Fail(base::Format("gh repo create: %s", base::RepairUTF8(message)));
  }
  v1::GitHubRepoCreateResult result;
  std::string url(base::TrimSpace(r.out));
  result.set_url(base::RepairUTF8(url));
  result.set_clone_url(base::HasSuffix(url, ".git") ? result.url() : result.url() + ".git");
  return result;
}

}  // namespace quenlor::git
