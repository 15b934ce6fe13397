// Google Play: the one request routine of every Play call, the bundle upload
// to a track, a track's status, and the prepared signing folder that the
// "play-bundle" task builds with.
//
// A signing folder is "quenlor-publish-<random>" in the private runtime
// folder (0700): the keystore "upload.keystore" (0600), the Gradle user home
// "gradle-home" (0700) with "gradle.properties" (0600) and links to the
// user's Gradle caches and wrapper, the empty lock file "lease", and, while
// a build that was handed the folder has not started, the marker
// "build-pending". The "play-bundle" script (agent/internal/tasks) holds a
// shared flock on the lease while it runs and removes the folder when it
// ends and can lock the lease exclusively without waiting. The Manager
// removes a folder only while it holds that exclusive lock itself (or when
// the folder has no lease, which no build starts in), and never one handed
// to a build that has not taken the lease yet, so no folder goes while a
// build uses it. Each preparation sweeps every other folder of ours that is
// free; deleting the upload key sweeps them all, handed out or not.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <limits>

#include "agent/internal/appdetect/appdetect.h"
#include "agent/internal/publish/internal.h"
#include "pkg/base/base64.h"
#include "pkg/base/file.h"
#include "pkg/base/format.h"
#include "pkg/base/json.h"
#include "pkg/base/platform.h"
#include "pkg/base/random.h"
#include "pkg/base/strings.h"
#include "pkg/base/utf8.h"

