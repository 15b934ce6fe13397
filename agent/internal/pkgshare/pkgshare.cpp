#include "agent/internal/pkgshare/pkgshare.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <re2/re2.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>

#include <nlohmann/json.hpp>

#include "agent/internal/trash/tree.h"
#include "pkg/base/digest.h"
#include "pkg/base/fd.h"
#include "pkg/base/file.h"
#include "pkg/base/format.h"
#include "pkg/base/hex.h"
#include "pkg/base/json.h"
#include "pkg/base/mounts.h"
#include "pkg/base/strings.h"
#include "pkg/base/unix_socket.h"
#include "pkg/base/waiter.h"
#include "pkg/safepath/safepath.h"

namespace quenlor::pkgshare {

namespace {

std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (struct dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") out.push_back(std::move(n));
    }
    ::closedir(d);
  }
  return out;
}

/// Deletes the tree at path without following links; nothing there is success.
base::Status removeAll(const std::string& path) {
  const std::string clean = safepath::Clean(path);
  auto dir = trash::OpenPathNoFollow(base::DirName(clean));
  if (!dir) {
    if (!base::FileExists(base::DirName(clean))) return base::Ok();
    return base::Fail(dir.error());
  }
  return trash::RemoveTree(dir->get(), base::PathBase(clean), clean);
}

uint64_t treeBytes(const std::string& dir) {
  uint64_t total = 0;
  for (const std::string& n : listDir(dir)) {
    const std::string p = dir + "/" + n;
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) total += treeBytes(p);
    else if (S_ISREG(st.st_mode)) total += static_cast<uint64_t>(st.st_size);
  }
  return total;
}

/// The overlay mounts of this process's mount table.
std::vector<Mount> systemMounts() {
  std::vector<Mount> out;
  for (const base::MountEntry& entry : base::MountPoints()) {
    if (entry.fstype != "overlay") continue;
    Mount m;
    m.Target = entry.target;
    for (const std::string& o : base::Split(entry.super_options, ',')) {
      if (base::HasPrefix(o, "lowerdir=")) m.Lower = o.substr(9);
      if (base::HasPrefix(o, "upperdir=")) m.Upper = o.substr(9);
    }
    out.push_back(std::move(m));
  }
  return out;
}

}  // namespace

std::string RawHash(const std::string& bytes) { return base::HexEncode(base::Sha256(bytes)); }

std::string LockKey(const std::string& lockFile) {
  try {
    nlohmann::json j = base::ParseJSON(lockFile).value_or(nullptr);  // a map: keys sorted when written
    if (!j.is_object()) return RawHash(lockFile);
    j.erase("name");
    j.erase("version");
    if (j.contains("packages") && j["packages"].is_object() && j["packages"].contains("") &&
        j["packages"][""].is_object()) {
      j["packages"][""].erase("name");
      j["packages"][""].erase("version");
    }
    return RawHash(j.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict));
  } catch (const std::exception&) {
    return RawHash(lockFile);
  }
}

base::Logger Sharer::log() const { return Log ? *Log : base::Logger().Component("pkgshare"); }

std::string Sharer::store() const { return base::JoinPath(State, "store"); }

std::vector<Mount> Sharer::mounts() const { return Mounts ? Mounts() : systemMounts(); }

