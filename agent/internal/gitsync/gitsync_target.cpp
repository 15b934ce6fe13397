// The target's side of a push, and the routing of the two sync channel kinds
// into the exchanges this computer serves.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "agent/internal/git/git.h"
#include "agent/internal/gitsync/service.h"
#include "pkg/base/file.h"
#include "pkg/base/format.h"
#include "pkg/base/platform.h"
#include "pkg/base/strings.h"

namespace quenlor::gitsync {

namespace fs = std::filesystem;

namespace {

// The most bundle channels that wait for their exchange at once; a later one
// is closed. An exchange's two channels come moments apart.
constexpr size_t kEarlyBundlesMax = 16;
// How many ended exchanges are remembered, so that a bundle channel that
// comes after its exchange ended is closed rather than kept waiting.
constexpr size_t kEndedExchangesKept = 64;

}  // namespace

// ---- the responder ----

gitSyncResponder::~gitSyncResponder() { closeFile(); }

void gitSyncResponder::closeFile() {
  std::lock_guard lk(mu);
  if (!bundleF) return;
  if (std::fclose(bundleF) != 0 && writeErr.empty()) writeErr = base::ErrnoError(errno).message();
  bundleF = nullptr;
}

void gitSyncResponder::attachBundle(peer::DataChannelPtr ch) {
  {
    std::lock_guard lk(mu);
    if (bundleCh) {
      // One bundle channel per exchange; a second one is not ours to read.
      (void)ch->Close();
      return;
    }
    bundleCh = ch;
    bundleReady = true;
  }
  cv.notify_all();
  // The callbacks hold the responder weakly: a channel that outlives the
  // exchange keeps nothing alive and writes nowhere.
  std::weak_ptr<gitSyncResponder> weak = weak_from_this();
  ch->OnMessage([weak](std::string_view bytes) {
    auto r = weak.lock();
    if (!r) return;
    std::lock_guard lk(r->mu);
    if (r->bytesDone) return;
    r->received += static_cast<int64_t>(bytes.size());
    if (r->received > r->cap) {
      if (r->writeErr.empty()) r->writeErr = std::string(kSyncTooLarge);
      return;
    }
    if (!r->bundleF) {
      if (r->writeErr.empty()) r->writeErr = "the bundle file is not open";
      return;
    }
    if (std::fwrite(bytes.data(), 1, bytes.size(), r->bundleF) != bytes.size() && r->writeErr.empty())
      r->writeErr = base::ErrnoError(errno).message();
  });
  ch->OnClose([weak] {
    auto r = weak.lock();
    if (!r) return;
    {
      std::lock_guard lk(r->mu);
      r->bytesDone = true;
    }
    r->cv.notify_all();
  });
}

bool gitSyncResponder::waitBytes(std::chrono::milliseconds limit) {
  std::unique_lock lk(mu);
  return cv.wait_for(lk, limit, [&] { return bytesDone; });
}

bool gitSyncResponder::waitReady(std::chrono::milliseconds limit) {
  std::unique_lock lk(mu);
  return cv.wait_for(lk, limit, [&] { return bundleReady; });
}

// ---- routing ----

ChannelHandler GitSyncChannels(std::weak_ptr<SyncService> sync) {
  return [sync = std::move(sync)](peer::DataChannelPtr ch, std::shared_ptr<peer::ChannelOpener> opener, base::Logger) {
    // Sync requests from the user's other computers go to the responder; an
    // agent without one closes the request.
    if (auto s = sync.lock()) return s->serveGitSyncChannel(std::move(ch), std::move(opener));
    (void)ch->Close();
  };
}

ChannelHandler GitBundleChannels(std::weak_ptr<SyncService> sync) {
  return [sync = std::move(sync)](peer::DataChannelPtr ch, std::shared_ptr<peer::ChannelOpener>, base::Logger) {
    // A bundle stream belongs to a running exchange; the sync closes it when
    // no exchange waits under its id.
    if (auto s = sync.lock()) return s->serveGitBundleChannel(std::move(ch));
    (void)ch->Close();
  };
}

void Service::serveGitSyncChannel(peer::DataChannelPtr ch, std::shared_ptr<peer::ChannelOpener> opener) {
  const std::string id = ch->Label().substr(kGitSyncLabelPrefix.size());
  std::string from;
  if (auto* p = dynamic_cast<peer::RemoteSession*>(opener.get()); p && p->FromAgent()) from = p->Remote();
  std::shared_ptr<gitSyncResponder> r = acceptGitSync(std::move(ch), id, from);
  if (!r) return;
  std::weak_ptr<Service> weak = weak_from_this();
  try {
    std::thread([weak, r, id] {
      base::SetThreadName("sync.target");
      auto m = weak.lock();
      if (!m) return;
      recoverLog(m->log(), "sync serve", [&] { m->serveGitSync(r, id); });
    }).detach();
  } catch (const std::system_error&) {
    log_.Warn("sync: could not start serving an exchange");
    {
      std::lock_guard lk(syncMu_);
      responders_.erase(id);
    }
    r->closeFile();
    std::error_code ec;
    fs::remove_all(r->dir, ec);
    (void)r->ctl->channel()->Close();
  }
}

void Service::serveGitBundleChannel(peer::DataChannelPtr ch) {
  const std::string id = ch->Label().substr(kGitBundleLabelPrefix.size());
  if (std::shared_ptr<gitSyncResponder> r = responder(id)) return r->attachBundle(std::move(ch));
  // The exchange's control channel may still be on its way: the bundle
  // channel waits for it until it closes. The close callback comes first, so
  // that a channel that closes meanwhile is not kept; the responder's own
  // replaces it when the exchange takes the channel.
  auto closed = std::make_shared<bool>(false);  // guarded by syncMu_
  std::weak_ptr<Service> weak = weak_from_this();
  ch->OnClose([weak, id, closed, raw = ch.get()] {
    auto s = weak.lock();
    if (!s) return;
    std::lock_guard lk(s->syncMu_);
    *closed = true;
    auto it = s->earlyBundles_.find(id);
    if (it != s->earlyBundles_.end() && it->second.get() == raw) s->earlyBundles_.erase(it);
  });
  std::shared_ptr<gitSyncResponder> r;
  {
    std::lock_guard lk(syncMu_);
    if (auto it = responders_.find(id); it != responders_.end()) {
      r = it->second;
    } else if (!*closed && earlyBundles_.size() < kEarlyBundlesMax &&
               std::find(endedExchanges_.begin(), endedExchanges_.end(), id) == endedExchanges_.end() &&
               earlyBundles_.emplace(id, ch).second) {
      return;
    }
  }
  if (r) return r->attachBundle(std::move(ch));
  (void)ch->Close();
}

std::shared_ptr<gitSyncResponder> Service::responder(std::string_view id) {
  std::lock_guard lk(syncMu_);
  auto it = responders_.find(id);
  return it == responders_.end() ? nullptr : it->second;
}

namespace {

/// A new folder "<prefix>XXXXXX" in the system's temporary folder.
base::Result<std::string> makeTempDir(std::string_view prefix) {
  std::string tmpl = base::JoinPath(base::TempDir(), std::string(prefix) + "XXXXXX");
  if (::mkdtemp(tmpl.data()) == nullptr) return base::Fail(base::PathError("mkdtemp", tmpl, errno));
  return tmpl;
}

syncMsg errorMsg(std::string_view text) {
  syncMsg m;
  m.T = std::string(kSyncError);
  m.Error = std::string(text);
  return m;
}

/// Whether the folder exists and holds anything but is not the top of a
/// repository of its own: a push would commit all of it wholesale.
bool holdsLooseFiles(const std::string& dir) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return false;
  if (fs::exists(fs::path(dir) / ".git", ec)) return false;
  return fs::directory_iterator(dir, ec) != fs::directory_iterator();
}

}  // namespace