namespace quenlor::publish {
namespace {

constexpr size_t kMaxAnswer = 1 << 20;
// The largest ~/.gradle/gradle.properties carried into the signing home.
constexpr size_t kMaxUserProperties = 1 << 20;

// The signing folder's names; the "play-bundle" script knows the same ones
// (agent/internal/tasks/settings.h).
constexpr std::string_view kFolderPrefix = "quenlor-publish-";
constexpr std::string_view kLeaseFile = "lease";
constexpr std::string_view kPendingFile = "build-pending";
constexpr std::string_view kKeystoreFile = "upload.keystore";
constexpr std::string_view kGradleHome = "gradle-home";

constexpr std::string_view kNoApp =
    "No app with this package name is available to the service account on Google Play. Create it in the Play "
    "Console (and grant the service account access) first.";

std::string seg(std::string_view s) { return httpc::EscapePathSegment(s); }

std::string editURL(const State& s, const std::string& package_name) {
  return playAPIBase(s) + "/applications/" + seg(package_name) + "/edits";
}

std::string trackURL(const State& s, const std::string& package_name, const std::string& edit,
                     const std::string& track) {
  return editURL(s, package_name) + "/" + seg(edit) + "/tracks/" + seg(track);
}

// The bundle upload's own time limit. A real .aab is tens of MiB, which the
// shared 20-second limit would cut off on most uplinks, so the upload gets
// two minutes plus one second per 128 KiB of the file (a 1 Mbit/s uplink):
// about ten minutes for 64 MiB. The agent's stop still ends it at once.
std::chrono::milliseconds uploadLimit(uint64_t size) {
  return std::chrono::minutes(2) + std::chrono::seconds(size / (128 * 1024));
}

// The stored service account; the bad-argument errors both Play operations share.
base::Result<std::shared_ptr<const GoogleCred>> playAccount(const State& s, const std::string& package_name) {
  if (package_name.empty()) return base::Fail(InvalidArg("package name is required"));
  auto cred = s.google();
  if (!cred) return base::Fail(InvalidArg("no Google Play credential configured"));
  return cred;
}

// ---------------------------------------------------------------------------
// gradle.properties

void appendUnicodeEscape(std::string& out, uint32_t unit) {
  static constexpr char kDigits[] = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kDigits[(unit >> shift) & 0xF];
}

// A value for the properties format that reads back as exactly v: the
// format's special characters escaped, and everything outside printable
// ASCII as \uXXXX (Gradle reads the file as ISO 8859-1), so that no value
// can end its line, continue it or start a property of its own.
std::string propertyValue(std::string_view v) {
  std::string out;
  for (size_t i = 0; i < v.size();) {
    const unsigned char c = static_cast<unsigned char>(v[i]);
    if (c < 0x80) {
      switch (c) {
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\f': out += "\\f"; break;
        case ':': out += "\\:"; break;
        case '=': out += "\\="; break;
        case ' ': out += i == 0 ? "\\ " : " "; break;
        default:
          if (c < 0x20 || c == 0x7f) {
            appendUnicodeEscape(out, c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    auto [r, len] = base::DecodeRune(v.substr(i));
    if (len == 1) {
      appendUnicodeEscape(out, c);  // not UTF-8: the byte as the ISO 8859-1 character
    } else if (r > 0xFFFF) {
      const uint32_t u = static_cast<uint32_t>(r) - 0x10000;
      appendUnicodeEscape(out, 0xD800 + (u >> 10));
      appendUnicodeEscape(out, 0xDC00 + (u & 0x3FF));
    } else {
      appendUnicodeEscape(out, static_cast<uint32_t>(r));
    }
    i += len;
  }
  return out;
}

// Whether the last line of text ends in an odd run of backslashes, so that
// the properties format would join the next line to it.
bool continuesLine(std::string_view text) {
  size_t n = 0;
  for (size_t i = text.size(); i > 0 && text[i - 1] == '\\'; --i) ++n;
  return n % 2 == 1;
}

std::string gradleProperties(const std::optional<std::string>& own, const std::string& keystore,
                             const GoogleSignCred& cred) {
  std::string out;
  if (own) {
    out = *own + "\n";
    // A last line that ends in a continuation would swallow the first
    // signing line; an empty line ends it.
    if (continuesLine(*own)) out += "\n";
  }
  const std::string& keyPassword = cred.KeyPassword.empty() ? cred.StorePassword : cred.KeyPassword;
  out += "android.injected.signing.store.file=" + propertyValue(keystore) + "\n";
  out += "android.injected.signing.store.password=" + propertyValue(cred.StorePassword) + "\n";
  out += "android.injected.signing.key.alias=" + propertyValue(cred.KeyAlias) + "\n";
  out += "android.injected.signing.key.password=" + propertyValue(keyPassword) + "\n";
  return out;
}

// ---------------------------------------------------------------------------
// Signing folders. Every function here runs with s.signMu held.

base::Status createEmpty(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return base::Fail(base::PathError("create", path, errno));
  ::close(fd);
  return base::Ok();
}

// Removes the folder when nothing holds its lease: with the exclusive lock
// taken without waiting, so a build holding it shared keeps its folder (and
// removes it itself when it ends). A folder without a lease is a leftover of
// a preparation that broke off; no build ever starts in one.
void removeIfFree(const std::string& folder) {
  const std::string lease = base::JoinPath(folder, kLeaseFile);
  if (!base::ExistsNoFollow(lease)) {
    base::RemoveTree(folder);
    return;
  }
  auto lock = base::FileLock::Acquire(lease, true, false);
  if (!lock) return;
  base::RemoveTree(folder);
}

// Removes every signing folder of ours but `keep` that no build holds; with
// honourPending, also keeps those handed to a build that has not started.
void sweep(State& s, const std::string& keep, bool honourPending) {
  auto root = base::PrivateRuntimeDir();
  if (!root) return;
  const auto names = base::ListNames(*root).value_or(std::vector<std::string>{});
  std::set<std::string> seen;
  for (const auto& name : names) {
    if (!base::HasPrefix(name, kFolderPrefix)) continue;
    const std::string folder = base::JoinPath(*root, name);
    seen.insert(folder);
    if (folder == keep) continue;
    struct stat st;
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
    if (honourPending && s.signingPending.count(folder) &&
        base::ExistsNoFollow(base::JoinPath(folder, kPendingFile))) {
      continue;
    }
    s.signingPending.erase(folder);
    removeIfFree(folder);
  }
  std::erase_if(s.signingPending, [&](const std::string& f) { return !seen.count(f); });
}

struct Made {
  std::string folder;
  std::string home;
};

// Makes a new signing folder for the key; on any failure nothing of it stays.
base::Result<Made> makeSigningFolder(const GoogleSignCred& cred, const std::string& keystore,
                                     bool forBuild) {
  auto root = base::PrivateRuntimeDir();
  if (!root) return base::Fail(root.error());
  auto tail = base::RandomHex(8);
  if (!tail) return base::Fail(tail.error());
  Made m;
  m.folder = base::JoinPath(*root, std::string(kFolderPrefix) + *tail);
  if (::mkdir(m.folder.c_str(), 0700) != 0) return base::Fail(base::PathError("mkdir", m.folder, errno));
  m.home = base::JoinPath(m.folder, kGradleHome);
  auto fill = [&]() -> base::Status {
    if (auto st = createEmpty(base::JoinPath(m.folder, kLeaseFile)); !st) return st;
    const std::string keyFile = base::JoinPath(m.folder, kKeystoreFile);
    if (auto st = base::WriteFileAtomic(keyFile, keystore, 0600); !st) return st;
    if (auto st = base::MkdirAll(m.home, 0700); !st) return st;
    std::optional<std::string> own;
    if (auto home = base::HomeDir()) {
      const std::string dotGradle = base::JoinPath(*home, ".gradle");
      for (const char* name : {"caches", "wrapper"}) {
        const std::string target = base::JoinPath(dotGradle, name);
        // A link that cannot be made only costs Gradle a fresh download.
        if (base::IsDir(target) && ::symlink(target.c_str(), base::JoinPath(m.home, name).c_str()) != 0) continue;
      }
      // Only a regular file is read (a FIFO put there must not hang us).
      if (auto text = base::ReadRegularFile(base::JoinPath(dotGradle, "gradle.properties"), kMaxUserProperties)) {
        own = std::move(*text);
      }
    }
    const std::string props = gradleProperties(own, keyFile, cred);
    if (auto st = base::WriteFileAtomic(base::JoinPath(m.home, "gradle.properties"), props, 0600); !st) return st;
    if (forBuild) {
      if (auto st = createEmpty(base::JoinPath(m.folder, kPendingFile)); !st) return st;
    }
    return base::Ok();
  };
  if (auto st = fill(); !st) {
    base::RemoveTree(m.folder);
    return base::Fail(st.error());
  }
  return m;
}

base::Result<v1::PublishGooglePrepareResult> prepareSigning(State& s, bool forBuild) {
  v1::PublishGooglePrepareResult res;
  auto cred = s.googleSigning();
  if (!cred) return res;
  auto keystore = base::Base64Decode(cred->KeystoreB64);
  if (!keystore) return base::Fail("decode stored keystore: not valid base64");

  Made made;
  {
    std::lock_guard l(s.signMu);
    auto m = makeSigningFolder(*cred, *keystore, forBuild);
    if (!m) return base::Fail(m.error());
    made = std::move(*m);
    if (forBuild) s.signingPending.insert(made.folder);
    sweep(s, made.folder, true);
  }
  bool current;
  {
    std::unique_lock l(s.mu);
    current = s.stored.GoogleSigning == cred;
    if (current) s.googleTmp = made.folder;
  }
  if (!current) {
    // The key was replaced or deleted meanwhile; its folders were dropped
    // then, and this one must not outlive it either.
    std::lock_guard l(s.signMu);
    s.signingPending.erase(made.folder);
    base::RemoveTree(made.folder);
    return base::Fail("the upload key changed while it was being prepared; try again");
  }
  res.set_gradle_user_home(made.home);
  res.set_signing(true);
  return res;
}

struct Bundle {
  std::string path;
  struct timespec mtime {};
};

// The regular files "<dir>/*.aab".
void bundlesIn(const std::string& dir, std::vector<Bundle>& out) {
  auto names = base::ListNames(dir);
  if (!names) return;
  for (const auto& name : *names) {
    if (!base::HasSuffix(name, ".aab")) continue;
    Bundle b{base::JoinPath(dir, name)};
    struct stat st;
    if (::stat(b.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    b.mtime = st.st_mtim;
    out.push_back(std::move(b));
  }
}

constexpr std::string_view kReleaseOutputs = "build/outputs/bundle/release";

}  // namespace

std::string playAPIBase(const State& s) { return s.deps.endpoints.playHost + "/androidpublisher/v3"; }
std::string playUploadBase(const State& s) { return s.deps.endpoints.playHost + "/upload/androidpublisher/v3"; }

Reply playJSON(const State& s, const std::string& token, std::string_view method, const std::string& url,
               const nlohmann::json* body, nlohmann::json* out) {
  httpc::Request req;
  req.method = std::string(method);
  req.url = url;
  if (body) {
    req.body = base::EncodeJSON(*body, {.escape_html = false});
    req.headers.emplace_back("Content-Type", "application/json");
  }
  req.headers.emplace_back("Authorization", "Bearer " + token);
  req.maxResponseBytes = kMaxAnswer;
  auto resp = s.send(std::move(req));
  if (!resp) return {0, base::Fail(resp.error())};
  const int status = resp->status;
  if (status < 200 || status > 299) return {status, base::Fail(playAPIError(resp->body))};
  if (out && !resp->body.empty()) {
    auto j = base::ParseJSON(resp->body);
    if (!j) return {status, base::Fail(base::Errorf("decode response: %w", j.error()))};
    *out = std::move(*j);
  }
  return {status, base::Ok()};
}

std::string playAPIError(std::string_view body) {
  if (auto j = base::ParseJSON(body)) {
    if (const auto* e = base::GetMember(*j, "error")) {
      if (auto m = base::GetString(*e, "message"); m && !m->empty()) return *m;
    }
  }
  const std::string_view t = base::TrimSpace(body);
  return t.empty() ? "empty error response" : std::string(t);
}

base::Result<std::string> findNewestAAB(const std::string& project_path) {
  if (project_path.empty()) return base::Fail(InvalidArg("project path is required"));
  std::vector<Bundle> found;
  auto under = [&](const std::string& root) {
    bundlesIn(base::JoinPath(root, "android/app/" + std::string(kReleaseOutputs)), found);
    bundlesIn(base::JoinPath(root, "app/" + std::string(kReleaseOutputs)), found);
  };
  under(project_path);
  for (const auto& name : base::ListNames(project_path).value_or(std::vector<std::string>{})) {
    bundlesIn(base::JoinPath(base::JoinPath(project_path, name), kReleaseOutputs), found);
  }
  const auto info = appdetect::Detect(project_path);
  if (!info.AppDir.empty()) under(base::JoinPath(project_path, info.AppDir));
  if (found.empty()) {
    return base::Fail(base::Format("no release .aab found under %s \u2014 did the bundle build succeed?", project_path));
  }
  std::stable_sort(found.begin(), found.end(), [](const Bundle& a, const Bundle& b) {
    return a.mtime.tv_sec != b.mtime.tv_sec ? a.mtime.tv_sec > b.mtime.tv_sec : a.mtime.tv_nsec > b.mtime.tv_nsec;
  });
  return found.front().path;
}

void dropSigningFolders(State& s) {
  std::lock_guard l(s.signMu);
  sweep(s, "", false);
}

void sweepSigningFolders(State& s) {
  std::lock_guard l(s.signMu);
  sweep(s, "", true);
}

base::Result<v1::PublishGooglePrepareResult> Manager::GooglePrepare() { return prepareSigning(*s_, false); }

base::Result<std::string> Manager::PlaySigningHome() {
  auto res = prepareSigning(*s_, true);
  if (!res) return base::Fail(res.error());
  return res->gradle_user_home();
}

base::Result<v1::PublishGoogleUploadResult> Manager::PlayUpload(const std::string& package_name,
                                                                const std::string& project_path,
                                                                const std::string& track) {
  const State& s = *s_;
  auto cred = playAccount(s, package_name);
  if (!cred) return base::Fail(cred.error());
  auto aab = findNewestAAB(project_path);
  if (!aab) return base::Fail(aab.error());
  auto token = googleAccessToken(s, **cred);
  if (!token) return base::Fail(token.error());

  nlohmann::json edit;
  if (auto r = playJSON(s, *token, "POST", editURL(s, package_name), nullptr, &edit); !r.ok()) {
    return base::Fail(r.error().Wrap("open edit"));
  }
  const std::string editID = base::GetString(edit, "id").value_or("");
  if (editID.empty()) return base::Fail("open edit: the answer holds no edit id");

  // The file is only checked here; the client opens it again and streams it.
  int fd = ::open(aab->c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::PathError("open", *aab, errno));
  struct stat st;
  const int statErr = ::fstat(fd, &st) == 0 ? 0 : errno;
  ::close(fd);
  if (statErr != 0) return base::Fail(base::PathError("stat", *aab, statErr));
  const uint64_t size = static_cast<uint64_t>(st.st_size);

  httpc::Request up;
  up.method = "POST";
  up.url = playUploadBase(s) + "/applications/" + seg(package_name) + "/edits/" + seg(editID) +
           "/bundles?uploadType=media";
  up.headers = {{"Authorization", "Bearer " + *token}, {"Content-Type", "application/octet-stream"}};
  up.bodyFile = *aab;
  up.bodyFileSize = size;
  up.timeout = uploadLimit(size);
  up.stop = &s.deps.stop;
  up.maxResponseBytes = kMaxAnswer;
  auto resp = s.http->Do(up);
  if (!resp) return base::Fail(resp.error().Wrap("upload bundle"));
  if (resp->status != 200) return base::Fail("upload bundle: " + playAPIError(resp->body));
  std::optional<int64_t> code;
  if (auto j = base::ParseJSON(resp->body)) {
    if (const auto* v = base::GetMember(*j, "versionCode")) code = versionCode(*v);
  }
  if (!code || *code == 0) return base::Fail("bundle upload returned no version code");

  const std::string trackName = track.empty() ? "internal" : track;
  const nlohmann::json body = {
      {"track", trackName},
      {"releases", nlohmann::json::array({{{"status", "completed"}, {"versionCodes", {*code}}}})},
  };
  if (auto r = playJSON(s, *token, "PUT", trackURL(s, package_name, editID, trackName), &body, nullptr); !r.ok()) {
    return base::Fail(r.error().Wrap("assign track"));
  }
  if (auto r = playJSON(s, *token, "POST", editURL(s, package_name) + "/" + seg(editID) + ":commit", nullptr, nullptr);
      !r.ok()) {
    return base::Fail(r.error().Wrap("commit edit"));
  }
  v1::PublishGoogleUploadResult res;
  res.set_version_code(*code);
  res.set_track(trackName);
  const std::string file = aab->substr(aab->rfind('/') + 1);
  res.set_detail(base::Format("Uploaded %s (version code %d) to the %s track.", file, *code, trackName));
  return res;
}

base::Result<v1::PublishGoogleAppStatusResult> Manager::PlayAppStatus(const std::string& package_name,
                                                                      const std::string& track) {
  const State& s = *s_;
  auto cred = playAccount(s, package_name);
  if (!cred) return base::Fail(cred.error());
  auto token = googleAccessToken(s, **cred);
  if (!token) return base::Fail(token.error());

  v1::PublishGoogleAppStatusResult res;
  nlohmann::json edit;
  if (auto r = playJSON(s, *token, "POST", editURL(s, package_name), nullptr, &edit); !r.ok()) {
    if (r.status == 404) {
      res.set_exists(false);
      res.set_detail(std::string(kNoApp));
      return res;
    }
    return base::Fail(r.error());
  }
  const std::string editID = base::GetString(edit, "id").value_or("");
  if (editID.empty()) return base::Fail("open edit: the answer holds no edit id");
  struct DeleteEdit {
    const State& s;
    const std::string& token;
    std::string url;
    ~DeleteEdit() { (void)playJSON(s, token, "DELETE", url, nullptr, nullptr); }
  } deleteEdit{s, *token, editURL(s, package_name) + "/" + seg(editID)};

  const std::string trackName = track.empty() ? "internal" : track;
  res.set_exists(true);
  res.set_track(trackName);
  nlohmann::json got;
  if (auto r = playJSON(s, *token, "GET", trackURL(s, package_name, editID, trackName), nullptr, &got); !r.ok()) {
    res.set_detail("app found; track status unavailable: " + r.error().message());
    return res;
  }
  if (const auto* releases = base::GetMember(got, "releases"); releases && releases->is_array()) {
    for (const auto& rel : *releases) {
      const auto* codes = base::GetMember(rel, "versionCodes");
      if (!codes || !codes->is_array()) continue;
      std::optional<int64_t> last;
      for (const auto& c : *codes) {
        if (auto v = versionCode(c)) last = v;
      }
      if (!last) continue;
      res.set_has_release(true);
      res.set_version_code(*last);
      res.set_status(base::GetString(rel, "status").value_or(""));
      return res;
    }
  }
  res.set_detail("app found; no release on the " + trackName + " track yet");
  return res;
}

// A version code as Google writes it (a decimal string) or as a JSON number.
std::optional<int64_t> versionCode(const nlohmann::json& v) {
  if (v.is_number_unsigned()) {
    const uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  if (!v.is_string()) return std::nullopt;
  const std::string& t = v.get_ref<const std::string&>();
  int64_t n = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  if (t.empty() || ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return n;
}

base::Result<std::string> playRequestToken(const State& s) {
  std::shared_ptr<const GoogleCred> cred = s.google();
  if (!cred) return base::Fail(InvalidArg("no Google Play credential configured"));
  return googleAccessToken(s, *cred);
}

}  // namespace quenlor::publish
