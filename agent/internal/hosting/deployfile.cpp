#include "agent/internal/hosting/deployfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

#include "pkg/base/fd.h"
#include "pkg/base/file.h"
#include "pkg/base/format.h"
#include "pkg/base/platform.h"

namespace quenlor::hosting {

namespace {

base::Error Changed(const DeployFile& f) { return base::Errorf("%s changed while it was being published", f.name); }

/// Reads up to n bytes, retrying short reads; the count read (less only at end of file).
base::Result<size_t> ReadUpTo(int fd, char* buf, size_t n, const std::string& path) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::read(fd, buf + got, n - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::PathError("read", path, errno));
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return got;
}

}  // namespace

base::Result<base::Fd> OpenListed(const DeployFile& f) {
  base::Fd fd(::open(f.diskPath.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return base::Fail(base::PathError("open", f.diskPath, errno));
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return base::Fail(base::PathError("stat", f.diskPath, errno));
  if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) != f.size) return base::Fail(Changed(f));
  return fd;
}

base::Status CopyListed(const DeployFile& f, int fd, std::vector<char>& buf,
                        const std::function<base::Status(std::string_view)>& write) {
  uint64_t left = f.size;
  while (left > 0) {
    auto n = ReadUpTo(fd, buf.data(), static_cast<size_t>(std::min<uint64_t>(left, buf.size())), f.diskPath);
    if (!n) return base::Fail(n.error());
    if (*n == 0) return base::Fail(Changed(f));
    if (auto s = write(std::string_view(buf.data(), *n)); !s) return s;
    left -= *n;
  }
  char extra;
  auto more = ReadUpTo(fd, &extra, 1, f.diskPath);
  if (!more) return base::Fail(more.error());
  if (*more != 0) return base::Fail(Changed(f));
  return {};
}

DeployFile DeployFile::InMemory(std::string name, std::string data) {
  DeployFile f;
  f.size = data.size();
  f.name = std::move(name);
  f.data = std::move(data);
  return f;
}

DeployFile DeployFile::OnDisk(std::string name, std::string diskPath, uint64_t size) {
  DeployFile f;
  f.name = std::move(name);
  f.diskPath = std::move(diskPath);
  f.size = size;
  return f;
}

base::Result<std::string> ReadContent(const DeployFile& f, uint64_t max) {
  if (f.size > max) return base::Fail(base::Errorf("%s is too large to read (%d bytes; max %d)", f.name, f.size, max));
  if (f.diskPath.empty()) return f.data;
  auto fd = OpenListed(f);
  if (!fd) return base::Fail(fd.error());
  std::string out(static_cast<size_t>(f.size), '\0');
  auto n = ReadUpTo(fd->get(), out.data(), out.size(), f.diskPath);
  if (!n) return base::Fail(n.error());
  char extra;
  auto more = ReadUpTo(fd->get(), &extra, 1, f.diskPath);
  if (!more) return base::Fail(more.error());
  if (*n != out.size() || *more != 0) return base::Fail(Changed(f));
  return out;
}

void SortDeployFiles(std::vector<DeployFile>& files) {
  std::stable_sort(files.begin(), files.end(), [](const DeployFile& a, const DeployFile& b) { return a.name < b.name; });
}

uint64_t TotalSize(const std::vector<DeployFile>& files) {
  uint64_t n = 0;
  for (const auto& f : files) n += f.size;
  return n;
}

TarGz::~TarGz() {
  if (!path_.empty()) ::unlink(path_.c_str());
}

TarGz::TarGz(TarGz&& o) noexcept : path_(std::move(o.path_)), size_(o.size_) {
  o.path_.clear();
  o.size_ = 0;
}

TarGz& TarGz::operator=(TarGz&& o) noexcept {
  if (this != &o) {
    if (!path_.empty()) ::unlink(path_.c_str());
    path_ = std::move(o.path_);
    size_ = o.size_;
    o.path_.clear();
    o.size_ = 0;
  }
  return *this;
}

base::Result<TarGz> MakeTarGz(const std::vector<DeployFile>& files, const TarPacker& pack) {
  std::string tmpl = base::JoinPath(base::TempDir(), "quenlor-package-XXXXXX");
  // mkstemp creates the file 0600, so the package is private from the start.
  base::Fd fd(::mkstemp(tmpl.data()));
  if (!fd.valid()) return base::Fail(base::PathError("create package file", tmpl, errno));
  struct RemoveOnFailure {
    std::string path;
    ~RemoveOnFailure() {
      if (!path.empty()) ::unlink(path.c_str());
    }
  } guard{tmpl};
  if (auto s = pack(fd.get(), files); !s) return base::Fail(s.error());
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return base::Fail(base::PathError("stat", tmpl, errno));
  if (::close(fd.release()) != 0) return base::Fail(base::PathError("close", tmpl, errno));
  guard.path.clear();
  return TarGz(tmpl, static_cast<uint64_t>(st.st_size));
}

}  // namespace quenlor::hosting
