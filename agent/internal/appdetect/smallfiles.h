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
/// True when a file-status query of the joined path succeeds (links followed).
bool exists(const std::string& folder, std::string_view rel);
bool anyExists(const std::string& folder, std::initializer_list<std::string_view> rels);
/// True when the path names a folder (links followed).
bool isDir(const std::string& path);
/// The whole file when it is no folder and at most kMaxSmallFile bytes; else "".
std::string readSmall(const std::string& path);
/// readSmall parsed as a JSON object; an empty object when absent or not one.
nlohmann::json readSmallObject(const std::string& path);
/// The object's members as text: a text value unchanged, any other value in
/// its compact JSON form. A missing object, or one that is not an object,
/// gives an empty map.
std::map<std::string, std::string> strMap(const nlohmann::json* obj);
/// The folder's entry names in ascending byte order; nullopt when it cannot be listed.
std::optional<std::vector<std::string>> listFolder(const std::string& folder);
/// listFolder, empty when the folder cannot be listed.
std::vector<std::string> listNames(const std::string& folder);

}  // namespace quenlor::appdetect
