// JSON that crosses a process, file or network boundary: one writer that keeps
// the declared key order (ordered_json), escapes '<', '>' and '&' as Go's
// encoding/json does unless told not to, and replaces invalid UTF-8 with
// U+FFFD instead of throwing; a parser whose failures are values; and small
// readers of optional typed members that never throw.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/base/error.h"

namespace quenlor::base {

struct JSONOptions {
  /// Writes '<', '>' and '&' as \u003c, \u003e and \u0026 (Go's default).
  bool escape_html = true;
  /// Spaces per nesting level; negative writes everything on one line.
  int indent = -1;
};

/// The text of j. Never throws: invalid UTF-8 in keys and strings becomes
/// U+FFFD. U+2028 and U+2029 are always written escaped, as Go writes them.
/// Objects of nlohmann::json come out with sorted keys (like Go's maps),
/// those of ordered_json in the order they were put.
std::string EncodeJSON(const nlohmann::ordered_json& j, const JSONOptions& opt = {});
std::string EncodeJSON(const nlohmann::json& j, const JSONOptions& opt = {});

/// The canonical text of j, the same bytes for the same value, for digests
/// and fingerprints (which are stored: the form never changes). Object keys
/// in ascending byte order, no white space; every number as the double it
/// decodes to, in its shortest round-trip digits (plain from 1e-6 up to
/// 1e21, exponent form otherwise, as JavaScript writes numbers); strings
/// with only '"', '\\' and control characters escaped (and U+2028/U+2029),
/// invalid UTF-8 as \ufffd; '<', '>' and '&' stay as they are.
std::string EncodeCanonicalJSON(const nlohmann::json& j);

/// Parses one JSON text (surrounding white space allowed). Invalid UTF-8
/// inside strings becomes U+FFFD, as Go's decoder does; nesting deeper than
/// kMaxJSONDepth is refused. Errors read "invalid JSON: <what and where>"
/// and hold nothing of the text itself (it may carry a secret).
inline constexpr int kMaxJSONDepth = 1000;
Result<nlohmann::json> ParseJSON(std::string_view text);
/// ParseJSON keeping the members of each object in the order of the text.
Result<nlohmann::ordered_json> ParseOrderedJSON(std::string_view text);

/// Whether Go's omitempty would leave the value out: null, false, 0, "",
/// an empty array or an empty object.
bool IsEmptyJSON(const nlohmann::ordered_json& j);
bool IsEmptyJSON(const nlohmann::json& j);

/// Sets obj[key] = value unless the value is empty (IsEmptyJSON).
template <typename J, typename T>
void PutIfSet(J& obj, std::string_view key, T&& value) {
  J v(std::forward<T>(value));
  if (!IsEmptyJSON(v)) obj[std::string(key)] = std::move(v);
}

/// The member, or nullptr when j is not an object or has no such key.
template <typename J>
const J* GetMember(const J& j, std::string_view key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  return it == j.end() ? nullptr : &*it;
}

/// Typed members; nullopt when absent or of another type (never throws).
template <typename J>
std::optional<std::string> GetString(const J& j, std::string_view key) {
  const J* m = GetMember(j, key);
  if (!m || !m->is_string()) return std::nullopt;
  return m->template get_ref<const std::string&>();
}

template <typename J>
std::optional<bool> GetBool(const J& j, std::string_view key) {
  const J* m = GetMember(j, key);
  if (!m || !m->is_boolean()) return std::nullopt;
  return m->template get<bool>();
}

/// A whole number that fits int64 (a fraction such as 1.5 is refused).
template <typename J>
std::optional<int64_t> GetInt(const J& j, std::string_view key) {
  const J* m = GetMember(j, key);
  if (!m) return std::nullopt;
  if (m->is_number_unsigned()) {
    auto u = m->template get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (m->is_number_integer()) return m->template get<int64_t>();
  return std::nullopt;
}

/// Any number, as a double.
template <typename J>
std::optional<double> GetNumber(const J& j, std::string_view key) {
  const J* m = GetMember(j, key);
  if (!m || !m->is_number()) return std::nullopt;
  return m->template get<double>();
}

}  // namespace quenlor::base
