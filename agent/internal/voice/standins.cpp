#include "agent/internal/voice/standins.h"

#include <archive.h>
#include <archive_entry.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "pkg/base/base64.h"
#include "pkg/base/digest.h"
#include "pkg/base/file.h"
#include "pkg/base/format.h"
#include "pkg/base/hex.h"
#include "pkg/base/json.h"
#include "pkg/base/strings.h"

namespace quenlor::voice::standins {

namespace {

la_ssize_t AppendOut(struct archive*, void* client, const void* buf, size_t n) {
  static_cast<std::string*>(client)->append(static_cast<const char*>(buf), n);
  return static_cast<la_ssize_t>(n);
}

[[noreturn]] void ArchiveFailed(struct archive* a, const char* what) {
  std::string msg =
      std::string("make archive: ") + what + ": " + (archive_error_string(a) ? archive_error_string(a) : "?");
  archive_write_free(a);
  throw std::runtime_error(msg);
}

std::string Sha512(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha512(), nullptr) != 1)
    throw std::runtime_error("sha512 failed");
  return std::string(reinterpret_cast<char*>(md), len);
}

const char* Reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Waits until fd is readable or the wake pipe closes; false on the latter.
bool WaitReadable(int fd, int wake) {
  for (;;) {
    pollfd p[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
    int n = ::poll(p, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || p[1].revents) return false;
    if (p[0].revents) return true;
  }
}

}  // namespace

std::string MakeArchive(const std::vector<ArchiveEntry>& entries, Compression c) {
  std::string out;
  struct archive* a = archive_write_new();
  if (!a) throw std::runtime_error("make archive: out of memory");
  int rc = c == Compression::kBzip2 ? archive_write_add_filter_bzip2(a) : archive_write_add_filter_gzip(a);
  if (rc != ARCHIVE_OK) ArchiveFailed(a, "filter");
  if (archive_write_set_format_pax_restricted(a) != ARCHIVE_OK) ArchiveFailed(a, "format");
  // As tar and bzip2 make them: the compressed stream is not padded to a block.
  archive_write_set_bytes_in_last_block(a, 1);
  if (archive_write_open(a, &out, nullptr, AppendOut, nullptr) != ARCHIVE_OK) ArchiveFailed(a, "open");
  for (const ArchiveEntry& in : entries) {
    struct archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, in.name.c_str());
    archive_entry_set_mtime(e, 1700000000, 0);
    archive_entry_set_uid(e, getuid());
    archive_entry_set_gid(e, getgid());
    switch (in.type) {
      case ArchiveEntry::Type::kFile:
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_perm(e, 0644);
        archive_entry_set_size(e, static_cast<la_int64_t>(in.content.size()));
        break;
      case ArchiveEntry::Type::kSymlink:
        archive_entry_set_filetype(e, AE_IFLNK);
        archive_entry_set_perm(e, 0777);
        archive_entry_set_symlink(e, in.content.c_str());
        break;
      case ArchiveEntry::Type::kHardlink:
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_perm(e, 0644);
        archive_entry_set_hardlink(e, in.content.c_str());
        archive_entry_set_size(e, 0);
        break;
      case ArchiveEntry::Type::kFolder:
        archive_entry_set_filetype(e, AE_IFDIR);
        archive_entry_set_perm(e, 0755);
        break;
    }
    rc = archive_write_header(a, e);
    archive_entry_free(e);
    if (rc != ARCHIVE_OK) ArchiveFailed(a, "header");
    if (in.type == ArchiveEntry::Type::kFile && !in.content.empty() &&
        archive_write_data(a, in.content.data(), in.content.size()) != static_cast<la_ssize_t>(in.content.size()))
      ArchiveFailed(a, "data");
  }
  if (archive_write_close(a) != ARCHIVE_OK) ArchiveFailed(a, "close");
  archive_write_free(a);
  return out;
}

std::vector<ArchiveEntry> PackEntries(const ModelPack& pack) {
  std::vector<ArchiveEntry> out;
  for (const std::string& f : pack.files) out.push_back({pack.prefix + f, pack.name + "/" + f + "\n"});
  return out;
}

// ---------------------------------------------------------------------------

