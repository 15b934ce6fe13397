// Lists that the desktop application makes by looking at folders: the sizes
// of the toolchain's components and the emulator OS images installed.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "desktop/records/records.h"

namespace quenlor::desktop::textutil {

/// The total size in bytes of everything under a path (the toolchain's).
using DirSize = std::function<uint64_t(const std::string& path)>;

/// (name, dir_size of base/relative path) for each component whose path
/// exists and can be looked at (stat); the others are skipped.
std::vector<std::pair<std::string, uint64_t>> CollectComponentSizes(
    const std::string& base, const std::vector<std::pair<std::string, std::string>>& components,
    const DirSize& dir_size);

/// One OS image per (API level, version), in order: id
/// "system-images;android-<api>;google_apis;<abi>", label "Android <version>
/// (API <api>)", platform "android"; installed when one of the folders
/// holds an entry named "android-<api>" or beginning "android-<api>.".
/// Folders and entries that cannot be read are skipped.
std::vector<records::OsImage> CollectOsVersions(const std::vector<std::pair<std::string, std::string>>& versions,
                                                const std::string& abi, const std::vector<std::string>& image_dirs);

}  // namespace quenlor::desktop::textutil
