#include "agent/internal/hosting/source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <chrono>
#include <set>

#include "agent/internal/hosting/client.h"
#include "agent/internal/hosting/filter.h"
#include "pkg/base/fd.h"
#include "pkg/base/file.h"
#include "pkg/base/format.h"
#include "pkg/base/json.h"
#include "pkg/base/process.h"
#include "pkg/base/strings.h"

namespace quenlor::hosting {

namespace {

constexpr uint64_t kMaxSourceFile = 5 * 1024 * 1024;
constexpr uint64_t kMaxSource = 25 * 1024 * 1024;
constexpr int kMaxSourceMB = 25;
constexpr size_t kMaxListingAnswer = 1 << 20;
constexpr size_t kMaxUploadAnswer = 64 << 10;
/// git lists the files of even a large repository in seconds; a hung git
/// (a lock, a network file system) must not hold up the deploy.
constexpr std::chrono::seconds kGitTimeLimit{60};

constexpr std::array<std::string_view, 13> kSourceSkipDirs = {
    "node_modules", ".git",   ".hg",    ".svn",  ".quenlor",   "recordings", ".next",
    ".expo",        ".cache", ".turbo", ".vercel", ".wrangler", ".open-next"};
constexpr std::array<std::string_view, 3> kSourceSkipTopDirs = {"dist", "build", "out"};

constexpr std::array<std::string_view, 4> kExcludedDirs = {".git", ".quenlor", "recordings", "node_modules"};
constexpr std::array<std::string_view, 4> kKeyPrefixes = {"id_rsa", "id_ed25519", "id_ecdsa", "id_dsa"};
constexpr std::array<std::string_view, 4> kExcludedNames = {".npmrc", ".netrc", ".ds_store", ".htpasswd"};
constexpr std::array<std::string_view, 8> kExcludedExts = {".p8",  ".p12",      ".pem", ".pfx",
                                                           ".jks", ".keystore", ".key", ".mobileprovision"};

template <size_t N>
bool In(const std::array<std::string_view, N>& set, std::string_view s) {
  return std::find(set.begin(), set.end(), s) != set.end();
}

base::Error TooBig() { return base::Error("source too big").WithKind(std::string(kSourceTooBigKind)); }

std::string TooBigText() {
  return base::Format(
      "People can't copy this version: its code is bigger than %d MB. Remove big files (videos, downloads) from the "
      "project and publish again.",
      kMaxSourceMB);
}

std::string SiteURL(const Options& opts, std::string_view suffix) {
  std::string_view api = opts.APIURL;
  while (!api.empty() && api.back() == '/') api.remove_suffix(1);
  return std::string(api) + SitePath(opts) + std::string(suffix);
}

void Log(const EventFunc& emit, const std::string& text) {
  if (emit) emit(Event{.Type = "log", .Data = text + "\n"});
}

/// Lists the folder depth-first in byte order, as the source walk wants it.
base::Status WalkSource(const std::string& dir, const std::string& rel, std::vector<std::string>& out) {
  auto names = base::ReadNames(dir);
  if (!names) return base::Fail(names.error());
  for (const auto& n : *names) {
    std::string path = base::JoinPath(dir, n);
    std::string name = rel.empty() ? n : rel + "/" + n;
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) return base::Fail(base::PathError("lstat", path, errno));
    if (S_ISDIR(st.st_mode)) {
      if (In(kSourceSkipDirs, n) || (rel.empty() && In(kSourceSkipTopDirs, n))) continue;
      if (auto s = WalkSource(path, name, out); !s) return s;
      continue;
    }
    out.push_back(std::move(name));
  }
  return {};
}

/// Opens the candidate without following links; its size when it is a
/// regular file that can be read, else nullopt.
std::optional<uint64_t> ReadableSize(const std::string& path) {
  base::Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<uint64_t>(st.st_size);
}

std::optional<std::string> RealPath(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return std::nullopt;
  return std::string(buf);
}

/// Removes hosting.site from the object, and hosting when nothing else is left.
void DropSite(nlohmann::json& holder) {
  auto it = holder.find("hosting");
  if (it == holder.end() || !it->is_object()) return;
  it->erase("site");
  if (it->empty()) holder.erase(it);
}

}  // namespace

