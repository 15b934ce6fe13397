#include "agent/internal/hosting/rawjson.h"

#include "pkg/base/format.h"
#include "pkg/base/json.h"
#include "pkg/base/utf8.h"

namespace quenlor::hosting {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

base::Error SyntaxError(std::string_view text, size_t pos, std::string_view what) {
  if (pos >= text.size()) return base::Error(base::Format("invalid JSON: unexpected end of input (%s)", what));
  return base::Error(base::Format("invalid JSON at byte %d: %s", pos, what));
}

/// The value of \uXXXX at text[pos] (pos at the "u"), or -1.
int ReadHex4(std::string_view text, size_t pos) {
  if (pos + 5 > text.size()) return -1;
  int v = 0;
  for (size_t i = 1; i <= 4; ++i) {
    int h = HexValue(text[pos + i]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

base::Result<size_t> ScanString(std::string_view text, size_t pos) {
  // text[pos] is the opening quote.
  size_t i = pos + 1;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '"') return i + 1;
    if (c < 0x20) return base::Fail(SyntaxError(text, i, "control character in string"));
    if (c != '\\') {
      ++i;
      continue;
    }
    if (i + 1 >= text.size()) break;
    char e = text[i + 1];
    if (e == 'u') {
      if (ReadHex4(text, i + 1) < 0) return base::Fail(SyntaxError(text, i, "bad \\u escape in string"));
      i += 6;
    } else if (e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' || e == 'r' || e == 't') {
      i += 2;
    } else {
      return base::Fail(SyntaxError(text, i, "bad escape in string"));
    }
  }
  return base::Fail(SyntaxError(text, text.size(), "unterminated string"));
}

base::Result<size_t> ScanNumber(std::string_view text, size_t pos) {
  size_t i = pos;
  if (i < text.size() && text[i] == '-') ++i;
  if (i >= text.size() || !IsDigit(text[i])) return base::Fail(SyntaxError(text, i, "bad number"));
  if (text[i] == '0') {
    ++i;
  } else {
    while (i < text.size() && IsDigit(text[i])) ++i;
  }
  if (i < text.size() && text[i] == '.') {
    ++i;
    if (i >= text.size() || !IsDigit(text[i])) return base::Fail(SyntaxError(text, i, "bad number"));
    while (i < text.size() && IsDigit(text[i])) ++i;
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    if (i >= text.size() || !IsDigit(text[i])) return base::Fail(SyntaxError(text, i, "bad number"));
    while (i < text.size() && IsDigit(text[i])) ++i;
  }
  return i;
}

base::Result<size_t> ScanAt(std::string_view text, size_t pos, int depth);

/// Scans the members of an object or the elements of an array; text[pos]
/// is the opening bracket.
base::Result<size_t> ScanContainer(std::string_view text, size_t pos, int depth) {
  if (depth >= base::kMaxJSONDepth) return base::Fail(SyntaxError(text, pos, "nested too deeply"));
  const bool object = text[pos] == '{';
  const char close = object ? '}' : ']';
  size_t i = SkipJSONBlank(text, pos + 1);
  if (i < text.size() && text[i] == close) return i + 1;
  for (;;) {
    if (object) {
      if (i >= text.size() || text[i] != '"') return base::Fail(SyntaxError(text, i, "expected a member name"));
      auto k = ScanString(text, i);
      if (!k) return k;
      i = SkipJSONBlank(text, *k);
      if (i >= text.size() || text[i] != ':') return base::Fail(SyntaxError(text, i, "expected ':' after a member name"));
      i = SkipJSONBlank(text, i + 1);
    }
    auto v = ScanAt(text, i, depth + 1);
    if (!v) return v;
    i = SkipJSONBlank(text, *v);
    if (i < text.size() && text[i] == close) return i + 1;
    if (i >= text.size() || text[i] != ',') {
      return base::Fail(SyntaxError(text, i, object ? "expected ',' or '}'" : "expected ',' or ']'"));
    }
    i = SkipJSONBlank(text, i + 1);
  }
}

base::Result<size_t> ScanAt(std::string_view text, size_t pos, int depth) {
  if (pos >= text.size()) return base::Fail(SyntaxError(text, pos, "expected a value"));
  switch (text[pos]) {
    case '{':
    case '[':
      return ScanContainer(text, pos, depth);
    case '"':
      return ScanString(text, pos);
    case 't':
    case 'f':
    case 'n': {
      for (std::string_view word : {"true", "false", "null"}) {
        if (text.substr(pos, word.size()) == word) return pos + word.size();
      }
      return base::Fail(SyntaxError(text, pos, "invalid literal"));
    }
    default:
      if (text[pos] == '-' || IsDigit(text[pos])) return ScanNumber(text, pos);
      return base::Fail(SyntaxError(text, pos, "expected a value"));
  }
}

/// The one value that raw holds, white space around it allowed; nullopt
/// when raw holds anything else.
std::optional<std::string_view> SoleValue(std::string_view raw) {
  size_t start = SkipJSONBlank(raw, 0);
  auto end = ScanJSONValue(raw, start);
  if (!end || SkipJSONBlank(raw, *end) != raw.size()) return std::nullopt;
  return raw.substr(start, *end - start);
}

}  // namespace

size_t SkipJSONBlank(std::string_view text, size_t pos) {
  while (pos < text.size() && IsBlank(text[pos])) ++pos;
  return pos;
}

base::Result<size_t> ScanJSONValue(std::string_view text, size_t pos) { return ScanAt(text, pos, 0); }

std::optional<std::string> DecodeJSONString(std::string_view raw) {
  auto v = SoleValue(raw);
  if (!v || v->front() != '"') return std::nullopt;
  std::string_view s = v->substr(1, v->size() - 2);
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] != '\\') {
      auto [r, n] = base::DecodeRune(s.substr(i));
      if (r == base::kRuneError && n == 1) {
        base::AppendRune(out, base::kRuneError);
      } else {
        out.append(s.substr(i, n));
      }
      i += n;
      continue;
    }
    char e = s[i + 1];
    if (e != 'u') {
      switch (e) {
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        default: out += e; break;  // '"', '\\', '/'
      }
      i += 2;
      continue;
    }
    char32_t r = static_cast<char32_t>(ReadHex4(s, i + 1));
    i += 6;
    if (r >= 0xD800 && r < 0xDC00) {
      // A high surrogate counts only with the low one right after it.
      if (i + 6 <= s.size() && s[i] == '\\' && s[i + 1] == 'u') {
        int lo = ReadHex4(s, i + 1);
        if (lo >= 0xDC00 && lo < 0xE000) {
          r = 0x10000 + ((r - 0xD800) << 10) + (static_cast<char32_t>(lo) - 0xDC00);
          i += 6;
        } else {
          r = base::kRuneError;
        }
      } else {
        r = base::kRuneError;
      }
    } else if (r >= 0xDC00 && r < 0xE000) {
      r = base::kRuneError;
    }
    base::AppendRune(out, r);
  }
  return out;
}

