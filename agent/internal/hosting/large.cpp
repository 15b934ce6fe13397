#include "agent/internal/hosting/large.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <map>
#include <memory>

#include "agent/internal/hosting/client.h"
#include "pkg/base/digest.h"
#include "pkg/base/format.h"
#include "pkg/base/hex.h"
#include "pkg/base/json.h"
#include "pkg/base/mediatype.h"
#include "pkg/base/query.h"
#include "pkg/base/strings.h"

namespace quenlor::hosting {

namespace {

using base::Errorf;

constexpr size_t kHashBuffer = 1024 * 1024;

bool OK(int status) { return status >= 200 && status <= 299; }

// --- the walk ---

struct Walk {
  const std::string& root;
  bool largeEnabled;
  const PublishFilter& filter;
  const PartitionLimits& limits;
  Partition out;
  uint64_t total = 0;

  base::Status Dir(const std::string& full, const std::string& rel) {
    struct CloseDir {
      void operator()(DIR* d) const { ::closedir(d); }
    };
    std::unique_ptr<DIR, CloseDir> d(::opendir(full.c_str()));
    if (!d) return base::Fail(base::PathError("open", full, errno));
    std::vector<std::string> names;
    errno = 0;
    while (dirent* e = ::readdir(d.get())) {
      std::string_view n = e->d_name;
      if (n != "." && n != "..") names.emplace_back(n);
      errno = 0;
    }
    if (errno != 0) return base::Fail(base::PathError("read", full, errno));
    d.reset();
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
      std::string childFull = full + "/" + name;
      std::string childRel = rel.empty() ? name : rel + "/" + name;
      struct stat lst;
      if (::lstat(childFull.c_str(), &lst) != 0) return base::Fail(base::PathError("lstat", childFull, errno));
      if (S_ISDIR(lst.st_mode)) {
        if (std::find(kSkipDirs.begin(), kSkipDirs.end(), name) != kSkipDirs.end()) continue;
        if (filter.Skip(childRel, true)) continue;
        if (auto st = Dir(childFull, childRel); !st) return st;
        continue;
      }
      if (filter.Skip(childRel, false)) continue;
      if (S_ISLNK(lst.st_mode) && !LinkAllowed(root, childFull)) continue;
      if (auto st = File(childFull, childRel); !st) return st;
    }
    return base::Ok();
  }

  base::Status File(const std::string& full, const std::string& rel) {
    struct stat st;
    if (::stat(full.c_str(), &st) != 0) return base::Fail(base::PathError("stat", full, errno));
    // A pipe or device has no content to publish, and reading one could block the deploy.
    if (!S_ISREG(st.st_mode)) return base::Ok();
    uint64_t size = static_cast<uint64_t>(st.st_size);
    if (size <= limits.maxPackaged) {
      if (out.assets.size() + 1 > limits.maxFiles) return base::Fail(Errorf("too many files (> %d)", limits.maxFiles));
      if (total + size > limits.maxTotal) return base::Fail(Errorf("site is too large (> %d bytes)", limits.maxTotal));
      out.assets.push_back(DeployFile::OnDisk(rel, full, size));
      total += size;
      return base::Ok();
    }
    if (!largeEnabled) {
      return base::Fail(Errorf(
          "%q is %s MB — Cloudflare caps hosted static assets at 25 MiB per file (fixed on all plans). Host large "
          "files on object storage (e.g. R2) and link to them instead",
          rel, fmt::format("{:.1f}", static_cast<double>(size) / 1048576.0)));
    }
    if (size > limits.maxLarge) {
      return base::Fail(Errorf("%q is too large (%s GB; max %d GB per file)", rel,
                               fmt::format("{:.1f}", static_cast<double>(size) / 1073741824.0), 5));
    }
    out.large.push_back(LargeFile{.name = rel, .diskPath = full, .size = size});
    return base::Ok();
  }
};

// The extension of the last part of a name, from its last "."; "" when none.
std::string_view Ext(std::string_view name) {
  size_t sep = name.find_last_of("/\\");
  std::string_view last = sep == std::string_view::npos ? name : name.substr(sep + 1);
  size_t dot = last.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : last.substr(dot);
}

constexpr std::array<std::string_view, 10> kRewritableExt = {".html", ".htm", ".css", ".js", ".mjs", ".json",
                                                             ".xml", ".svg", ".txt", ".webmanifest"};

bool Rewritable(std::string_view name) {
  std::string ext = base::ToLower(Ext(name));
  return std::find(kRewritableExt.begin(), kRewritableExt.end(), ext) != kRewritableExt.end();
}

}  // namespace

