#include "testsupport/toolchain_hosts.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>
#include <vector>

#include "pkg/base/digest.h"
#include "pkg/base/file.h"
#include "pkg/base/hex.h"

namespace quenlor::testsupport {

namespace fs = std::filesystem;

namespace {

#if defined(__aarch64__)
constexpr bool kArm64 = true;
#else
constexpr bool kArm64 = false;
#endif

std::string FileDigest(const std::string& path, base::DigestKind kind) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  base::Digester d(kind);
  std::vector<char> buf(1 << 20);
  for (ssize_t n; (n = ::read(fd, buf.data(), buf.size())) > 0;) d.Add(std::string_view(buf.data(), size_t(n)));
  ::close(fd);
  return base::HexEncode(d.Sum());
}

std::string BytesDigest(std::string_view bytes, base::DigestKind kind) {
  base::Digester d(kind);
  d.Add(bytes);
  return base::HexEncode(d.Sum());
}

// The bytes of an archive as served now.
std::string BytesOf(const ServedArchive& a) {
  if (a.file.empty()) return a.bytes;
  return base::ReadFile(a.file, std::numeric_limits<size_t>::max()).value_or("");
}

std::string PublishedDigest(const ServedArchive& a, base::DigestKind kind) {
  if (a.digest == ServedArchive::Digest::kWrong) return std::string(kind == base::DigestKind::kSha1 ? 40 : 64, 'e');
  return BytesDigest(BytesOf(a), kind);
}

StandIn::Reply Answer(const ServedArchive& a) {
  using A = ServedArchive::Answer;
  switch (a.answer) {
    case A::kNotFound:
      return StandIn::Reply(404, "Not Found", {{"Content-Type", "text/plain"}});
    case A::kEmpty:
      return StandIn::Reply(200, "", {{"Content-Type", "application/octet-stream"}});
    case A::kChunked:
      return StandIn::Reply(200, BytesOf(a),
                            {{"Content-Type", "application/octet-stream"}, {"Transfer-Encoding", "chunked"}});
    case A::kCutOff: {
      std::string bytes = BytesOf(a);
      const size_t half = bytes.size() / 2;
      bytes.resize(half);
      return StandIn::Reply::CutOff(std::move(bytes), half + 1);
    }
    case A::kWhole:
      break;
  }
  return StandIn::Reply(200, BytesOf(a), {{"Content-Type", "application/octet-stream"}});
}

std::string JdkArch() { return kArm64 ? "aarch64" : "x64"; }
std::string JdkFile(int feature) {
  return "OpenJDK" + std::to_string(feature) + "U-jdk_" + JdkArch() + "_linux_hotspot.tar.gz";
}

constexpr std::string_view kWsScrcpyPath = "/NetrisTV/ws-scrcpy/archive/refs/tags/v0.8.1.zip";

}  // namespace

std::string FileSha256(const std::string& path) { return FileDigest(path, base::DigestKind::kSha256); }
std::string FileSha1(const std::string& path) { return FileDigest(path, base::DigestKind::kSha1); }

std::string PackFolder(const std::string& folder, const std::string& path, PackFormat format,
                       const std::string& prefix) {
  archive* a = archive_write_new();
  switch (format) {
    case PackFormat::kZip:
      archive_write_set_format_zip(a);
      break;
    case PackFormat::kTarGz:
      archive_write_set_format_pax_restricted(a);
      archive_write_add_filter_gzip(a);
      break;
    case PackFormat::kTarBz2:
      archive_write_set_format_pax_restricted(a);
      archive_write_add_filter_bzip2(a);
      break;
    case PackFormat::kTarZst:
      archive_write_set_format_pax_restricted(a);
      archive_write_add_filter_zstd(a);
      break;
  }
  if (archive_write_open_filename(a, path.c_str()) != ARCHIVE_OK) {
    archive_write_free(a);
    return "";
  }
  bool ok = true;
  auto header = [&](const std::string& name, mode_t type, mode_t perm, int64_t size, const std::string& link) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_filetype(e, type);
    archive_entry_set_perm(e, perm);
    archive_entry_set_mtime(e, 1767225600, 0);
    archive_entry_set_size(e, size);
    if (!link.empty()) archive_entry_set_symlink(e, link.c_str());
    ok = ok && archive_write_header(a, e) == ARCHIVE_OK;
    archive_entry_free(e);
  };
  std::string top = prefix;
  while (!top.empty() && top.back() == '/') top.pop_back();
  if (!top.empty()) header(top, AE_IFDIR, 0755, 0, "");
  std::error_code ec;
  std::vector<fs::path> entries;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    entries.push_back(it->path());
  }
  std::sort(entries.begin(), entries.end());
  std::vector<char> buf(1 << 20);
  for (const auto& p : entries) {
    std::string rel = p.lexically_relative(folder).string();
    if (!top.empty()) rel = top + "/" + rel;
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return "";
    if (S_ISLNK(st.st_mode)) {
      std::error_code lec;
      header(rel, AE_IFLNK, 0777, 0, fs::read_symlink(p, lec).string());
    } else if (S_ISDIR(st.st_mode)) {
      header(rel, AE_IFDIR, st.st_mode & 07777, 0, "");
    } else if (S_ISREG(st.st_mode)) {
      header(rel, AE_IFREG, st.st_mode & 07777, st.st_size, "");
      int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return "";
      for (ssize_t n; (n = ::read(fd, buf.data(), buf.size())) > 0;) {
        ok = ok && archive_write_data(a, buf.data(), size_t(n)) == n;
      }
      ::close(fd);
    }
  }
  ok = archive_write_close(a) == ARCHIVE_OK && ok;
  archive_write_free(a);
  if (!ok) return "";
  return FileSha256(path);
}

