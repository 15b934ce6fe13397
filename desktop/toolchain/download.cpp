#include "desktop/toolchain/download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <thread>

#include "pkg/base/digest.h"
#include "pkg/base/fd.h"
#include "pkg/base/file.h"
#include "pkg/base/hex.h"
#include "pkg/base/platform.h"
#include "pkg/base/strings.h"
#include "pkg/base/url.h"
#include "pkg/httpc/httpc.h"

namespace quenlor::desktop::toolchain {

namespace {

// A download that receives nothing for this long has stalled.
constexpr std::chrono::milliseconds kStallLimit{60000};
constexpr std::chrono::milliseconds kConnectLimit{30000};
// Digest lists and release indexes are short texts.
constexpr std::chrono::milliseconds kTextLimit{60000};
// The writes to the archive file (and the digest's input) go in pieces of this size.
constexpr size_t kWritePiece = 1 << 20;

// The proxy to give the client for this download, "" for none.
base::Result<std::string> ProxyOf(const DownloadDeps& deps) {
  const std::string setting = deps.download_proxy ? deps.download_proxy() : std::string();
  if (setting.empty()) return std::string();
  auto p = ProxyFromSetting(setting);
  if (!p) return base::Fail(p.error().Wrap("proxy " + RedactProxySetting(setting)));
  return *p;
}

httpc::Client MakeClient(const DownloadDeps& deps) {
  httpc::Client::Options opts;
  opts.caFile = deps.ca_file;
  // HTTPS-only downloads follow their redirects by hand, judging each hop.
  opts.followRedirects = !deps.https_only;
  return httpc::Client(opts);
}

constexpr int kMaxRedirects = 10;

bool IsHttps(std::string_view url) { return base::HasPrefix(base::ToLower(url.substr(0, 8)), "https://"); }

base::Error BadStatus(const std::string& url, int status) {
  return base::Error("the server answered with status " + std::to_string(status)).Wrap("bad status from " + url);
}

// The last path segment of an address, without its query.
std::string FileOfUrl(std::string_view url) {
  url = url.substr(0, url.find_first_of("?#"));
  return std::string(url.substr(url.rfind('/') + 1));
}

// Writes pieces of the body to the file and feeds them to the digester on
// a thread of its own, so that both overlap with receiving the next piece.
// At most kQueuedPieces wait, so memory stays flat however large the body.
class PieceWriter {
 public:
  PieceWriter(int fd, std::string path, base::Digester* digest)
      : fd_(fd), path_(std::move(path)), digest_(digest), thread_([this] { Run(); }) {}
  ~PieceWriter() { Finish(); }

  // False once a write has failed (then nothing more is taken).
  bool Put(std::string piece) {
    std::unique_lock lock(mu_);
    room_.wait(lock, [&] { return queue_.size() < kQueuedPieces || error_; });
    if (error_) return false;
    queue_.push_back(std::move(piece));
    ready_.notify_one();
    return true;
  }
  // Waits for every piece to be written; the first write error, if any.
  std::optional<base::Error> Finish() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
      ready_.notify_one();
    }
    if (thread_.joinable()) thread_.join();
    return error_;
  }

 private:
  static constexpr size_t kQueuedPieces = 4;
  void Run() {
    for (;;) {
      std::string piece;
      {
        std::unique_lock lock(mu_);
        ready_.wait(lock, [&] { return !queue_.empty() || done_; });
        if (queue_.empty()) return;
        piece = std::move(queue_.front());
        queue_.pop_front();
        room_.notify_one();
      }
      if (digest_) digest_->Add(piece);
      if (!base::WriteFull(fd_, piece)) {
        std::lock_guard lock(mu_);
        error_ = base::PathError("write", path_, errno);
        queue_.clear();
        room_.notify_all();
        return;
      }
    }
  }
  const int fd_;
  const std::string path_;
  base::Digester* const digest_;
  std::mutex mu_;
  std::condition_variable ready_, room_;
  std::deque<std::string> queue_;
  bool done_ = false;
  std::optional<base::Error> error_;
  std::thread thread_;
};

base::DigestKind KindOf(const ArchiveCheck& check) {
  if (!check.sums_url.empty()) return check.sha1 ? base::DigestKind::kSha1 : base::DigestKind::kSha256;
  if (!check.sha256.empty()) return base::DigestKind::kSha256;
  return base::DigestKind::kSha1;
}

