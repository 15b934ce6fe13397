// A JSON reader that keeps the raw text of every member value exactly as
// written, and the small writer pieces that go with it. The project file is
// rewritten by people and tools alike, so a rewrite must keep key order,
// number spellings and string escapes untouched; a parsing library that
// turns values into numbers and strings cannot promise that.
//
// The scanner is strict (RFC 8259 grammar, no trailing commas, no comments),
// bounded in nesting depth, and reports bad input as an error, never by
// crashing.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "pkg/base/error.h"

namespace quenlor::hosting {

/// Index of the first byte at or after pos that is not JSON white space.
size_t SkipJSONBlank(std::string_view text, size_t pos);

/// Checks the one JSON value that starts at text[pos] (no white space
/// before it) and gives the index just after it.
base::Result<size_t> ScanJSONValue(std::string_view text, size_t pos);

/// The value of a raw JSON string literal, escapes decoded and invalid
/// UTF-8 replaced by U+FFFD; nullopt when raw is not exactly one string.
std::optional<std::string> DecodeJSONString(std::string_view raw);

/// The elements of a raw JSON array, each as its raw text; an error when
/// raw is not exactly one array.
base::Result<std::vector<std::string>> DecodeRawArray(std::string_view raw);

/// Calls fn(key, raw value) for every member of the raw JSON object, in the
/// order of the text and repeated keys included; an error when raw is not
/// exactly one object.
template <typename F>
base::Status ForEachJSONMember(std::string_view raw, F&& fn);

/// A JSON object that keeps its key order and the raw text of its values.
struct OrderedObject {
  std::vector<std::string> keys;  ///< in order of first appearance
  std::unordered_map<std::string, std::string> vals;

  /// The raw text of the member, or nullopt.
  std::optional<std::string_view> Get(const std::string& key) const;
  /// Replaces the member's value; a new key goes last.
  void Set(const std::string& key, std::string raw);
  /// Compact text: members in order, no white space added.
  std::string Encode() const;
};

/// Decodes the object at the start of text (white space before it allowed).
/// Anything but an opening brace first gives "quenlor.json: not a JSON
/// object"; a repeated key keeps its first place and takes the last value;
/// nothing after the closing brace is looked at.
base::Result<OrderedObject> DecodeObject(std::string_view text);

/// The JSON string literal of s, with "<", ">" and "&" written as they are.
std::string QuoteJSON(std::string_view s);

/// Re-indents valid JSON text: each member and element on its own line,
/// two spaces per level, one space after each colon, "{}" and "[]" for
/// empty ones. Only white space between tokens changes.
std::string IndentJSON(std::string_view text);

// ---- implementation of the template ----

namespace rawjson_detail {
/// Walks one object member by member: Next gives false at the closing
/// brace, or an error.
class MemberReader {
 public:
  explicit MemberReader(std::string_view text) : text_(text) {}
  /// Expects an opening brace after white space.
  base::Status Open();
  /// The next member, or false after the closing brace.
  base::Result<bool> Next(std::string& key, std::string_view& value);
  /// The index just after the closing brace (once Next gave false).
  size_t end() const { return pos_; }

 private:
  std::string_view text_;
  size_t pos_ = 0;
  bool first_ = true;
};
}  // namespace rawjson_detail

template <typename F>
base::Status ForEachJSONMember(std::string_view raw, F&& fn) {
  rawjson_detail::MemberReader r(raw);
  if (auto s = r.Open(); !s) return s;
  std::string key;
  std::string_view value;
  for (;;) {
    auto more = r.Next(key, value);
    if (!more) return base::Fail(more.error());
    if (!*more) break;
    if (auto s = fn(key, value); !s) return s;
  }
  if (SkipJSONBlank(raw, r.end()) != raw.size()) return base::Fail("invalid JSON: text after the object");
  return base::Ok();
}

}  // namespace quenlor::hosting