struct ToolchainReleaseHost::Impl {
  StandIn server{StandIn::Options{.tls = true}};
  std::mutex mu;
  // Archives by path, and the lists of digests by path (made when asked).
  std::map<std::string, ServedArchive> archives;
  std::map<std::string, std::function<StandIn::Reply()>> documents;
  std::optional<ServedArchive> ws_scrcpy;

  void Add(const std::string& path, ServedArchive a) {
    {
      std::lock_guard lock(mu);
      archives[path] = std::move(a);
    }
    server.Route("GET", path, [this, path](const StandIn::Request&) {
      std::lock_guard lock(mu);
      return Answer(archives[path]);
    });
  }
  void Document(const std::string& path, std::function<StandIn::Reply(const StandIn::Request&)> fn) {
    server.Route("GET", path, [this, fn = std::move(fn)](const StandIn::Request& req) {
      std::lock_guard lock(mu);
      return fn(req);
    });
  }
  // A "<hex>  <name>" list naming the archive at path (unless its digest is
  // missing) among others.
  std::string SumsFor(const std::string& path, const std::string& name, base::DigestKind kind) {
    const ServedArchive& a = archives[path];
    std::string text = BytesDigest("another " + name, kind) + "  other-" + name + "\n";
    if (a.digest != ServedArchive::Digest::kMissing) text += PublishedDigest(a, kind) + "  " + name + "\n";
    text += BytesDigest("a third " + name, kind) + "  third-" + name + "\n";
    return text;
  }
};

ToolchainReleaseHost::ToolchainReleaseHost() : impl_(std::make_unique<Impl>()) {}
ToolchainReleaseHost::~ToolchainReleaseHost() { impl_->server.Stop(); }

std::string ToolchainReleaseHost::base_url() const { return impl_->server.URL(); }
const std::string& ToolchainReleaseHost::ca_file() const { return impl_->server.CAFile(); }
StandIn& ToolchainReleaseHost::server() { return impl_->server; }

desktop::toolchain::ReleaseHosts ToolchainReleaseHost::Hosts() const {
  desktop::toolchain::ReleaseHosts h;
  h.node = h.source = h.jdk_api = h.android_repo = base_url();
  h.ws_scrcpy_url = base_url() + std::string(kWsScrcpyPath);
  h.ws_scrcpy_sha256.clear();
  std::lock_guard lock(impl_->mu);
  if (impl_->ws_scrcpy) {
    const auto& a = *impl_->ws_scrcpy;
    if (a.digest != ServedArchive::Digest::kMissing) h.ws_scrcpy_sha256 = PublishedDigest(a, base::DigestKind::kSha256);
  } else {
    // Nothing served there: a digest no archive has, so nothing is trusted.
    h.ws_scrcpy_sha256 = std::string(64, 'e');
  }
  h.ca_file = ca_file();
  return h;
}

std::string ToolchainReleaseHost::NodeFile(const std::string& version) {
  return "node-v" + version + "-linux-" + (kArm64 ? "arm64" : "x64") + ".tar.gz";
}
std::string ToolchainReleaseHost::GhFile(const std::string& version) {
  return "gh_" + version + "_linux_" + (kArm64 ? "arm64" : "amd64") + ".tar.gz";
}
std::string ToolchainReleaseHost::CmdlineToolsFile(const std::string& build) {
  return "commandlinetools-linux-" + build + "_latest.zip";
}