// Compares the arrived archive's digest with the one its host publishes.
base::Status Verify(const DownloadDeps& deps, const ArchiveCheck& check, const std::string& url,
                    const std::string& got) {
  const std::string name = check.file.empty() ? FileOfUrl(url) : check.file;
  const std::string what = "the archive " + name + " failed its verification: ";
  const bool sha1 = KindOf(check) == base::DigestKind::kSha1;
  std::string want;
  if (!check.sums_url.empty()) {
    auto sums = FetchText(deps, check.sums_url);
    if (!sums) return base::Fail(sums.error().Wrap(what + "the published digests can't be read"));
    auto listed = ListedDigest(*sums, name, sha1 ? 40 : 64);
    if (!listed) return base::Fail(what + "its host publishes no digest for it");
    want = *listed;
  } else {
    want = base::ToLower(check.sha256.empty() ? check.sha1_digest : check.sha256);
    if (want.empty()) return base::Fail(what + "no digest is known for it");
  }
  if (want != got) {
    return base::Fail(what + "its " + (sha1 ? "SHA-1" : "SHA-256") + " differs from the one its host publishes");
  }
  return base::Ok();
}

// Makes a private folder (0700, this user's) at a fresh name in the
// temporary folder; something already at that name is never followed or
// reused.
base::Result<std::string> MakeDownloadDir(ToolId tool) {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const std::string base_dir = base::TempDir();
  if (auto st = base::MkdirAll(base_dir); !st) return base::Fail(st.error());
  for (int attempt = 0;; ++attempt) {
    const std::string dir =
        base::JoinPath(base_dir, "quenlor-dl-" + std::string(ToolName(tool)) + "-" + std::to_string(::getpid()) + "-" +
                                     std::to_string(ns < 0 ? 0 : ns + attempt));
    if (::mkdir(dir.c_str(), 0700) != 0) {
      if (errno == EEXIST && attempt < 100) continue;
      return base::Fail(base::PathError("mkdir", dir, errno));
    }
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) return base::Fail(base::PathError("lstat", dir, errno));
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
      return base::Fail("the download folder " + dir + " is not a private folder of this user");
    }
    return dir;
  }
}

// Puts the unpacked folder at dest. It is first moved whole into a sibling
// of dest, so that the old folder goes only once the new one is complete
// beside it; when the temporary folder is on another file system (the
// rename says EXDEV: a bind mount shares the device number, so that is the
// only sure sign) it is copied there instead, and a copy that fails leaves
// the old folder working. Siblings that an earlier run left half copied
// (a crash mid-copy) go first.
base::Status PlaceBeside(const std::string& unpacked, const std::string& dest) {
  const std::string parent = base::DirName(dest);
  if (auto st = base::MkdirAll(parent); !st) return st;
  const std::string partial = base::PathBase(dest) + ".partial-";
  for (const auto& name : base::ListNames(parent).value_or(std::vector<std::string>{})) {
    if (base::HasPrefix(name, partial)) RemoveTree(base::JoinPath(parent, name));
  }
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const std::string beside = dest + ".partial-" + std::to_string(::getpid()) + "-" + std::to_string(ns);
  base::Status st = base::Ok();
  if (::rename(unpacked.c_str(), beside.c_str()) != 0) {
    const int err = errno;
    if (err != EXDEV) return base::Fail(base::PathError("rename", unpacked, err));
    st = CopyDirRecursive(unpacked, beside);
  }
  if (st) st = PlaceExtractedDir(beside, dest);
  // Emptied by the move when it held one top folder, gone when it was moved whole.
  RemoveTree(beside);
  return st;
}

}  // namespace

