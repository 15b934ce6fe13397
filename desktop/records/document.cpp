#include "desktop/records/document.h"

#include <cstring>

#include "pkg/base/format.h"
#include "pkg/base/strings.h"

namespace quenlor::desktop::records {
namespace {

using nlohmann::json;

// Builds the document from the reader's events; nested values whole, the
// top level split into members or elements.
class Builder : public nlohmann::json_sax<json> {
 public:
  Document doc;
  std::string error;

  bool null() override { return Put(json()); }
  bool boolean(bool v) override { return Put(v); }
  bool number_integer(number_integer_t v) override { return Put(v); }
  bool number_unsigned(number_unsigned_t v) override { return Put(v); }
  bool number_float(number_float_t v, const string_t&) override { return Put(v); }
  bool string(string_t& v) override { return Put(std::move(v)); }
  bool binary(binary_t& v) override { return Put(json::binary(std::move(v))); }
  bool start_object(std::size_t) override { return Open(json::object(), Document::Shape::kObject); }
  bool start_array(std::size_t) override { return Open(json::array(), Document::Shape::kArray); }
  bool key(string_t& k) override {
    stack_.back().key = std::move(k);
    return true;
  }
  bool end_object() override { return Close(); }
  bool end_array() override { return Close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    error = ex.what();
    // "[json.exception.parse_error.101] parse error at ..." without the tag.
    if (auto p = error.find("] "); p != std::string::npos && error.front() == '[') error.erase(0, p + 2);
    return false;
  }

 private:
  struct Frame {
    json value;
    std::string key;
  };

  bool Open(json empty, Document::Shape shape) {
    if (stack_.empty()) doc.shape = shape;
    stack_.push_back({std::move(empty), {}});
    return true;
  }

  bool Close() {
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    if (stack_.empty()) return true;  // the top level was filled as it went
    return Put(std::move(f.value));
  }

  bool Put(json v) {
    if (stack_.empty()) {
      doc.shape = Document::Shape::kScalar;
      doc.scalar = std::move(v);
      return true;
    }
    if (stack_.size() == 1) {
      if (doc.shape == Document::Shape::kObject) {
        doc.members.push_back({stack_.back().key, std::move(v)});
      } else {
        doc.elements.push_back(std::move(v));
      }
      return true;
    }
    Frame& f = stack_.back();
    if (f.value.is_object()) {
      f.value[f.key] = std::move(v);
    } else {
      f.value.push_back(std::move(v));
    }
    return true;
  }

  std::vector<Frame> stack_;
};

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t SkipSpace(std::string_view s, size_t i) {
  while (i < s.size() && IsSpace(s[i])) ++i;
  return i;
}

size_t StringEnd(std::string_view s, size_t i) {
  for (size_t j = i + 1; j < s.size(); ++j) {
    if (s[j] == '\\') {
      ++j;
    } else if (s[j] == '"') {
      return j + 1;
    }
  }
  return s.size();
}

bool IsDigit(std::string_view s, size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }

// The end of the value that starts at i; the value is known to be valid.
size_t ValueEnd(std::string_view s, size_t i) {
  char c = s[i];
  if (c == '{' || c == '[') {
    int depth = 0;
    for (; i < s.size(); ++i) {
      char ch = s[i];
      if (ch == '"') {
        i = StringEnd(s, i) - 1;
      } else if (ch == '{' || ch == '[') {
        ++depth;
      } else if ((ch == '}' || ch == ']') && --depth == 0) {
        return i + 1;
      }
    }
    return s.size();
  }
  if (c == '"') return StringEnd(s, i);
  if (c == 't' || c == 'n') return i + 4;
  if (c == 'f') return i + 5;
  // A number: -? (0 | [1-9][0-9]*) (. [0-9]+)? ([eE] [+-]? [0-9]+)?
  if (s[i] == '-') ++i;
  if (i < s.size() && s[i] == '0') {
    ++i;
  } else {
    while (IsDigit(s, i)) ++i;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (IsDigit(s, i)) ++i;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    while (IsDigit(s, i)) ++i;
  }
  return i;
}

}  // namespace

base::Result<Document> ReadDocument(std::string_view text) {
  if (base::HasPrefix(text, "\xEF\xBB\xBF")) return base::Fail("expected value at line 1 column 1");
  Builder b;
  if (!json::sax_parse(text, &b, json::input_format_t::json, /*strict=*/false)) return base::Fail(b.error);
  size_t rest = SkipSpace(text, ValueEnd(text, SkipSpace(text, 0)));
  if (rest < text.size()) {
    size_t line = 1, column = 1;
    for (size_t i = 0; i < rest; ++i) {
      if (text[i] == '\n') {
        ++line;
        column = 1;
      } else {
        ++column;
      }
    }
    return base::Fail(base::Format("trailing characters at line %d column %d", line, column));
  }
  return std::move(b.doc);
}

}  // namespace quenlor::desktop::records
