#include "desktop/toolchain/ollama.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <system_error>

#include "desktop/store/store.h"
#include "desktop/toolchain/download.h"
#include "desktop/toolchain/move_aside.h"
#include "desktop/toolchain/toolchain.h"
#include "pkg/base/digest.h"
#include "pkg/base/file.h"
#include "pkg/base/hex.h"
#include "pkg/base/platform.h"
#include "pkg/base/strings.h"
#include "pkg/base/url.h"
#include "pkg/base/utf8.h"
#include "pkg/httpc/httpc.h"

namespace quenlor::desktop::toolchain {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kOllamaDownloading = "Downloading Ollama...";
constexpr std::string_view kOllamaExtracting = "Extracting...";
// A download that receives nothing for this long has stalled.
constexpr std::chrono::milliseconds kStallLimit{60000};
constexpr std::chrono::milliseconds kConnectLimit{30000};
// The published digests are a short text.
constexpr std::chrono::milliseconds kDigestsLimit{60000};

void Emit(const EmitProgress& emit, std::string_view phase, std::optional<double> pct, std::string_view message) {
  if (!emit) return;
  LlmProgress p;
  p.phase = std::string(phase);
  p.pct = pct;
  p.message = std::string(message);
  emit(p);
}

// Digits, dots and hyphens, starting with a digit: a version that may name
// a folder and a path of a request.
bool UsableVersion(std::string_view v) {
  if (v.empty() || v.front() < '0' || v.front() > '9') return false;
  for (char c : v) {
    if (!((c >= '0' && c <= '9') || c == '.' || c == '-')) return false;
  }
  return true;
}

std::string ArchiveFileName() { return "a.tar.zst"; }

std::string DigestsUrl(const std::string& archive_url) {
  return archive_url.substr(0, archive_url.rfind('/') + 1) + "sha256sum.txt";
}

// Clears what an earlier run (or anyone else) left at the staging folder's
// place, a predictable name in the shared temporary folder: a link or a
// file is unlinked (never followed), a folder is removed only when it is
// ours.
base::Status ClearStaging(const std::string& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) return base::Ok();
    return base::Fail(base::PathError("lstat", dir, errno));
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlink(dir.c_str()) != 0 && errno != ENOENT) return base::Fail(base::PathError("remove", dir, errno));
    return base::Ok();
  }
  if (st.st_uid != ::geteuid()) return base::Fail("the staging folder " + dir + " isn't ours");
  if (int err = RemoveTree(dir); err != 0) return base::Fail(base::PathError("remove", dir, err));
  return base::Ok();
}

// Makes the staging folder afresh: 0700, not through anything another
// user could have put there, and checked to be ours.
base::Status MakeStaging(const std::string& dir) {
  if (auto st = ClearStaging(dir); !st) return st;
  if (auto st = base::MkdirAll(base::DirName(dir)); !st) return st;
  if (::mkdir(dir.c_str(), 0700) != 0) return base::Fail(base::PathError("mkdir", dir, errno));
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return base::Fail(base::PathError("lstat", dir, errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 07777) != 0700) {
    return base::Fail("the staging folder " + dir + " is not a private folder of this user");
  }
  return base::Ok();
}

// The download of step by step: the archive streamed to its file (the
// downloads' FetchToFile) and its digest computed as it is written. Errors
// carry their step's context.
base::Status FetchArchive(const InstallDeps& deps, const std::string& url, const std::string& archive,
                          std::string_view file, const EmitProgress& emit) {
  if (auto st = base::MkdirAll(base::DirName(archive)); !st) return st;
  // The setting is read once: the archive and its digests go the same way.
  const std::string setting = deps.download_proxy ? deps.download_proxy() : std::string();
  DownloadDeps dl;
  dl.download_proxy = [setting] { return setting; };
  dl.ca_file = deps.hosts.ca_file;
  dl.stop = deps.stop;
  base::Digester digest(base::DigestKind::kSha256);
  auto fetched = FetchToFile(dl, url, archive, &digest, [&](uint64_t written, std::optional<uint64_t> total) {
    std::optional<double> pct;
    if (total) pct = *total == 0 ? 0.0 : std::min(1.0, static_cast<double>(written) / static_cast<double>(*total));
    Emit(emit, "download", pct, kOllamaDownloading);
  });
  if (!fetched) return fetched;
  std::string proxy;
  if (!setting.empty()) {
    auto p = ProxyFromSetting(setting);
    if (!p) return base::Fail(p.error().Wrap("proxy " + RedactProxySetting(setting)));
    proxy = *p;
  }
  httpc::Client::Options opts;
  opts.caFile = deps.hosts.ca_file;
  httpc::Client client(opts);
  const std::string got = base::HexEncode(digest.Sum());

  // The digest the release publishes beside its archives.
  const std::string no_digest =
      "the Ollama archive failed its verification: no published digest for " + std::string(file);
  httpc::Request sums_req;
  sums_req.url = DigestsUrl(url);
  sums_req.timeout = kDigestsLimit;
  sums_req.connectTimeout = kConnectLimit;
  sums_req.stallTimeout = kStallLimit;
  sums_req.proxy = proxy;
  sums_req.stop = deps.stop;
  sums_req.maxResponseBytes = 1 << 20;
  auto sums = client.Do(sums_req);
  if (!sums) return base::Fail(sums.error().Wrap("fetch the published digests"));
  if (sums->status < 200 || sums->status >= 300) return base::Fail(no_digest);
  auto want = ListedDigest(sums->body, file, 64);
  if (!want) return base::Fail(no_digest);
  if (*want != got) {
    return base::Fail("the Ollama archive failed its verification: its SHA-256 differs from the published one");
  }
  return base::Ok();
}

}  // namespace