FileServer::FileServer() {
  if (::pipe2(wake_, O_CLOEXEC) != 0) return;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return;
  }
  listen_fd_ = fd;
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

FileServer::~FileServer() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (int fd : live_) ::shutdown(fd, SHUT_RDWR);
  }
  if (wake_[1] >= 0) ::close(wake_[1]);  // wakes the acceptor and every waiting connection
  if (acceptor_.joinable()) acceptor_.join();
  for (auto& t : threads_) t.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  if (wake_[0] >= 0) ::close(wake_[0]);
}

std::string FileServer::URL(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void FileServer::Set(const std::string& path, Reply reply) {
  std::lock_guard lock(mu_);
  replies_[path] = std::move(reply);
}

void FileServer::Serve(const std::string& path, std::string body, int status) {
  Reply r;
  r.status = status;
  r.body = std::make_shared<const std::string>(std::move(body));
  Set(path, std::move(r));
}

void FileServer::Stall(const std::string& path, std::string body, size_t at) {
  Reply r;
  r.body = std::make_shared<const std::string>(std::move(body));
  r.mode = Reply::Mode::kStall;
  r.at = at;
  Set(path, std::move(r));
}

void FileServer::Cut(const std::string& path, std::string body, size_t at) {
  Reply r;
  r.body = std::make_shared<const std::string>(std::move(body));
  r.mode = Reply::Mode::kCut;
  r.at = at;
  Set(path, std::move(r));
}

size_t FileServer::Requests(const std::string& path) const {
  std::lock_guard lock(mu_);
  auto it = counts_.find(path);
  return it == counts_.end() ? 0 : it->second;
}

void FileServer::AcceptLoop() {
  while (WaitReadable(listen_fd_, wake_[0])) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mu_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    live_.push_back(fd);
    threads_.emplace_back([this, fd] { ServeConn(fd); });
  }
}

void FileServer::ServeConn(int fd) {
  std::string buf;
  char chunk[16384];
  auto fill = [&]() {
    if (!WaitReadable(fd, wake_[0])) return false;
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<size_t>(n));
    return true;
  };
  for (;;) {
    size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      if (buf.size() > (64u << 10) || !fill()) goto done;
    }
    std::string head = buf.substr(0, end);
    buf.erase(0, end + 4);

    std::vector<std::string> lines = base::Split(head, '\n');
    std::vector<std::string> first = base::Split(base::TrimSpace(lines[0]), ' ');
    if (first.size() < 2) goto done;
    const std::string method = first[0];
    std::string path = first[1].substr(0, first[1].find('?'));
    bool close_after = false;
    size_t body_len = 0;
    for (size_t i = 1; i < lines.size(); i++) {
      std::string_view l = base::TrimSpace(lines[i]);
      size_t colon = l.find(':');
      if (colon == std::string_view::npos) continue;
      std::string key = base::ToLower(l.substr(0, colon));
      std::string value = base::ToLower(base::TrimSpace(l.substr(colon + 1)));
      if (key == "content-length") body_len = static_cast<size_t>(base::ParseUint(value).value_or(0));
      if (key == "connection" && value == "close") close_after = true;
    }
    while (buf.size() < body_len)
      if (!fill()) goto done;
    buf.erase(0, body_len);

    Reply reply;
    {
      std::lock_guard lock(mu_);
      counts_[path]++;
      auto it = replies_.find(path);
      if (it != replies_.end()) {
        reply = it->second;
      } else {
        reply.status = 404;
        reply.body = std::make_shared<const std::string>("not found\n");
        reply.content_type = "text/plain";
      }
    }
    static const std::string kNoBody;
    const std::string& body = reply.body ? *reply.body : kNoBody;
    const bool whole = reply.mode == Reply::Mode::kWhole;
    std::string header = base::Format(
        "HTTP/1.1 %d %s\r\nContent-Length: %d\r\nContent-Type: %s\r\nConnection: %s\r\n\r\n", reply.status,
        Reason(reply.status), body.size(), reply.content_type, whole && !close_after ? "keep-alive" : "close");
    if (!SendAll(fd, header)) goto done;
    if (method == "HEAD") {
      if (close_after) goto done;
      continue;
    }
    if (!SendAll(fd, whole ? std::string_view(body) : std::string_view(body).substr(0, reply.at))) goto done;
    if (reply.mode == Reply::Mode::kStall) {
      // Nothing more is sent: wait for the client to give up or the server to stop.
      while (fill()) buf.clear();
      goto done;
    }
    if (!whole || close_after) goto done;
  }
