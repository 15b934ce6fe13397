// The arguments of a tool call: one JSON object whose members are read into
// typed fields. A member that is absent or null leaves its field as it is;
// a member of another type is the error "<key> must be <what>".
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "pkg/base/format.h"
#include "pkg/base/json.h"
#include "pkg/base/strings.h"

namespace quenlor::base {

/// Parses a call's arguments: "" (or white space) and null give an empty
/// object; anything but an object is refused.
inline Result<nlohmann::json> ParseArgsObject(std::string_view text) {
  if (TrimSpace(text).empty()) return nlohmann::json::object();
  auto doc = ParseJSON(text);
  if (!doc) return Fail(doc.error());
  if (doc->is_null()) return nlohmann::json::object();
  if (!doc->is_object()) return Fail("the arguments must be a JSON object");
  return std::move(*doc);
}

namespace jsonargs_detail {
template <typename T>
struct Unwrap {
  using type = T;
};
template <typename T>
struct Unwrap<std::optional<T>> {
  using type = T;
};
}  // namespace jsonargs_detail

/// Reads obj[key] into out. T is std::string, bool, double,
/// std::vector<std::string>, std::map<std::string, std::string>, or an
/// optional of one of them (set only when the member is there).
template <typename T>
Status ReadArg(const nlohmann::json& obj, const char* key, T& out) {
  using V = typename jsonargs_detail::Unwrap<T>::type;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Ok();
  const char* want = nullptr;
  if constexpr (std::is_same_v<V, std::string>) {
    if (it->is_string()) out = it->template get<std::string>();
    else want = "a string";
  } else if constexpr (std::is_same_v<V, bool>) {
    if (it->is_boolean()) out = it->template get<bool>();
    else want = "true or false";
  } else if constexpr (std::is_same_v<V, double>) {
    if (it->is_number()) out = it->template get<double>();
    else want = "a number";
  } else if constexpr (std::is_same_v<V, std::vector<std::string>>) {
    V list;
    bool ok = it->is_array();
    for (const auto& v : *it) {
      if (!ok || !v.is_string()) {
        ok = false;
        break;
      }
      list.push_back(v.template get<std::string>());
    }
    if (ok) out = std::move(list);
    else want = "a list of strings";
  } else {
    static_assert(std::is_same_v<V, std::map<std::string, std::string>>, "no reader for this field type");
    V map;
    bool ok = it->is_object();
    if (ok) {
      for (const auto& [k, v] : it->items()) {
        if (!v.is_string()) {
          ok = false;
          break;
        }
        map[k] = v.template get<std::string>();
      }
    }
    if (ok) out = std::move(map);
    else want = "an object of strings";
  }
  if (want) return Fail(Format("%s must be %s", key, want));
  return Ok();
}

/// Reads several members, stopping at the first error:
///   ArgReader r(obj); r("slug", a.Slug); r("path", a.Path); return r.status();
class ArgReader {
 public:
  explicit ArgReader(const nlohmann::json& obj) : obj_(obj) {}
  template <typename T>
  void operator()(const char* key, T& out) {
    if (st_) st_ = ReadArg(obj_, key, out);
  }
  const Status& status() const { return st_; }

 private:
  const nlohmann::json& obj_;
  Status st_;
};

}  // namespace quenlor::base