base::Result<std::vector<std::string>> DecodeRawArray(std::string_view raw) {
  auto v = SoleValue(raw);
  if (!v || v->front() != '[') return base::Fail("invalid JSON: not an array");
  std::vector<std::string> items;
  size_t i = SkipJSONBlank(*v, 1);
  if ((*v)[i] == ']') return items;
  for (;;) {
    auto end = ScanJSONValue(*v, i);
    if (!end) return base::Fail(end.error());
    items.emplace_back(v->substr(i, *end - i));
    i = SkipJSONBlank(*v, *end);
    if ((*v)[i] == ']') return items;
    i = SkipJSONBlank(*v, i + 1);  // the comma, checked by the scan above
  }
}

namespace rawjson_detail {

base::Status MemberReader::Open() {
  pos_ = SkipJSONBlank(text_, 0);
  if (pos_ >= text_.size() || text_[pos_] != '{') return base::Fail("quenlor.json: not a JSON object");
  ++pos_;
  return base::Ok();
}

base::Result<bool> MemberReader::Next(std::string& key, std::string_view& value) {
  size_t i = SkipJSONBlank(text_, pos_);
  if (i < text_.size() && text_[i] == '}') {
    pos_ = i + 1;
    return false;
  }
  if (!first_) {
    if (i >= text_.size() || text_[i] != ',') return base::Fail(SyntaxError(text_, i, "expected ',' or '}'"));
    i = SkipJSONBlank(text_, i + 1);
  }
  if (i >= text_.size() || text_[i] != '"') return base::Fail(SyntaxError(text_, i, "expected a member name"));
  auto k = ScanString(text_, i);
  if (!k) return base::Fail(k.error());
  key = *DecodeJSONString(text_.substr(i, *k - i));
  i = SkipJSONBlank(text_, *k);
  if (i >= text_.size() || text_[i] != ':') return base::Fail(SyntaxError(text_, i, "expected ':' after a member name"));
  i = SkipJSONBlank(text_, i + 1);
  auto v = ScanAt(text_, i, 1);
  if (!v) return base::Fail(v.error());
  value = text_.substr(i, *v - i);
  pos_ = *v;
  first_ = false;
  return true;
}

}  // namespace rawjson_detail

