// The sentences with which the desktop application's JSON readers refuse a
// value. One wording everywhere, the one of the Rust serde readers that the
// page was first written against:
//   invalid type: string "x", expected a boolean
//   invalid value: integer `70000`, expected u16
//   invalid length 3, expected a tuple of size 2
// A found value is named as "null", "boolean `true`", "integer `5`",
// "floating point `1.5`" (numbers as the JSON writer prints them),
// "string \"x\"" (Go-style quoting), "sequence" or "map". The expected kind is "a string", "a boolean", "u16" ... "i64",
// "f64", "a sequence", or a record's "struct Name".
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>
#include <string_view>

namespace quenlor::desktop::dispatch {

/// The value as the sentences above name it.
std::string DescribeValue(const nlohmann::json& v);
std::string DescribeValue(const nlohmann::ordered_json& v);

/// "invalid type: <found>, expected <expected>"
std::string InvalidType(const nlohmann::json& found, std::string_view expected);
std::string InvalidType(const nlohmann::ordered_json& found, std::string_view expected);
/// "invalid value: <found>, expected <expected>" (the right type, out of range).
std::string InvalidValue(const nlohmann::json& found, std::string_view expected);
/// "invalid length <n>, expected <expected>"
std::string InvalidLength(size_t n, std::string_view expected);

}  // namespace quenlor::desktop::dispatch