std::shared_ptr<gitSyncResponder> Service::acceptGitSync(peer::DataChannelPtr ch, std::string_view id,
                                                         std::string_view from_device) {
  if (!deps_.Git) {
    (void)ch->Close();
    return nullptr;
  }
  auto r = std::make_shared<gitSyncResponder>();
  r->m = this;
  r->ctl = newSyncConn(ch);
  r->peerDevice = std::string(from_device);
  auto dir = makeTempDir("quenlor-sync-in-");
  if (!dir) {
    (void)r->ctl->send(errorMsg(dir.error().message()));
    return nullptr;
  }
  r->dir = *dir;
  r->bundlePath = base::JoinPath(*dir, "in.bundle");
  const int fd = ::open(r->bundlePath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  std::FILE* f = fd < 0 ? nullptr : ::fdopen(fd, "w+b");
  if (!f) {
    const int err = errno;
    if (fd >= 0) ::close(fd);
    std::error_code ec;
    fs::remove_all(*dir, ec);
    (void)r->ctl->send(errorMsg(base::PathError("open", r->bundlePath, err).message()));
    return nullptr;
  }
  r->bundleF = f;
  peer::DataChannelPtr early;
  {
    std::lock_guard lk(syncMu_);
    responders_[std::string(id)] = r;
    if (auto it = earlyBundles_.find(id); it != earlyBundles_.end()) {
      early = std::move(it->second);
      earlyBundles_.erase(it);
    }
  }
  if (early) r->attachBundle(std::move(early));
  return r;
}

void Service::serveGitSync(std::shared_ptr<gitSyncResponder> r, std::string id) {
  struct Cleanup {
    Service* m;
    gitSyncResponder* r;
    std::string id;
    ~Cleanup() {
      {
        std::lock_guard lk(m->syncMu_);
        auto it = m->responders_.find(id);
        if (it != m->responders_.end() && it->second.get() == r) m->responders_.erase(it);
        m->endedExchanges_.push_back(id);
        if (m->endedExchanges_.size() > kEndedExchangesKept) m->endedExchanges_.pop_front();
      }
      r->closeFile();
      std::error_code ec;
      fs::remove_all(r->dir, ec);
    }
  } cleanup{this, r.get(), id};
  const base::Logger log = log_.With("sync", id);
  auto answer = [&](std::string_view text) {
    log.Info("sync: refused or failed", {{"err", text}});
    (void)r->ctl->send(errorMsg(text));
  };

  auto first = r->ctl->recv(kSyncFirstMsgWait);
  if (!first || (first->T != kSyncInit && first->T != kSyncPull && first->T != kSyncHint))
    return answer(kRefusalExpectedInit);
  if (first->T == kSyncPull) return servePull(*r, *first);
  if (first->T == kSyncHint) return serveHint(*r, *first);
  const syncMsg& init = *first;

  // The repository the push lands in.
  std::shared_ptr<git::Service> svc = deps_.Git;
  std::string path = init.TargetPath;
  const bool store = init.TargetPath == kUserStorePath;
  if (store) {
    auto s = userStore(false);
    if (!s) return answer(s.error().message());
    svc = s->svc;
    path = s->path;
  }
  auto dir = svc->resolver().Abs(path);
  if (!dir) return answer("target path is not usable as a git repo: " + dir.error().message());
  if (!store && holdsLooseFiles(*dir))
    return answer("target path is not usable as a git repo: " + path +
                  " holds files but is not a git repository; make it one or pick another folder");
  if (store) {
    if (auto st = ensureStoreRepo(*svc, *dir); !st)
      return answer("target path is not usable as a git repo: " + st.error().message());
  } else if (auto made = svc->EnsureRepo(path); !made) {
    return answer("target path is not usable as a git repo: " + made.error().message());
  }

  // Uncommitted work is kept in a snapshot commit before anything lands.
  auto dirty = svc->IsDirty(path);
  const bool wasDirty = dirty && *dirty;
  if (wasDirty) {
    if (auto wip = svc->WipCommit(path, kSnapshotBeforeSync); !wip)
      return answer("could not protect uncommitted changes: " + wip.error().message());
  }

  syncMsg have;
  have.T = std::string(kSyncHave);
  if (auto tips = svc->RefTips(path)) have.Refs = std::move(*tips);
  if (auto cur = svc->CurrentBranch(path)) have.Branch = *cur;
  have.Dirty = wasDirty;
  if (!r->ctl->send(have)) return;

  auto next = r->ctl->recv(kSyncAfterHaveWait);
  if (!next) return;
  if (next->T == kSyncUpToDate) return;
  if (next->T != kSyncBundle) return answer("expected bundle");
  const std::string branch = next->Branch;
  if (next->Size > kSyncBundleMax) return answer(kSyncTooLarge);

  auto done = r->ctl->recv(kSyncBundleDoneWait);
  if (!done || done->T != kSyncBundleDone) return answer("bundle transfer did not complete");
  if (!r->waitBytes(kSyncBundleCloseWait)) return answer("bundle transfer stalled");

  r->closeFile();
  std::string writeErr;
  {
    std::lock_guard lk(r->mu);
    writeErr = r->writeErr;
  }
  if (writeErr == kSyncTooLarge) return answer(kSyncTooLarge);
  if (!writeErr.empty()) return answer("receive failed: " + writeErr);
  if (fileSHA256(r->bundlePath) != done->Sha256) return answer("bundle checksum mismatch (corrupt transfer)");
  if (auto st = svc->BundleVerify(path, r->bundlePath); !st)
    return answer("bundle failed verification: " + st.error().message());
  if (auto st = svc->FetchBundle(path, r->bundlePath); !st) return answer("fetch failed: " + st.error().message());
  if (!store) (void)svc->MarkSyncFrom(path, branch, r->peerDevice);

  auto ff = svc->MergeFfOnly(path, branch);
  if (!ff) return answer("merge failed: " + ff.error().message());
  syncMsg res;
  res.T = std::string(kSyncResult);
  res.Outcome = ff->Outcome;
  res.OldSha = ff->OldSha;
  res.NewSha = ff->NewSha;

  // Only the target moved on since: the push brought nothing it lacks.
  if (res.Outcome == "diverged" && !ff->OldSha.empty() && !ff->NewSha.empty() &&
      svc->isAncestor(*dir, ff->NewSha, ff->OldSha)) {
    res.Outcome = "up-to-date";
    res.NewSha = ff->OldSha;
  }
  if (store && res.Outcome == "diverged") {
    auto merged = svc->MergeSyncRef(path, branch);
    if (merged && merged->status() == "merged") {
      res.Outcome = "merged";
    } else if (merged && merged->status() == "conflicts") {
      (void)svc->MergeAbort(path);
    }
  }
  res.Detail = syncDetail(res.Outcome, branch);

  // Both computers changed the branch: settled on every push, keeping both
  // sides' commits (combined where they do not clash, or the named side
  // winning); combine only says what the user asked for.
  if (!store && res.Outcome == "diverged") {
    settleOutcome s = settleSynced(*svc, path, branch, init.Prefer);
    res.Outcome = s.outcome;
    res.Detail = s.detail;
    res.Files = std::move(s.files);
    res.OnlySource = std::move(s.onlySource);
    res.OnlyTarget = std::move(s.onlyTarget);
    if (!s.newTip.empty()) res.NewSha = s.newTip;
    grants_.grant(r->peerDevice, init.TargetPath);
  }
  log.Info("sync: push received", {{"path", path}, {"branch", branch}, {"outcome", res.Outcome}});
  (void)r->ctl->send(res);
}

}  // namespace quenlor::gitsync
