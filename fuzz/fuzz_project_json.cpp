// The project file's JSON reader, which keeps the raw text of member values.
// Whatever the bytes, it must not crash; the grammar it accepts must be
// JSON's (checked against nlohmann's reader where both define the same
// language: valid UTF-8, no surrogate escapes, no NUL byte, which nlohmann
// takes for the end of the input, numbers within double's range); and a decoded object,
// written out again in the two-space layout, must read back to the same
// members with the same value text, white space between tokens aside.
// fuzz-libs: quenlor_hosting
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "agent/internal/hosting/projectfile.h"
#include "agent/internal/hosting/rawjson.h"
#include "pkg/base/utf8.h"

using namespace quenlor;
using namespace quenlor::hosting;

namespace {

// The text without the white space between tokens.
std::string Tokens(std::string_view s) {
  std::string out;
  bool inString = false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (inString) {
      out += c;
      if (c == '\\' && i + 1 < s.size()) {
        out += s[++i];
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
      out += c;
    } else if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
      out += c;
    }
  }
  return out;
}

bool HasSurrogateEscape(std::string_view s) {
  for (size_t i = 0; i + 2 < s.size(); ++i) {
    if (s[i] == '\\' && s[i + 1] == 'u' && (s[i + 2] == 'd' || s[i + 2] == 'D')) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  size_t start = SkipJSONBlank(text, 0);
  auto end = ScanJSONValue(text, start);
  bool whole = end && SkipJSONBlank(text, *end) == text.size();
  // Short texts cannot nest past the reader's depth limit.
  if (size < 900 && base::ValidUTF8(text) && !HasSurrogateEscape(text) && text.find('\0') == std::string_view::npos) {
    bool theirs = true;
    try {
      const auto parsed = nlohmann::json::parse(text);
      (void)parsed;
    } catch (const nlohmann::json::out_of_range&) {
      theirs = whole;  // a number past double's range: JSON, but nlohmann won't hold it
    } catch (const nlohmann::json::exception&) {
      theirs = false;
    }
    if (whole != theirs) abort();
  }

  (void)DecodeRawConfig(text);
  if (whole) {
    std::string_view raw = text.substr(start, *end - start);
    (void)DecodeJSONString(raw);
    (void)DecodeRawArray(raw);
  }

  auto obj = DecodeObject(text);
  if (!obj) return 0;
  std::string again = IndentJSON(obj->Encode());
  auto back = DecodeObject(again);
  if (!back || back->keys != obj->keys) abort();
  for (const auto& k : obj->keys) {
    if (Tokens(back->vals.at(k)) != Tokens(obj->vals.at(k))) abort();
    if (DecodeJSONString(QuoteJSON(k)) != k && base::ValidUTF8(k)) abort();
  }
  // The layout is a fixed point.
  if (IndentJSON(back->Encode()) != again) abort();
  return 0;
}