bool Sharer::Available() const {
  if (Socket.empty()) return false;
  struct stat st {};
  if (::lstat(Socket.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
  // A socket someone else put there is not the computer's share daemon.
  return st.st_uid == 0 || st.st_uid == ::geteuid();
}

base::Status Sharer::call(const std::string& op, const std::string& lower, const std::string& target) const {
  auto address = base::UnixSocketAddress(Socket);
  if (!address) return base::Fail("share daemon: " + address.error().message());
  const base::Waiter waiter;
  using Clock = std::chrono::steady_clock;
  auto dialled = base::DialUnix(*address, Clock::now() + std::chrono::seconds(5), waiter);
  if (!dialled) {
    if (dialled.error() == ETIMEDOUT) return base::Fail("dial " + Socket + ": timed out");
    return base::Fail(base::PathError("dial", Socket, dialled.error()));
  }
  base::Fd fd = std::move(*dialled);
  if (auto uid = base::PeerUid(fd.get()); !uid || (*uid != 0 && *uid != ::geteuid()))
    return base::Fail("share daemon: the socket's server is not this computer's share daemon");
  nlohmann::ordered_json req = {{"op", op}};
  if (!lower.empty()) req["lower"] = lower;
  if (!target.empty()) req["target"] = target;
  const std::string line = base::EncodeJSON(req) + "\n";
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  switch (base::SendAll(fd.get(), line, waiter, deadline)) {
    case base::Wake::kReady: break;
    case base::Wake::kFailed: return base::Fail(base::ErrnoError(errno));
    default: return base::Fail("share daemon: timed out");
  }
  std::string answer;
  while (answer.empty() || answer.back() != '\n') {
    if (waiter.Wait(fd.get(), POLLIN, deadline) != base::Wake::kReady)
      return base::Fail(base::Error("timed out").Wrap("share daemon"));
    char buf[512];
    ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    if (n == 0) return base::Fail(base::Error("the connection closed before an answer").Wrap("share daemon"));
    if (n < 0 && errno != EAGAIN && errno != EINTR) return base::Fail(base::ErrnoError(errno).Wrap("share daemon"));
    if (n > 0) answer.append(buf, static_cast<size_t>(n));
  }
  answer.resize(answer.find('\n'));
  auto j = base::ParseJSON(answer);
  if (!j) return base::Fail(j.error().Wrap("share daemon"));
  if (base::GetBool(*j, "ok").value_or(false)) return base::Ok();
  return base::Fail(base::Format("share %s %s: %s", op, target, base::GetString(*j, "error").value_or("")));
}

Sharer::NM Sharer::installState(const std::string& nm, const std::string& lock) const {
  struct stat st {};
  if (::lstat(nm.c_str(), &st) != 0) return errno == ENOENT ? NM::kMissing : NM::kUnsettled;
  if (!S_ISDIR(st.st_mode)) return NM::kUnsettled;
  DIR* d = ::opendir(nm.c_str());
  if (!d) return NM::kUnsettled;
  ::closedir(d);
  const std::vector<std::string> names = listDir(nm);
  if (names.empty()) return NM::kMissing;
  struct stat done {}, want {};
  if (::stat((nm + "/.package-lock.json").c_str(), &done) != 0 || ::stat(lock.c_str(), &want) != 0)
    return NM::kUnsettled;
  auto ns = [](const struct stat& s) { return static_cast<int64_t>(s.st_mtim.tv_sec) * 1000000000 + s.st_mtim.tv_nsec; };
  if (ns(want) - ns(done) > 2000000000LL) return NM::kUnsettled;
  static const RE2 leftoverRe(R"(^\..+-[A-Za-z0-9]{8}$)");
  for (const std::string& n : names) {
    if (RE2::FullMatch(n, leftoverRe)) return NM::kUnsettled;
    if (n[0] == '@')
      for (const std::string& inner : listDir(nm + "/" + n))
        if (RE2::FullMatch(inner, leftoverRe)) return NM::kUnsettled;
  }
  return NM::kComplete;
}

std::string Sharer::lowerFor(const std::string& key, const std::string& raw) const {
  for (const std::string& k : {key, raw}) {
    if (k.empty()) continue;
    const std::string entry = base::JoinPath(store(), k);
    if (base::FileExists(entry + "/.complete") && base::IsRealDir(entry + "/node_modules")) {
      return entry + "/node_modules";
    }
  }
  if (Prebuilt.empty()) return "";
  for (const std::string& n : listDir(Prebuilt)) {
    const std::string dir = base::JoinPath(Prebuilt, n);
    if (!base::IsRealDir(dir + "/node_modules")) continue;
    if (auto lock = base::ReadFile(dir + "/package-lock.json"); lock && LockKey(*lock) == key) return dir + "/node_modules";
    if (raw.empty()) continue;
    if (auto sum = base::ReadFile(dir + "/lock.sha256", 4096); sum && base::TrimSpace(*sum) == raw)
      return dir + "/node_modules";
  }
  return "";
}

bool Sharer::busy(const std::string& dir) const {
  if (!OpenUnder) return true;
  auto [open, ok] = OpenUnder({base::DirName(dir)});
  if (!ok) return true;
  if (open.count(dir)) return true;
  char* r = ::realpath(dir.c_str(), nullptr);
  if (!r) return false;
  const bool held = open.count(r) > 0;
  ::free(r);
  return held;
}

void Sharer::touchStore(const std::string& lower) const {
  const std::string s = store() + "/";
  if (!base::HasPrefix(lower, s)) return;
  const std::string rest = lower.substr(s.size());
  const std::string entry = s + rest.substr(0, rest.find('/'));
  ::utimensat(AT_FDCWD, entry.c_str(), nullptr, 0);
}

base::Result<std::string> Sharer::promote(const Member& m) {
  const std::string entry = base::JoinPath(store(), m.hash);
  if (auto st = base::MkdirAll(entry, 0755); !st) return base::Fail(st.error());
  if (base::IsRealDir(entry + "/node_modules"))
    if (auto st = removeAll(entry + "/node_modules"); !st) return base::Fail(st.error());
  if (::rename(m.nm.c_str(), (entry + "/node_modules").c_str()) != 0)
    return base::Fail(base::ErrnoError(errno).Wrap("store " + m.dir));
  auto mounted = call("mount", entry + "/node_modules", m.nm);
  if (mounted) {
    if (auto st = base::WriteFileAtomic(entry + "/.complete", m.hash + "\n", 0644); !st) return base::Fail(st.error());
    return entry + "/node_modules";
  }
  ::rmdir(m.nm.c_str());
  if (::rename((entry + "/node_modules").c_str(), m.nm.c_str()) == 0) return base::Fail(mounted.error());
  return base::Fail(base::Format("share %s: %s (and putting it back: %s)", m.dir, mounted.error().message(),
                                 base::ErrnoError(errno).message()));
}

base::Result<uint64_t> Sharer::replace(const std::string& lower, const Member& m) {
  const std::string old = m.nm + ".quenlor-old";
  if (auto st = removeAll(old); !st) return base::Fail(st.error());
  if (::rename(m.nm.c_str(), old.c_str()) != 0) return base::Fail(base::PathError("rename", m.nm, errno));
  if (auto st = call("mount", lower, m.nm); !st) {
    (void)removeAll(m.nm);
    ::rename(old.c_str(), m.nm.c_str());
    return base::Fail(st.error());
  }
  const uint64_t bytes = treeBytes(old);
  if (auto st = removeAll(old); !st) return base::Fail(st.error());
  return bytes;
}

void Sharer::shareGroup(std::vector<Member>& group, Report& r) {
  std::string lower = lowerFor(group[0].hash, group[0].raw);
  std::vector<const Member*> want, own;
  for (const Member& m : group) {
    if (m.mount) continue;
    if (m.state == NM::kMissing) want.push_back(&m);
    else if (m.state == NM::kComplete) own.push_back(&m);
  }
  if (lower.empty()) {
    if (own.empty() || want.size() + own.size() < 2 || busy(own[0]->dir)) return;
    auto p = promote(*own[0]);
    if (!p) {
      r.Errors.push_back(p.error().message());
      return;
    }
    ++r.Promoted;
    lower = *p;
    own.erase(own.begin());
  }
  touchStore(lower);
  for (const Member* m : want) {
    if (auto st = call("mount", lower, m->nm); !st) r.Errors.push_back(st.error().message());
    else ++r.Mounted;
  }
  for (const Member* m : own) {
    if (busy(m->dir)) continue;
    auto freed = replace(lower, *m);
    if (!freed) {
      r.Errors.push_back(freed.error().message());
      continue;
    }
    ++r.Replaced;
    r.Freed += *freed;
  }
}

uint64_t Sharer::gcStore(const std::vector<Mount>& ms) {
  std::set<std::string> used;
  for (const Mount& m : ms) used.insert(base::DirName(m.Lower));
  static const RE2 hashRe("^[0-9a-f]{64}$");
  const auto now = Now ? Now() : std::chrono::system_clock::now();
  uint64_t freed = 0;
  for (const std::string& n : listDir(store())) {
    const std::string p = base::JoinPath(store(), n);
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || used.count(p) || !RE2::FullMatch(n, hashRe)) continue;
    const auto mtime = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec));
    if (now - mtime < std::chrono::hours(24)) continue;
    const uint64_t bytes = treeBytes(p);
    if (!removeAll(p)) continue;
    log().Info("package sharing: dropped an unused stored install", {{"hash", n.substr(0, 12)}, {"bytes", bytes}});
    freed += bytes;
  }
  return freed;
}

