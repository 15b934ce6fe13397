#include "agent/internal/hosting/deployfile.h"

namespace quenlor::hosting {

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
base::Result<std::string> ReadContent(const DeployFile& f, uint64_t) { return f.data; }
void SortDeployFiles(std::vector<DeployFile>&) {}
uint64_t TotalSize(const std::vector<DeployFile>& files) {
  uint64_t n = 0;
  for (const auto& f : files) n += f.size;
  return n;
}
TarGz::~TarGz() = default;
TarGz::TarGz(TarGz&& o) noexcept : path_(std::move(o.path_)), size_(o.size_) { o.path_.clear(); }
TarGz& TarGz::operator=(TarGz&& o) noexcept {
  path_ = std::move(o.path_);
  size_ = o.size_;
  o.path_.clear();
  return *this;
}
base::Result<TarGz> MakeTarGz(const std::vector<DeployFile>&) { return base::Fail("not built yet"); }

}  // namespace quenlor::hosting
