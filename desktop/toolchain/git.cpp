#include "desktop/toolchain/git.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "desktop/toolchain/toolchain.h"
#include "pkg/base/file.h"
#include "pkg/base/strings.h"
#include "pkg/base/utf8.h"

namespace quenlor::desktop::toolchain {

namespace fs = std::filesystem;

namespace {

bool RegularFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The path without trailing slashes (the root stays "/").
std::string_view TrimSlashes(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return path;
}

// The parent folder and last component of a path; the component is "" when
// the path has none ("/", "", "..").
std::pair<std::string, std::string> SplitLast(std::string_view path) {
  path = TrimSlashes(path);
  if (path.empty() || path == "/") return {std::string(path), ""};
  const size_t slash = path.rfind('/');
  std::string dir = slash == std::string_view::npos ? "" : std::string(path.substr(0, slash + 1));
  std::string name(slash == std::string_view::npos ? path : path.substr(slash + 1));
  if (name == "." || name == "..") return {std::string(path) + "/", ""};
  return {dir, name};
}

}  // namespace

bool PortableGitCurrent(const std::string& folder) {
  if (!RegularFile(folder + "/bin/bash")) return false;
  if (!RegularFile(folder + "/usr/bin/sleep")) return false;
  auto marker = base::ReadFile(base::JoinPath(folder, kGitVersionMarker), 4096);
  if (!marker || !base::ValidUTF8(*marker)) return false;
  return base::TrimSpace(*marker) == kPinnedGitVersion;
}

base::Status WriteGitVersionMarker(const std::string& folder, std::string_view version) {
  return base::WriteFileAtomic(base::JoinPath(folder, kGitVersionMarker), version, 0644);
}

std::string GitReleaseUrl(std::string_view host, std::string_view version, bool arm64) {
  const std::string v(version);
  return std::string(host) + "/git-for-windows/git/releases/download/v" + v + ".windows.1/Git-" + v + "-" +
         (arm64 ? "arm64" : "64-bit") + ".tar.bz2";
}

std::string SiblingPath(const std::string& path, std::string_view suffix) {
  auto [dir, name] = SplitLast(path);
  if (name.empty()) name = "git";
  return dir + base::RepairUTF8(name) + std::string(suffix);
}

base::Result<bool> ApplyStagedGit(const std::string& live) {
  const std::string staged = SiblingPath(live, ".next");
  bool swapped = false;
  if (PortableGitCurrent(staged)) {
    const auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    const std::string old = SiblingPath(live, ".old-" + std::to_string(ns < 0 ? 0 : ns));
    bool moved = false;
    if (base::ExistsNoFollow(live)) {
      if (::rename(live.c_str(), old.c_str()) != 0) return base::Fail(base::PathError("rename", live, errno));
      moved = true;
    }
    if (::rename(staged.c_str(), live.c_str()) != 0) {
      const int err = errno;
      if (moved) (void)::rename(old.c_str(), live.c_str());
      return base::Fail(base::PathError("rename", staged, err));
    }
    swapped = true;
  } else if (base::ExistsNoFollow(staged)) {
    // Incomplete or of another version: the next install fetches it again.
    RemoveTree(staged);
  }
  // Old folders that nothing holds any more go; the rest wait for the next call.
  auto [parent, name] = SplitLast(live);
  if (!name.empty()) {
    const std::string prefix = name + ".old-";
    const std::string dir = parent.empty() ? "." : parent;
    for (const auto& entry : base::ListNames(dir).value_or(std::vector<std::string>{})) {
      if (base::HasPrefix(entry, prefix)) RemoveTree(base::JoinPath(dir, entry));
    }
  }
  return swapped;
}

base::Result<bool> RepairGitShell(const std::string& live) {
  const std::string bin = live + "/usr/bin";
  const std::string bash = bin + "/bash", sh = bin + "/sh", tmp = bin + "/bash.tmp";
  if (base::ExistsNoFollow(bash) || !base::ExistsNoFollow(sh)) return false;
  std::error_code ec;
  fs::copy_file(sh, tmp, fs::copy_options::overwrite_existing, ec);
  if (ec) return base::Fail(base::Error(ec.message()).Wrap("copy " + sh + " to " + tmp));
  if (::rename(tmp.c_str(), bash.c_str()) != 0) return base::Fail(base::PathError("rename", tmp, errno));
  return true;
}

}  // namespace quenlor::desktop::toolchain
