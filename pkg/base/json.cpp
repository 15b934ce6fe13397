#include "pkg/base/json.h"

#include <exception>

#include "pkg/base/format.h"
#include "pkg/base/strings.h"
#include "pkg/base/utf8.h"

namespace quenlor::base {
namespace {

// Rewrites characters that the dump left as they are. '<', '>', '&' and the
// bytes of U+2028/U+2029 can only stand inside strings in JSON text, so a
// pass over the bytes is exact.
std::string Escape(std::string s, bool html) {
  bool any = false;
  for (size_t i = 0; i < s.size() && !any; ++i) {
    char c = s[i];
    any = (html && (c == '<' || c == '>' || c == '&')) ||
          (c == '\xE2' && i + 2 < s.size() && s[i + 1] == '\x80' && (s[i + 2] == '\xA8' || s[i + 2] == '\xA9'));
  }
  if (!any) return s;
  std::string out;
  out.reserve(s.size() + 16);
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (html && c == '<') {
      out += "\\u003c";
    } else if (html && c == '>') {
      out += "\\u003e";
    } else if (html && c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < s.size() && s[i + 1] == '\x80' && (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
      out += s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

template <typename J>
std::string Encode(const J& j, const JSONOptions& opt) {
  std::string s;
  try {
    s = j.dump(opt.indent < 0 ? -1 : opt.indent, ' ', false, nlohmann::detail::error_handler_t::replace);
  } catch (const std::exception&) {
    // Only exhaustion gets here; the replace handler takes care of bad bytes.
    return "null";
  }
  return Escape(std::move(s), opt.escape_html);
}

// The deepest nesting of arrays and objects in the text, stopping early once
// it passes the limit.
bool TooDeep(std::string_view text) {
  int depth = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"': in_string = true; break;
      case '[':
      case '{':
        if (++depth > kMaxJSONDepth) return true;
        break;
      case ']':
      case '}': --depth; break;
      default: break;
    }
  }
  return false;
}

// nlohmann's text without its "[json.exception.parse_error.101] parse error at " lead.
std::string ParseErrorText(const char* what) {
  std::string_view s = what ? what : "";
  if (HasPrefix(s, "[json.exception.")) {
    if (auto end = s.find("] "); end != std::string_view::npos) s.remove_prefix(end + 2);
  }
  if (HasPrefix(s, "parse error at ")) s.remove_prefix(15);
  else if (HasPrefix(s, "parse error: ")) s.remove_prefix(13);
  return "invalid JSON: " + RepairUTF8(s);
}

template <typename J>
Result<J> Parse(std::string_view text) {
  std::string repaired;
  if (!ValidUTF8(text)) {
    repaired = RepairUTF8(text);
    text = repaired;
  }
  if (TooDeep(text)) return Fail(Format("invalid JSON: nested deeper than %d levels", kMaxJSONDepth));
  try {
    return J::parse(text.begin(), text.end());
  } catch (const std::exception& e) {
    return Fail(ParseErrorText(e.what()));
  }
}

template <typename J>
bool IsEmpty(const J& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::null: return true;
    case nlohmann::json::value_t::boolean: return !j.template get<bool>();
    case nlohmann::json::value_t::number_integer: return j.template get<int64_t>() == 0;
    case nlohmann::json::value_t::number_unsigned: return j.template get<uint64_t>() == 0;
    case nlohmann::json::value_t::number_float: return j.template get<double>() == 0;
    case nlohmann::json::value_t::string: return j.template get_ref<const std::string&>().empty();
    case nlohmann::json::value_t::array:
    case nlohmann::json::value_t::object: return j.empty();
    case nlohmann::json::value_t::binary: return j.get_binary().empty();
    default: return false;
  }
}

}  // namespace

std::string EncodeJSON(const nlohmann::ordered_json& j, const JSONOptions& opt) { return Encode(j, opt); }
std::string EncodeJSON(const nlohmann::json& j, const JSONOptions& opt) { return Encode(j, opt); }

Result<nlohmann::json> ParseJSON(std::string_view text) { return Parse<nlohmann::json>(text); }
Result<nlohmann::ordered_json> ParseOrderedJSON(std::string_view text) { return Parse<nlohmann::ordered_json>(text); }

bool IsEmptyJSON(const nlohmann::ordered_json& j) { return IsEmpty(j); }
bool IsEmptyJSON(const nlohmann::json& j) { return IsEmpty(j); }

}  // namespace quenlor::base
