// Browser resolution and download.
#include "tools/brindlecast/browser.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <optional>

#include "pkg/base/file.h"
#include "pkg/base/format.h"
#include "pkg/base/json.h"
#include "pkg/base/platform.h"
#include "pkg/base/process.h"
#include "pkg/base/strings.h"
#include "pkg/httpc/download.h"
#include "pkg/unpack/unpack.h"

namespace quenlor::brindlecast {
namespace {

/// Each request of a download, the manifest's and the archive's.
constexpr std::chrono::seconds kRequestLimit{300};
/// The largest archive taken in; the real ones are a few hundred MB at most.
constexpr size_t kMaxArchiveBytes = size_t{4} << 30;
constexpr int kMaxRedirects = 10;
/// The most an unpack writes, all files together; the real shell is well
/// under it, an archive that inflates beyond is refused.
constexpr uint64_t kMaxUnpackedBytes = uint64_t{2} << 30;

void Print(const BrowserSources& sources, const std::string& line) {
  if (sources.print) {
    sources.print(line);
    return;
  }
  const std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
}

// ---- the manifest ----

struct HeadlessDownload {
  std::string platform;
  std::string url;
};

struct Channel {
  std::string version;
  std::vector<HeadlessDownload> downloads;
};

using Channels = std::map<std::string, Channel>;

std::string_view KindOf(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::object:
      return "an object";
    case nlohmann::json::value_t::array:
      return "a list";
    case nlohmann::json::value_t::string:
      return "a text";
    case nlohmann::json::value_t::boolean:
      return "a boolean";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      return "a number";
    default:
      return "null";
  }
}

/// The member of a record's key: the exact key, else one that differs only
/// in case; nullptr when absent.
const nlohmann::json* Field(const nlohmann::json& obj, std::string_view key) {
  if (auto it = obj.find(key); it != obj.end()) return &*it;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (base::EqualFold(it.key(), key)) return &*it;
  }
  return nullptr;
}

base::Error WrongKind(std::string_view where, const nlohmann::json& j, std::string_view want) {
  return base::Error(base::Format("%s is %s, not %s", where, KindOf(j), want));
}

/// A text field; null and absence leave it empty.
base::Status TextField(const nlohmann::json& obj, std::string_view key, std::string_view where, std::string& out) {
  const nlohmann::json* v = Field(obj, key);
  if (!v || v->is_null()) return base::Ok();
  if (!v->is_string()) return base::Fail(WrongKind(base::Format("%s.%s", where, key), *v, "a text"));
  out = v->get<std::string>();
  return base::Ok();
}

base::Result<Channel> DecodeChannel(const nlohmann::json& j, const std::string& where) {
  Channel ch;
  if (j.is_null()) return ch;
  if (!j.is_object()) return base::Fail(WrongKind(where, j, "an object"));
  if (auto st = TextField(j, "version", where, ch.version); !st) return base::Fail(st.error());
  const nlohmann::json* downloads = Field(j, "downloads");
  if (!downloads || downloads->is_null()) return ch;
  const std::string dwhere = where + ".downloads";
  if (!downloads->is_object()) return base::Fail(WrongKind(dwhere, *downloads, "an object"));
  const nlohmann::json* shells = Field(*downloads, "chrome-headless-shell");
  if (!shells || shells->is_null()) return ch;
  const std::string swhere = dwhere + ".chrome-headless-shell";
  if (!shells->is_array()) return base::Fail(WrongKind(swhere, *shells, "a list"));
  for (size_t i = 0; i < shells->size(); ++i) {
    const nlohmann::json& d = (*shells)[i];
    const std::string iwhere = base::Format("%s[%d]", swhere, i);
    HeadlessDownload dl;
    if (!d.is_null()) {
      if (!d.is_object()) return base::Fail(WrongKind(iwhere, d, "an object"));
      if (auto st = TextField(d, "platform", iwhere, dl.platform); !st) return base::Fail(st.error());
      if (auto st = TextField(d, "url", iwhere, dl.url); !st) return base::Fail(st.error());
    }
    ch.downloads.push_back(std::move(dl));
  }
  return ch;
}

