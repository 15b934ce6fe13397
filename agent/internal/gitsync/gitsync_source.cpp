// The source's side of a push: starting it, its run, bringing a settled
// version back, and the personal store as either side sees it.
#include <sys/stat.h>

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

base::Result<std::string> makeTempDir(std::string_view prefix) {
  std::string tmpl = base::JoinPath(base::TempDir(), std::string(prefix) + "XXXXXX");
  if (::mkdtemp(tmpl.data()) == nullptr) return base::Fail(base::PathError("mkdtemp", tmpl, errno));
  return tmpl;
}

constexpr std::string_view kNextTime = "This computer gets that version the next time the two sync.";
constexpr std::string_view kSameVersion = "Both computers now have the same version.";

}  // namespace

void Service::publish(std::string_view kind, const nlohmann::ordered_json& data) {
  if (deps_.Publish) deps_.Publish(kind, data);
}

std::string Service::configDir() const {
  return deps_.ConfigDir;
}

base::Status ensureStoreRepo(const git::Service& svc, const std::string& dir) {
  std::error_code ec;
  if (fs::exists(fs::path(dir) / ".git", ec)) return base::Ok();
  if (auto st = base::MkdirAll(dir, 0700); !st) return st;
  if (auto init = svc.run(dir, {"init", "-q", "-b", "main"}); !init) return base::Fail(init.error());
  return base::Ok();
}

base::Result<Service::storeRef> Service::userStore(bool source) {
  const std::string cfg = configDir();
  if (cfg.empty()) return base::Fail("personal store is not available on this agent");
  const std::string dir = base::JoinPath(cfg, "user-store");
  storeRef ref;
  if (deps_.UserStoreGit) {
    ref.svc = deps_.UserStoreGit;
    ref.path = "/";
  } else {
    if (!deps_.Git) return base::Fail("personal store is not available on this agent");
    auto rel = deps_.Git->resolver().Rel(dir);
    if (!rel) return base::Fail("personal store is outside this agent's files root");
    ref.svc = deps_.Git;
    ref.path = *rel;
  }
  if (!source) return ref;
  if (auto st = base::MkdirAll(dir, 0700); !st) return base::Fail(st.error());
  base::Status ready = deps_.UserStoreGit ? ensureStoreRepo(*ref.svc, dir)
                                          : [&]() -> base::Status {
                                              auto made = ref.svc->EnsureRepo(ref.path);
                                              if (!made) return base::Fail(made.error());
                                              return base::Ok();
                                            }();
  if (!ready) return base::Fail("could not prepare the personal store: " + ready.error().message());
  if (auto dirty = ref.svc->IsDirty(ref.path); dirty && *dirty) {
    if (auto wip = ref.svc->WipCommit(ref.path, kUserStoreSnapshot); !wip)
      return base::Fail("could not snapshot the personal store: " + wip.error().message());
  }
  return ref;
}

base::Result<std::string> Service::StartGitSync(std::string_view to_device_id, std::string_view source_path,
                                                std::string_view target_path, bool combine,
                                                std::string_view prefer) {
  if (!deps_.Git) return base::Fail("git feature is disabled on this agent");
  if (!prefer.empty() && prefer != "source" && prefer != "target")
    return base::Fail("prefer must be source, target or empty");
  if (to_device_id.empty()) return base::Fail("target device is required");
  auto id = peer::newSessionID();
  if (!id) return base::Fail(id.error());
  std::weak_ptr<Service> weak = weak_from_this();
  auto st = std::make_shared<syncState>([weak, sid = *id] {
    if (auto m = weak.lock()) m->publish("sync", {{"sessionId", sid}});
  });
  {
    std::lock_guard lk(syncMu_);
    syncSessions_[*id] = st;
  }
  const std::string target = target_path.empty() ? std::string(source_path) : std::string(target_path);
  try {
    std::thread([self = shared_from_this(), st, sid = *id, to = std::string(to_device_id),
                 source = std::string(source_path), target, combine, p = std::string(prefer)] {
      base::SetThreadName("sync.push");
      recoverLog(self->log_, "sync push", [&] { self->runInitiator(st, sid, to, source, target, combine, p); });
      if (!st->snapshot().done()) st->fail("the sync stopped unexpectedly");
    }).detach();
  } catch (const std::system_error& e) {
    st->fail(std::string("could not start the sync: ") + e.what());
  }
  return *id;
}

std::optional<v1::GitSyncStatusResult> Service::GitSyncStatus(std::string_view session_id) {
  std::shared_ptr<syncState> st;
  {
    std::lock_guard lk(syncMu_);
    auto it = syncSessions_.find(session_id);
    if (it == syncSessions_.end()) return std::nullopt;
    st = it->second;
  }
  return st->snapshot();
}

