#include "agent/internal/storecopy/storecopy.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "pkg/base/file.h"
#include "pkg/base/format.h"
#include "pkg/base/process.h"
#include "pkg/base/strings.h"
#include "pkg/base/url.h"
#include "pkg/safepath/safepath.h"

namespace quenlor::storecopy {

namespace {

constexpr std::string_view kNotFromQuenlor = "this copy link isn't from Quenlor";
constexpr std::string_view kNotSignedIn = "this computer isn't signed in to Quenlor";
constexpr std::string_view kTooBig = "the copy is too big";
constexpr int kMaxRedirects = 10;

// ---- links ----

// An absolute address "scheme://authority/path?query#fragment" with a host;
// nullopt when it isn't one or holds blanks, control characters or bad
// escapes in its path.
std::optional<base::URLParts> ParseAbsolute(std::string_view text) {
  for (unsigned char c : text)
    if (c <= 0x20 || c == 0x7f) return std::nullopt;
  auto u = base::ParseURL(text);
  if (!u || u->scheme.empty() || !u->has_authority || u->Host().empty() || !base::PercentDecode(u->path))
    return std::nullopt;
  return std::move(*u);
}

bool LocalHost(std::string_view host) { return host == "127.0.0.1" || host == "localhost"; }

// The check every hop of a download passes: an absolute http(s) address
// without credentials; plain http only to the loopback names, and only
// while the link itself was a local one.
bool SafeHop(const base::URLParts& u, bool allowLocalHTTP) {
  if (u.HasUserinfo()) return false;
  if (u.scheme == "https") return true;
  return u.scheme == "http" && allowLocalHTTP && LocalHost(u.Host());
}

// ---- first version ----

bool HaveGit() { return base::LookPath("git", base::Getenv("PATH")).has_value(); }

base::Result<bool> SaveFirstVersion(const base::Stop* stop, const std::string& dir) {
  if (!HaveGit()) return false;
  auto git = [&](std::vector<std::string> args) -> base::Result<base::Output> {
    base::Command c;
    c.program = "git";
    c.args = std::move(args);
    c.dir = dir;
    return base::RunCapture(std::move(c), std::chrono::minutes(5), stop);
  };
  auto step = [&](std::string_view sub, std::vector<std::string> args) -> base::Status {
    auto out = git(std::move(args));
    if (!out) return base::Fail(base::Errorf("git %s: %v: %s", sub, out.error(), ""));
    if (!out->status.ok())
      return base::Fail(base::Errorf("git %s: %v: %s", sub, out->status.ToString(),
                                     base::TrimSpace(out->out + out->err)));
    return base::Ok();
  };
  if (auto s = step("init", {"init", "-q"}); !s) return base::Fail(s.error());
  if (auto s = step("add", {"add", "-A"}); !s) return base::Fail(s.error());
  const std::string message = "Copied from the Quenlor Web store";
  auto first = git({"commit", "-q", "-m", message});
  if (first && first->status.ok()) return true;
  if (auto s = step("commit", {"-c", "user.name=Quenlor", "-c", "user.email=" + std::string(kNoReplyEmail), "commit",
                               "-q", "-m", message});
      !s)
    return base::Fail(s.error());
  return true;
}

// Moves the finished staging folder to base, base-2 … base-999 in root,
// whichever is free first, without ever replacing anything.
base::Result<std::string> ClaimFolder(const std::string& root, const std::string& base, const std::string& staging) {
  for (int i = 1; i <= 999; i++) {
    std::string name = i == 1 ? base : base + "-" + std::to_string(i);
    std::string target = root + "/" + name;
    if (renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return name;
    int err = errno;
    if (err == EEXIST || err == ENOTEMPTY) continue;
    if (err == EINVAL || err == ENOSYS) {
      // No atomic no-replace on this file system: reserve the name with a
      // new empty folder and move the tree over it.
      if (mkdir(target.c_str(), 0755) != 0) {
        if (errno == EEXIST) continue;
        return base::Fail(base::Errorf("couldn't make the project folder: %w", base::PathError("mkdir", target, errno)));
      }
      if (rename(staging.c_str(), target.c_str()) == 0) return name;
      err = errno;
      rmdir(target.c_str());
    }
    return base::Fail(base::Errorf("couldn't make the project folder: %w", base::PathError("rename", target, err)));
  }
  return base::Fail("couldn't find a free name for the project folder");
}

std::string FirstFreeName(const std::string& root, const std::string& base) {
  for (int i = 1; i <= 999; i++) {
    std::string name = i == 1 ? base : base + "-" + std::to_string(i);
    struct stat st;
    if (lstat((root + "/" + name).c_str(), &st) != 0) return name;
  }
  return base;
}

constexpr std::string_view kStagingPrefix = ".quenlor-copy-";

// Staging folders that a copy cut short by a crash or kill left behind (an
// hour is far beyond a copy's five-minute limit).
void SweepStaleStaging(const std::string& root) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const auto cutoff = fs::file_time_type::clock::now() - std::chrono::hours(1);
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code e2;
    if (!base::HasPrefix(it->path().filename().string(), kStagingPrefix)) continue;
    if (!it->is_directory(e2) || it->is_symlink(e2)) continue;
    auto t = fs::last_write_time(it->path(), e2);
    if (!e2 && t < cutoff) base::RemoveTree(it->path().string());
  }
}

}  // namespace

