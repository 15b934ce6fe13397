#include "desktop/updates/feed.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>

#include "desktop/context/context.h"
#include "pkg/unpack/unpack.h"
#include "desktop/updates/minisign.h"
#include "desktop/updates/records.h"
#include "pkg/base/fd.h"
#include "pkg/base/file.h"
#include "pkg/base/format.h"
#include "pkg/base/json.h"
#include "pkg/base/mounts.h"
#include "pkg/base/random.h"
#include "pkg/base/strings.h"
#include "pkg/httpc/httpc.h"

namespace quenlor::desktop::updates {

namespace {

constexpr std::chrono::milliseconds kConnectLimit{30000};
// A package download that receives nothing for this long has stalled; it
// would otherwise hold the check (and every check waiting behind it) forever.
constexpr std::chrono::milliseconds kStallLimit{120000};
constexpr std::string_view kNoRelease = "Could not fetch a valid release JSON from the remote";
constexpr std::string_view kNoReleaseKind = "updates.no_release";

/// No endpoint gave a manifest with a usable version: kNoRelease.
base::Error NoRelease() { return base::Error(std::string(kNoRelease)).WithKind(std::string(kNoReleaseKind)); }

// Redirects are followed by hand (FollowHttps), so that every hop is judged.
constexpr int kMaxRedirects = 5;

httpc::Client MakeClient(const FeedConfig& cfg) {
  httpc::Client::Options opts;
  opts.caFile = cfg.ca_file;
  opts.followRedirects = false;
  return httpc::Client(opts);
}

void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

// Replaces the placeholders of an endpoint address, in their plain and
// their percent-encoded forms.
std::string Substitute(std::string url, const FeedConfig& cfg, const std::string& current) {
  const size_t dash = cfg.target.find('-');
  const std::string os = cfg.target.substr(0, dash);
  const std::string arch = dash == std::string::npos ? std::string() : cfg.target.substr(dash + 1);
  const std::pair<std::string_view, const std::string*> names[] = {
      {"current_version", &current}, {"target", &os}, {"arch", &arch}, {"bundle_type", &cfg.bundle_type}};
  for (const auto& [name, value] : names) {
    const std::string n(name);
    ReplaceAll(url, "{{" + n + "}}", *value);
    ReplaceAll(url, "%7B%7B" + n + "%7D%7D", *value);
    ReplaceAll(url, "%7b%7b" + n + "%7d%7d", *value);
  }
  return url;
}

base::Result<context::SemVer> ParseVersion(std::string_view text) {
  if (!text.empty() && (text[0] == 'v' || text[0] == 'V')) text.remove_prefix(1);
  return context::ParseSemVer(text);
}

std::optional<std::string> StringField(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool IsHttps(std::string_view url) {
  return url.size() > 8 && base::ToLower(std::string(url.substr(0, 8))) == "https://";
}

// The address comes from the feed: it reaches error texts (and the log)
// without line ends or quoting characters, and cut short.
base::Error NotHttps(std::string_view url) {
  return base::Error("the update download URL " + SanitizeScriptValue(url, 200) + " does not use the `https` protocol");
}

// The request, with the redirects of its answers followed while they lead
// to https addresses, at most kMaxRedirects of them.
base::Result<httpc::Response> FollowHttps(const httpc::Client& client, httpc::Request req) {
  for (int hops = 0;; ++hops) {
    auto resp = client.Do(req);
    if (!resp || resp->status < 300 || resp->status >= 400 || resp->redirectURL.empty()) return resp;
    if (hops == kMaxRedirects) {
      return base::Fail("the update server redirected more than " + std::to_string(kMaxRedirects) + " times");
    }
    if (!IsHttps(resp->redirectURL)) return base::Fail(NotHttps(resp->redirectURL));
    req.url = resp->redirectURL;
  }
}

// What one manifest says: none when not newer, else the update.
base::Result<std::optional<FoundUpdate>> ReadManifest(const nlohmann::json& doc, const FeedConfig& cfg,
                                                      const context::SemVer& current) {
  auto version_text = StringField(doc, "version");
  if (!version_text) return base::Fail(NoRelease());
  auto version = ParseVersion(*version_text);
  if (!version) return base::Fail(NoRelease());
  if (context::CompareSemVer(*version, current) <= 0) return std::optional<FoundUpdate>();

  FoundUpdate found;
  found.version = version->String();
  found.notes = StringField(doc, "notes");
  found.pub_date = StringField(doc, "pub_date");
  const nlohmann::json* entry = &doc;
  if (auto platforms = doc.find("platforms"); platforms != doc.end()) {
    if (!platforms->is_object()) return base::Fail(NoRelease());
    entry = nullptr;
    std::vector<std::string> keys;
    if (!cfg.bundle_type.empty()) keys.push_back(cfg.target + "-" + cfg.bundle_type);
    keys.push_back(cfg.target);
    for (const auto& key : keys) {
      if (auto it = platforms->find(key); it != platforms->end() && it->is_object()) {
        entry = &*it;
        break;
      }
    }
    if (!entry) {
      return base::Fail("the platform " + cfg.target + " was not found on the response `platforms` object");
    }
  }
  auto url = StringField(*entry, "url");
  auto signature = StringField(*entry, "signature");
  if (!url || !signature) return base::Fail(NoRelease());
  if (!IsHttps(*url)) return base::Fail(NotHttps(*url));
  found.url = *url;
  found.signature = *signature;
  return std::optional<FoundUpdate>(std::move(found));
}

// Ends a download whose bytes come in slower than the limits' rate. The
// rate is taken over the last rate_window; while another check waits
// (awaited), over what came so far once judge_after has passed, so that
// a download that is stuck gives way to the waiting check.
class RateWatch {
 public:
  RateWatch(const base::Stop* parent, const DownloadLimits& limits, std::function<bool()> awaited)
      : stop_(parent ? parent->Child() : base::Stop()),
        limits_(limits),
        awaited_(std::move(awaited)),
        start_(Clock::now()),
        seen_{{start_, 0}},
        ticker_(TickOf(limits_), [this] { return Judge(); }) {}
  RateWatch(const RateWatch&) = delete;
  RateWatch& operator=(const RateWatch&) = delete;

  /// Ends the download (the child of the caller's stop).
  const base::Stop& stop() const { return stop_; }
  void Add(size_t n) { bytes_ += n; }
  bool TooSlow() const { return too_slow_; }

 private:
  using Clock = std::chrono::steady_clock;

  static std::chrono::milliseconds TickOf(const DownloadLimits& limits) {
    using std::chrono::milliseconds;
    return std::clamp(limits.rate_window / 20, milliseconds(20), milliseconds(1000));
  }

  // One look at the count, on the process's timer; false once the download
  // is ended.
  bool Judge() {
    const Clock::time_point now = Clock::now();
    const uint64_t bytes = bytes_;
    seen_.emplace_back(now, bytes);
    // Keep the newest sample at least a window old: the base of the judgement.
    while (seen_.size() > 2 && now - seen_[1].first >= limits_.rate_window) seen_.pop_front();
    const auto span = now - seen_.front().first;
    const bool full = now - start_ >= limits_.rate_window;
    const bool hurried = now - start_ >= limits_.judge_after && awaited_ && awaited_();
    if (!full && !hurried) return true;
    const double seconds = std::chrono::duration<double>(span).count();
    if (static_cast<double>(bytes - seen_.front().second) < static_cast<double>(limits_.min_rate) * seconds) {
      too_slow_ = true;
      stop_.Raise();
      return false;
    }
    return true;
  }

  base::Stop stop_;
  const DownloadLimits limits_;
  std::function<bool()> awaited_;
  const Clock::time_point start_;
  // Samples of the count, oldest first; the first is the start. Only the
  // timer's calls touch them.
  std::deque<std::pair<Clock::time_point, uint64_t>> seen_;
  std::atomic<uint64_t> bytes_{0};
  std::atomic<bool> too_slow_{false};
  // Last: it goes first, waiting for a judgement that is running.
  base::Ticker ticker_;
};

// The most the package may take in the folder: the limit, or the free
// space beyond what must stay free when that is less.
base::Result<uint64_t> PackageRoom(const DownloadLimits& limits, const std::string& dir) {
  struct statvfs vfs {};
  if (::statvfs(dir.c_str(), &vfs) != 0) return base::Fail(base::PathError("statvfs", dir, errno));
  const uint64_t free = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
  if (free <= limits.keep_free) return base::Fail("not enough free space for the update package in " + dir);
  return std::min(limits.max_bytes, free - limits.keep_free);
}

base::Status CheckSignature(const FeedConfig& cfg, const FoundUpdate& update, const std::string& path) {
  auto key = ParsePublicKey(cfg.pubkey);
  if (!key) return base::Fail(key.error());
  auto sig = ParseSignature(update.signature);
  if (!sig) return base::Fail(sig.error());
  return VerifyFile(*key, *sig, path);
}

// Whether path is where a file system is mounted, by the kernel's own list.
bool IsMountPoint(const std::string& path) {
  for (const base::MountEntry& m : base::MountPoints()) {
    if (m.target == path) return true;
  }
  return false;
}

// Folders that other programs or the user's own files share.
bool IsSharedFolder(const std::string& dir, const std::string& home) {
  static constexpr std::string_view kShared[] = {"/",
                                                 "/bin",
                                                 "/sbin",
                                                 "/lib",
                                                 "/lib32",
                                                 "/lib64",
                                                 "/libx32",
                                                 "/usr",
                                                 "/usr/bin",
                                                 "/usr/sbin",
                                                 "/usr/lib",
                                                 "/usr/lib32",
                                                 "/usr/lib64",
                                                 "/usr/libexec",
                                                 "/usr/share",
                                                 "/usr/local",
                                                 "/usr/local/bin",
                                                 "/usr/local/sbin",
                                                 "/usr/local/lib",
                                                 "/usr/local/share",
                                                 "/usr/games",
                                                 "/opt",
                                                 "/etc",
                                                 "/var",
                                                 "/tmp",
                                                 "/var/tmp",
                                                 "/home",
                                                 "/root",
                                                 "/srv",
                                                 "/boot",
                                                 "/dev",
                                                 "/proc",
                                                 "/sys",
                                                 "/run",
                                                 "/mnt",
                                                 "/media",
                                                 "/snap",
                                                 "/app"};
  for (auto s : kShared) {
    if (dir == s) return true;
  }
  if (!home.empty()) {
    for (const char* sub : {"", "/bin", "/.local", "/.local/bin", "/.local/share", "/.local/lib", "/.config",
                            "/Applications", "/Desktop", "/Downloads"}) {
      if (dir == home + sub) return true;
    }
  }
  return false;
}

// A sibling of dir that does not exist yet: "<parent>/.<name>.<what>-<random>".
base::Result<std::string> SiblingName(const std::string& dir, std::string_view what) {
  auto hex = base::RandomHex(6);
  if (!hex) return base::Fail(hex.error());
  const std::string parent = base::DirName(dir);
  const std::string name = dir.substr(dir.rfind('/') + 1);
  return base::JoinPath(parent, "." + name + "." + std::string(what) + "-" + *hex);
}

}  // namespace

base::Result<std::optional<FoundUpdate>> CheckFeed(const FeedConfig& cfg, const std::string& current_version,
                                                   const base::Stop* stop) {
  auto current = ParseVersion(current_version);
  if (!current) return base::Fail(current.error().Wrap("the running version"));
  if (cfg.endpoints.empty()) return base::Fail(NoRelease());
  httpc::Client client = MakeClient(cfg);
  for (const auto& endpoint : cfg.endpoints) {
    httpc::Request req;
    req.url = Substitute(endpoint, cfg, current_version);
    req.connectTimeout = kConnectLimit;
    req.stop = stop;
    auto resp = FollowHttps(client, req);
    // A stop ends the check, not just this endpoint's turn.
    if (!resp && resp.error().Is(httpc::kCanceled)) return base::Fail(resp.error());
    if (!resp) continue;
    if (resp->status == 204) return std::optional<FoundUpdate>();
    if (resp->status < 200 || resp->status >= 300) continue;
    nlohmann::json doc = base::ParseJSON(resp->body).value_or(nlohmann::json(nlohmann::json::value_t::discarded));
    if (doc.is_discarded() || !doc.is_object()) continue;
    auto found = ReadManifest(doc, cfg, *current);
    // A manifest without a usable version lets the next endpoint speak; any
    // other answer of a readable manifest decides.
    if (!found && found.error().Is(kNoReleaseKind)) continue;
    return found;
  }
  return base::Fail(NoRelease());
}

base::Status DownloadPackage(const FeedConfig& cfg, const FoundUpdate& update, const std::string& path,
                             const base::Stop* stop, std::function<bool()> awaited) {
  ::unlink(path.c_str());
  // The key and the signature are read first, so that a package that could
  // never verify is not downloaded at all.
  auto key = ParsePublicKey(cfg.pubkey);
  if (!key) return base::Fail(key.error());
  auto sig = ParseSignature(update.signature);
  if (!sig) return base::Fail(sig.error());
  if (!IsHttps(update.url)) return base::Fail(NotHttps(update.url));

  auto room = PackageRoom(cfg.download, base::DirName(path));
  if (!room) return base::Fail(room.error());

  base::Fd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file.valid()) return base::Fail(base::PathError("open", path, errno));
  auto fail = [&](base::Error e) -> base::Status {
    file.Close();
    ::unlink(path.c_str());
    return base::Fail(std::move(e));
  };