void Service::runInitiator(std::shared_ptr<syncState> st, std::string id, std::string to, std::string source,
                           std::string target, bool combine, std::string prefer) {
  const base::Logger log = log_.With("sync", id);
  std::shared_ptr<git::Service> svc = deps_.Git;
  std::string path = source;
  const bool toStore = target == kUserStorePath;
  if (source == kUserStorePath) {
    auto s = userStore(true);
    if (!s) return st->fail(s.error().message());
    svc = s->svc;
    path = s->path;
  }
  auto tips = svc->RefTips(path);
  if (!tips) return st->fail("source is not a git repository: " + tips.error().message());
  if (tips->empty()) {
    if (toStore) return st->finish(true, "up-to-date", "No personal memory or skills on this device yet.", {});
    return st->fail("source has no commits to sync \u2014 make a commit first");
  }
  std::string branch;
  if (auto cur = svc->CurrentBranch(path)) branch = *cur;

  auto dialled = dial(to, std::string(kGitSyncLabelPrefix) + id);
  if (!dialled) return st->fail("could not connect to the target device: " + dialled.error().message());
  struct Ending {
    Service* m;
    std::string session;
    std::string tmp;
    ~Ending() {
      m->hangup(session, "sync finished");
      std::error_code ec;
      if (!tmp.empty()) fs::remove_all(tmp, ec);
    }
  } ending{this, dialled->peer->SessionID(), {}};
  std::shared_ptr<syncConn> conn = newSyncConn(dialled->channel);

  syncMsg init;
  init.T = std::string(kSyncInit);
  init.TargetPath = target;
  init.Combine = combine && !toStore;
  if (!toStore) init.Prefer = prefer;
  if (auto sent = conn->send(init); !sent) return st->fail("send failed: " + sent.error().message());

  st->set(kSyncComparing);
  auto reply = conn->recv(kSyncInitReplyWait);
  if (!reply) return st->fail(reply.error().message());
  if (reply->T == kSyncError) return st->fail(reply->Error);
  if (reply->T != kSyncHave) return st->fail("unexpected reply from target: " + reply->T);

  std::vector<std::string> theirs;
  for (const auto& [name, sha] : reply->Refs) theirs.push_back(sha);
  std::vector<std::string> known;
  if (!theirs.empty()) {
    if (auto have = svc->HasObjects(path, theirs)) known = std::move(*have);
  }
  auto tmp = makeTempDir("quenlor-sync-");
  if (!tmp) return st->fail(tmp.error().message());
  ending.tmp = *tmp;
  const std::string bundle = base::JoinPath(*tmp, "sync.bundle");
  auto made = svc->BundleCreate(path, bundle, known);
  if (!made) return st->fail("could not build the update: " + made.error().message());
  if (!*made) {
    syncMsg up;
    up.T = std::string(kSyncUpToDate);
    (void)conn->send(up);
    return st->finish(true, "up-to-date", "The target already has your latest commits.", {});
  }
  struct stat sb {};
  if (::stat(bundle.c_str(), &sb) != 0) return st->fail(base::PathError("stat", bundle, errno).message());
  if (sb.st_size > kSyncBundleMax) return st->fail(kSyncTooLarge);

  st->set(kSyncTransferring);
  auto bch = dialled->peer->OpenChannel(std::string(kGitBundleLabelPrefix) + id);
  if (!bch) return st->fail("could not open the transfer channel: " + bch.error().message());
  syncMsg announce;
  announce.T = std::string(kSyncBundle);
  announce.Size = static_cast<int64_t>(sb.st_size);
  announce.Branch = branch;
  if (auto sent = conn->send(announce); !sent) {
    (void)(*bch)->Close();
    return st->fail(sent.error().message());
  }
  auto sum = sendBundleFile(*bch, bundle);
  (void)(*bch)->Close();
  if (!sum) return st->fail("transfer failed: " + sum.error().message());
  syncMsg sent;
  sent.T = std::string(kSyncBundleDone);
  sent.Sha256 = *sum;
  sent.Branch = branch;
  if (auto ok = conn->send(sent); !ok) return st->fail(ok.error().message());

  st->set(kSyncMerging);
  auto res = conn->recv(kSyncResultWait);
  if (!res) return st->fail(res.error().message());
  if (res->T == kSyncError) return st->fail(res->Error);
  const bool good = syncOutcomeGood(res->Outcome);
  std::string detail = res->Detail;
  if (!toStore && (res->Outcome == "merged" || res->Outcome == "took-source" || res->Outcome == "kept-target")) {
    conn->close();
    detail = std::string(base::TrimSpace(detail + " " + bringBack(to, source, target, branch, res->NewSha)));
  }
  log.Info("sync: push finished", {{"path", source}, {"outcome", res->Outcome}});
  st->setLists(res->OnlySource, res->OnlyTarget);
  st->finish(good, res->Outcome, detail, res->Files);
}

std::string Service::bringBack(std::string_view device, std::string_view source_path, std::string_view target_path,
                               std::string_view branch, std::string_view sha) {
  std::shared_ptr<git::Service> svc = deps_.Git;
  if (!svc) return std::string(kNextTime);
  if (!sha.empty()) {
    if (auto tips = svc->RefTips(source_path)) {
      auto it = tips->find(std::string(branch));
      if (it != tips->end() && it->second == sha) return std::string(kSameVersion);
    }
  }
  std::string who(device);
  for (char& c : who)
    if (c == '/') c = '_';
  const std::string ref = "refs/quenlor-pull/" + who + "/" + std::string(branch);
  const std::string project(source_path);
  auto pulled = pullFromPeer(std::chrono::steady_clock::now() + kBringBackWait, device, source_path, target_path,
                             branch, ref);
  if (!pulled) {
    log_.Warn("sync: could not fetch the other computer's new version",
              {{"project", project}, {"err", pulled.error().message()}});
    return std::string(kNextTime);
  }
  if (*pulled) return std::string(kSameVersion);  // the other computer had nothing this one lacks
  auto moved = svc->FastForwardTo(source_path, ref);
  if (!moved) {
    log_.Warn("sync: could not move to the other computer's new version",
              {{"project", project}, {"err", moved.error().message()}});
    return std::string(kNextTime);
  }
  if (*moved == "updated") {
    publish("gitChanged", {{"path", project}});
    return std::string(kSameVersion);
  }
  if (*moved == "up-to-date") return std::string(kSameVersion);
  log_.Info("sync: this computer stays on its version for now", {{"project", project}, {"outcome", *moved}});
  return std::string(kNextTime);
}

}  // namespace quenlor::gitsync
