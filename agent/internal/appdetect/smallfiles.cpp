#include "agent/internal/appdetect/smallfiles.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>

#include "pkg/base/file.h"
#include "pkg/base/json.h"

namespace quenlor::appdetect {

std::string joinRel(const std::string& folder, std::string_view rel) { return base::JoinPath(folder, rel); }

bool exists(const std::string& folder, std::string_view rel) {
  struct stat st;
  return stat(joinRel(folder, rel).c_str(), &st) == 0 && (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode));
}

bool anyExists(const std::string& folder, std::initializer_list<std::string_view> rels) {
  return std::any_of(rels.begin(), rels.end(), [&](std::string_view r) { return exists(folder, r); });
}

std::string readSmall(const std::string& path, std::string_view within, size_t max) {
  auto text = base::ReadRegularFile(path, max, within);
  return text ? std::move(*text) : "";
}

nlohmann::json readSmallObject(const std::string& path, std::string_view within) {
  const std::string text = readSmall(path, within);
  if (text.empty()) return nlohmann::json::object();
  auto j = base::ParseJSON(text);
  if (!j || !j->is_object()) return nlohmann::json::object();
  return std::move(*j);
}

std::map<std::string, std::string> strMap(const nlohmann::json* obj) {
  std::map<std::string, std::string> out;
  if (!obj || !obj->is_object()) return out;
  for (const auto& [k, v] : obj->items()) {
    out[k] = v.is_string() ? v.get<std::string>() : base::EncodeJSON(v, {.escape_html = false});
  }
  return out;
}

std::optional<std::vector<std::string>> listFolder(const std::string& folder) { return base::ListNames(folder); }

std::vector<std::string> listNames(const std::string& folder) {
  return listFolder(folder).value_or(std::vector<std::string>{});
}

}  // namespace quenlor::appdetect
