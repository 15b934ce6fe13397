// Branch pulls between two of the user's computers: one branch of one
// project travels as a git bundle over a peer session made for the pull,
// into a pull ref of the requester's repository. Only commits that the
// requester lacks travel: it sends its branch tips, and the serving computer
// leaves out everything reachable from those of them it knows. Neither side
// touches a working tree or a local branch.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <thread>
#include <utility>

#include "agent/internal/git/git.h"
#include "agent/internal/gitsync/service.h"
#include "pkg/base/fd.h"
#include "pkg/base/file.h"
#include "pkg/base/strings.h"

namespace quenlor::gitsync {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

/// A fresh folder "<prefix><random>" in the system's temporary folder,
/// removed with everything in it when the holder goes.
class tempFolder {
 public:
  static base::Result<std::unique_ptr<tempFolder>> make(std::string_view prefix) {
    std::error_code ec;
    fs::path base = fs::temp_directory_path(ec);
    if (ec) base = "/tmp";
    std::string templ = (base / (std::string(prefix) + "XXXXXX")).string();
    if (!::mkdtemp(templ.data())) return base::Fail(base::PathError("mkdtemp", templ, errno));
    return std::unique_ptr<tempFolder>(new tempFolder(std::move(templ)));
  }
  ~tempFolder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string join(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  explicit tempFolder(std::string p) : path_(std::move(p)) {}
  std::string path_;
};

/// Whether the text is a full commit id (SHA-1 or SHA-256, lower-case hex):
/// ids from the other side go to git as arguments, so nothing else passes.
bool commitID(std::string_view s) {
  if (s.size() != 40 && s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

/// The free bytes a pull needs on a folder's disk: twice the bundle and 1 GiB.
bool roomFor(const std::string& folder, int64_t size) {
  const uint64_t free = git::FreeBytesAt(folder);
  if (free == 0) return true;  // not measurable: not checked
  return free >= 2 * static_cast<uint64_t>(size) + kPullSpareBytes;
}

/// What the bundle channel's callbacks write into, shared with them.
struct incoming {
  std::mutex mu;
  std::condition_variable cv;
  int fd = -1;
  int64_t received = 0;
  std::string writeErr;
  bool closed = false;   ///< the bundle channel closed: the end of the stream
  bool stopped = false;  ///< the pull ended; later bytes are dropped

  void take(std::string_view bytes) {
    std::lock_guard lk(mu);
    if (stopped || !writeErr.empty()) return;
    received += static_cast<int64_t>(bytes.size());
    if (received > kSyncBundleMax) {
      writeErr = std::string(kSyncTooLarge);
      return;
    }
    while (!bytes.empty()) {
      ssize_t n = ::write(fd, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        writeErr = base::PathError("write", "in.bundle", errno).message();
        return;
      }
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }
  void end() {
    {
      std::lock_guard lk(mu);
      closed = true;
    }
    cv.notify_all();
  }
  /// Stops the writes and closes the file (once).
  void stop() {
    std::lock_guard lk(mu);
    stopped = true;
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

/// The dial of a pull or a hint, raced against the caller's deadline. A
/// dial that comes in after the caller gave up closes its session itself.
struct dialRace {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<base::Result<peer::Dialled>> result;
  bool abandoned = false;
};

}  // namespace

base::Result<peer::Dialled> Service::dialBefore(std::chrono::steady_clock::time_point deadline,
                                                   const std::string& device_id, const std::string& label,
                                                   std::string_view abandon_reason) {
  auto race = std::make_shared<dialRace>();
  spawnSync([self = shared_from_this(), race, device_id, label, reason = std::string(abandon_reason)] {
    base::Result<peer::Dialled> d = self->dial(device_id, label);
    std::unique_lock lk(race->mu);
    if (race->abandoned) {
      lk.unlock();
      if (d) self->hangup(d->peer->SessionID(), reason);
      return;
    }
    race->result = std::move(d);
    lk.unlock();
    race->cv.notify_all();
  });
  std::unique_lock lk(race->mu);
  if (!race->cv.wait_until(lk, deadline, [&] { return race->result.has_value(); })) {
    race->abandoned = true;
    return base::Fail("could not reach the computer in time");
  }
  return std::move(*race->result);
}

base::Result<bool> Service::pullFromPeer(std::chrono::steady_clock::time_point deadline, std::string_view device_id,
                                         std::string_view path_in, std::string_view remote_path,
                                         std::string_view branch_in, std::string_view ref_in) {
  if (!deps_.Git) return base::Fail("git feature is disabled on this agent");
  const std::string path(path_in), branch(branch_in), ref(ref_in);
  // Only pull refs are ever written from another computer's bundle.
  if (!base::HasPrefix(ref, kPullRefPrefix) || !git::validBranch(branch)) return base::Fail("invalid ref");
  const git::Service& svc = *deps_.Git;

  auto id = peer::newSessionID();
  if (!id) return base::Fail(id.error());
  base::Result<peer::Dialled> d = dialBefore(deadline, std::string(device_id), std::string(kGitSyncLabelPrefix) + *id,
                                       "pull abandoned");
  if (!d) return base::Fail(d.error());
  struct closer {
    Service* m;
    std::string session;
    ~closer() {
      m->spawnSync([self = m->shared_from_this(), s = session] { self->hangup(s, "pull finished"); });
    }
  } closeAfter{this, d->peer->SessionID()};

  auto left = [&]() -> std::chrono::milliseconds {
    auto l = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return std::max(l, std::chrono::milliseconds(1));
  };

  std::shared_ptr<syncConn> conn = newSyncConn(d->channel);
  syncMsg ask;
  ask.T = std::string(kSyncPull);
  ask.TargetPath = std::string(remote_path);
  ask.Branch = branch;
  if (auto tips = svc.RefTips(path)) ask.Refs = std::move(*tips);
  if (auto st = conn->send(ask); !st) return base::Fail(st.error());

  base::Result<peer::DataChannelPtr> bundleCh = d->peer->OpenChannel(std::string(kGitBundleLabelPrefix) + *id);
  if (!bundleCh) return base::Fail(bundleCh.error());

  auto tmp = tempFolder::make("quenlor-pull-in-");
  if (!tmp) return base::Fail(tmp.error());
  const std::string file = (*tmp)->join("in.bundle");
  auto in = std::make_shared<incoming>();
  in->fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (in->fd < 0) return base::Fail(base::PathError("open", file, errno));
  struct stopper {
    std::shared_ptr<incoming> in;
    ~stopper() { in->stop(); }
  } stopAfter{in};
  (*bundleCh)->OnMessage([in](std::string_view bytes) { in->take(bytes); });
  (*bundleCh)->OnClose([in] { in->end(); });

  base::Result<syncMsg> answer = conn->recv(left());
  if (!answer) return base::Fail(answer.error());
  if (answer->T == kSyncUpToDate) return true;
  if (answer->T == kSyncError) return base::Fail(answer->Error);
  if (answer->T != kSyncBundle || answer->Branch != branch) return base::Fail("unexpected reply: " + answer->T);

  if (answer->Size > kSyncBundleMax || answer->Size < 0) return base::Fail(std::string(kSyncTooLarge));
  base::Result<std::string> project = svc.resolver().Abs(path);
  if (!roomFor((*tmp)->path(), answer->Size) || (project && !roomFor(*project, answer->Size)))
    return base::Fail("not enough disk space for the update");

  syncMsg ready;
  ready.T = std::string(kSyncReady);
  if (auto st = conn->send(ready); !st) return base::Fail(st.error());

  base::Result<syncMsg> done = conn->recv(left());
  if (!done) return base::Fail(done.error());
  if (done->T != kSyncBundleDone) return base::Fail("transfer did not complete: " + done->T + " " + done->Error);

  {
    std::unique_lock lk(in->mu);
    if (!in->cv.wait_until(lk, deadline, [&] { return in->closed; })) return base::Fail("transfer timed out");
    if (!in->writeErr.empty()) return base::Fail(in->writeErr);
  }
  in->stop();

  if (fileSHA256(file) != done->Sha256) return base::Fail("update checksum mismatch (corrupt transfer)");
  if (auto st = svc.BundleVerify(path, file); !st)
    return base::Fail("update failed verification: " + st.error().message());
  if (auto st = svc.FetchBundleBranch(path, file, branch, ref); !st) return base::Fail(st.error());
  return false;
}

void Service::servePull(gitSyncResponder& r, const syncMsg& req) {
  auto refuse = [&](std::string text) {
    syncMsg m;
    m.T = std::string(kSyncError);
    m.Error = std::move(text);
    (void)r.ctl->send(m);
  };
  const std::string path = req.TargetPath, branch = req.Branch;
  if (path.empty() || path == kUserStorePath) return refuse(std::string(kRefuseNothingToPull));
  if (!AutoSyncEnabled(path) && !grants_.granted(r.peerDevice, path)) return refuse(std::string(kRefuseAutoSyncOff));
  if (!deps_.Git) return refuse(refuseNoProject(path));
  const git::Service& svc = *deps_.Git;
  base::Result<std::map<std::string, std::string>> tips = svc.RefTips(path);
  if (!tips) return refuse(refuseNoProject(path));
  auto tip = tips->find(branch);
  if (tip == tips->end()) return refuse(refuseNoBranch(branch, path));
  std::error_code ec;
  fs::path tmpBase = fs::temp_directory_path(ec);
  if (git::LowDisk(ec ? std::string("/tmp") : tmpBase.string())) return refuse("that computer is low on disk space");

  std::vector<std::string> haves;
  for (const auto& [name, sha] : req.Refs)
    if (commitID(sha)) haves.push_back(sha);
  std::vector<std::string> known;
  if (!haves.empty()) {
    if (auto present = svc.HasObjects(path, haves)) known = std::move(*present);
  }

  auto tmp = tempFolder::make("quenlor-pull-out-");
  if (!tmp) return refuse(tmp.error().message());
  const std::string bundle = (*tmp)->join("pull.bundle");
  base::Result<bool> made = svc.BundleBranch(path, bundle, branch, known);
  if (!made) return refuse("could not build the update: " + made.error().message());
  if (!*made) {
    syncMsg m;
    m.T = std::string(kSyncUpToDate);
    m.NewSha = tip->second;
    (void)r.ctl->send(m);
    return;
  }
  struct stat sb{};
  if (::stat(bundle.c_str(), &sb) != 0) return refuse(base::PathError("stat", bundle, errno).message());
  const std::string sum = fileSHA256(bundle);
  if (sum.empty()) return refuse(base::PathError("read", bundle, EIO).message());

  if (!r.waitReady(kPullReadyWait)) return refuse("the transfer channel never opened");
  peer::DataChannelPtr ch;
  {
    std::lock_guard lk(r.mu);
    ch = r.bundleCh;
  }
  if (!ch) return refuse("the transfer channel never opened");

  syncMsg offer;
  offer.T = std::string(kSyncBundle);
  offer.Size = static_cast<int64_t>(sb.st_size);
  offer.Branch = branch;
  offer.NewSha = tip->second;
  if (!r.ctl->send(offer)) return;

  base::Result<syncMsg> ready = r.ctl->recv(kPullReadyWait);
  if (!ready || ready->T != kSyncReady) return;  // the requester gave up (no room, or it went away)

  if (auto sent = sendBundleFile(ch, bundle); !sent) return refuse("transfer failed: " + sent.error().message());
  (void)ch->Close();
  syncMsg done;
  done.T = std::string(kSyncBundleDone);
  done.Sha256 = sum;
  (void)r.ctl->send(done);
}

}  // namespace quenlor::gitsync