nlohmann::ordered_json ToJSON(const LlmProgress& p) {
  nlohmann::ordered_json j;
  j["phase"] = p.phase;
  j["pct"] = p.pct ? nlohmann::ordered_json(*p.pct) : nlohmann::ordered_json(nullptr);
  j["message"] = p.message;
  j["done"] = p.done;
  j["error"] = p.error ? nlohmann::ordered_json(*p.error) : nlohmann::ordered_json(nullptr);
  return j;
}

std::mutex& ServerFilesMutex() {
  static std::mutex mu;
  return mu;
}

std::string StagingDir(std::string_view version) {
  return base::JoinPath(base::TempDir(), "quenlor-ollama-" + std::string(version));
}

base::Result<std::string> DownloadOllama(const InstallDeps& deps, std::string_view version, const EmitProgress& emit) {
  if (!UsableVersion(version)) {
    return base::Fail("not an Ollama version: " + std::string(base::TruncateUTF8(version, 64)));
  }
  const std::string url = OllamaDownloadUrl(deps.hosts.source, version, ThisHostOs(), ThisHostArm64());
  const std::string file = url.substr(url.rfind('/') + 1);
  const std::string staging = StagingDir(version);
  if (auto st = MakeStaging(staging); !st) return base::Fail(st.error());
  const std::string archive = base::JoinPath(staging, ArchiveFileName());

  Emit(emit, "download", 0.0, kOllamaDownloading);
  if (auto st = FetchArchive(deps, url, archive, file, emit); !st) {
    // A fetch that kept no archive leaves no empty folder behind either;
    // an archive that failed its verification stays where it was put.
    (void)::rmdir(staging.c_str());
    return base::Fail(st.error().Wrap("download ollama"));
  }
  Emit(emit, "extract", std::nullopt, kOllamaExtracting);
  if (auto st = ExtractTarZst(archive, base::JoinPath(staging, "x")); !st) return base::Fail(st.error());
  ::unlink(archive.c_str());
  return staging;
}

base::Status InstallOllama(const InstallDeps& deps, const EmitProgress& emit) {
  std::lock_guard lock(ServerFilesMutex());
  auto staging = DownloadOllama(deps, kPinnedOllamaVersion, emit);
  if (!staging) return base::Fail(staging.error());

  const std::string live = store::OllamaDir();
  const std::string aside = live + ".prev";
  // The working server stays at hand until the new one is in place.
  bool moved = false;
  if (base::ExistsNoFollow(live)) {
    if (auto st = internal::MoveAside(live, aside); !st) return st;
    moved = true;
  }
  if (auto st = PlaceExtractedDir(base::JoinPath(*staging, "x"), live); !st) {
    if (!moved) return st;
    RemoveTree(live);
    if (::rename(aside.c_str(), live.c_str()) != 0) {
      const base::Error back = base::PathError("rename", aside, errno).Wrap("put the old Ollama back");
      return base::Fail(base::Error(st.error().message() + "; " + back.message(), st.error()));
    }
    return st;
  }
  if (moved) RemoveTree(aside);
  RemoveTree(*staging);
  return base::Ok();
}

std::string OuterMessage(const base::Error& e) {
  const std::string& msg = e.message();
  if (const base::Error* cause = e.cause()) {
    const std::string tail = ": " + cause->message();
    if (msg.size() >= tail.size() && msg.compare(msg.size() - tail.size(), tail.size(), tail) == 0) {
      return msg.substr(0, msg.size() - tail.size());
    }
  }
  return msg;
}

}  // namespace quenlor::desktop::toolchain