HostingConfig FetchHostingConfig(const base::Stop& stop, const Options& opts) {
  httpc::Request req;
  req.url = opts.APIURL + "/v1/hosting/config";
  SetControlAuth(req.headers, opts);
  req.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kRequestTimeLimit);
  req.stop = &stop;
  auto resp = HTTPClient().Do(req);
  HostingConfig cfg;
  if (!resp || !OK(resp->status)) return cfg;
  auto j = base::ParseJSON(resp->body);
  if (!j) return cfg;
  cfg.CDNHost = base::GetString(*j, "cdn_host").value_or("");
  cfg.LargeFileMaxBytes = base::GetInt(*j, "large_file_max_bytes").value_or(0);
  cfg.AssetMaxBytes = base::GetInt(*j, "asset_max_bytes").value_or(0);
  return cfg;
}

base::Result<Partition> PartitionStatic(const std::string& dir, bool largeEnabled, const PublishFilter& filter,
                                        const PartitionLimits& limits) {
  Walk w{dir, largeEnabled, filter, limits, {}};
  if (auto st = w.Dir(dir, ""); !st) return base::Fail(st.error());
  SortDeployFiles(w.out.assets);
  return std::move(w.out);
}

base::Result<std::string> HashFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::PathError("open", path, errno));
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  base::Digester d(base::DigestKind::kSha256);
  std::unique_ptr<char[]> buf(new char[kHashBuffer]);
  for (;;) {
    ssize_t n = ::read(fd, buf.get(), kHashBuffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return base::Fail(base::PathError("read", path, err));
    }
    if (n == 0) break;
    d.Add(std::string_view(buf.get(), static_cast<size_t>(n)));
  }
  ::close(fd);
  return base::HexEncode(d.Sum());
}

std::string LargeFileContentType(std::string_view name) {
  std::string_view ext = Ext(name);
  if (ext.empty()) return "application/octet-stream";
  return base::MediaTypeByExtension(ext).value_or("application/octet-stream");
}

base::Status RewriteLargeFileURLs(std::vector<DeployFile>& files, const std::vector<LargeFile>& large) {
  if (large.empty()) return base::Ok();
  // Byte-wise patterns: names and pages need not be valid UTF-8. The
  // character after the name must end it (RE2 has no lookahead, so it is
  // captured and written back): "intro.mp4" never matches in "intro.mp4.vtt".
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  o.set_log_errors(false);
  o.set_max_mem(64 << 20);
  struct Rule {
    std::unique_ptr<RE2> re;
    std::string rewrite;
  };
  std::vector<Rule> rules;
  for (const auto& lf : large) {
    std::string pattern = R"((["'(\s=])\.?/?)" + RE2::QuoteMeta(lf.name) + R"((["'`\s)\]}?#<>,;\\|]|$))";
    auto re = std::make_unique<RE2>(pattern, o);
    if (!re->ok()) return base::Fail(Errorf("can't match references to %s: %s", lf.name, re->error()));
    std::string url;
    for (char c : lf.cdnURL) {
      if (c == '\\') url += '\\';
      url += c;
    }
    rules.push_back(Rule{std::move(re), "\\1" + url + "\\2"});
  }
  for (auto& f : files) {
    if (!Rewritable(f.name)) continue;
    auto content = ReadContent(f);
    if (!content) return base::Fail(content.error());
    bool changed = false;
    for (const auto& r : rules) changed |= RE2::GlobalReplace(&*content, *r.re, r.rewrite) > 0;
    if (changed) f = DeployFile::InMemory(f.name, std::move(*content));
  }
  return base::Ok();
}

base::Status UploadLargeObject(const base::Stop& stop, const Options& opts, const std::string& depID,
                               const LargeFile& lf) {
  // The body is streamed from the file by the request; opening it here
  // reports a missing file as itself rather than as a failed request.
  int fd = ::open(lf.diskPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::PathError("open", lf.diskPath, errno));
  ::close(fd);

  std::map<std::string, std::string> query = {
      {"deployment_id", depID}, {"path", "/" + lf.name}, {"sha256", lf.sha256}, {"content_type", lf.contentType}};
  bool inline_body = true;
  if (lf.size > kDirectUploadThreshold) {
    auto id = DirectUpload(stop, opts, "large", lf.diskPath, lf.size);
    if (id) {
      query["upload_id"] = *id;
      inline_body = false;
    } else if (!id.error().Is(kDirectUnsupportedKind)) {
      return base::Fail(Errorf("upload of %s failed: %w", lf.name, id.error()));
    }
  }

  httpc::Request req;
  req.method = "POST";
  req.url = opts.APIURL + SitePath(opts) + "/large-objects?" + base::EncodeQuery(query);
  SetControlAuth(req.headers, opts);
  req.headers.emplace_back("Content-Type", lf.contentType);
  if (inline_body) {
    req.bodyFile = lf.diskPath;
    req.bodyFileSize = lf.size;
  }
  req.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kRequestTimeLimit);
  req.keepPartialBody = true;
  req.maxResponseBytes = 64 * 1024;
  req.stop = &stop;
  auto resp = HTTPClient().Do(req);
  if (!resp) return base::Fail(Errorf("upload of %s failed: %w", lf.name, resp.error()));
  if (!OK(resp->status)) return base::Fail(WrapControlError(*resp, lf.name + ": "));
  return base::Ok();
}

}  // namespace quenlor::hosting
