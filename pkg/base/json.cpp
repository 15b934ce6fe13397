#include "pkg/base/json.h"

#include <exception>
#include <unordered_map>
#include <vector>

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

// The parser's complaint without the text it last read ("; last read:
// '...'"), which is a piece of the input: a key or a password in a value
// that was cut off would reach the error. The token it expected, one of the
// parser's own names, stays.
std::string WithoutEcho(std::string_view s) {
  constexpr std::string_view kEcho = "; last read: '";
  const size_t at = s.find(kEcho);
  if (at == std::string_view::npos) return std::string(s);
  std::string out(s.substr(0, at));
  static constexpr std::string_view kExpected[] = {
      "true literal", "false literal", "null literal", "string literal", "number literal",
      "'['", "'{'", "']'", "'}'", "':'", "','", "end of input", "'[', '{', or a literal"};
  for (std::string_view name : kExpected) {
    const std::string tail = "'; expected " + std::string(name);
    if (s.size() >= at + kEcho.size() + tail.size() && HasSuffix(s, tail)) {
      out += tail.substr(1);
      break;
    }
  }
  return out;
}

// nlohmann's text without its "[json.exception.parse_error.101] parse error at " lead.
std::string ParseErrorText(const char* what) {
  std::string_view s = what ? what : "";
  if (HasPrefix(s, "[json.exception.")) {
    if (auto end = s.find("] "); end != std::string_view::npos) s.remove_prefix(end + 2);
  }
  if (HasPrefix(s, "parse error at ")) s.remove_prefix(15);
  else if (HasPrefix(s, "parse error: ")) s.remove_prefix(13);
  return "invalid JSON: " + RepairUTF8(WithoutEcho(s));
}

// Builds an ordered_json from the parser's events. nlohmann's own builder
// finds each key by a scan of the object's members so far, which costs an
// object of n members n²/2 comparisons (minutes for a few hundred thousand);
// this one keeps a hash index beside each open object once it is past a few
// members. A repeated key keeps its first place and takes the last value, as
// nlohmann's builder does.
class OrderedBuilder {
 public:
  using J = nlohmann::ordered_json;
  using Members = J::object_t::Container;

  explicit OrderedBuilder(J& root) : root_(root) {}

  bool null() { return Put(nullptr) != nullptr; }
  bool boolean(bool v) { return Put(v) != nullptr; }
  bool number_integer(J::number_integer_t v) { return Put(v) != nullptr; }
  bool number_unsigned(J::number_unsigned_t v) { return Put(v) != nullptr; }
  bool number_float(J::number_float_t v, const std::string&) { return Put(v) != nullptr; }
  bool string(std::string& v) { return Put(std::move(v)) != nullptr; }
  bool binary(J::binary_t&) { return false; }  // JSON text has none
  bool start_object(size_t) { return Open(J::object()); }
  bool start_array(size_t) { return Open(J::array()); }
  bool end_object() { return Close(); }
  bool end_array() { return Close(); }

  bool key(std::string& k) {
    Frame& f = open_.back();
    Members& members = f.value->get_ref<J::object_t&>();
    if (f.index.empty() && members.size() < kScanLimit) {
      for (auto& [name, value] : members) {
        if (name == k) {
          slot_ = &value;
          return true;
        }
      }
    } else {
      if (f.index.empty()) {
        for (size_t i = 0; i < members.size(); ++i) f.index.emplace(members[i].first, i);
      }
      auto [it, added] = f.index.emplace(k, members.size());
      if (!added) {
        slot_ = &members[it->second].second;
        return true;
      }
    }
    members.emplace_back(std::move(k), J());
    slot_ = &members.back().second;
    return true;
  }

  bool parse_error(size_t, const std::string&, const nlohmann::detail::exception& e) {
    error_ = e.what();
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  static constexpr size_t kScanLimit = 16;

  struct Frame {
    J* value;
    std::unordered_map<std::string, size_t> index;  // member name -> place; empty while the object is small
  };

  // Stores v where the parser is: the root, the end of the open array, or
  // the member whose key came last. Containers only grow after the child
  // opened in them is closed, so the pointers kept in open_ stay valid.
  J* Put(J&& v) {
    if (open_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    J* top = open_.back().value;
    if (top->is_array()) {
      top->get_ref<J::array_t&>().push_back(std::move(v));
      return &top->get_ref<J::array_t&>().back();
    }
    *slot_ = std::move(v);
    return slot_;
  }

  bool Open(J&& container) {
    open_.push_back(Frame{Put(std::move(container)), {}});
    return true;
  }

  bool Close() {
    open_.pop_back();
    return true;
  }

  J& root_;
  std::vector<Frame> open_;
  J* slot_ = nullptr;
  std::string error_;
};

// The text ready for the parser: invalid UTF-8 repaired (into *repaired),
// or an error when it nests too deep.
Result<std::string_view> Prepare(std::string_view text, std::string* repaired) {
  if (!ValidUTF8(text)) {
    *repaired = RepairUTF8(text);
    text = *repaired;
  }
  if (TooDeep(text)) return Fail(Format("invalid JSON: nested deeper than %d levels", kMaxJSONDepth));
  return text;
}

Result<nlohmann::json> Parse(std::string_view text) {
  std::string repaired;
  auto ready = Prepare(text, &repaired);
  if (!ready) return Fail(ready.error());
  try {
    return nlohmann::json::parse(ready->begin(), ready->end());
  } catch (const std::exception& e) {
    return Fail(ParseErrorText(e.what()));
  }
}

Result<nlohmann::ordered_json> ParseOrdered(std::string_view text) {
  std::string repaired;
  auto ready = Prepare(text, &repaired);
  if (!ready) return Fail(ready.error());
  nlohmann::ordered_json root;
  try {
    OrderedBuilder builder(root);
    if (!nlohmann::ordered_json::sax_parse(ready->begin(), ready->end(), &builder)) {
      return Fail(ParseErrorText(builder.error().c_str()));
    }
  } catch (const std::exception& e) {
    return Fail(ParseErrorText(e.what()));
  }
  return root;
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

Result<nlohmann::json> ParseJSON(std::string_view text) { return Parse(text); }
Result<nlohmann::ordered_json> ParseOrderedJSON(std::string_view text) { return ParseOrdered(text); }

bool IsEmptyJSON(const nlohmann::ordered_json& j) { return IsEmpty(j); }
bool IsEmptyJSON(const nlohmann::json& j) { return IsEmpty(j); }

}  // namespace quenlor::base