done:
  std::lock_guard lock(mu_);
  live_.erase(std::remove(live_.begin(), live_.end(), fd), live_.end());
  ::close(fd);
}

// ---------------------------------------------------------------------------

base::Result<std::unique_ptr<NpmRegistry>> NpmRegistry::Start(const std::string& package_dir) {
  namespace fs = std::filesystem;
  std::unique_ptr<NpmRegistry> reg(new NpmRegistry());
  if (!reg->server_.ok()) return base::Fail("npm registry stand-in: cannot listen on loopback");

  nlohmann::ordered_json manifest = nlohmann::ordered_json::object();
  std::vector<std::string> rels;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(package_dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file(ec)) rels.push_back(fs::relative(it->path(), package_dir, ec).generic_string());
  if (ec) return base::Fail(base::Errorf("npm registry stand-in: list %s: %s", package_dir, ec.message()));
  std::sort(rels.begin(), rels.end());

  std::vector<ArchiveEntry> entries;
  for (const std::string& rel : rels) {
    auto data = base::ReadFile(package_dir + "/" + rel);
    if (!data) return base::Fail(data.error());
    if (rel == "package.json") {
      auto j = base::ParseOrderedJSON(*data);
      if (!j || !j->is_object()) return base::Fail("npm registry stand-in: package.json isn't a JSON object");
      manifest = *j;
      continue;  // written below with the engine's name and version
    }
    entries.push_back({"package/" + rel, *data});
  }
  manifest["name"] = kName;
  manifest["version"] = kVersion;
  entries.insert(entries.begin(),
                 ArchiveEntry{"package/package.json", base::EncodeJSON(manifest, {.indent = 2}) + "\n"});
  reg->tarball_ = MakeArchive(entries, Compression::kGzip);

  const std::string tgz_path = std::string("/") + kName + "/-/" + kName + "-" + kVersion + ".tgz";
  nlohmann::ordered_json version = manifest;
  version["_id"] = std::string(kName) + "@" + kVersion;
  version["dist"] = {{"tarball", reg->server_.URL(tgz_path)},
                     {"shasum", base::HexEncode(base::Sha1(reg->tarball_))},
                     {"integrity", "sha512-" + base::Base64Encode(Sha512(reg->tarball_))}};
  nlohmann::ordered_json packument = {
      {"_id", kName}, {"name", kName}, {"dist-tags", {{"latest", kVersion}}}, {"versions", {{kVersion, version}}}};

  FileServer::Reply doc;
  doc.body = std::make_shared<const std::string>(base::EncodeJSON(packument));
  doc.content_type = "application/json";
  reg->server_.Set(std::string("/") + kName, doc);
  reg->server_.Serve(tgz_path, reg->tarball_);
  return reg;
}

// ---------------------------------------------------------------------------

PackOverride ServePack(FileServer& server, const std::string& name, std::string archive) {
  PackOverride p;
  p.name = name;
  p.url = server.URL("/" + name + ".tar.bz2");
  p.sha256 = base::HexEncode(base::Sha256(archive));
  p.size = static_cast<int64_t>(archive.size());
  server.Serve("/" + name + ".tar.bz2", std::move(archive));
  return p;
}

base::Status WritePacksFile(const std::string& path, const std::vector<PackOverride>& packs) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  for (const PackOverride& p : packs) j[p.name] = {{"url", p.url}, {"sha256", p.sha256}, {"size", p.size}};
  return base::WriteFileAtomic(path, base::EncodeJSON(j), 0644);
}

base::Status ServeAllPacks(FileServer& server, const std::string& path) {
  std::vector<PackOverride> list;
  for (const ModelPack& p : Packs()) list.push_back(ServePack(server, p.name, MakeArchive(PackEntries(p))));
  return WritePacksFile(path, list);
}

}  // namespace quenlor::voice::standins
