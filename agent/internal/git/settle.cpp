// Settling a branch that moved on two computers with its sync ref: a
// fast-forward when one side is behind, a merge commit keeping one side's
// files when the user chose or when one side already holds the other's
// changes, else git's merge with each conflicted file settled the same way,
// and a clash when only a person can decide. Every merge attempt that does
// not end in a commit is aborted; no commit is ever dropped.
#include <filesystem>
#include <system_error>

#include "agent/internal/git/git.h"
#include "agent/internal/git/settle_internal.h"
#include "pkg/base/format.h"
#include "pkg/base/strings.h"

namespace quenlor::git {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kOtherComputer = "your other computer";
constexpr std::string_view kUnsavedWork = "Changes that weren't saved yet";
constexpr uint64_t kMaxCompareBytes = 2 * 1024 * 1024;
constexpr size_t kMaxFiles = 20;
constexpr const char* kNullId40 = "0000000000000000000000000000000000000000";

std::vector<std::string> capFiles(std::vector<std::string> files) {
  if (files.size() > kMaxFiles) files.resize(kMaxFiles);
  return files;
}

std::vector<std::string> changedPaths(const Service::side& s) {
  std::vector<std::string> paths;
  paths.reserve(s.changed.size());
  for (const auto& [path, id] : s.changed) paths.push_back(path);
  return paths;
}

bool IsDeletion(const RawEntry& e) {
  return e.status == 'D' || e.new_id == kNullId40 || (e.new_id.size() == 64 && e.new_id.find_first_not_of('0') == std::string::npos);
}

std::string Trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

/// Commit subjects, one a line, as the clash shows them.
std::vector<std::string> Subjects(std::string_view out) {
  std::vector<std::string> subjects;
  for (const auto& line : base::Split(out, '\n')) {
    std::string s = Trimmed(line);
    if (s.empty()) continue;
    if (base::HasPrefix(s, "quenlor: snapshot") || s == "quenlor: personal memory & skills") s = kUnsavedWork;
    subjects.push_back(std::move(s));
  }
  return subjects;
}

}  // namespace

// ---- readers ----

void eachRaw(std::string_view out, const std::function<void(const RawEntry&)>& fn) {
  // With -z every entry is its fields, a NUL, then its path and a NUL: the
  // path comes as it is, whatever bytes it holds.
  const std::vector<std::string> pieces = base::Split(out, '\0');
  for (size_t i = 0; i < pieces.size(); ++i) {
    std::string_view meta = pieces[i];
    while (!meta.empty() && meta.front() == '\n') meta.remove_prefix(1);
    if (meta.empty() || meta.front() != ':') continue;
    std::vector<std::string> fields;
    for (const auto& f : base::Split(meta.substr(1), ' ')) {
      if (!f.empty()) fields.push_back(f);
    }
    // Old mode, new mode, old id, new id, status.
    if (fields.size() < 5) continue;
    RawEntry e;
    e.old_id = fields[2];
    e.new_id = fields[3];
    e.status = fields[4][0];
    // A rename or a copy names the old path, then the new one.
    const size_t paths = e.status == 'R' || e.status == 'C' ? 2 : 1;
    if (i + paths >= pieces.size()) break;
    i += paths;
    e.path = pieces[i];
    fn(e);
  }
}

std::string normalizeSpacing(std::string_view s) {
  std::string text;
  text.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;
    text.push_back(s[i]);
  }
  std::string out;
  out.reserve(text.size());
  size_t start = 0;
  bool first = true;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.remove_suffix(1);
    if (!first) out.push_back('\n');
    out.append(line);
    first = false;
    start = end + 1;
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::pair<bool, bool> settledCheap(const std::string& path, const std::string& id, const Service::side& other) {
  const auto at = other.files.find(path);
  const bool other_has = at != other.files.end();
  if (id.empty()) {
    if (!other_has) return {true, false};
    return {other.deleted.contains(path), false};
  }
  if (other_has && at->second == id) return {true, false};
  if (auto seen = other.seen.find(path); seen != other.seen.end() && seen->second.contains(id)) return {true, false};
  return {false, other_has};
}

// ---- the steps ----

