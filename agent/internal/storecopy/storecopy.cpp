#include "agent/internal/storecopy/storecopy.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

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
constexpr std::string_view kInvalid = "the copy isn't a valid download";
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

// ---- entries ----

base::Result<std::string> SafeRel(std::string_view name) {
  auto unsafe = [&] { return base::Fail(base::Errorf("the copy has an unsafe file name (%q)", name)); };
  if (name.empty() || name.find('\0') != std::string_view::npos || name.find('\\') != std::string_view::npos ||
      name[0] == '/' || (name.size() >= 2 && name[1] == ':'))
    return unsafe();
  std::vector<std::string> parts;
  for (const std::string& el : base::Split(name, '/')) {
    if (el == "..") return unsafe();
    if (el.empty() || el == ".") continue;
    parts.push_back(el);
  }
  if (parts.empty()) return std::string();
  if (parts[0] == ".git") return unsafe();
  std::string rel;
  for (const std::string& p : parts) {
    if (!rel.empty()) rel += '/';
    rel += p;
  }
  return rel;
}

// Makes the folder rel (and its parents) inside dest. Every element that
// exists must be a real folder, never a link; `known` remembers the folders
// already checked or made, all of them inside a staging folder of our own.
base::Status MkdirInside(const std::string& dest, const std::string& rel, std::unordered_set<std::string>& known) {
  if (rel.empty() || known.count(rel)) return base::Ok();
  std::string sub;
  for (const std::string& el : base::Split(rel, '/')) {
    if (!sub.empty()) sub += '/';
    sub += el;
    if (known.count(sub)) continue;
    std::string full = dest + "/" + sub;
    struct stat st;
    if (lstat(full.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return base::Fail(base::Errorf("the copy has an unsafe folder (%s)", rel));
    } else if (errno == ENOENT) {
      if (mkdir(full.c_str(), 0755) != 0 && errno != EEXIST) return base::Fail(base::PathError("mkdir", full, errno));
      if (lstat(full.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return base::Fail(base::Errorf("the copy has an unsafe folder (%s)", rel));
    } else {
      return base::Fail(base::PathError("lstat", full, errno));
    }
    known.insert(sub);
  }
  return base::Ok();
}

// Inflates the gzip'd archive for libarchive, refusing a tar stream longer
// than the limit (a small download can unpack to gigabytes).
struct Inflater {
  z_stream z{};
  std::string_view in;
  std::vector<unsigned char> out = std::vector<unsigned char>(256 * 1024);
  uint64_t total = 0, limit = 0;
  bool open = false, tooBig = false, bad = false, ended = false;

  ~Inflater() {
    if (open) inflateEnd(&z);
  }

  static la_ssize_t Read(struct archive* a, void* self, const void** buf) {
    auto* f = static_cast<Inflater*>(self);
    if (f->ended) return 0;
    f->z.next_out = f->out.data();
    f->z.avail_out = static_cast<uInt>(f->out.size());
    while (f->z.avail_out == f->out.size()) {
      if (f->z.avail_in == 0 && f->in.empty()) {
        f->bad = true;  // cut off before the gzip end
        archive_set_error(a, EIO, "truncated");
        return -1;
      }
      if (f->z.avail_in == 0) {
        size_t n = std::min<size_t>(f->in.size(), 1u << 20);
        f->z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(f->in.data()));
        f->z.avail_in = static_cast<uInt>(n);
        f->in.remove_prefix(n);
      }
      int rc = inflate(&f->z, Z_NO_FLUSH);
      if (rc == Z_STREAM_END) {
        f->ended = true;
        break;
      }
      if (rc != Z_OK && rc != Z_BUF_ERROR) {
        f->bad = true;
        archive_set_error(a, EIO, "bad gzip data");
        return -1;
      }
    }
    size_t n = f->out.size() - f->z.avail_out;
    f->total += n;
    if (f->total > f->limit) {
      f->tooBig = true;
      archive_set_error(a, EFBIG, "too big");
      return -1;
    }
    *buf = f->out.data();
    return static_cast<la_ssize_t>(n);
  }
};

base::Status WriteEntry(struct archive* a, const std::string& full, const std::string& rel, bool exec,
                        uint64_t allowance, uint64_t& written) {
  int fd = open(full.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, exec ? 0755 : 0644);
  if (fd < 0) return base::Fail(base::Errorf("couldn't write %s: %w", rel, base::ErrnoError(errno)));
  written = 0;
  bool failed = false;
  std::vector<char> buf(256 * 1024);
  for (;;) {
    la_ssize_t n = archive_read_data(a, buf.data(), buf.size());
    if (n == 0) break;
    if (n < 0) {
      failed = true;
      break;
    }
    uint64_t take = std::min<uint64_t>(static_cast<uint64_t>(n), allowance + 1 - written);
    if (!base::WriteFull(fd, std::string_view(buf.data(), take))) {
      failed = true;
      break;
    }
    written += take;
    if (written > allowance) break;
  }
  if (close(fd) != 0) failed = true;
  if (failed) return base::Fail(base::Errorf("couldn't write %s", rel));
  return base::Ok();
}

// ---- first version ----

bool HaveGit() {
  std::string path = base::Getenv("PATH");
  for (const std::string& dir : base::Split(path, ':')) {
    std::string p = (dir.empty() ? std::string(".") : dir) + "/git";
    if (access(p.c_str(), X_OK) == 0) return true;
  }
  return false;
}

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

void RemoveTree(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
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
    if (!e2 && t < cutoff) RemoveTree(it->path().string());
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

base::Result<uint64_t> Extract(std::string_view archive, const std::string& dest, const Limits& limits) {
  if (archive.size() < 2 || static_cast<unsigned char>(archive[0]) != 0x1f ||
      static_cast<unsigned char>(archive[1]) != 0x8b)
    return base::Fail(std::string(kInvalid));
  Inflater inf;
  inf.in = archive;
  inf.limit = limits.maxTarStream;
  if (inflateInit2(&inf.z, 16 + MAX_WBITS) != Z_OK) return base::Fail(std::string(kInvalid));
  inf.open = true;

  struct archive* a = archive_read_new();
  if (!a) return base::Fail("out of memory");
  struct Closer {
    struct archive* a;
    ~Closer() { archive_read_free(a); }
  } closer{a};
  archive_read_support_format_tar(a);
  if (archive_read_open(a, &inf, nullptr, &Inflater::Read, nullptr) != ARCHIVE_OK)
    return base::Fail(std::string(inf.tooBig ? kTooBig : kInvalid));

  std::unordered_set<std::string> known;
  uint64_t files = 0, entries = 0, total = 0;
  for (;;) {
    struct archive_entry* e = nullptr;
    int rc = archive_read_next_header(a, &e);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return base::Fail(std::string(inf.tooBig ? kTooBig : kInvalid));
    if (++entries > limits.maxEntries) return base::Fail("the copy has too many files and folders");
    const char* raw = archive_entry_pathname(e);
    if (!raw) return base::Fail(base::Errorf("the copy has an unsafe file name (%q)", ""));
    auto rel = SafeRel(raw);
    if (!rel) return base::Fail(rel.error());
    if (rel->empty()) continue;
    mode_t type = archive_entry_filetype(e);
    bool link = archive_entry_hardlink(e) != nullptr || archive_entry_symlink(e) != nullptr;
    if (type == AE_IFREG && !link) {
      if (++files > limits.maxFiles) return base::Fail("the copy has too many files");
      if (archive_entry_size_is_set(e) && archive_entry_size(e) < 0) return base::Fail(std::string(kTooBig));
      uint64_t size = archive_entry_size_is_set(e) ? static_cast<uint64_t>(archive_entry_size(e)) : 0;
      if (size > limits.maxBytes - total) return base::Fail(std::string(kTooBig));
      if (archive_entry_sparse_count(e) > 0)
        return base::Fail(base::Errorf("the copy has something that isn't a plain file (%s)", *rel));
      std::string folder = rel->find('/') == std::string::npos ? "" : rel->substr(0, rel->rfind('/'));
      if (auto s = MkdirInside(dest, folder, known); !s) return base::Fail(s.error());
      uint64_t written = 0;
      bool exec = (archive_entry_perm(e) & 0111) != 0;
      if (auto s = WriteEntry(a, dest + "/" + *rel, *rel, exec, limits.maxBytes - total, written); !s) {
        if (inf.tooBig) return base::Fail(std::string(kTooBig));
        return base::Fail(s.error());
      }
      total += written;
      if (total > limits.maxBytes) return base::Fail(std::string(kTooBig));
    } else if (type == AE_IFDIR && !link) {
      if (auto s = MkdirInside(dest, *rel, known); !s) return base::Fail(s.error());
    } else {
      return base::Fail(base::Errorf("the copy has something that isn't a plain file (%s)", *rel));
    }
  }
  return files;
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
      if (r.error().message().find("response cut off") != std::string::npos)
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
    RemoveTree(staging);
    if (!files) return base::Fail(files.error());
    return base::Fail("the copy is empty");
  }
  chmod(staging.c_str(), 0755);
  auto name = ClaimFolder(o.Root, folderBase, staging);
  if (!name) {
    RemoveTree(staging);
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