Report Sharer::Pass(const base::Stop& ctx) {
  Report r;
  if (!Available() || !Dirs) return r;
  std::lock_guard lock(mu_);
  const std::vector<Mount> ms = mounts();
  std::map<std::string, Mount> byTarget;
  for (const Mount& m : ms) byTarget[m.Target] = m;
  std::vector<std::string> order;
  std::map<std::string, std::vector<Member>> groups;
  for (const std::string& dir : Dirs()) {
    if (ctx.Raised()) return Report{};
    const std::string lockPath = base::JoinPath(dir, "package-lock.json");
    auto lockText = base::ReadFile(lockPath);
    if (!lockText) continue;
    Member m;
    m.dir = dir;
    m.nm = base::JoinPath(dir, "node_modules");
    m.hash = LockKey(*lockText);
    m.raw = RawHash(*lockText);
    if (auto it = byTarget.find(m.nm); it != byTarget.end()) m.mount = it->second;
    else m.state = installState(m.nm, lockPath);
    if (!groups.count(m.hash)) order.push_back(m.hash);
    groups[m.hash].push_back(std::move(m));
  }
  for (const std::string& k : order) {
    if (ctx.Raised()) break;
    shareGroup(groups[k], r);
  }
  r.Freed += gcStore(ms);
  if (r.Mounted || r.Replaced || r.Promoted || !r.Errors.empty())
    log().Info("package sharing", {{"mounted", r.Mounted},
                                   {"replaced", r.Replaced},
                                   {"promoted", r.Promoted},
                                   {"freed", r.Freed},
                                   {"errors", base::Join(r.Errors, ';')}});
  return r;
}

base::Result<bool> Sharer::ShareDir(const std::string& dir) {
  if (!Available()) return false;
  const std::string lockPath = base::JoinPath(dir, "package-lock.json");
  auto lockText = base::ReadFile(lockPath);
  const std::string nm = base::JoinPath(dir, "node_modules");
  if (!lockText || installState(nm, lockPath) != NM::kMissing) return false;
  std::lock_guard lock(mu_);
  const std::string lower = lowerFor(LockKey(*lockText), RawHash(*lockText));
  if (lower.empty()) return false;
  if (auto st = call("mount", lower, nm); !st) return base::Fail(st.error());
  touchStore(lower);
  return true;
}

base::Status Sharer::UnmountUnder(const std::string& dir) {
  if (!Available()) return base::Ok();
  const std::string prefix = safepath::Clean(dir) + "/";
  std::string errs;
  for (const Mount& m : mounts()) {
    if (!base::HasPrefix(m.Target, prefix)) continue;
    if (auto st = call("umount", "", m.Target); !st) errs += (errs.empty() ? "" : "\n") + st.error().message();
  }
  if (!errs.empty()) return base::Fail(errs);
  return base::Ok();
}

}  // namespace quenlor::pkgshare