base::Result<Service::side> Service::sideOf(const std::string& dir, const std::string& ancestor,
                                            const std::string& tip) const {
  side s;
  s.tip = tip;
  auto diff = run(dir, {"diff", "--raw", "-z", "--no-renames", "--no-abbrev", ancestor, tip});
  if (!diff) return base::Fail(diff.error());
  eachRaw(*diff, [&](const RawEntry& e) { s.changed[e.path] = IsDeletion(e) ? std::string() : e.new_id; });
  auto log = run(dir, {"log", "--raw", "-z", "--no-renames", "--no-abbrev", "-m", "--format=", ancestor + ".." + tip});
  if (!log) return base::Fail(log.error());
  eachRaw(*log, [&](const RawEntry& e) {
    if (IsDeletion(e)) {
      s.deleted.insert(e.path);
    } else {
      s.seen[e.path].insert(e.new_id);
    }
  });
  auto tree = run(dir, {"ls-tree", "-r", "-z", "--full-tree", tip});
  if (!tree) return base::Fail(tree.error());
  for (const auto& rec : base::Split(*tree, '\0')) {
    const size_t tab = rec.find('\t');
    if (tab == std::string::npos) continue;
    std::vector<std::string> meta;
    for (const auto& f : base::Split(std::string_view(rec).substr(0, tab), ' ')) {
      if (!f.empty()) meta.push_back(f);
    }
    if (meta.size() == 3) s.files[rec.substr(tab + 1)] = meta[2];
  }
  return s;
}

base::Result<std::string> Service::blob(const std::string& dir, const std::string& id, uint64_t max_bytes) const {
  auto size = run(dir, {"cat-file", "-s", id});
  if (!size) return base::Fail(size.error());
  auto n = base::ParseUint(base::TrimSpace(*size));
  if (!n) return base::Fail(base::Format("unreadable size of %s", id));
  if (*n > max_bytes) return base::Fail("too large to compare");
  auto content = run(dir, {"cat-file", "blob", id});
  if (!content) return base::Fail(content.error());
  return std::move(*content);
}

bool Service::sameButSpacing(const std::string& dir, const std::string& a, const std::string& b) const {
  if (a.empty() || b.empty() || a.front() == '-' || b.front() == '-') return false;
  auto x = blob(dir, a, kMaxCompareBytes);
  if (!x) return false;
  auto y = blob(dir, b, kMaxCompareBytes);
  if (!y) return false;
  if (x->find('\0') != std::string::npos || y->find('\0') != std::string::npos) return false;
  return normalizeSpacing(*x) == normalizeSpacing(*y);
}

bool Service::settledBy(const std::string& dir, const std::string& path, const std::string& id,
                        const side& other) const {
  auto [settled, candidate] = settledCheap(path, id, other);
  if (settled) return true;
  if (!candidate) return false;
  return sameButSpacing(dir, id, other.files.at(path));
}

bool Service::allSettled(const std::string& dir, const side& one, const side& other) const {
  std::vector<std::pair<std::string, std::string>> candidates;  // (our blob, their blob)
  for (const auto& [path, id] : one.changed) {
    auto [settled, candidate] = settledCheap(path, id, other);
    if (settled) continue;
    if (!candidate) return false;
    candidates.emplace_back(id, other.files.at(path));
  }
  for (const auto& [ours, theirs] : candidates) {
    if (!sameButSpacing(dir, ours, theirs)) return false;
  }
  return true;
}

std::vector<std::string> Service::unsettled(const std::string& dir, const side& one, const side& other) const {
  std::vector<std::string> paths;
  for (const auto& [path, id] : one.changed) {
    if (!settledBy(dir, path, id, other)) paths.push_back(path);
  }
  return paths;
}

std::map<std::string, std::array<std::string, 4>> Service::unmergedStages(const std::string& dir) const {
  std::map<std::string, std::array<std::string, 4>> stages;
  auto out = run(dir, {"ls-files", "-u", "-z"});
  if (!out) return stages;
  for (const auto& rec : base::Split(*out, '\0')) {
    const size_t tab = rec.find('\t');
    if (tab == std::string::npos) continue;
    std::vector<std::string> meta;
    for (const auto& f : base::Split(std::string_view(rec).substr(0, tab), ' ')) {
      if (!f.empty()) meta.push_back(f);
    }
    if (meta.size() != 3 || meta[2].size() != 1 || meta[2][0] < '1' || meta[2][0] > '3') continue;
    stages[rec.substr(tab + 1)][static_cast<size_t>(meta[2][0] - '0')] = meta[1];
  }
  return stages;
}

