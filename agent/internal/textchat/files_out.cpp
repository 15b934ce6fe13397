// Files the assistant's reply names: found inside the chat's folders,
// judged (secret names, places and contents are never sent) and uploaded
// through the relay as a streamed multipart form.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <re2/re2.h>

#include "agent/internal/textchat/internal.h"
#include "pkg/base/file.h"
#include "pkg/base/format.h"
#include "pkg/base/mediatype.h"
#include "pkg/base/strings.h"
#include "pkg/safepath/safepath.h"

namespace quenlor::textchat {

namespace {

using namespace std::chrono_literals;

constexpr size_t kMaxFiles = 10;
constexpr int64_t kMaxPhotoBytes = 10485760;
/// Contents are searched in windows of this size, so no file is held whole.
constexpr size_t kScanWindow = 4194304;
constexpr size_t kMinValueBytes = 8;
constexpr auto kSendLimit = 5min;

const RE2& reFileRef() {
  static const RE2 re(R"((!?)\[([^\]\n]*)\]\(<?([^)\s>]+)>?\))");
  return re;
}

/// The extension of the path's last element, from its last "." ("" for none).
std::string extension(std::string_view path) {
  const std::string name = base::PathBase(path);
  const size_t dot = name.rfind('.');
  return dot == std::string::npos ? "" : name.substr(dot);
}

bool isAbs(std::string_view p) { return !p.empty() && p.front() == '/'; }

/// The stored secret values long enough to search a file's contents for.
std::vector<std::string> scanValues(std::vector<std::string> all) {
  std::vector<std::string> values;
  for (std::string& v : all)
    if (v.size() >= kMinValueBytes) values.push_back(std::move(v));
  return values;
}

/// The chat's folders with their links followed, the ones that exist.
std::vector<std::string> chatRoots(const Chat& c) {
  std::vector<std::string> roots;
  for (const std::string& folder : {c.Cwd, c.Project})
    if (!folder.empty())
      if (auto real = realPath(folder)) roots.push_back(*real);
  return roots;
}

bool insideAny(const std::vector<std::string>& roots, const std::string& path) {
  return std::any_of(roots.begin(), roots.end(),
                     [&](const std::string& root) { return safepath::RelInside(root, path).has_value(); });
}

/// Whether a file outFiles found may still go: its path still resolves to
/// itself (no link was put anywhere on it since), names no secret and lies
/// inside the chat's folders. A file that is gone passes, so the upload
/// tells that it is.
bool stillSendable(const std::string& path, const Chat& c) {
  auto real = realPath(path);
  if (!real) {
    struct stat st;
    return errno == ENOENT && ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
  }
  return *real == path && !secretFile(*real) && insideAny(chatRoots(c), *real);
}

}  // namespace

std::string engine::outFiles(const std::string& text, const Chat& c, std::vector<OutFile>* files) {
  std::string out;
  // The stored values are read once for every reference of the text.
  const std::vector<std::string> values = d.Secrets ? scanValues(d.Secrets()) : std::vector<std::string>{};
  re2::StringPiece input(text);
  re2::StringPiece g[4];
  size_t pos = 0;
  while (pos < text.size() && reFileRef().Match(input, pos, text.size(), RE2::UNANCHORED, g, 4)) {
    const size_t start = static_cast<size_t>(g[0].data() - text.data());
    const size_t end = start + g[0].size();
    out.append(text, pos, start - pos);
    pos = end;
    const bool image = g[1] == "!";
    const std::string label(base::TrimSpace(std::string_view(g[2].data(), g[2].size())));
    std::string path;
    // A full list keeps every later reference as written, even to a file in it.
    if (files->size() >= kMaxFiles || !localFile(std::string(g[3].data(), g[3].size()), c, values, *files, &path)) {
      out.append(g[0].data(), g[0].size());
      continue;
    }
    auto listed = std::find_if(files->begin(), files->end(), [&](const OutFile& f) { return f.Path == path; });
    if (listed == files->end()) {
      OutFile f;
      f.Path = path;
      f.Name = base::PathBase(path);
      f.Kind = fileKind(path);
      if (image && !label.empty() && !base::EqualFold(label, f.Name)) f.Caption = label;
      files->push_back(std::move(f));
      listed = files->end() - 1;
    }
    if (!image) out += label.empty() ? listed->Name : label;
  }
  if (pos < text.size()) out.append(text, pos, std::string::npos);
  return out;
}

bool engine::localFile(const std::string& target, const Chat& c, const std::vector<std::string>& values,
                        const std::vector<OutFile>& listed, std::string* path) {
  std::string t = target;
  if (t.find("://") != std::string::npos) {
    if (!base::HasPrefix(t, "file://")) return false;
    t = t.substr(7);
  }
  t = t.substr(0, t.find_first_of("?#"));
  if (auto decoded = base::PercentDecode(t)) t = *decoded;
  if (t.empty() || base::HasPrefix(t, "mailto:")) return false;
  // A reference whose own name marks it as secret is refused whatever it resolves to.
  if (secretFile(t)) return false;

  const std::vector<std::string> roots = chatRoots(c);
  std::vector<std::string> candidates;
  if (isAbs(t)) {
    candidates.push_back(t);
  } else {
    for (const std::string& folder : {c.Cwd, c.Project})
      if (!folder.empty()) candidates.push_back(base::JoinPath(folder, t));
  }
  for (const std::string& candidate : candidates) {
    auto real = realPath(candidate);
    if (!real) continue;
    struct stat st;
    if (::stat(real->c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 1) continue;
    if (!insideAny(roots, *real) || secretFile(*real)) continue;
    // A file listed already had its contents searched.
    const bool judged =
        std::any_of(listed.begin(), listed.end(), [&](const OutFile& f) { return f.Path == *real; });
    if (!judged && holdsSecret(*real, st.st_size, values)) continue;
    *path = *real;
    return true;
  }
  return false;
}

bool secretFile(const std::string& path) {
  std::string slashed = path;
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  const std::string name = base::ToLower(base::PathBase(slashed));
  for (std::string_view start : {".env", "id_rsa", "id_ecdsa", "id_ed25519", "credentials", ".git-credentials",
                                 "kubeconfig"})
    if (base::HasPrefix(name, start)) return true;
  for (std::string_view exact : {".npmrc", ".netrc", ".pypirc"})
    if (name == exact) return true;
  const std::string ext = base::ToLower(extension(name));
  for (std::string_view secret : {".p8", ".p12", ".pem", ".pfx", ".jks", ".key", ".keystore", ".mobileprovision"})
    if (ext == secret) return true;
  bool underKube = false;
  const std::vector<std::string> parts = base::Split(slashed, '/');
  for (size_t i = 0; i < parts.size(); i++) {
    const std::string& part = parts[i];
    if (part == ".git" || part == ".ssh") return true;
    // A cluster's kubeconfig: any "config" below a .kube folder.
    if (underKube && i + 1 == parts.size() && name == "config") return true;
    if (part == ".kube") underKube = true;
  }
  return false;
}

bool engine::holdsSecret(const std::string& path, int64_t size, const std::vector<std::string>& values) {
  // Larger files can't be sent at all (SendFile refuses them).
  if (values.empty() || size > kMaxFileBytes) return false;
  size_t longest = 0;
  for (const std::string& v : values) longest = std::max(longest, v.size());

  // Read in windows that overlap by one byte less than the longest value, so
  // every occurrence lies whole in one window; a file that can't be read
  // counts as holding a secret.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return true;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return true;
  }
  std::string window;
  std::string buf(kScanWindow, '\0');
  bool found = false;
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      found = true;
      break;
    }
    if (n == 0) break;
    window.append(buf.data(), static_cast<size_t>(n));
    if (containsValue(window, values)) {
      found = true;
      break;
    }
    if (window.size() >= longest) window.erase(0, window.size() - (longest - 1));
  }
  ::close(fd);
  return found;
}

