#include "desktop/textutil/folders.h"

#include <sys/stat.h>

#include <filesystem>
#include <system_error>

#include "pkg/base/file.h"
#include "pkg/base/strings.h"

namespace quenlor::desktop::textutil {
namespace {

bool HoldsImage(const std::vector<std::string>& dirs, const std::string& name) {
  const std::string dotted = name + ".";
  for (const auto& dir : dirs) {
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      const std::string entry = it->path().filename().string();
      if (entry == name || base::HasPrefix(entry, dotted)) return true;
    }
  }
  return false;
}

}  // namespace

std::vector<std::pair<std::string, uint64_t>> CollectComponentSizes(
    const std::string& base, const std::vector<std::pair<std::string, std::string>>& components,
    const DirSize& dir_size) {
  std::vector<std::pair<std::string, uint64_t>> out;
  for (const auto& [name, rel] : components) {
    const std::string path = base::JoinPath(base, rel);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) continue;
    out.emplace_back(name, dir_size(path));
  }
  return out;
}

std::vector<records::OsImage> CollectOsVersions(const std::vector<std::pair<std::string, std::string>>& versions,
                                                const std::string& abi, const std::vector<std::string>& image_dirs) {
  std::vector<records::OsImage> out;
  for (const auto& [api, version] : versions) {
    out.push_back({"system-images;android-" + api + ";google_apis;" + abi, "Android " + version + " (API " + api + ")",
                   "android", HoldsImage(image_dirs, "android-" + api)});
  }
  return out;
}

}  // namespace quenlor::desktop::textutil
