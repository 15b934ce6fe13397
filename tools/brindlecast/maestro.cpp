// What the Maestro import and export share: how a YAML scalar reads, the
// label patterns, percentages and file names.
#include "tools/brindlecast/maestro.h"

#include <charconv>

#include "pkg/base/strings.h"

namespace quenlor::brindlecast {

namespace maestro {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHexDigit(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Whether s is one or more characters that all pass the test.
template <typename F>
bool AllOf(std::string_view s, F test) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!test(c)) return false;
  }
  return true;
}

std::string_view DropSign(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  return s;
}

// [0-9]+(\.[0-9]*)? or \.[0-9]+, then an optional exponent.
bool IsDecimalFraction(std::string_view s) {
  size_t i = 0;
  const size_t int_start = i;
  while (i < s.size() && IsDigit(s[i])) ++i;
  const bool int_digits = i > int_start;
  bool frac_digits = false;
  if (i < s.size() && s[i] == '.') {
    ++i;
    const size_t frac_start = i;
    while (i < s.size() && IsDigit(s[i])) ++i;
    frac_digits = i > frac_start;
  }
  if (!int_digits && !frac_digits) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    const size_t exp_start = i;
    while (i < s.size() && IsDigit(s[i])) ++i;
    if (i == exp_start) return false;
  }
  return i == s.size();
}

}  // namespace

Scalar PlainScalarKind(std::string_view s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return Scalar::kNull;
  if (s == "true" || s == "True" || s == "TRUE" || s == "false" || s == "False" || s == "FALSE") return Scalar::kBool;
  if (AllOf(DropSign(s), IsDigit)) return Scalar::kInt;
  if (s.starts_with("0x") && AllOf(s.substr(2), IsHexDigit)) return Scalar::kInt;
  if (s.starts_with("0o") && AllOf(s.substr(2), [](char c) { return c >= '0' && c <= '7'; })) return Scalar::kInt;
  const std::string_view unsigned_part = DropSign(s);
  if (unsigned_part == ".inf" || unsigned_part == ".Inf" || unsigned_part == ".INF") return Scalar::kFloat;
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return Scalar::kFloat;
  if (IsDecimalFraction(unsigned_part)) return Scalar::kFloat;
  return Scalar::kText;
}

std::string LabelPattern(std::string_view label) {
  std::string out = ".*";
  for (char c : label) {
    if (std::string_view(R"(\.+*?()|[]{}^$)").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  out += ".*";
  return out;
}

}  // namespace maestro

bool HasYamlExtension(std::string_view path) {
  const size_t slash = path.find_last_of("/\\");
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  const size_t dot = path.rfind('.');
  if (dot == std::string_view::npos) return false;
  const std::string_view ext = path.substr(dot);
  return base::EqualFold(ext, ".yaml") || base::EqualFold(ext, ".yml");
}

std::string Unregex(std::string_view text) {
  if (text.starts_with("^")) text.remove_prefix(1);
  if (text.ends_with("$")) text.remove_suffix(1);
  if (text.starts_with(".*")) text.remove_prefix(2);
  if (text.ends_with(".*")) text.remove_suffix(2);
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] != '\n') ++i;
    out += text[i];
  }
  return out;
}

std::string Pct(double fraction) {
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, fraction * 100, std::chars_format::fixed);
  if (ec != std::errc()) return "0%";
  return std::string(buf, end) + "%";
}

std::string SafeFileName(const std::string& name) {
  std::string out = name;
  for (char& c : out) {
    if (c == '/' || c == '\\' || c == ':' || static_cast<unsigned char>(c) < 32) c = '-';
  }
  return out.empty() ? "flow" : out;
}

}  // namespace quenlor::brindlecast
