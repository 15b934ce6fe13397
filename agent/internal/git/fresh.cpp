// Freshening and transfers: single-branch bundles, fetches into pull refs,
// the guarded fast-forward and the mirror push.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <mutex>
#include <utility>

#include "agent/internal/git/git.h"
#include "agent/internal/git/launch.h"
#include "agent/internal/git/pin.h"
#include "agent/internal/git/spawn.h"
#include "agent/internal/git/state.h"
#include "pkg/base/file.h"
#include "pkg/base/format.h"
#include "pkg/base/strings.h"
#include "pkg/base/utf8.h"

namespace quenlor::git {
namespace {

constexpr std::string_view kPullPrefix = "refs/quenlor-pull/";
constexpr uint64_t kGiB = 1ull << 30;

bool Contains(std::string_view s, std::string_view what) { return s.find(what) != std::string_view::npos; }

/// A revision from a caller that git would read as an option.
bool OptionShaped(std::string_view s) { return !s.empty() && s.front() == '-'; }

base::Error InvalidBranch(std::string_view name) { return base::Error(base::Format("invalid branch %q", name)); }

/// Frees a taken merge slot on every way out.
struct SlotGuard {
  std::shared_ptr<std::binary_semaphore> sem;
  ~SlotGuard() {
    if (sem) sem->release();
  }
};

/// A transfer of its own (runTimed): a time limit always, no retries and no
/// translation of git's messages.
base::Result<std::string> Timed(const Service& svc, GitRun run) {
  // A transfer is never left without a bound: no limit of the caller's
  // means the service's network limit.
  if (run.limit <= std::chrono::nanoseconds::zero()) run.limit = svc.network_timeout;
  run.program = useCLTGit.load() ? kCLTGit : "git";
  const std::string word = run.args.empty() ? std::string() : run.args.front();
  const std::chrono::nanoseconds limit = run.limit;
  // The shared runner's process start: the git and everything it started
  // (ssh, remote helpers, upload-pack) are one process group, killed
  // together at the limit.
  RunOutcome r = svc.launch(run);
  if (r.timed_out) return base::Fail(base::Format("git %s: timed out after %s", word, base::FormatDuration(limit)));
  if (r.ok()) return std::move(r.out);
  std::string message(base::TrimSpace(r.err));
  if (message.empty()) message = r.FailureText();
  return base::Fail(base::Format("git %s: %s", word, base::RepairUTF8(message)));
}

/// A transfer with the branch's online remote, checked first: one that is
/// a folder of this computer must be one the files root serves.
base::Result<std::string> OnlineTransfer(const Service& svc, const std::string& folder, std::chrono::nanoseconds limit,
                                         const std::string& remote, bool push, std::vector<std::string> args) {
  auto local = svc.checkRemotes(folder, {remote}, push);
  if (!local) return base::Fail(local.error());
  if (*local) args.insert(args.begin() + 1, "--no-recurse-submodules");
  GitRun run;
  run.dir = folder;
  run.args = std::move(args);
  run.limit = limit;
  run.no_local = !*local;
  return Timed(svc, std::move(run));
}

}  // namespace

// ---- package functions ----

bool validBranch(std::string_view name) {
  if (name.empty() || name.size() > 200) return false;
  if (name.front() == '-' || name.front() == '/' || name.back() == '/') return false;
  if (Contains(name, "..") || Contains(name, "//") || base::HasSuffix(name, ".lock")) return false;
  for (unsigned char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-' || c == '/';
    if (!ok) return false;
  }
  return true;
}

bool LowDisk(const std::string& folder) {
  auto got = diskFree(folder);
  if (!got) return false;
  const auto [free, total] = *got;
  if (total == 0) return false;
  if (free < 2 * kGiB) return true;
  if (free >= 20 * kGiB) return false;
  // Both below 2^64 / 100 here: free is under 20 GiB, and a volume whose
  // total would overflow is far above it.
  if (total > UINT64_MAX / 5) return false;
  return free * 100 < total * 5;
}

uint64_t FreeBytesAt(const std::string& folder) {
  auto got = diskFree(folder);
  return got ? got->first : 0;
}

// ---- runs and queries ----

bool Service::isAncestor(const std::string& folder, const std::string& a, const std::string& b) const {
  if (a.empty() || b.empty() || OptionShaped(a) || OptionShaped(b)) return false;
  GitRun run;
  run.dir = folder;
  run.args = {"merge-base", "--is-ancestor", a, b};
  return launch(run).ok();
}

base::Result<std::string> Service::runTimed(const std::string& folder, std::chrono::nanoseconds limit,
                                            const std::vector<std::string>& args) const {
  GitRun run;
  run.dir = folder;
  run.args = args;
  run.limit = limit;
  return Timed(*this, std::move(run));
}

base::Result<uint64_t> Service::updateBytes(const std::string& folder, const std::string& ref) const {
  if (OptionShaped(ref)) return base::Fail(base::Format("unknown ref %s", ref));
  auto diff = run(folder, {"diff", "--raw", "--no-renames", "-z", "HEAD", ref});
  if (!diff) return base::Fail(diff.error());
  std::string ids;
  for (const auto& piece : base::Split(*diff, '\0')) {
    if (piece.empty() || piece.front() != ':') continue;
    const auto f = base::Fields(piece);
    if (f.size() < 4) continue;
    const std::string_view id = f[3];
    if (id.find_first_not_of('0') == std::string::npos) continue;
    ids += id;
    ids += '\n';
  }
  if (ids.empty()) return uint64_t{0};
  auto sizes = runInput(folder, ids, {"cat-file", "--batch-check=%(objectsize)"});
  if (!sizes) return base::Fail(sizes.error());
  uint64_t total = 0;
  for (const auto& f : base::Fields(*sizes)) total += base::ParseUint(f).value_or(0);
  return total;
}

// ---- bundles ----

base::Result<bool> Service::BundleBranch(std::string_view path, const std::string& bundle_file,
                                         std::string_view branch, const std::vector<std::string>& known) const {
  FolderPin pin;
  auto dir = openRepo(path, pin);
  if (!dir) return base::Fail(dir.error());
  if (!validBranch(branch)) return base::Fail(InvalidBranch(branch));
  if (bundle_file.empty() || OptionShaped(bundle_file)) return base::Fail(base::Format("invalid bundle file %q", bundle_file));
  std::vector<std::string> args = {"bundle", "create", bundle_file, "refs/heads/" + std::string(branch)};
  // The other side may name commits this repository never had (its own
  // work): git refuses a bundle over an unknown revision, so only the
  // commits known here are left out; a name git could read as an option
  // never reaches it.
  std::string ask;
  for (const auto& k : known) {
    if (k.empty() || OptionShaped(k) || Contains(k, "\n") || Contains(k, " ")) continue;
    ask += k;
    ask += '\n';
  }
  std::vector<std::string> have;
  if (!ask.empty()) {
    auto types = runInput(*dir, ask, {"cat-file", "--batch-check=%(objecttype) %(objectname)"});
    if (!types) return base::Fail(types.error());
    for (const auto& line : base::Split(*types, '\n')) {
      if (base::HasPrefix(line, "commit ")) have.push_back(line.substr(7));
    }
  }
  if (!have.empty()) {
    args.push_back("--not");
    args.insert(args.end(), have.begin(), have.end());
  }
  auto r = runWritingTo(*dir, base::DirName(bundle_file), args);
  if (r) return true;
  const std::string& m = r.error().message();
  if (Contains(m, "empty bundle") || Contains(m, "Refusing to create empty bundle")) return false;
  return base::Fail(r.error());
}

base::Status Service::FetchBundleBranch(std::string_view path, const std::string& bundle_file,
                                        std::string_view branch, std::string_view target_ref) const {
  FolderPin pin;
  auto dir = openRepo(path, pin);
  if (!dir) return base::Fail(dir.error());
  if (!validBranch(branch) || !base::HasPrefix(target_ref, kPullPrefix) ||
      !validBranch(target_ref.substr(kPullPrefix.size()))) {
    return base::Fail("invalid ref");
  }
  if (bundle_file.empty() || OptionShaped(bundle_file)) return base::Fail(base::Format("invalid bundle file %q", bundle_file));
  auto r = run(*dir, {"fetch", "--quiet", "--no-tags", bundle_file,
                      "+refs/heads/" + std::string(branch) + ":" + std::string(target_ref)});
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

// ---- the online remote ----

Service::OnlineTarget Service::OnlineRemote(const std::string& folder, std::string_view branch_in) const {
  const std::string branch(branch_in);
  if (!validBranch(branch)) return {};
  const std::string remote(base::TrimSpace(runOut(folder, {"config", "--get", "branch." + branch + ".remote"})));
  if (!remote.empty() && remote != "." && validBranch(remote)) {
    std::string merge(base::TrimSpace(runOut(folder, {"config", "--get", "branch." + branch + ".merge"})));
    if (base::HasPrefix(merge, "refs/heads/")) merge.erase(0, 11);
    return {remote, validBranch(merge) ? merge : branch, true};
  }
  std::vector<std::string> names;
  const std::string remotes = runOut(folder, {"remote"});
  for (std::string_view n : base::Fields(remotes)) {
    if (validBranch(n)) names.emplace_back(n);
  }
  if (names.size() == 1) return {names.front(), branch, true};
  for (const auto& n : names) {
    if (n == "origin") return {n, branch, true};
  }
  return {};
}

Service::PullFetch Service::FetchRemoteForPull(std::string_view path, std::string_view branch,
                                               std::chrono::nanoseconds limit) const {
  PullFetch out;
  FolderPin pin;
  auto dir = openRepo(path, pin);
  if (!dir) {
    out.status = base::Fail(dir.error());
    return out;
  }
  if (!validBranch(branch)) {
    out.status = base::Fail(InvalidBranch(branch));
    return out;
  }
  const OnlineTarget online = OnlineRemote(*dir, branch);
  if (!online.found) return out;
  out.remote = online.remote;
  // The source is one path component: a remote named "team/origin" would
  // otherwise read as the source "team" of the branch "origin/<branch>".
  std::string source = online.remote;
  std::replace(source.begin(), source.end(), '/', '_');
  const std::string pull_ref = std::string(kPullPrefix) + source + "/" + std::string(branch);
  auto r = OnlineTransfer(*this, *dir, limit, online.remote, false,
                          {"fetch", "--quiet", "--no-tags", online.remote, "+refs/heads/" + online.branch + ":" + pull_ref});
  if (r) {
    out.refs.push_back(pull_ref);
  } else if (!Contains(r.error().message(), "couldn't find remote ref")) {
    out.status = base::Fail(r.error());
  }
  return out;
}

std::vector<std::string> Service::PullRefsFor(std::string_view path, std::string_view branch) const {
  std::vector<std::string> refs;
  FolderPin pin;
  auto dir = openRepo(path, pin);
  if (!dir || !validBranch(branch)) return refs;
  std::string tail = "/";
  tail += branch;
  const std::string listed = runOut(*dir, {"for-each-ref", "--format=%(refname)", std::string(kPullPrefix)});
  for (std::string_view ref : base::Fields(listed)) {
    if (ref.size() <= kPullPrefix.size() + tail.size() || !base::HasPrefix(ref, kPullPrefix) ||
        !base::HasSuffix(ref, tail)) {
      continue;
    }
    const std::string_view source = ref.substr(kPullPrefix.size(), ref.size() - kPullPrefix.size() - tail.size());
    if (source.empty() || Contains(source, "/")) continue;
    refs.emplace_back(ref);
  }
  return refs;
}

namespace {

/// HEAD's commit id and the ids of the refs (empty for one that does not
/// resolve), read in the folder.
struct Tips {
  std::string head;
  std::vector<std::string> ids;
};

Tips ReadTips(const Service& svc, const std::string& dir, const std::vector<std::string>& refs) {
  Tips t;
  t.head = std::string(base::TrimSpace(svc.runOut(dir, {"rev-parse", "HEAD"})));
  if (t.head.empty()) return t;
  for (const auto& ref : refs) {
    if (ref.empty() || OptionShaped(ref)) {
      t.ids.emplace_back();
      continue;
    }
    t.ids.emplace_back(base::TrimSpace(svc.runOut(dir, {"rev-parse", "--verify", "--quiet", ref})));
  }
  return t;
}

int64_t CountAhead(const Service& svc, const std::string& dir, const std::string& ref) {
  auto out = svc.run(dir, {"rev-list", "--count", "HEAD.." + ref});
  if (!out) return 0;
  return base::ParseInt(base::TrimSpace(*out)).value_or(0);
}

}  // namespace

Service::RefAhead Service::NewestDescendant(std::string_view path, const std::vector<std::string>& refs) const {
  FolderPin pin;
  auto dir = openRepo(path, pin);
  if (!dir) return {};
  const Tips t = ReadTips(*this, *dir, refs);
  if (t.head.empty()) return {};
  int best = -1;
  for (size_t i = 0; i < refs.size(); ++i) {
    const std::string& id = t.ids[i];
    if (id.empty() || id == t.head || !isAncestor(*dir, t.head, id)) continue;
    if (best < 0 || isAncestor(*dir, t.ids[static_cast<size_t>(best)], id)) best = static_cast<int>(i);
  }
  if (best < 0) return {};
  const auto b = static_cast<size_t>(best);
  return {refs[b], t.ids[b], CountAhead(*this, *dir, refs[b])};
}

Service::RefAhead Service::Diverged(std::string_view path, const std::vector<std::string>& refs) const {
  FolderPin pin;
  auto dir = openRepo(path, pin);
  if (!dir) return {};
  const Tips t = ReadTips(*this, *dir, refs);
  if (t.head.empty()) return {};
  for (size_t i = 0; i < refs.size(); ++i) {
    const std::string& id = t.ids[i];
    if (id.empty() || id == t.head) continue;
    if (isAncestor(*dir, t.head, id) || isAncestor(*dir, id, t.head)) continue;
    return {refs[i], id, CountAhead(*this, *dir, refs[i])};
  }
  return {};
}

// ---- the guarded fast-forward ----

base::Result<std::string> Service::FastForwardTo(std::string_view path, std::string_view ref_in) const {
  FolderPin pin;
  auto dir = openRepo(path, pin);
  if (!dir) return base::Fail(dir.error());
  const std::string ref(ref_in);
  const std::string branch = branchOf(*dir);
  if (branch.empty() || branch == "HEAD") return std::string(kFFNoBranch);
  auto common = commonDir(*dir);
  if (!common) return base::Fail(common.error());

  SlotGuard slot;
  {
    auto sem = mergeLocks.Get(*common);
    if (!sem->try_acquire()) return std::string(kFFBusy);
    slot.sem = std::move(sem);
  }

  auto head_out = run(*dir, {"rev-parse", "HEAD"});
  if (!head_out) return base::Fail(head_out.error());
  const std::string head(base::TrimSpace(*head_out));
  std::string id;
  if (!ref.empty() && !OptionShaped(ref)) {
    id = std::string(base::TrimSpace(runOut(*dir, {"rev-parse", "--verify", "--quiet", ref + "^{commit}"})));
  }
  if (id.empty()) return base::Fail(base::Format("unknown ref %s", ref));

  if (id == head || isAncestor(*dir, id, head)) return std::string(kFFUpToDate);
  if (!isAncestor(*dir, head, id)) return std::string(kFFDiverged);

  if (auto bytes = updateBytes(*dir, id)) {
    if (auto disk = diskFree(*dir)) {
      const uint64_t need = *bytes > (UINT64_MAX - kGiB) / 2 ? UINT64_MAX : 2 * *bytes + kGiB;
      if (disk->first < need) return std::string(kFFNoSpace);
    }
  }

  std::lock_guard cut(*cutLock(*common));
  // The id checked above, not the name: a fetch that moves the ref meanwhile
  // cannot turn this into another move than the one judged safe.
  auto merged = run(*dir, {"merge", "--ff-only", "--quiet", id});
  if (merged) return std::string(kFFUpdated);
  const std::string& m = merged.error().message();
  if (Contains(m, "would be overwritten") || Contains(m, "untracked working tree files")) {
    return std::string(kFFClash);
  }
  return base::Fail(merged.error());
}

// ---- the mirror push ----

Service::MirrorPush Service::MirrorToRemote(const std::string& folder, std::string_view branch_in,
                                            std::chrono::nanoseconds limit) const {
  MirrorPush out;
  const std::string branch(branch_in);
  if (!validBranch(branch)) {
    out.status = base::Fail(InvalidBranch(branch));
    return out;
  }
  const OnlineTarget online = OnlineRemote(folder, branch);
  if (!online.found) return out;
  out.target = online.remote + "/" + online.branch;
  auto r = OnlineTransfer(*this, folder, limit, online.remote, true,
                          {"push", "--quiet", "--no-verify", online.remote,
                           "refs/heads/" + branch + ":refs/heads/" + online.branch});
  if (r) return out;
  const std::string& m = r.error().message();
  if (Contains(m, "rejected") || Contains(m, "non-fast-forward") || Contains(m, "fetch first")) {
    out.status = base::Fail(ErrPushRejected);
  } else {
    out.status = base::Fail(r.error());
  }
  return out;
}

std::string Service::BranchOfDir(const std::string& folder) const {
  auto out = run(folder, {"rev-parse", "--abbrev-ref", "HEAD"});
  if (!out) return {};
  std::string b(base::TrimSpace(*out));
  return b == "HEAD" ? std::string() : b;
}

}  // namespace quenlor::git
