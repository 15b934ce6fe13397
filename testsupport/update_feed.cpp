#include "testsupport/update_feed.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "pkg/base/base64.h"
#include "pkg/base/file.h"
#include "pkg/base/process.h"
#include "testsupport/toolchain_hosts.h"

namespace quenlor::testsupport {

UpdateFeed::UpdateFeed() : server_(StandIn::Options{.tls = true}) {
  server_.Route("*", "/*", [this](const StandIn::Request& req) { return Answer(req.path); });
}

UpdateFeed::~UpdateFeed() {
  {
    std::lock_guard lock(mu_);
    closing_ = true;
  }
  released_.notify_all();
  server_.Stop();
}

std::string UpdateFeed::Endpoint() const { return server_.URL() + kManifestPath; }
std::string UpdateFeed::URL(const std::string& path) const { return server_.URL() + path; }
const std::string& UpdateFeed::CAFile() const { return server_.CAFile(); }

void UpdateFeed::SetManifest(std::string body) {
  std::lock_guard lock(mu_);
  manifest_ = std::move(body);
  manifest_status_ = 200;
  redirects_.erase(kManifestPath);
}

void UpdateFeed::SetManifestStatus(int status) {
  std::lock_guard lock(mu_);
  manifest_.clear();
  manifest_status_ = status;
  redirects_.erase(kManifestPath);
}

std::string UpdateFeed::Manifest(const std::string& version, const std::string& url, const std::string& signature,
                                 const std::string& key) {
  nlohmann::json doc = {{"version", version},
                        {"notes", "Release " + version},
                        {"pub_date", "2026-12-01T10:00:00Z"},
                        {"platforms", {{key, {{"url", url}, {"signature", signature}}}}}};
  return doc.dump();
}

void UpdateFeed::ServeFile(const std::string& path, const std::string& file) {
  std::lock_guard lock(mu_);
  statuses_.erase(path);
  redirects_.erase(path);
  replies_.erase(path);
  files_[path] = file;
}

void UpdateFeed::ServeStatus(const std::string& path, int status) {
  std::lock_guard lock(mu_);
  files_.erase(path);
  redirects_.erase(path);
  replies_.erase(path);
  statuses_[path] = status;
}

void UpdateFeed::ServeReply(const std::string& path, std::function<StandIn::Reply()> make) {
  std::lock_guard lock(mu_);
  files_.erase(path);
  redirects_.erase(path);
  statuses_.erase(path);
  replies_[path] = std::move(make);
}

void UpdateFeed::ServeRedirect(const std::string& path, const std::string& location, int status) {
  std::lock_guard lock(mu_);
  redirects_[path] = {status, location};
}

void UpdateFeed::Hold(const std::string& path) {
  std::lock_guard lock(mu_);
  held_.insert(path);
}

void UpdateFeed::Release(const std::string& path) {
  {
    std::lock_guard lock(mu_);
    held_.erase(path);
  }
  released_.notify_all();
}

size_t UpdateFeed::Held(const std::string& path) const {
  std::lock_guard lock(mu_);
  auto it = waiting_.find(path);
  return it == waiting_.end() ? 0 : it->second;
}

size_t UpdateFeed::Requests(const std::string& path) const {
  std::lock_guard lock(mu_);
  auto it = counts_.find(path);
  return it == counts_.end() ? 0 : it->second;
}

StandIn::Reply UpdateFeed::Answer(const std::string& path) {
  std::unique_lock lock(mu_);
  ++counts_[path];
  if (held_.contains(path)) {
    ++waiting_[path];
    released_.wait(lock, [&] { return closing_ || !held_.contains(path); });
    --waiting_[path];
  }
  if (closing_) return StandIn::Reply::Close();
  if (auto it = redirects_.find(path); it != redirects_.end()) {
    return StandIn::Reply(it->second.first, "moved", {{"Location", it->second.second}});
  }
  if (path == kManifestPath) {
    if (manifest_status_ != 200) return StandIn::Reply(manifest_status_);
    return StandIn::Reply::JSON(200, manifest_);
  }
  if (auto it = statuses_.find(path); it != statuses_.end()) return StandIn::Reply(it->second, "no such file");
  if (auto it = replies_.find(path); it != replies_.end()) {
    auto make = it->second;
    lock.unlock();
    return make();
  }
  auto it = files_.find(path);
  if (it == files_.end()) return StandIn::Reply(404, "no such file");
  const std::string file = it->second;
  lock.unlock();
  auto bytes = base::ReadFile(file, size_t{1} << 30);
  if (!bytes) return StandIn::Reply(500, bytes.error().message());
  return StandIn::Reply(200, std::move(*bytes), {{"Content-Type", "application/octet-stream"}});
}

namespace {

base::Result<base::Output> Minisign(std::vector<std::string> args) {
  base::Command cmd;
  cmd.program = "minisign";
  cmd.args = std::move(args);
  cmd.in = base::Stdio::Null();
  return base::RunCapture(std::move(cmd), std::chrono::seconds(60));
}

}  // namespace

TestSigner::TestSigner() {
  pub_file_ = dir_.Join("minisign.pub");
  sec_file_ = dir_.Join("minisign.key");
  auto out = Minisign({"-G", "-W", "-p", pub_file_, "-s", sec_file_});
  if (!out || !out->status.ok()) {
    ADD_FAILURE() << "minisign -G failed: " << (out ? out->err : out.error().message());
    return;
  }
  auto text = base::ReadFile(pub_file_);
  if (!text) {
    ADD_FAILURE() << text.error().message();
    return;
  }
  pubkey_ = base::Base64Encode(*text);
}

std::string TestSigner::SignatureText(const std::string& file, bool legacy, const std::string& trusted_comment) const {
  const std::string sig_file = file + ".minisig";
  std::vector<std::string> args = {"-S", "-s", sec_file_, "-m", file, "-x", sig_file, "-t", trusted_comment};
  if (legacy) args.insert(args.begin() + 1, "-l");
  auto out = Minisign(args);
  if (!out || !out->status.ok()) {
    ADD_FAILURE() << "minisign -S failed: " << (out ? out->err : out.error().message());
    return "";
  }
  auto text = base::ReadFile(sig_file);
  ::unlink(sig_file.c_str());
  if (!text) {
    ADD_FAILURE() << text.error().message();
    return "";
  }
  return *text;
}

std::string TestSigner::Sign(const std::string& file, bool legacy, const std::string& trusted_comment) const {
  const std::string text = SignatureText(file, legacy, trusted_comment);
  return text.empty() ? "" : base::Base64Encode(text);
}

namespace {

struct Writer {
  archive* a = nullptr;
  ~Writer() {
    if (a) archive_write_free(a);
  }
};

archive* OpenTarGz(const std::string& path, Writer& w) {
  w.a = archive_write_new();
  if (!w.a) return nullptr;
  archive_write_set_format_pax_restricted(w.a);
  archive_write_add_filter_gzip(w.a);
  if (archive_write_open_filename(w.a, path.c_str()) != ARCHIVE_OK) return nullptr;
  return w.a;
}

bool WriteEntry(archive* a, const TarEntry& e) {
  archive_entry* entry = archive_entry_new();
  archive_entry_set_pathname(entry, e.name.c_str());
  archive_entry_set_mtime(entry, 1767225600, 0);
  switch (e.type) {
    case TarEntry::Type::kFile:
      archive_entry_set_filetype(entry, AE_IFREG);
      archive_entry_set_size(entry, static_cast<la_int64_t>(e.body.size()));
      break;
    case TarEntry::Type::kDir:
      archive_entry_set_filetype(entry, AE_IFDIR);
      break;
    case TarEntry::Type::kSymlink:
      archive_entry_set_filetype(entry, AE_IFLNK);
      archive_entry_set_symlink(entry, e.body.c_str());
      break;
    case TarEntry::Type::kHardlink:
      archive_entry_set_filetype(entry, AE_IFREG);
      archive_entry_set_hardlink(entry, e.body.c_str());
      archive_entry_set_size(entry, 0);
      break;
    case TarEntry::Type::kFifo:
      archive_entry_set_filetype(entry, AE_IFIFO);
      break;
    case TarEntry::Type::kCharDevice:
    case TarEntry::Type::kBlockDevice:
      archive_entry_set_filetype(entry, e.type == TarEntry::Type::kCharDevice ? AE_IFCHR : AE_IFBLK);
      archive_entry_set_rdevmajor(entry, 1);
      archive_entry_set_rdevminor(entry, 3);
      break;
  }
  archive_entry_set_perm(entry, e.type == TarEntry::Type::kDir && e.mode == 0644 ? 0755 : e.mode);
  bool ok = archive_write_header(a, entry) == ARCHIVE_OK;
  if (ok && e.type == TarEntry::Type::kFile && !e.body.empty()) {
    ok = archive_write_data(a, e.body.data(), e.body.size()) == static_cast<la_ssize_t>(e.body.size());
  }
  archive_entry_free(entry);
  return ok;
}

}  // namespace

bool WriteTarGz(const std::string& path, const std::vector<TarEntry>& entries) {
  Writer w;
  archive* a = OpenTarGz(path, w);
  if (!a) return false;
  for (const auto& e : entries) {
    if (!WriteEntry(a, e)) return false;
  }
  return archive_write_close(a) == ARCHIVE_OK;
}

bool PackTarGz(const std::string& folder, const std::string& path) {
  return !PackFolder(folder, path, PackFormat::kTarGz).empty();
}

}  // namespace quenlor::testsupport
