#include "desktop/toolchain/components.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <utility>

#include "desktop/store/store.h"
#include "desktop/textutil/folders.h"
#include "desktop/toolchain/toolchain.h"
#include "pkg/base/file.h"

namespace quenlor::desktop::toolchain {
namespace {

struct Component {
  std::string_view id, folder;
};

// The components the page measures and removes, in the page's order.
constexpr std::array<Component, 7> kComponents = {{
    {"node", "node"},
    {"pi", "pi"},
    {"jdk", "jdk-17"},
    {"android-sdk", "android-sdk"},
    {"gh", "gh"},
    {"git", "git"},
    {"ws-scrcpy", "ws-scrcpy"},
}};

const Component* FindComponent(std::string_view id) {
  for (const auto& c : kComponents) {
    if (c.id == id) return &c;
  }
  return nullptr;
}

// Sums the folder open at fd (taken over and closed). Sub-folders are
// entered through their own descriptor with O_NOFOLLOW, so a link swapped in
// for a folder while we walk is never followed.
uint64_t SizeOfOpenDir(int fd) {
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return 0;
  }
  uint64_t total = 0;
  while (dirent* e = ::readdir(dir)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISDIR(st.st_mode)) {
      total += static_cast<uint64_t>(st.st_size);
      continue;
    }
    const int sub = ::openat(::dirfd(dir), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub >= 0) total += SizeOfOpenDir(sub);
  }
  ::closedir(dir);
  return total;
}

}  // namespace

nlohmann::ordered_json ToJSON(const ComponentUsage& u) { return {{"id", u.id}, {"bytes", u.bytes}}; }

std::vector<ComponentUsage> ToolchainUsage() {
  std::vector<std::pair<std::string, std::string>> table;
  table.reserve(kComponents.size());
  for (const auto& c : kComponents) table.emplace_back(c.id, c.folder);
  std::vector<ComponentUsage> out;
  for (auto& [id, bytes] : textutil::CollectComponentSizes(store::ToolchainDir(), table, &DirSize)) {
    out.push_back({std::move(id), bytes});
  }
  return out;
}

uint64_t DirSize(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return 0;
  return SizeOfOpenDir(fd);
}

base::Status RemoveToolchainComponent(std::string_view id) {
  const Component* c = FindComponent(id);
  if (c == nullptr) return base::Ok();
  const std::string dir = base::JoinPath(store::ToolchainDir(), c->folder);
  if (!base::ExistsNoFollow(dir)) return base::Ok();
  if (int err = RemoveTree(dir); err != 0) return base::Fail(base::ErrnoError(err).Wrap("remove " + dir));
  return base::Ok();
}

std::vector<std::string> PiInstallArgs(const std::string& prefix) {
  return {"install",
          "-g",
          "--prefix",
          prefix,
          "--no-audit",
          "--no-fund",
          "--no-update-notifier",
          "--loglevel=error",
          std::string(kPiPackage) + "@" + std::string(kPinnedPiVersion)};
}

}  // namespace quenlor::desktop::toolchain
