// The small file operations the package's detectors share. Nothing here
// fails: a missing or unreadable path is absent.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace quenlor::appdetect {

/// The largest file readSmall reads.
inline constexpr size_t kMaxSmallFile = 1u << 20;

/// folder joined with rel ("/"-separated).
std::string joinRel(const std::string& folder, std::string_view rel);
/// True when the joined path names a regular file or a folder (links
/// followed); a FIFO, a device or a socket counts as absent.
bool exists(const std::string& folder, std::string_view rel);
bool anyExists(const std::string& folder, std::initializer_list<std::string_view> rels);
/// The whole file when it is a regular file of at most max bytes that lies
/// in within once its links are followed (anywhere when within is empty);
/// else "". Never blocks.
std::string readSmall(const std::string& path, std::string_view within = {}, size_t max = kMaxSmallFile);
/// readSmall parsed as a JSON object; an empty object when absent or not one.
nlohmann::json readSmallObject(const std::string& path, std::string_view within = {});
/// The object's members as text: a text value unchanged, any other value in
/// its compact JSON form. A missing object, or one that is not an object,
/// gives an empty map.
std::map<std::string, std::string> strMap(const nlohmann::json* obj);
/// The folder's entry names in ascending byte order; nullopt when it cannot be listed.
std::optional<std::vector<std::string>> listFolder(const std::string& folder);
/// listFolder, empty when the folder cannot be listed.
std::vector<std::string> listNames(const std::string& folder);

}  // namespace quenlor::appdetect