/// The channels of the manifest; keys other than those read are passed over.
base::Result<Channels> DecodeManifest(std::string_view body) {
  auto parsed = base::ParseJSON(body);
  if (!parsed) return base::Fail(parsed.error());
  const nlohmann::json& top = *parsed;
  Channels out;
  if (top.is_null()) return out;
  if (!top.is_object()) return base::Fail(WrongKind("the manifest", top, "an object"));
  const nlohmann::json* channels = Field(top, "channels");
  if (!channels || channels->is_null()) return out;
  if (!channels->is_object()) return base::Fail(WrongKind("channels", *channels, "an object"));
  for (auto it = channels->begin(); it != channels->end(); ++it) {
    auto ch = DecodeChannel(it.value(), "channels." + it.key());
    if (!ch) return base::Fail(ch.error());
    out[it.key()] = std::move(*ch);
  }
  return out;
}

/// A version names a folder of the cache: only a plain name is taken.
bool UsableVersion(std::string_view v) {
  if (v.empty() || v == "." || v == ".." || v.size() > 64) return false;
  for (char c : v) {
    const bool ok =
        (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// ---- requests ----

bool IsHTTPS(std::string_view url) { return url.size() > 8 && base::EqualFold(url.substr(0, 8), "https://"); }

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

/// GETs the address, following redirects by hand so that every address
/// fetched is an HTTPS one. The final answer, whatever its status.
base::Result<httpc::Response> Get(const httpc::Client& client, std::string url, httpc::Request req) {
  req.method = "GET";
  req.timeout = kRequestLimit;
  for (int hop = 0;; ++hop) {
    if (!IsHTTPS(url)) {
      return base::Fail(base::Format("GET %s: only HTTPS addresses are fetched", httpc::RedactURL(url)));
    }
    req.url = url;
    auto resp = client.Do(req);
    if (!resp) return base::Fail(resp.error());
    if (!IsRedirect(resp->status) || resp->redirectURL.empty()) return resp;
    if (hop + 1 >= kMaxRedirects) {
      return base::Fail(base::Format("GET %s: stopped after %d redirects", httpc::RedactURL(url), kMaxRedirects));
    }
    url = resp->redirectURL;
  }
}

httpc::Client::Options ClientOptions(const BrowserSources& sources) {
  httpc::Client::Options o;
  o.caFile = sources.ca_file;
  o.followRedirects = false;
  o.timeout = kRequestLimit;
  return o;
}

/// The file that makes a version's folder an install, written last.
constexpr std::string_view kInstalledMarker = ".installed";

/// Downloads and unpacks the archive into folder, makes the program (its
/// path inside folder) runnable and writes the marker. The program's final
/// path names it when it is missing.
base::Status Install(const httpc::Client& client, const std::string& url, const std::string& folder,
                     const std::string& program_in_folder, const std::string& final_program) {
  if (auto st = base::MkdirAll(folder, 0755); !st) return st;
  const std::string zip = folder + "/shell.zip";
  if (auto st = DownloadFile(client, url, zip); !st) return base::Fail(base::Errorf("download shell: %w", st.error()));
  if (auto st = Unzip(zip, folder); !st) return base::Fail(base::Errorf("unzip shell: %w", st.error()));
  ::unlink(zip.c_str());
  const std::string program = folder + program_in_folder;
  if (!FileExists(program)) {
    return base::Fail(base::Format("downloaded shell but executable not found at %s", final_program));
  }
  // An archive without modes leaves the program unrunnable; it is made so.
  struct stat st {};
  if (::stat(program.c_str(), &st) == 0 && (st.st_mode & 0100) == 0) {
    if (::chmod(program.c_str(), (st.st_mode & 07777) | 0755) != 0) {
      return base::Fail(base::PathError("chmod", program, errno));
    }
  }
  return base::WriteFileAtomic(folder + "/" + std::string(kInstalledMarker), "", 0644);
}

}  // namespace

bool FileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

std::vector<std::string> BrowserCandidates(const std::string& root) {
  std::string base = root;
  while (!base.empty() && base.back() == '/') base.pop_back();
  // Where the makers' own packages put the programs that /usr/bin links to.
  return {
      base + "/opt/google/chrome/chrome",
      base + "/opt/microsoft/msedge/msedge",
      base + "/opt/brave.com/brave/brave",
  };
}

std::string FindInstalledBrowser(const std::string& root) {
  for (const std::string& p : BrowserCandidates(root)) {
    if (FileExists(p)) return p;
  }
  const std::string path = base::Getenv("PATH");
  for (const char* name : {"google-chrome", "google-chrome-stable", "chromium", "chromium-browser", "microsoft-edge",
                           "microsoft-edge-stable", "brave-browser"}) {
    if (auto found = base::LookPath(name, path)) return *found;
  }
  return "";
}

base::Result<std::string> CacheRoot() {
  std::string dir = base::Getenv("XDG_CACHE_HOME");
  if (dir.empty() || dir[0] != '/') {
    auto home = base::HomeDir();
    if (!home) return base::Fail(base::Error("neither $XDG_CACHE_HOME nor $HOME are defined"));
    dir = *home + "/.cache";
  }
  return dir + "/quenlor/brindlecast";
}

std::string HeadlessShellPath(const std::string& cache_root, const std::string& version) {
  return cache_root + "/chrome-headless-shell/" + version + "/chrome-headless-shell-" +
         std::string(kHeadlessShellPlatform) + "/" + std::string(kHeadlessShellProgram);
}

base::Status DownloadFile(const httpc::Client& client, const std::string& url, const std::string& path) {
  // The answer goes into a file of its own beside the target, which takes
  // the target's place only once the whole body has arrived.
  httpc::Request req;
  req.maxResponseBytes = kMaxArchiveBytes;
  req.sinkOnlySuccess = true;
  httpc::FileDownload to;
  to.path = path;
  to.sync = true;
  to.check_answer = [](const httpc::Response& resp) -> base::Status {
    if (resp.status != 200) return base::Fail(base::Format("HTTP %d", resp.status));
    return base::Ok();
  };
  return httpc::DownloadToFile([&](httpc::Request r) { return Get(client, url, std::move(r)); }, std::move(req), to);
}

base::Status Unzip(const std::string& archive_path, const std::string& dest) {
  return internal::UnzipWithin(archive_path, dest, kMaxUnpackedBytes);
}

namespace internal {
base::Status UnzipWithin(const std::string& archive_path, const std::string& dest, uint64_t max_bytes) {
  // The shell needs no links: each entry becomes a folder or a plain file,
  // and names are taken as paths inside dest.
  unpack::ExtractLimits limits;
  limits.max_total = max_bytes;
  limits.max_entry = std::numeric_limits<uint64_t>::max();
  limits.max_entries = std::numeric_limits<uint64_t>::max();
  limits.max_ratio = 0;
  unpack::ExtractRules rules;
  rules.plain_files = true;
  rules.join_names = true;
  rules.keep_times = false;
  auto st = unpack::ExtractByKind(archive_path, dest, unpack::ArchiveKind::kZip, limits, rules);
  if (!st && st.error().Is(unpack::kTooLarge)) {
    return base::Fail(base::Format("unpacked size over %d bytes", max_bytes));
  }
  return st;
}
}  // namespace internal

base::Result<std::string> DownloadHeadlessShell(const BrowserSources& sources) {
  auto root = CacheRoot();
  if (!root) return base::Fail(root.error());
  httpc::Client client(ClientOptions(sources));

  auto resp = Get(client, sources.manifest_host + std::string(kChromeForTestingManifest), httpc::Request{});
  if (!resp) return base::Fail(base::Errorf("fetch versions manifest: %w", resp.error()));
  if (resp->status != 200) return base::Fail(base::Format("versions manifest: HTTP %d", resp->status));
  auto channels = DecodeManifest(resp->body);
  if (!channels) return base::Fail(base::Errorf("parse versions manifest: %w", channels.error()));

  auto stable = channels->find("Stable");
  if (stable == channels->end()) return base::Fail("versions manifest has no Stable channel");
  const Channel& ch = stable->second;
  const HeadlessDownload* pick = nullptr;
  for (const HeadlessDownload& d : ch.downloads) {
    if (d.platform == kHeadlessShellPlatform) {
      pick = &d;
      break;
    }
  }
  if (!pick) {
    return base::Fail(base::Format("no chrome-headless-shell download for platform %q (version %s)",
                                   kHeadlessShellPlatform, ch.version));
  }
  // The version becomes a folder of the cache: a name that would lead
  // elsewhere is never used as one.
  if (!UsableVersion(ch.version)) {
    return base::Fail(base::Format("versions manifest names an unusable version %q", ch.version));
  }

  // Runs that start together install one after the other: the second finds
  // the first one's program instead of unpacking over it while it starts.
  const std::string shells = *root + "/chrome-headless-shell";
  if (auto st = base::MkdirAll(shells, 0755); !st) return base::Fail(st.error());
  auto lock = base::FileLock::Acquire(shells + "/.install.lock");
  if (!lock) return base::Fail(lock.error());
  // A version's folder is an install only with its marker: the folder is
  // unpacked under another name and takes the version's name when whole,
  // so an unpack cut short (a full disk, a killed run) is never taken.
  const std::string dir = shells + "/" + ch.version;
  const std::string program = HeadlessShellPath(*root, ch.version);
  if (FileExists(program) && FileExists(dir + "/" + std::string(kInstalledMarker))) return program;

  Print(sources, base::Format("  downloading chrome-headless-shell %s (%s)…", ch.version, kHeadlessShellPlatform));
  const std::string staging = shells + "/.unpack-" + ch.version;
  std::error_code ec;
  std::filesystem::remove_all(staging, ec);
  auto result = Install(client, pick->url, staging, program.substr(dir.size()), program);
  if (result) {
    std::filesystem::remove_all(dir, ec);
    if (::rename(staging.c_str(), dir.c_str()) != 0) result = base::Fail(base::PathError("rename", staging, errno));
  }
  if (!result) {
    std::filesystem::remove_all(staging, ec);
    return base::Fail(result.error());
  }
  Print(sources, base::Format("  chrome-headless-shell ready: %s", program));
  return program;
}

base::Result<ResolvedBrowser> ResolveBrowser() { return ResolveBrowser(BrowserSources{}); }

base::Result<ResolvedBrowser> ResolveBrowser(const BrowserSources& sources) {
  const std::string named(base::TrimSpace(base::Getenv("QUENLOR_CHROME")));
  if (!named.empty()) {
    if (FileExists(named)) return ResolvedBrowser{named, false};
    return base::Fail(base::Format("$QUENLOR_CHROME points at %q which does not exist", named));
  }
  if (std::string found = FindInstalledBrowser(sources.system_root); !found.empty()) {
    Print(sources, base::Format("  using installed browser: %s", found));
    return ResolvedBrowser{found, false};
  }
  Print(sources, "  no installed Chromium-based browser found — fetching chrome-headless-shell…");
  auto shell = DownloadHeadlessShell(sources);
  if (!shell) {
    return base::Fail(base::Errorf(
        "no browser installed and auto-download failed: %w (install Chrome/Edge/Brave, or set $QUENLOR_CHROME to a "
        "Chromium binary)",
        shell.error()));
  }
  return ResolvedBrowser{*shell, true};
}

}  // namespace quenlor::brindlecast