base::Status Service::takeSide(const std::string& dir, const std::string& path, const std::string& which,
                               bool exists) const {
  if (exists) {
    if (auto r = run(dir, {"checkout", which, "--", path}); !r) return base::Fail(r.error());
    if (auto r = run(dir, {"add", "--", path}); !r) return base::Fail(r.error());
    return base::Ok();
  }
  auto rm = run(dir, {"rm", "-q", "-f", "--ignore-unmatch", "--", path});
  std::error_code ec;
  fs::remove(fs::path(dir) / fs::path(path).make_preferred(), ec);
  if (!rm) return base::Fail(rm.error());
  return base::Ok();
}

base::Status Service::moveBranch(const std::string& dir, const std::string& branch, bool checked_out,
                                 const std::string& old_sha, const std::string& new_sha) const {
  if (checked_out) {
    if (auto r = run(dir, {"merge", "--ff-only", "--quiet", new_sha}); !r) {
      return base::Fail(base::Error("could not update the files: " + r.error().message(), r.error()));
    }
    return base::Ok();
  }
  if (auto r = run(dir, {"update-ref", "refs/heads/" + branch, new_sha, old_sha}); !r) return base::Fail(r.error());
  return base::Ok();
}

base::Result<std::string> Service::oneSidedMerge(const std::string& dir, const std::string& branch, bool checked_out,
                                                 const std::string& local, const std::string& synced,
                                                 const std::string& kept, const std::string& message) const {
  auto made = run(dir, settleIdent({"commit-tree", "--no-gpg-sign", kept + "^{tree}", "-p", local, "-p", synced,
                                    "-m", message}));
  if (!made) return base::Fail(made.error());
  const std::string commit = Trimmed(*made);
  if (auto moved = moveBranch(dir, branch, checked_out, local, commit); !moved) return base::Fail(moved.error());
  return commit;
}

void Service::withVersions(const std::string& dir, const std::string& local, const std::string& synced,
                           SettleResult& result) const {
  result.OnlyLocal = Subjects(runOut(dir, {"log", "--no-merges", "--format=%s", "-n", "8", synced + ".." + local}));
  result.OnlySynced = Subjects(runOut(dir, {"log", "--no-merges", "--format=%s", "-n", "8", local + ".." + synced}));
}

base::Result<Service::SettleResult> Service::combine(const std::string& dir, const std::string& local,
                                                     const std::string& synced, const side& ours,
                                                     const side& theirs, const std::string& label) const {
  SettleResult result;
  result.Sha = local;
  auto merged = run(dir, settleIdent({"merge", "--no-ff", "--no-commit", "--no-edit", synced}));
  if (!mergeInProgress(dir)) {
    result.Outcome = merged ? "up-to-date" : "clash";
    return result;
  }
  auto abort = [&] { (void)run(dir, {"merge", "--abort"}); };
  const auto stages = unmergedStages(dir);
  std::vector<std::string> left;
  // conflictedFiles lists names NUL-separated, never quoted.
  for (const auto& path : conflictedFiles(dir)) {
    std::string mine, theirs_blob;
    if (auto at = stages.find(path); at != stages.end()) {
      mine = at->second[2];
      theirs_blob = at->second[3];
    }
    base::Status took = base::Ok();
    if (settledBy(dir, path, mine, theirs)) {
      took = takeSide(dir, path, "--theirs", !theirs_blob.empty());
    } else if (settledBy(dir, path, theirs_blob, ours)) {
      took = takeSide(dir, path, "--ours", !mine.empty());
    } else {
      left.push_back(path);
      continue;
    }
    if (!took) {
      abort();
      return base::Fail(took.error());
    }
  }
  if (!left.empty()) {
    abort();
    result.Outcome = "clash";
    result.Files = std::move(left);
    return result;
  }
  if (auto still = conflictedFiles(dir); !still.empty()) {
    abort();
    result.Outcome = "clash";
    result.Files = std::move(still);
    return result;
  }
  if (auto commit = run(dir, settleIdent({"commit", "--no-verify", "--no-gpg-sign", "-m",
                                          "Combined changes from " + label}));
      !commit) {
    abort();
    return base::Fail(commit.error());
  }
  result.Sha = Trimmed(runOut(dir, {"rev-parse", "HEAD"}));
  result.Outcome = "combined";
  return result;
}