void ToolchainReleaseHost::ServeNode(const std::string& version, ServedArchive archive) {
  const std::string dir = "/dist/v" + version + "/";
  const std::string file = NodeFile(version);
  impl_->Add(dir + file, std::move(archive));
  Impl* impl = impl_.get();
  impl_->Document(dir + "SHASUMS256.txt", [impl, path = dir + file, file](const StandIn::Request&) {
    return StandIn::Reply(200, impl->SumsFor(path, file, base::DigestKind::kSha256), {{"Content-Type", "text/plain"}});
  });
}

void ToolchainReleaseHost::ServeGh(const std::string& version, ServedArchive archive) {
  const std::string dir = "/cli/cli/releases/download/v" + version + "/";
  const std::string file = GhFile(version);
  impl_->Add(dir + file, std::move(archive));
  Impl* impl = impl_.get();
  impl_->Document(dir + "gh_" + version + "_checksums.txt", [impl, path = dir + file, file](const StandIn::Request&) {
    return StandIn::Reply(200, impl->SumsFor(path, file, base::DigestKind::kSha256), {{"Content-Type", "text/plain"}});
  });
}

void ToolchainReleaseHost::ServeJdk(int feature, ServedArchive archive) {
  const std::string f = std::to_string(feature);
  const std::string file = JdkFile(feature);
  const std::string path = "/jdk/" + file;
  impl_->Add(path, std::move(archive));
  Impl* impl = impl_.get();
  impl_->Document("/v3/binary/latest/" + f + "/ga/linux/" + JdkArch() + "/jdk/hotspot/normal/eclipse",
                  [impl, path](const StandIn::Request& req) {
                    if (req.query != "project=jdk") return StandIn::Reply(400, "bad query");
                    return StandIn::Reply(302, "").With("Location", impl->server.URL() + path);
                  });
  impl_->Document("/v3/assets/latest/" + f + "/hotspot", [impl, path, file](const StandIn::Request& req) {
    const std::string want = "architecture=" + JdkArch() + "&image_type=jdk&os=linux&vendor=eclipse";
    if (req.query != want) return StandIn::Reply::JSON(200, "[]");
    const ServedArchive& a = impl->archives[path];
    nlohmann::json pkg = {{"name", file}, {"link", impl->server.URL() + path}, {"size", BytesOf(a).size()}};
    if (a.digest != ServedArchive::Digest::kMissing) pkg["checksum"] = PublishedDigest(a, base::DigestKind::kSha256);
    nlohmann::json doc = nlohmann::json::array(
        {{{"binary", {{"architecture", JdkArch()}, {"os", "linux"}, {"package", pkg}}}, {"release_name", "jdk-17"}}});
    return StandIn::Reply::JSON(200, doc.dump());
  });
}

void ToolchainReleaseHost::ServeCmdlineTools(const std::string& build, ServedArchive archive) {
  const std::string file = CmdlineToolsFile(build);
  const std::string path = "/android/repository/" + file;
  impl_->Add(path, std::move(archive));
  Impl* impl = impl_.get();
  impl_->Document("/android/repository/repository2-3.xml", [impl, path, file, build](const StandIn::Request&) {
    const ServedArchive& a = impl->archives[path];
    auto complete = [](const std::string& sha1, const std::string& url, const std::string& os) {
      return "        <archive>\n          <complete>\n            <size>1234</size>\n"
             "            <checksum type=\"sha1\">" +
             sha1 + "</checksum>\n            <url>" + url + "</url>\n          </complete>\n          <host-os>" + os +
             "</host-os>\n        </archive>\n";
    };
    std::string xml =
        "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
        "<sdk:sdk-repository xmlns:sdk=\"http://schemas.android.com/sdk/android/repo/repository2/03\">\n"
        "  <remotePackage path=\"cmdline-tools;latest\">\n    <archives>\n";
    xml += complete(BytesDigest("mac", base::DigestKind::kSha1), "commandlinetools-mac-" + build + "_latest.zip",
                    "macosx");
    if (a.digest != ServedArchive::Digest::kMissing) {
      xml += complete(PublishedDigest(a, base::DigestKind::kSha1), file, "linux");
    }
    xml += complete(BytesDigest("win", base::DigestKind::kSha1), "commandlinetools-win-" + build + "_latest.zip",
                    "windows");
    xml += "    </archives>\n  </remotePackage>\n</sdk:sdk-repository>\n";
    return StandIn::Reply(200, xml, {{"Content-Type", "application/xml"}});
  });
}

void ToolchainReleaseHost::ServeWsScrcpy(ServedArchive archive) {
  {
    std::lock_guard lock(impl_->mu);
    impl_->ws_scrcpy = archive;
  }
  impl_->Add(std::string(kWsScrcpyPath), std::move(archive));
}

void ToolchainReleaseHost::ServeFile(const std::string& path, ServedArchive archive) {
  impl_->Add(path, std::move(archive));
}

}  // namespace quenlor::testsupport