std::optional<std::string_view> OrderedObject::Get(const std::string& key) const {
  auto it = vals.find(key);
  if (it == vals.end()) return std::nullopt;
  return std::string_view(it->second);
}

void OrderedObject::Set(const std::string& key, std::string raw) {
  auto [it, added] = vals.insert_or_assign(key, std::move(raw));
  if (added) keys.push_back(key);
}

std::string OrderedObject::Encode() const {
  std::string out = "{";
  for (size_t i = 0; i < keys.size(); ++i) {
    if (i > 0) out += ',';
    out += QuoteJSON(keys[i]);
    out += ':';
    out += vals.at(keys[i]);
  }
  out += '}';
  return out;
}

base::Result<OrderedObject> DecodeObject(std::string_view text) {
  rawjson_detail::MemberReader r(text);
  if (auto s = r.Open(); !s) return base::Fail(s.error());
  OrderedObject obj;
  std::string key;
  std::string_view value;
  for (;;) {
    auto more = r.Next(key, value);
    if (!more) return base::Fail(more.error().Wrap("quenlor.json"));
    if (!*more) break;
    obj.Set(key, std::string(value));
  }
  return obj;
}

std::string QuoteJSON(std::string_view s) {
  return base::EncodeJSON(nlohmann::json(std::string(s)), base::JSONOptions{.escape_html = false});
}

std::string IndentJSON(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 2);
  int depth = 0;
  auto newline = [&] {
    out += '\n';
    out.append(static_cast<size_t>(depth) * 2, ' ');
  };
  size_t i = SkipJSONBlank(text, 0);
  while (i < text.size()) {
    char c = text[i];
    if (c == '"') {
      auto end = ScanString(text, i);
      size_t stop = end ? *end : text.size();
      out.append(text.substr(i, stop - i));
      i = stop;
      continue;
    }
    if (IsBlank(c)) {
      ++i;
      continue;
    }
    if (c == '{' || c == '[') {
      size_t next = SkipJSONBlank(text, i + 1);
      char close = c == '{' ? '}' : ']';
      if (next < text.size() && text[next] == close) {
        out += c;
        out += close;
        i = next + 1;
        continue;
      }
      out += c;
      ++depth;
      newline();
    } else if (c == '}' || c == ']') {
      --depth;
      newline();
      out += c;
    } else if (c == ',') {
      out += c;
      newline();
    } else if (c == ':') {
      out += ": ";
    } else {
      out += c;
    }
    ++i;
  }
  return out;
}

}  // namespace quenlor::hosting