base::Result<Service::SettleResult> Service::SettleSynced(std::string_view path, std::string_view branch_in,
                                                          std::string_view prefer, std::string_view from) const {
  auto dir_r = resolver_->Abs(path);
  if (!dir_r) return base::Fail(dir_r.error());
  std::string dir = *dir_r;
  const std::string branch = branch_in.empty() ? branchOf(dir) : std::string(branch_in);
  if (!validBranch(branch)) return base::Fail(base::Format("invalid branch %q", branch));
  // Refused before anything runs, so that a bad request leaves no snapshot.
  if (!prefer.empty() && prefer != "local" && prefer != "synced") {
    return base::Fail(base::Format("unknown preference %q", prefer));
  }
  auto key = commonDir(dir);
  if (!key) return base::Fail(key.error());
  const std::string label = from.empty() ? std::string(kOtherComputer) : std::string(from);
  const std::string local_ref = "refs/heads/" + branch;
  const std::string sync_ref = std::string(kSyncRefs) + branch;
  const std::string missing = "no synced commits to settle for " + branch + "; run the sync again";

  BranchMoveLocks locks(*key);
  if (!locks.Acquire(settleAcquireTimeout)) return base::Fail(std::string(kSettleBusy));

  auto read = [&](const std::string& ref) { return Trimmed(runOut(dir, {"rev-parse", "--verify", "--quiet", ref})); };
  // Nothing to settle: answered before a snapshot commit is made for it.
  if (read(local_ref).empty() || read(sync_ref).empty()) return base::Fail(missing);

  // The folder whose files follow the branch: this one when it has the
  // branch checked out, else the worktree of the repository that has, so
  // that a branch is never moved under another folder's files.
  bool checked_out = branchOf(dir) == branch;
  if (!checked_out) {
    if (auto wt = worktreeForBranch(dir, branch)) {
      std::error_code ec;
      if (fs::is_directory(*wt, ec)) {
        dir = *wt;
        checked_out = true;
      }
    }
  }
  if (checked_out && mergeInProgress(dir)) {
    return base::Fail("a combine is already in progress there; finish or cancel it on that computer first");
  }
  if (checked_out && isDirty(dir)) {
    if (auto wip = wipCommitAt(*this, dir, kSnapshotBeforeSync); !wip) {
      return base::Fail(base::Error("could not protect unsaved changes: " + wip.error().message(), wip.error()));
    }
  }

  const std::string local = read(local_ref);
  const std::string synced = read(sync_ref);
  if (local.empty() || synced.empty()) return base::Fail(missing);

  SettleResult result;
  if (local == synced || isAncestor(dir, synced, local)) {
    result.Outcome = "up-to-date";
    result.Sha = local;
    return result;
  }
  if (isAncestor(dir, local, synced)) {
    if (auto moved = moveBranch(dir, branch, checked_out, local, synced); !moved) return base::Fail(moved.error());
    result.Outcome = "updated";
    result.Sha = synced;
    return result;
  }

  auto oneSided = [&](const std::string& kept, std::string outcome,
                      const std::string& message) -> base::Result<SettleResult> {
    auto commit = oneSidedMerge(dir, branch, checked_out, local, synced, kept, message);
    if (!commit) return base::Fail(commit.error());
    result.Outcome = std::move(outcome);
    result.Sha = *commit;
    return result;
  };
  if (prefer == "local") {
    return oneSided(local, "kept-local",
                    "Synced with " + label + ": kept this computer's version (the other one stays in the history)");
  }
  if (prefer == "synced") {
    return oneSided(synced, "took-synced",
                    "Synced from " + label + ": kept its version (this computer's earlier one stays in the history)");
  }

  const std::string ancestor = Trimmed(runOut(dir, {"merge-base", local, synced}));
  if (ancestor.empty()) {
    result.Outcome = "clash";
    result.Sha = local;
    withVersions(dir, local, synced, result);
    return result;
  }
  auto ours = sideOf(dir, ancestor, local);
  if (!ours) return base::Fail(ours.error());
  auto theirs = sideOf(dir, ancestor, synced);
  if (!theirs) return base::Fail(theirs.error());

  if (allSettled(dir, *ours, *theirs)) {
    auto settled = oneSided(synced, "took-synced",
                            "Synced from " + label + ": it already had this computer's changes in a newer form");
    if (settled) settled->Files = capFiles(changedPaths(*ours));
    return settled;
  }
  if (allSettled(dir, *theirs, *ours)) {
    return oneSided(local, "kept-local", "Synced with " + label + ": this computer already had its changes");
  }
  if (!checked_out) {
    result.Outcome = "clash";
    result.Files = capFiles(unsettled(dir, *ours, *theirs));
    result.Sha = local;
    withVersions(dir, local, synced, result);
    return result;
  }
  auto combined = combine(dir, local, synced, *ours, *theirs, label);
  if (combined && combined->Outcome == "clash") withVersions(dir, local, synced, *combined);
  return combined;
}

}  // namespace quenlor::git