bool SourceExcluded(std::string_view rel) {
  auto parts = base::Split(rel, '/');
  if (parts.empty()) return false;
  for (size_t i = 0; i + 1 < parts.size(); ++i)
    if (In(kExcludedDirs, parts[i])) return true;
  const std::string& last = parts.back();
  std::string lower = base::ToLower(last);
  if (lower == ".env" || lower.starts_with(".env.")) return true;
  for (auto p : kKeyPrefixes)
    if (lower.starts_with(p)) return true;
  if (In(kExcludedNames, lower)) return true;
  if (size_t dot = lower.rfind('.'); dot != std::string::npos && In(kExcludedExts, std::string_view(lower).substr(dot)))
    return true;
  // What the publish filter treats as sensitive (credentials, service
  // account keys, key stores, databases) is never shared either.
  return SensitiveFile(last);
}

std::optional<std::string> StripHostingSite(std::string_view data) {
  auto doc = base::ParseJSON(data);
  if (!doc || !doc->is_object()) return std::nullopt;
  DropSite(*doc);
  if (auto t = doc->find("targets"); t != doc->end() && t->is_array()) {
    for (auto& target : *t)
      if (target.is_object()) DropSite(target);
  }
  return base::EncodeJSON(*doc, base::JSONOptions{.escape_html = true, .indent = 2}) + "\n";
}

std::optional<std::vector<std::string>> GitSourceFiles(const std::string& dir) {
  base::Command cmd;
  cmd.program = "git";
  cmd.args = {"ls-files", "-z", "--cached", "--others", "--exclude-standard"};
  cmd.dir = dir;
  base::CaptureOptions capture;
  capture.timeout = kGitTimeLimit;
  capture.max_output = 256u << 20;
  auto out = base::RunCapture(std::move(cmd), capture);
  if (!out || !out->status.ok() || out->truncated) return std::nullopt;
  std::vector<std::string> files;
  std::set<std::string_view> seen;
  std::string_view rest = out->out;
  while (!rest.empty()) {
    size_t nul = rest.find('\0');
    std::string_view name = rest.substr(0, nul);
    rest = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
    if (!name.empty() && seen.insert(name).second) files.emplace_back(name);
  }
  return files;
}

base::Result<std::vector<std::string>> SourceFileList(const std::string& dir) {
  if (auto git = GitSourceFiles(dir)) return std::move(*git);
  std::vector<std::string> out;
  if (auto s = WalkSource(dir, "", out); !s) return base::Fail(s.error());
  return out;
}

base::Result<SourceResult> PackageSource(const std::string& dir, const TarPacker& pack) {
  auto candidates = SourceFileList(dir);
  if (!candidates) return base::Fail(candidates.error());
  std::sort(candidates->begin(), candidates->end());
  SourceResult res;
  std::vector<DeployFile> files;
  auto realDir = RealPath(dir);
  if (!realDir) return base::Fail(base::PathError("resolve", dir, errno));
  for (const auto& rel : *candidates) {
    if (rel.empty() || rel.front() == '/' || ("/" + rel + "/").find("/../") != std::string::npos) continue;
    if (SourceExcluded(rel)) continue;
    std::string path = base::JoinPath(dir, rel);
    // git still lists a tracked file whose folder was since replaced by a
    // link; the copy never reaches through a linked folder.
    if (size_t slash = rel.rfind('/'); slash != std::string::npos) {
      auto parent = RealPath(base::JoinPath(dir, rel.substr(0, slash)));
      if (!parent || *parent != base::JoinPath(*realDir, rel.substr(0, slash))) continue;
    }
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (static_cast<uint64_t>(st.st_size) > kMaxSourceFile) {
      res.skipped.push_back(rel);
      continue;
    }
    auto size = ReadableSize(path);
    if (!size) continue;
    if (*size > kMaxSourceFile) {
      res.skipped.push_back(rel);
      continue;
    }
    DeployFile f = DeployFile::OnDisk(rel, path, *size);
    if (rel == "quenlor.json") {
      auto content = ReadContent(f, kMaxSourceFile);
      if (!content) continue;
      auto stripped = StripHostingSite(*content);
      if (!stripped) continue;
      f = DeployFile::InMemory(rel, std::move(*stripped));
    }
    res.bytes += f.size;
    if (res.bytes > kMaxSource) return base::Fail(TooBig());
    files.push_back(std::move(f));
  }
  if (files.empty()) return base::Fail("no files to share");
  auto gz = MakeTarGz(files, pack);
  if (!gz) return base::Fail(gz.error());
  if (gz->size() > kMaxSource) return base::Fail(TooBig());
  res.gz = std::move(*gz);
  res.files = static_cast<int>(files.size());
  return res;
}