base::Result<Link> ValidateURL(std::string_view link, std::string_view apiURL) {
  auto refuse = [] { return base::Fail(std::string(kNotFromQuenlor)); };
  auto u = ParseAbsolute(base::TrimSpace(link));
  if (!u || u->HasUserinfo()) return refuse();
  Link out{u->scheme, u->Host(), u->HostPort(), u->path, u->scheme == "http" && LocalHost(u->Host())};
  if (u->scheme == "https") {
    auto api = ParseAbsolute(base::TrimSpace(apiURL));
    if (!api) return base::Fail(std::string(kNotSignedIn));
    if (base::ToLower(out.hostPort) != base::ToLower(api->HostPort())) return refuse();
  } else if (!out.local) {
    return refuse();
  }
  if (!base::HasPrefix(u->path, kLinkPath) || u->path.size() <= kLinkPath.size()) return refuse();
  const auto unescaped = base::PercentDecode(u->path);
  if (u->path.find("..") != std::string::npos || !unescaped || unescaped->find("..") != std::string::npos) return refuse();
  return out;
}

std::string FolderName(std::string_view name) {
  std::string out;
  bool dash = false;
  for (char ch : base::ToLower(name)) {
    if ((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9')) {
      if (dash && !out.empty()) out += '-';
      dash = false;
      out += ch;
    } else {
      dash = true;
    }
  }
  // Runs inside became one "-"; leading and trailing runs were dropped.
  if (out.size() > 40) {
    out.resize(40);
    while (!out.empty() && out.back() == '-') out.pop_back();
  }
  return out.empty() ? "web-app" : out;
}

base::Result<Result> Import(const base::Stop* stop, const Options& o) {
  auto link = ValidateURL(o.DownloadURL, o.APIURL);
  if (!link) return base::Fail(link.error());
  struct stat st;
  if (o.Root.empty() || stat(o.Root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return base::Fail("couldn't find the projects folder on this computer");
  auto log = [&](std::string_view line) {
    if (o.Log) o.Log(line);
  };
  log("Downloading the app's code…");

  httpc::Client::Options copts = o.Client;
  copts.followRedirects = false;
  if (copts.timeout.count() == 0 || copts.timeout > std::chrono::seconds(300)) copts.timeout = std::chrono::seconds(300);
  httpc::Client client(copts);
  std::string at(base::TrimSpace(o.DownloadURL));
  const bool allowLocal = link->local;
  httpc::Response resp;
  for (int hop = 0;; hop++) {
    httpc::Request req;
    req.url = at;
    req.timeout = copts.timeout;
    req.maxResponseBytes = o.limits.maxDownload;
    req.stop = stop;
    auto r = client.Do(req);
    if (!r) {
      if (r.error().Is(httpc::kTooLarge)) return base::Fail(std::string(kTooBig));
      if (r.error().Is(httpc::kCanceled)) return base::Fail("the copy was stopped");
      if (r.error().Is(httpc::kCutOff))
        return base::Fail("the download stopped part way: try again");
      return base::Fail("couldn't reach Quenlor to download the copy");
    }
    if (r->status >= 300 && r->status < 400 && r->status != 304 && !r->redirectURL.empty()) {
      if (hop >= kMaxRedirects) return base::Fail("the copy link redirected too many times");
      auto next = ParseAbsolute(r->redirectURL);
      if (!next || !SafeHop(*next, allowLocal))
        return base::Fail("the copy link led somewhere that isn't safe to download from");
      at = next->String();
      continue;
    }
    resp = std::move(*r);
    break;
  }
  if (resp.status == 404 || resp.status == 410) return base::Fail("this copy link has expired: try Make my copy again");
  if (resp.status < 200 || resp.status > 299) return base::Fail(base::Errorf("couldn't download the copy (error %d)", resp.status));

  std::string folderBase = FolderName(o.Name);
  log("Unpacking into " + FirstFreeName(o.Root, folderBase) + "…");
  // Unpacked first into a hidden folder of our own; only a complete copy
  // gets a project folder's name.
  SweepStaleStaging(o.Root);
  std::string tmpl = o.Root + "/" + std::string(kStagingPrefix) + "XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data()))
    return base::Fail(base::Errorf("couldn't make the project folder: %w", base::PathError("mkdir", tmpl, errno)));
  std::string staging = buf.data();
  auto files = Extract(resp.body, staging, o.limits);
  if (!files || *files == 0) {
    base::RemoveTree(staging);
    if (!files) return base::Fail(files.error());
    return base::Fail("the copy is empty");
  }
  chmod(staging.c_str(), 0755);
  auto name = ClaimFolder(o.Root, folderBase, staging);
  if (!name) {
    base::RemoveTree(staging);
    return base::Fail(name.error());
  }
  Result res;
  res.Folder = *name;
  std::error_code ec;
  auto abs = std::filesystem::absolute(o.Root, ec);
  res.Path = safepath::Clean(ec ? o.Root : abs.string());
  res.Path += "/" + *name;
  res.Files = *files;
  auto saved = SaveFirstVersion(stop, res.Path);
  if (!saved) {
    log("The copy is ready, but its first version couldn't be saved: " + saved.error().message());
  } else {
    res.Saved = *saved;
  }
  return res;
}

}  // namespace quenlor::storecopy
