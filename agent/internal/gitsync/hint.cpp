// Save hints: once merged chat work is saved on a project's base, the
// other online computers are told (each over a peer session of its own) and
// the base is pushed to the online repository. A computer that gets a hint
// answers at once and pulls the branch from the saving computer in the
// background (a prefetch), then applies it when that is a safe
// fast-forward, so its next chat starts from the saved work.
#include <thread>
#include <utility>
#include <vector>

#include "agent/internal/files/files.h"
#include "agent/internal/git/git.h"
#include "agent/internal/gitsync/service.h"

namespace quenlor::gitsync {

void Service::MirrorBase(const std::string& base_abs, const std::string& branch) {
  if (!deps_.Git || !deps_.Files) return;
  std::optional<std::string> rel = deps_.Files->Rel(base_abs);
  if (!rel || !AutoSyncEnabled(*rel)) return;
  recoverLog(log_, "mirror", [&] {
    spawnSync([self = shared_from_this(), base_abs, branch] {
      // Looked up again: the hint names the project as the files root does now.
      std::optional<std::string> again = self->deps_.Files->Rel(base_abs);
      if (again) self->HintOthers(*again, branch);
    });
    pushOnline(base_abs, branch);
  });
}

void Service::HintOthers(const std::string& rel, const std::string& branch) {
  recoverLog(log_, "hint", [&] {
    const auto all = std::chrono::steady_clock::now() + scaledLimit(kHintAllLimit);
    base::Result<std::vector<computer>> others = otherComputers(base::Stop());
    if (!others) return;
    std::vector<std::thread> hints;
    for (const computer& c : *others) {
      if (computers_.refusedRecently(c.ID, rel)) continue;
      hints.emplace_back([this, c, rel, branch, all] {
        const auto own = std::min(all, std::chrono::steady_clock::now() + scaledLimit(kHintEachLimit));
        const std::string name = c.Name.empty() ? c.ID : c.Name;
        if (base::Status st = sendHint(own, c.ID, rel, branch); !st) {
          computers_.noteRefusal(c.ID, rel, st.error());
          log_.Debug("save hint not delivered", {{"to", name}, {"err", st.error()}});
        } else {
          log_.Info("save hint delivered", {{"to", name}, {"project", rel}});
        }
      });
    }
    for (std::thread& t : hints) t.join();
  });
}

base::Status Service::sendHint(std::chrono::steady_clock::time_point deadline, const std::string& device_id,
                               const std::string& path, const std::string& branch) {
  auto id = peer::newSessionID();
  if (!id) return base::Fail(id.error());
  base::Result<peer::Dialled> d = dialBefore(deadline, device_id, std::string(kGitSyncLabelPrefix) + *id, "hint abandoned");
  if (!d) return base::Fail(d.error());
  struct closer {
    Service* m;
    std::string session;
    ~closer() {
      m->spawnSync([self = m->shared_from_this(), s = session] { self->hangup(s, "hint sent"); });
    }
  } closeAfter{this, d->peer->SessionID()};

  std::shared_ptr<syncConn> conn = newSyncConn(d->channel);
  syncMsg hint;
  hint.T = std::string(kSyncHint);
  hint.TargetPath = path;
  hint.Branch = branch;
  if (auto st = conn->send(hint); !st) return base::Fail(st.error());
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  base::Result<syncMsg> answer = conn->recv(std::max(left, std::chrono::milliseconds(1)));
  if (!answer) return base::Fail(answer.error());
  if (answer->T == kSyncError) return base::Fail(answer->Error);
  if (answer->T == kSyncOk) return base::Ok();
  return base::Fail(std::string(kRefusalExpectedInit));
}

void Service::serveHint(gitSyncResponder& r, const syncMsg& req) {
  auto answer = [&](std::string_view kind, std::string text) {
    syncMsg m;
    m.T = std::string(kind);
    m.Error = std::move(text);
    (void)r.ctl->send(m);
  };
  const std::string path = req.TargetPath, branch = req.Branch;
  if (path.empty() || path == kUserStorePath) return answer(kSyncError, std::string(kRefuseNothingToPull));
  // A pull grant does not count here: a hint only ever starts our own pull.
  if (!AutoSyncEnabled(path)) return answer(kSyncError, std::string(kRefuseAutoSyncOff));
  if (!deps_.Git) return answer(kSyncError, refuseNoProject(path));
  base::Result<std::map<std::string, std::string>> tips = deps_.Git->RefTips(path);
  if (!tips) return answer(kSyncError, refuseNoProject(path));
  if (!tips->count(branch)) return answer(kSyncError, refuseNoBranch(branch, path));
  answer(kSyncOk, {});
  if (r.peerDevice.empty()) return;
  spawnSync([self = shared_from_this(), device = r.peerDevice, path, branch] { self->prefetch(device, path, branch); });
}

void Service::prefetch(const std::string& device, const std::string& path, const std::string& branch) {
  recoverLog(log_, "prefetch", [&] {
    if (!deps_.Git || !deps_.Files) return;
    base::Result<std::string> abs = deps_.Files->Abs(path);
    if (!abs || git::LowDisk(*abs)) return;
    const auto deadline = std::chrono::steady_clock::now() + scaledLimit(kPrefetchLimit);
    base::Result<bool> upToDate = pullFromPeer(deadline, device, path, path, branch, peerPullRef(device, branch));
    if (!upToDate) {
      log_.Info("prefetch after another computer's save failed", {{"project", path}, {"err", upToDate.error()}});
      return;
    }
    if (*upToDate) return;
    log_.Info("prefetch: newer commits fetched", {{"project", path}, {"from", device}});
    if (base::Result<std::string> again = deps_.Files->Abs(path)) applyNow(path, *again);
  });
}

}  // namespace quenlor::gitsync