CopiesAllowedResult CopiesAllowed(const base::Stop& stop, const Options& opts) {
  httpc::Request req;
  req.method = "GET";
  req.url = SiteURL(opts, "/listing");
  SetControlAuth(req.headers, opts);
  req.timeout = kRequestTimeLimit;
  req.maxResponseBytes = kMaxListingAnswer;
  req.stop = &stop;
  auto resp = HTTPClient().Do(req);
  if (!resp || resp->status < 200 || resp->status > 299) return {};
  auto doc = base::ParseJSON(resp->body);
  if (!doc || !doc->is_object()) return {};
  CopiesAllowedResult res{.known = true};
  if (const auto* listing = base::GetMember(*doc, "listing"); listing && listing->is_object())
    res.allowed = base::GetBool(*listing, "allow_copies").value_or(false);
  return res;
}

SourceUpload UploadSource(const base::Stop& stop, const Options& opts, const TarGz& archive) {
  SourceUpload res;
  httpc::Request req;
  req.method = "PUT";
  req.url = SiteURL(opts, "/source");
  req.headers.emplace_back("Content-Type", "application/gzip");
  SetControlAuth(req.headers, opts);
  req.bodyFile = archive.path();
  req.bodyFileSize = archive.size();
  req.timeout = kRequestTimeLimit;
  req.maxResponseBytes = kMaxUploadAnswer;
  req.keepPartialBody = true;
  req.stop = &stop;
  auto resp = HTTPClient().Do(req);
  if (!resp) {
    res.error = base::Error("couldn't reach Quenlor");
    return res;
  }
  auto doc = base::ParseJSON(resp->body);
  nlohmann::json answer = doc ? std::move(*doc) : nlohmann::json::object();
  if (resp->status >= 200 && resp->status <= 299) {
    res.files = base::GetInt(answer, "files").value_or(0);
    return res;
  }
  res.code = base::GetString(answer, "code").value_or("");
  if (const auto* flagged = base::GetMember(answer, "files"); flagged && flagged->is_array()) {
    for (const auto& f : *flagged)
      if (f.is_string()) res.flagged.push_back(f.get<std::string>());
  }
  std::string msg(base::TrimSpace(base::GetString(answer, "error").value_or("")));
  if (msg.empty()) msg = base::Format("error %d", resp->status);
  res.error = base::Error(msg);
  return res;
}

std::string ListFiles(const std::vector<std::string>& names) {
  std::string out;
  size_t n = std::min<size_t>(names.size(), 5);
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) out += ", ";
    out += names[i];
  }
  if (names.size() > 5) out += base::Format(" and %d more", names.size() - 5);
  return out;
}

std::string ShareSource(const base::Stop& stop, const Options& opts, const TarPacker& pack, const EventFunc& emit) {
  auto copies = CopiesAllowed(stop, opts);
  if (copies.known && !copies.allowed) return "";

  auto warn = [&emit](std::string text) {
    Log(emit, text);
    return text;
  };

  auto packed = PackageSource(opts.Path, pack);
  if (!packed) {
    if (!copies.known) return "";
    if (packed.error().Is(kSourceTooBigKind)) return warn(TooBigText());
    return warn("People can't copy this version: its code couldn't be packed (" + packed.error().message() +
                "). Publish again to try again.");
  }

  if (copies.known) Log(emit, "Saving a copy of the code for people who make their own copy…");
  auto up = UploadSource(stop, opts, packed->gz);
  if (!up.error) {
    std::string text = base::Format("People can make their own copy of this version (%d files).", up.files);
    if (!packed->skipped.empty()) text += " Left out because they're over 5 MB: " + ListFiles(packed->skipped) + ".";
    Log(emit, text);
    return "";
  }
  if (up.code == "copies_off") return "";
  if (up.code == "source_secrets") {
    std::string text = "People can't copy this version: it looks like it contains a password or key";
    if (!up.flagged.empty()) text += " in " + ListFiles(up.flagged);
    return warn(text + ". Remove it and publish again.");
  }
  if (up.code == "source_too_big") return warn(TooBigText());
  if (!copies.known) return "";
  return warn("People can't copy this version right now (" + up.error->message() + "). Publish again to try again.");
}

}  // namespace quenlor::hosting