std::string fileKind(const std::string& path) {
  const std::string ext = base::ToLower(extension(path));
  if (ext == ".png" || ext == ".jpg" || ext == ".jpeg" || ext == ".webp") {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && st.st_size > kMaxPhotoBytes) return "document";
    return "photo";
  }
  if (ext == ".gif") return "animation";
  if (ext == ".mp4" || ext == ".mov" || ext == ".m4v" || ext == ".webm") return "video";
  if (ext == ".mp3" || ext == ".m4a" || ext == ".wav" || ext == ".aac" || ext == ".flac") return "audio";
  return "document";
}

void engine::sendFiles(const std::shared_ptr<peerState>& p, const Chat& c, const std::vector<OutFile>& files) {
  if (!p) return;
  auto ch = channel(p->channel);
  if (!ch) return;
  const std::vector<std::string> values = d.Secrets ? d.Secrets() : std::vector<std::string>{};
  for (const OutFile& file : files) {
    // The reply was texted since outFiles judged the file; a link put in
    // its place meanwhile must not be followed to what it leads to.
    if (!stillSendable(file.Path, c)) continue;
    OutFile f = file;
    f.Caption = redactKeys(f.Caption, values);
    f.Name = redactKeys(f.Name, values);
    base::DeadlineStop limit(stop, kSendLimit);
    if (auto sent = ch->SendFile(limit.stop(), p->to, f); !sent) {
      log.Warn("text file failed", {{"channel", p->channel}, {"file", f.Name}, {"err", sent.error()}});
      reply(p, base::Format("Couldn't send %s: %v. Open the chat in Quenlor to see it.", f.Name, sent.error()));
    }
  }
}

base::Status relayChannel::SendFile(const base::Stop& ctx, const std::string& to, const OutFile& file) {
  // A link is refused, not followed (httpc opens the file the same way).
  struct stat st;
  if (::lstat(file.Path.c_str(), &st) != 0) return base::Fail(base::PathError("stat", file.Path, errno));
  if (!S_ISREG(st.st_mode)) return base::Fail(base::Errorf("open %s: not a regular file", file.Path));
  if (st.st_size > kMaxFileBytes) return base::Fail(kTooBig);

  const std::string type =
      base::MediaTypeByExtension(base::ToLower(extension(file.Name))).value_or("application/octet-stream");

  httpc::Request req;
  req.method = "POST";
  req.url = url("/v1/agent/text/file");
  req.headers = auth();
  req.formFields = {{"channel", name_}, {"to", to}, {"kind", file.Kind}, {"caption", file.Caption}};
  req.formFileHeaders = {"Content-Disposition: form-data; name=\"file\"; filename=" + base::Quote(file.Name),
                         "Content-Type: " + type};
  // The file streams from the disk as the form's last part.
  req.bodyFile = file.Path;
  req.bodyFileSize = static_cast<uint64_t>(st.st_size);
  req.bodyFileNoFollow = true;
  req.timeout = kFileTimeout;
  req.stop = &ctx;
  auto r = files_->Do(req);
  if (!r) return base::Fail(r.error());
  return relayError(name_, *r);
}

}  // namespace quenlor::textchat
