// Remotes, pull and push. Fetch, pull and push are network commands, so the
// runner ends them at the service's network time limit.
#include <optional>
#include <set>
#include <utility>

#include "agent/internal/git/git.h"
#include "agent/internal/git/internal.h"
#include "agent/internal/git/launch.h"
#include "agent/internal/git/ops.h"
#include "agent/internal/git/pin.h"
#include "agent/internal/git/state.h"
#include "pkg/base/format.h"
#include "pkg/base/strings.h"

namespace quenlor::git {

namespace {

std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> out;
  for (std::string_view line : SplitN(base::TrimSpace(text), '\n', SIZE_MAX)) {
    line = base::TrimSpace(line);
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

/// A line of `git remote -v`: "name\turl (fetch)". The address runs to the
/// closing role, so one with blanks (a folder path) stays whole.
std::optional<std::pair<std::string_view, std::string_view>> RemoteLine(std::string_view line) {
  size_t sep = line.find('\t');
  if (sep == std::string_view::npos) sep = line.find(' ');
  if (sep == std::string_view::npos) return std::nullopt;
  const std::string_view name = line.substr(0, sep);
  std::string_view url = base::TrimSpace(line.substr(sep + 1));
  for (std::string_view role : {" (fetch)", " (push)"}) {
    if (url.ends_with(role)) {
      url = base::TrimSpace(url.substr(0, url.size() - role.size()));
      break;
    }
  }
  if (name.empty() || url.empty()) return std::nullopt;
  return std::pair{name, url};
}

/// The remote and branch a pull without either should use: the current
/// branch on "origin", or on the first remote when there is no origin.
std::optional<std::pair<std::string, std::string>> resolvePullTarget(const Service& svc, const std::string& dir) {
  auto head = svc.run(dir, {"symbolic-ref", "--short", "HEAD"});
  if (!head) return std::nullopt;
  const std::string branch(base::TrimSpace(*head));
  if (branch.empty()) return std::nullopt;
  auto remotes = svc.run(dir, {"remote"});
  if (!remotes) return std::nullopt;
  const auto names = Lines(*remotes);
  if (names.empty()) return std::nullopt;
  for (std::string_view n : names) {
    if (n == "origin") return std::pair{std::string(n), branch};
  }
  return std::pair{std::string(names.front()), branch};
}

std::string ConfigValue(const Service& svc, const std::string& dir, const std::string& key) {
  auto out = svc.run(dir, {"config", "--get", key});
  return out ? std::string(base::TrimSpace(*out)) : std::string();
}

/// The checked-out branch; empty when detached or on failure.
std::string CurrentBranch(const Service& svc, const std::string& dir) {
  auto out = svc.run(dir, {"symbolic-ref", "--short", "-q", "HEAD"});
  return out ? std::string(base::TrimSpace(*out)) : std::string();
}

/// The remote that git pull or git push without one would use, as git
/// picks it.
std::string DefaultRemote(const Service& svc, const std::string& dir, bool push) {
  const std::string branch = CurrentBranch(svc, dir);
  std::vector<std::string> keys;
  if (push && !branch.empty()) keys.push_back("branch." + branch + ".pushRemote");
  if (push) keys.emplace_back("remote.pushDefault");
  if (!branch.empty()) keys.push_back("branch." + branch + ".remote");
  for (const auto& key : keys) {
    if (std::string v = ConfigValue(svc, dir, key); !v.empty()) return v;
  }
  return "origin";
}

/// Runs a transfer whose remotes were checked: local is whether they
/// named a folder of the files root; when not, git refuses any folder.
base::Result<std::string> Transfer(const Service& svc, const std::string& dir, std::vector<std::string> args,
                                   bool local) {
  GitRun run;
  run.program = useCLTGit.load() ? kCLTGit : "git";
  run.dir = dir;
  if (local) {
    // A submodule's own remotes were not checked: they are left alone.
    args.insert(args.begin() + 1, "--no-recurse-submodules");
  }
  run.args = std::move(args);
  run.no_local = !local;
  return svc.runChecked(run);
}

}  // namespace

base::Result<v1::GitRemoteListResult> Service::RemoteList(std::string_view path) const {
  v1::GitRemoteListResult result;
  FolderPin pin;
  auto dir = openRepo(path, pin);
  if (!dir) {
    if (Is(dir.error(), ErrNotRepo)) return result;
    return base::Fail(dir.error());
  }
  auto out = run(*dir, {"remote", "-v"});
  if (!out) {
    if (Is(out.error(), ErrNotRepo)) return result;
    return base::Fail(out.error());
  }
  std::set<std::string, std::less<>> seen;
  for (std::string_view line : Lines(*out)) {
    const auto f = RemoteLine(line);
    if (!f || seen.contains(f->first)) continue;
    seen.emplace(f->first);
    auto* r = result.add_remotes();
    r->set_name(Utf8(f->first));
    r->set_url(Utf8(f->second));
  }
  return result;
}

base::Status Service::RemoteAdd(std::string_view path, std::string_view name, std::string_view url) const {
  FolderPin pin;
  auto dir = openRepo(path, pin);
  if (!dir) return base::Fail(dir.error());
  if (auto ok = checkName("remote", name); !ok) return ok;
  if (auto ok = checkName("remote URL", url); !ok) return ok;
  auto r = run(*dir, {"remote", "add", "--end-of-options", std::string(name), std::string(url)});
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

base::Status Service::RemoteRemove(std::string_view path, std::string_view name) const {
  FolderPin pin;
  auto dir = openRepo(path, pin);
  if (!dir) return base::Fail(dir.error());
  if (auto ok = checkName("remote", name); !ok) return ok;
  auto r = run(*dir, {"remote", "remove", "--end-of-options", std::string(name)});
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

base::Status Service::Fetch(std::string_view path, std::string_view remote) const {
  FolderPin pin;
  auto dir = openRepo(path, pin);
  if (!dir) return base::Fail(dir.error());
  if (auto ok = checkName("remote", remote); !ok) return ok;
  const std::string name = remote.empty() ? std::string("origin") : std::string(remote);
  auto local = checkRemotes(*dir, {name}, false);
  if (!local) return base::Fail(local.error());
  auto r = Transfer(*this, *dir, {"fetch", "--end-of-options", name}, *local);
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

base::Result<v1::GitPullResult> Service::Pull(std::string_view path, std::string_view remote_in,
                                              std::string_view branch_in) const {
  FolderPin pin;
  auto dir = openRepo(path, pin);
  if (!dir) return base::Fail(dir.error());
  // git pull hands the remote to git fetch after its own options, where a
  // leading "-" would be read as one, so such names never get that far.
  if (auto ok = checkName("remote", remote_in); !ok) return base::Fail(ok.error());
  if (auto ok = checkRefName("branch", branch_in); !ok) return base::Fail(ok.error());
  ensureIdentity(*dir);

  std::string remote(remote_in), branch(branch_in);
  bool set_upstream = false;
  if (remote.empty() && !hasUpstream(*dir)) {
    if (auto target = resolvePullTarget(*this, *dir)) {
      remote = std::move(target->first);
      branch = std::move(target->second);
      set_upstream = true;
    }
  }
  std::vector<std::string> args{"pull", "--no-rebase"};
  if (!remote.empty()) {
    args.emplace_back("--end-of-options");
    args.push_back(remote);
    if (!branch.empty()) args.push_back(branch);
  }
  auto upstream = [&] {
    if (set_upstream) (void)run(*dir, {"branch", "--set-upstream-to=" + remote + "/" + branch, branch});
  };

  auto local = checkRemotes(*dir, {remote.empty() ? DefaultRemote(*this, *dir, false) : remote}, false);
  if (!local) return base::Fail(local.error());

  v1::GitPullResult result;
  auto out = Transfer(*this, *dir, args, *local);
  if (out) {
    upstream();
    result.set_summary(Utf8(base::TrimSpace(*out)));
    return result;
  }
  if (!mergeInProgress(*dir)) return base::Fail(out.error());
  upstream();
  const size_t n = conflictedFiles(*dir).size();
  if (n == 1) {
    result.set_summary("Pulled — 1 file has conflicts to resolve");
  } else if (n > 1) {
    result.set_summary(base::Format("Pulled — %d files have conflicts to resolve", n));
  } else {
    result.set_summary("Pulled — resolve conflicts to finish the merge");
  }
  result.set_has_conflicts(true);
  return result;
}

base::Result<v1::GitPushResult> Service::Push(std::string_view path, std::string_view remote,
                                              std::string_view branch, bool set_upstream, bool force) const {
  FolderPin pin;
  auto dir = openRepo(path, pin);
  if (!dir) return base::Fail(dir.error());
  if (auto ok = checkName("remote", remote); !ok) return base::Fail(ok.error());
  if (auto ok = checkRefName("branch", branch); !ok) return base::Fail(ok.error());
  std::vector<std::string> args{"push"};
  if (set_upstream) args.emplace_back("-u");
  if (force) args.emplace_back("--force-with-lease");
  if (!remote.empty()) {
    args.emplace_back("--end-of-options");
    args.emplace_back(remote);
    if (!branch.empty()) args.emplace_back(branch);
  }
  auto local = checkRemotes(*dir, {remote.empty() ? DefaultRemote(*this, *dir, true) : std::string(remote)}, true);
  if (!local) return base::Fail(local.error());
  auto out = Transfer(*this, *dir, args, *local);
  if (!out) return base::Fail(out.error());
  v1::GitPushResult result;
  result.set_summary(Utf8(base::TrimSpace(*out)));
  return result;
}

}  // namespace quenlor::git