std::string RedactProxySetting(std::string_view setting) {
  // A scheme is letters, digits, "+", "-" and "." before "://"; anything
  // else there ("u:p://x@h") belongs to the user info.
  size_t start = 0;
  if (const size_t scheme = setting.find("://"); scheme != std::string_view::npos && scheme > 0) {
    bool token = true;
    for (char c : setting.substr(0, scheme)) {
      token = token && (std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.');
    }
    if (token) start = scheme + 3;
  }
  std::string_view rest = setting.substr(start);
  // A proxy setting has no path worth showing: the user info runs to the
  // last "@" of the whole text, whatever it holds.
  if (const size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  rest = rest.substr(0, rest.find_first_of("?#"));
  return std::string(setting.substr(0, start)) + std::string(rest);
}

std::optional<std::string> ListedDigest(std::string_view sums, std::string_view file, size_t hex_len) {
  for (const auto& line : base::Split(sums, '\n')) {
    auto fields = base::Fields(line);
    if (fields.size() != 2 || fields[0].size() != hex_len || !base::HexDecode(fields[0])) continue;
    std::string_view name = fields[1];
    if (base::HasPrefix(name, "*")) name.remove_prefix(1);
    if (base::HasPrefix(name, "./")) name.remove_prefix(2);
    if (name == file) return base::ToLower(fields[0]);
  }
  return std::nullopt;
}

base::Status FetchToFile(const DownloadDeps& deps, const std::string& url, const std::string& path,
                         base::Digester* digest, const std::function<void(uint64_t, std::optional<uint64_t>)>& on_chunk,
                         bool* opened) {
  if (opened) *opened = false;
  auto proxy = ProxyOf(deps);
  if (!proxy) return base::Fail(proxy.error());
  httpc::Client client = MakeClient(deps);

  base::Fd out;
  std::optional<PieceWriter> writer;
  std::optional<base::Error> create_error;
  std::optional<uint64_t> total;
  uint64_t written = 0;
  bool head_seen = false;
  auto create = [&]() -> bool {
    out = base::Fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!out.valid()) {
      create_error = base::PathError("open", path, errno).Wrap("create " + path);
      return false;
    }
    if (opened) *opened = true;
    writer.emplace(out.get(), path, digest);
    return true;
  };
  // The client's chunks are small (a few KiB): they are gathered into
  // pieces of a MiB for the writer.
  std::string pending;
  auto hand_over = [&]() -> bool {
    if (!writer && !create()) return false;
    if (!writer->Put(std::move(pending))) return false;
    pending = std::string();
    pending.reserve(kWritePiece);
    return true;
  };
  pending.reserve(kWritePiece);

  httpc::Request req;
  req.url = url;
  // The archive's own bytes: no content coding that would change the length.
  req.headers = {{"Accept-Encoding", "identity"}};
  req.timeout = std::chrono::milliseconds(0);
  req.connectTimeout = kConnectLimit;
  req.stallTimeout = kStallLimit;
  req.proxy = *proxy;
  req.stop = deps.stop;
  req.maxResponseBytes = std::numeric_limits<size_t>::max();
  req.sinkOnlySuccess = true;
  req.bodyStart = [&](int status, const httpc::Headers& headers) {
    head_seen = true;
    if (status < 200 || status >= 300) return;
    for (const auto& [k, v] : headers) {
      if (base::EqualFold(k, "Content-Length")) {
        if (auto n = base::ParseUint(base::TrimSpace(v))) total = static_cast<uint64_t>(*n);
        break;
      }
    }
  };
  req.bodySink = [&](std::string_view chunk) -> bool {
    pending.append(chunk);
    if (pending.size() >= kWritePiece && !hand_over()) return false;
    written += chunk.size();
    if (on_chunk) on_chunk(written, total);
    return true;
  };
  if (deps.https_only && !IsHttps(url)) {
    return base::Fail(base::Error("the address is not HTTPS").Wrap("request " + url));
  }
  auto resp = client.Do(req);
  for (int hops = 0; deps.https_only && resp && resp->status >= 300 && resp->status < 400 &&
                     !resp->redirectURL.empty();
       ++hops) {
    if (hops == kMaxRedirects) {
      return base::Fail(
          base::Error("more than " + std::to_string(kMaxRedirects) + " redirects").Wrap("request " + url));
    }
    if (!IsHttps(resp->redirectURL)) {
      return base::Fail(base::Error("the server redirected to an address that is not HTTPS").Wrap("request " + url));
    }
    req.url = resp->redirectURL;
    head_seen = false;
    total.reset();
    resp = client.Do(req);
  }
  const bool whole = resp && resp->status >= 200 && resp->status < 300;
  if (whole && !create_error) hand_over();
  std::optional<base::Error> write_error = writer ? writer->Finish() : std::nullopt;
  if (create_error) return base::Fail(*create_error);
  if (write_error) return base::Fail(*write_error);
  if (!resp) {
    if (head_seen) return base::Fail(resp.error().Wrap("download chunk"));
    return base::Fail(resp.error().Wrap("request " + url));
  }
  if (resp->status >= 400) return base::Fail(BadStatus(url, resp->status));
  if (!whole) {
    return base::Fail(base::Error("the server answered with status " + std::to_string(resp->status) + " and no archive")
                          .Wrap("request " + url));
  }
  const int fd = out.release();
  if (::close(fd) != 0) return base::Fail(base::PathError("close", path, errno));
  return base::Ok();
}

base::Result<std::string> ProxyFromSetting(std::string_view setting) {
  std::string p =
      setting.find("://") == std::string_view::npos ? "http://" + std::string(setting) : std::string(setting);
  for (unsigned char c : p) {
    if (c <= 0x20 || c == 0x7f) return base::Fail("the address holds a blank or a control character");
  }
  // The parser's sentences quote parts of the text ("invalid port ..."),
  // which with user info in it may be a piece of the password.
  const bool user_info = setting.find('@') != std::string_view::npos;
  auto parts = base::ParseURL(p);
  if (!parts) return base::Fail(user_info ? base::Error("not a proxy address") : parts.error());
  static const char* const kSchemes[] = {"http", "https", "socks4", "socks4a", "socks5", "socks5h"};
  bool known = false;
  for (const char* s : kSchemes) known = known || parts->scheme == s;
  if (!known) {
    if (user_info) return base::Fail("not a proxy address");
    return base::Fail("unsupported proxy scheme \"" + parts->scheme + "\"");
  }
  if (parts->Host().empty()) return base::Fail("the address names no host");
  return p;
}

std::string ArchiveFileName(ArchiveKind kind) {
  switch (kind) {
    case ArchiveKind::kZip:
      return "archive.zip";
    case ArchiveKind::kTarGz:
      return "archive.tgz";
    case ArchiveKind::kTarBz2:
      return "archive.tar.bz2";
    case ArchiveKind::kTarZst:
      return "archive.tar.zst";
  }
  return "archive";
}

base::Status DownloadAndExtract(const DownloadDeps& deps, ToolId tool, const std::string& url, const std::string& dest,
                                ArchiveKind kind, const std::optional<ArchiveCheck>& check) {
  auto dir = MakeDownloadDir(tool);
  if (!dir) return base::Fail(dir.error());
  // The folder holds a partial archive or unpack after a failure: nothing a
  // later download could use, so it goes either way.
  struct Cleanup {
    std::string dir;
    ~Cleanup() { RemoveTree(dir); }
  } cleanup{*dir};
  const std::string archive = base::JoinPath(*dir, ArchiveFileName(kind));

  EmitDepsProgress(deps.emit, tool, "download", 0.0, kDownloading);
  std::optional<base::Digester> digest;
  if (check) digest.emplace(KindOf(*check));
  auto fetched = FetchToFile(
      deps, url, archive, digest ? &*digest : nullptr, [&](uint64_t written, std::optional<uint64_t> total) {
        std::optional<double> pct;
        if (total) {
          pct = *total == 0 ? 0.0 : std::min(1.0, static_cast<double>(written) / static_cast<double>(*total));
        }
        EmitDepsProgress(deps.emit, tool, "download", pct, kDownloading);
      });
  if (!fetched) return base::Fail(fetched.error().Wrap("download"));
  if (check) {
    if (auto st = Verify(deps, *check, url, base::HexEncode(digest->Sum())); !st) return st;
  }

  EmitDepsProgress(deps.emit, tool, "extract", std::nullopt, kExtracting);
  const std::string unpacked = base::JoinPath(*dir, "x");
  if (auto st = ExtractArchive(archive, unpacked, kind); !st) return st;
  // The archive is no longer needed: its room goes back before a copy.
  ::unlink(archive.c_str());
  return PlaceBeside(unpacked, dest);
}

base::Status DownloadFile(const DownloadDeps& deps, const std::string& url, const std::string& path,
                          const std::optional<ArchiveCheck>& check) {
  std::optional<base::Digester> digest;
  if (check) digest.emplace(KindOf(*check));
  // Only a file this call wrote to goes on a failure: an answer that fails
  // before its body (a 404, a refused proxy) leaves whatever is at path.
  bool opened = false;
  auto fetched = FetchToFile(deps, url, path, digest ? &*digest : nullptr, nullptr, &opened);
  if (!fetched) {
    if (opened) ::unlink(path.c_str());
    return base::Fail(fetched.error().Wrap("download"));
  }
  if (check) {
    if (auto st = Verify(deps, *check, url, base::HexEncode(digest->Sum())); !st) {
      ::unlink(path.c_str());
      return st;
    }
  }
  return base::Ok();
}

base::Result<std::string> FetchText(const DownloadDeps& deps, const std::string& url, size_t max_bytes) {
  auto proxy = ProxyOf(deps);
  if (!proxy) return base::Fail(proxy.error());
  httpc::Client client = MakeClient(deps);
  httpc::Request req;
  req.url = url;
  req.timeout = kTextLimit;
  req.connectTimeout = kConnectLimit;
  req.stallTimeout = kStallLimit;
  req.proxy = *proxy;
  req.stop = deps.stop;
  req.maxResponseBytes = max_bytes;
  auto resp = client.Do(req);
  if (!resp) return base::Fail(resp.error().Wrap("request " + url));
  if (resp->status >= 400) return base::Fail(BadStatus(url, resp->status));
  if (resp->status < 200 || resp->status >= 300) {
    return base::Fail(
        base::Error("the server answered with status " + std::to_string(resp->status)).Wrap("request " + url));
  }
  return std::move(resp->body);
}

}  // namespace quenlor::desktop::toolchain
