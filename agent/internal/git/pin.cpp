#include "agent/internal/git/pin.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "pkg/base/format.h"

namespace quenlor::git {

std::shared_ptr<const HeldFolder> PinTable::Find(const std::string& path) const {
  std::lock_guard l(mu_);
  auto it = held_.find(path);
  return it == held_.end() ? nullptr : it->second.folder;
}

FolderPin::~FolderPin() { Release(); }

FolderPin::FolderPin(FolderPin&& o) noexcept
    : table_(std::move(o.table_)), path_(std::move(o.path_)), folder_(std::move(o.folder_)) {}

FolderPin& FolderPin::operator=(FolderPin&& o) noexcept {
  if (this != &o) {
    Release();
    table_ = std::move(o.table_);
    path_ = std::move(o.path_);
    folder_ = std::move(o.folder_);
  }
  return *this;
}

void FolderPin::Release() {
  if (!table_ || !folder_) return;
  std::lock_guard l(table_->mu_);
  auto it = table_->held_.find(path_);
  if (it != table_->held_.end() && --it->second.holders <= 0) table_->held_.erase(it);
  folder_.reset();
  table_.reset();
}

base::Result<bool> FolderPin::Hold(std::shared_ptr<PinTable> table, const std::string& path) {
  Release();
  auto folder = std::make_shared<HeldFolder>();
  folder->fd = base::Fd(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  struct stat st {};
  if (!folder->fd.valid() || ::fstat(folder->fd.get(), &st) != 0) return false;
  folder->dev = st.st_dev;
  folder->ino = st.st_ino;

  std::lock_guard l(table->mu_);
  auto& entry = table->held_[path];
  if (entry.folder) {
    if (entry.folder->dev != folder->dev || entry.folder->ino != folder->ino) {
      return base::Fail(base::Format("git: the folder %q changed while another request was using it", path));
    }
  } else {
    entry.folder = std::move(folder);
  }
  ++entry.holders;
  folder_ = entry.folder;
  path_ = path;
  table_ = std::move(table);
  return true;
}

std::string FolderPin::RealPath() const {
  if (!folder_) return {};
  const std::string link = "/proc/self/fd/" + std::to_string(folder_->fd.get());
  char buf[4096];
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return {};
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace quenlor::git
