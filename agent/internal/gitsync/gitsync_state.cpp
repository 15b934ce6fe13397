// The push record, pull grants, and the texts and settling of a push.
#include <map>
#include <mutex>

#include "agent/internal/git/git.h"
#include "agent/internal/gitsync/gitsync.h"
#include "pkg/base/format.h"
#include "pkg/base/strings.h"

namespace quenlor::gitsync {

void syncState::changed() {
  if (onChange_) onChange_();
}

void syncState::set(std::string_view state) {
  {
    std::lock_guard lk(mu_);
    if (done_) return;
    state_ = std::string(state);
  }
  changed();
}

void syncState::fail(std::string_view message) {
  {
    std::lock_guard lk(mu_);
    if (done_) return;
    state_ = std::string(kSyncFailed);
    done_ = true;
    ok_ = false;
    errMsg_ = std::string(message);
  }
  changed();
}

void syncState::finish(bool ok, std::string_view outcome, std::string_view detail, std::vector<std::string> files) {
  {
    std::lock_guard lk(mu_);
    if (done_) return;
    state_ = std::string(kSyncDone);
    done_ = true;
    ok_ = ok;
    outcome_ = std::string(outcome);
    detail_ = std::string(detail);
    files_ = std::move(files);
  }
  changed();
}

void syncState::setLists(std::vector<std::string> only_source, std::vector<std::string> only_target) {
  std::lock_guard lk(mu_);
  if (done_) return;
  onlySource_ = std::move(only_source);
  onlyTarget_ = std::move(only_target);
}

v1::GitSyncStatusResult syncState::snapshot() const {
  v1::GitSyncStatusResult r;
  std::lock_guard lk(mu_);
  r.set_state(state_);
  r.set_done(done_);
  r.set_ok(ok_);
  r.set_outcome(outcome_);
  r.set_detail(detail_);
  r.set_error(errMsg_);
  for (const auto& f : files_) r.add_files(f);
  for (const auto& s : onlySource_) r.add_only_source(s);
  for (const auto& s : onlyTarget_) r.add_only_target(s);
  return r;
}

// ---- pull grants ----

namespace {

std::string grantKey(std::string_view device, std::string_view path) {
  std::string k(device);
  k.push_back('\0');
  k.append(path);
  return k;
}

}  // namespace

std::chrono::steady_clock::time_point PullGrants::time() const {
  return now_ ? now_() : std::chrono::steady_clock::now();
}

void PullGrants::grant(std::string_view device, std::string_view path) {
  if (device.empty()) return;
  std::lock_guard lk(mu_);
  const auto now = time();
  for (auto it = at_.begin(); it != at_.end();) {
    if (now - it->second > kPullGrantFor)
      it = at_.erase(it);
    else
      ++it;
  }
  at_[grantKey(device, path)] = now;
}

bool PullGrants::granted(std::string_view device, std::string_view path) const {
  std::lock_guard lk(mu_);
  auto it = at_.find(grantKey(device, path));
  return it != at_.end() && time() - it->second <= kPullGrantFor;
}

// ---- texts ----

std::string syncDetail(std::string_view outcome, std::string_view branch) {
  const std::string b(branch);
  if (outcome == "merged") return "Merged your changes with the target's own edits.";
  if (outcome == "created") return "Synced " + b + " to the target.";
  if (outcome == "updated") return "Fast-forwarded " + b + " to your latest commits.";
  if (outcome == "diverged")
    return "The target has its own commits on " + b + " \u2014 your commits were fetched into refs/quenlor-sync/" + b +
           "; merge them there (nothing was overwritten).";
  if (outcome == "up-to-date") return "Already up to date.";
  return std::string(outcome);
}

std::string clashFileList(const std::vector<std::string>& files) {
  std::string out;
  const size_t shown = files.size() <= 5 ? files.size() : 5;
  for (size_t i = 0; i < shown; ++i) {
    if (i) out += ", ";
    out += files[i];
  }
  if (files.size() > shown) out += ", " + base::Format("and %d more", static_cast<int>(files.size() - shown));
  return out;
}

bool syncOutcomeGood(std::string_view o) {
  return o == "created" || o == "updated" || o == "up-to-date" || o == "merged" || o == "took-source" ||
         o == "kept-target";
}

std::string syncSubject(std::string_view subject) {
  if (base::HasPrefix(subject, "quenlor: snapshot") || subject == kUserStoreSnapshot)
    return "Changes that weren't saved yet";
  return std::string(subject);
}

namespace {
std::vector<std::string> subjects(const std::vector<std::string>& in) {
  std::vector<std::string> out;
  out.reserve(in.size());
  for (const auto& s : in) out.push_back(syncSubject(s));
  return out;
}
}  // namespace

settleOutcome settleSynced(const git::Service& svc, std::string_view target_path, std::string_view branch,
                           std::string_view prefer) {
  const std::string gitPrefer = prefer == "source" ? "synced" : prefer == "target" ? "local" : "";
  settleOutcome o;
  auto r = svc.SettleSynced(target_path, branch, gitPrefer, "");
  if (!r) {
    o.outcome = "diverged";
    o.detail = "Couldn't combine the changes there: " + r.error().message();
    return o;
  }
  const std::string& w = r->Outcome;
  if (w == "updated") {
    o.outcome = "updated";
    o.detail = syncDetail("updated", branch);
  } else if (w == "combined") {
    o.outcome = "merged";
    o.detail = "Both computers' changes are combined.";
  } else if (w == "kept-local") {
    o.outcome = "kept-target";
    o.detail = prefer == "target"
                   ? "Kept the other computer's version. This computer's earlier one stays in its history."
                   : "The other computer already had these changes and more, so its version is kept.";
  } else if (w == "up-to-date") {
    o.outcome = "up-to-date";
    o.detail = "Already up to date.";
  } else if (w == "took-synced") {
    o.outcome = "took-source";
    o.detail = prefer == "source"
                   ? "Kept this computer's version. The other computer's earlier one stays in its history."
                   : "The other computer's own changes were already in this version, so it now has this "
                     "computer's. Its earlier one stays in its history.";
  } else {
    // A clash: nothing moved there.
    o.outcome = "diverged";
    o.detail = "Both computers changed the same lines";
    if (!r->Files.empty()) o.detail += " in " + clashFileList(r->Files);
    o.detail += ", so nothing was changed there.";
    o.files = r->Files;
    o.onlySource = subjects(r->OnlySynced);
    o.onlyTarget = subjects(r->OnlyLocal);
    return o;
  }
  o.newTip = r->Sha;
  return o;
}

}  // namespace quenlor::gitsync