  RateWatch rate(stop, cfg.download, std::move(awaited));
  httpc::Client client = MakeClient(cfg);
  httpc::Request req;
  req.url = update.url;
  req.timeout = std::chrono::milliseconds(0);
  req.connectTimeout = kConnectLimit;
  req.stallTimeout = kStallLimit;
  req.stop = &rate.stop();
  // A body that grows past the room is ended there.
  req.maxResponseBytes = static_cast<size_t>(std::min<uint64_t>(*room, std::numeric_limits<size_t>::max()));
  req.sinkOnlySuccess = true;
  // An announced length beyond the room ends the download before any of
  // it is written.
  bool announced_too_large = false;
  req.bodyStart = [&](int status, const httpc::Headers& headers) {
    if (status < 200 || status >= 300) return;
    for (const auto& [name, value] : headers) {
      if (base::ToLower(name) != "content-length") continue;
      auto length = base::ParseUint(base::TrimSpace(value));
      if (length && *length > *room) announced_too_large = true;
    }
  };
  std::optional<base::Error> write_error;
  req.bodySink = [&](std::string_view piece) -> bool {
    if (announced_too_large) return false;
    rate.Add(piece.size());
    if (base::WriteFull(file.get(), piece)) return true;
    write_error = base::PathError("write", path, errno);
    return false;
  };
  auto resp = FollowHttps(client, req);
  if (write_error) return fail(*write_error);
  if (!resp && (announced_too_large || resp.error().Is(httpc::kTooLarge))) {
    return fail(base::Error(base::Format("the update package is larger than %d bytes", *room)));
  }
  if (!resp && rate.TooSlow() && !(stop && stop->Raised())) {
    return fail(base::Error(
        base::Format("the update download was too slow (less than %d bytes a second)", cfg.download.min_rate)));
  }
  if (!resp) return fail(resp.error());
  if (resp->status < 200 || resp->status >= 300) {
    return fail(base::Error("Download request failed with status: " + std::to_string(resp->status)));
  }
  if (::fsync(file.get()) != 0) return fail(base::PathError("fsync", path, errno));
  if (auto st = VerifyFile(*key, *sig, path); !st) return fail(st.error());
  return base::Ok();
}

base::Status InstallPackage(const FeedConfig& cfg, const FoundUpdate& update, const std::string& package_path,
                            const std::string& install_dir) {
  // The file was checked when it arrived; it is checked again now, as it
  // may have been changed on disk since.
  if (auto st = CheckSignature(cfg, update, package_path); !st) return st;
  if (auto st = CheckOwnInstallFolder(install_dir); !st) return st;
  const std::string dir = TrimTrailingSlashes(install_dir);
  struct stat dir_st {};
  if (::stat(dir.c_str(), &dir_st) != 0) return base::Fail(base::PathError("stat", dir, errno));

  auto staging = SiblingName(dir, "update");
  if (!staging) return base::Fail(staging.error());

  if (auto st = unpack::ExtractByKind(package_path, *staging, unpack::ArchiveKind::kTarGz); !st) {
    RemovePath(*staging);
    return base::Fail(st.error().Wrap("unpack the update package"));
  }
  auto names = base::ReadNames(*staging);
  if (!names || names->empty()) {
    RemovePath(*staging);
    return base::Fail("unpack the update package: the package holds no files");
  }
  ::chmod(staging->c_str(), dir_st.st_mode & 07777);

  // What the install folder holds beside the application's own files (the
  // user's) moves into the new folder, so the swap keeps it; on a failure it
  // goes back.
  auto old_names = base::ReadNames(dir);
  if (!old_names) {
    RemovePath(*staging);
    return base::Fail(old_names.error());
  }
  const std::set<std::string> in_package(names->begin(), names->end());
  std::vector<std::string> carried;
  auto undo = [&](base::Error e) -> base::Status {
    for (const auto& name : carried) {
      ::rename(base::JoinPath(*staging, name).c_str(), base::JoinPath(dir, name).c_str());
    }
    RemovePath(*staging);
    return base::Fail(std::move(e));
  };
  for (const auto& name : *old_names) {
    if (in_package.contains(name)) continue;
    const std::string from = base::JoinPath(dir, name);
    if (::rename(from.c_str(), base::JoinPath(*staging, name).c_str()) != 0) {
      return undo(base::PathError("rename", from, errno));
    }
    carried.push_back(name);
  }

  // The new files are on disk before they take the folder's place, and the
  // place is never empty: the two folders change names in one step.
  {
    base::Fd staged(::open(staging->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!staged.valid()) return undo(base::PathError("open", *staging, errno));
    if (::syncfs(staged.get()) != 0) return undo(base::PathError("syncfs", *staging, errno));
  }
  if (auto st = SwapFolders(*staging, dir); !st) return undo(st.error().Wrap("replace " + dir));
  // The staging name now holds the old contents.
  RemovePath(*staging);
  return base::Ok();
}

base::Status CheckOwnInstallFolder(const std::string& install_dir) {
  if (install_dir.empty() || install_dir[0] != '/') {
    return base::Fail("the install folder " + install_dir + " is not an absolute path");
  }
  const std::string dir = TrimTrailingSlashes(install_dir);
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return base::Fail(base::PathError("stat", dir, errno));
  if (S_ISLNK(st.st_mode)) return base::Fail("the install folder " + dir + " is a link");
  if (!S_ISDIR(st.st_mode)) return base::Fail("the install folder " + dir + " is not a folder");

  const std::string real = RealPath(dir);
  const char* home_env = std::getenv("HOME");
  const std::string home = home_env && *home_env ? TrimTrailingSlashes(RealPath(home_env)) : std::string();
  if (IsSharedFolder(real, home) || IsSharedFolder(dir, home)) {
    return base::Fail(dir + " is a folder that other programs or files share");
  }
  if (!home.empty() && (home.starts_with(real + "/"))) {
    return base::Fail(dir + " holds the home folder");
  }
  // A mount's root (an AppImage's) is refused as that, whoever owns it.
  const std::string parent = base::DirName(real);
  struct stat parent_st {};
  if (::stat(parent.c_str(), &parent_st) != 0) return base::Fail(base::PathError("stat", parent, errno));
  struct stat real_st {};
  if (::stat(real.c_str(), &real_st) != 0) return base::Fail(base::PathError("stat", real, errno));
  if (real_st.st_dev != parent_st.st_dev || IsMountPoint(real)) {
    return base::Fail(dir + " is the root of a mounted file system");
  }

  if (st.st_uid != ::geteuid()) return base::Fail("the install folder " + dir + " belongs to another user");
  if (::access(dir.c_str(), W_OK) != 0) return base::Fail("the install folder " + dir + " can't be written");
  if (::access(parent.c_str(), W_OK) != 0) return base::Fail("the folder " + parent + " can't be written");
  return base::Ok();
}

}  // namespace quenlor::desktop::updates
