// The canonical text of a decoded JSON value (see EncodeCanonicalJSON).
#include <charconv>
#include <cmath>
#include <string>

#include "pkg/base/json.h"
#include "pkg/base/utf8.h"

namespace quenlor::base {
namespace {

void writeString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xf];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    auto [r, n] = DecodeRune(s.substr(i));
    if (r == kRuneError && n == 1) {
      out += "\\ufffd";
    } else if (r == 0x2028) {
      out += "\\u2028";
    } else if (r == 0x2029) {
      out += "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

/// The shortest text that reads back as v: plain notation from 1e-6 up to
/// (not including) 1e21 and for zero, exponent notation otherwise.
void writeNumber(std::string& out, double v) {
  if (!std::isfinite(v)) {  // JSON has no such numbers; nothing decoded gives one
    out += "null";
    return;
  }
  if (v == 0) {
    out += std::signbit(v) ? "-0" : "0";
    return;
  }
  // The shortest round-trip digits come from the exponent form ("1.2345e+19",
  // "1e-07"); fixed notation would spell out a large number's exact binary
  // value instead.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view text(buf, static_cast<size_t>(res.ptr - buf));
  if (text.front() == '-') {
    out += '-';
    text.remove_prefix(1);
  }
  size_t e = text.find('e');
  std::string digits(text.substr(0, e));
  if (digits.size() > 1) digits.erase(1, 1);  // the point after the first digit
  int exp = 0;
  std::string_view exptext = text.substr(e + 1);
  std::from_chars(exptext.data() + (exptext.front() == '+' ? 1 : 0), exptext.data() + exptext.size(), exp);
  double a = std::fabs(v);
  if (a < 1e-6 || a >= 1e21) {
    out += digits.substr(0, 1);
    if (digits.size() > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += exp < 0 ? "e-" : "e+";
    out += std::to_string(exp < 0 ? -exp : exp);
    return;
  }
  if (exp < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
  } else if (digits.size() <= static_cast<size_t>(exp) + 1) {
    out += digits;
    out.append(static_cast<size_t>(exp) + 1 - digits.size(), '0');
  } else {
    out += digits.substr(0, static_cast<size_t>(exp) + 1);
    out += '.';
    out += digits.substr(static_cast<size_t>(exp) + 1);
  }
}

void writeScalar(std::string& out, const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::string: writeString(out, v.get_ref<const std::string&>()); break;
    case nlohmann::json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
    // Decoded JSON numbers are double-precision values, whatever the text.
    case nlohmann::json::value_t::number_integer: writeNumber(out, static_cast<double>(v.get<int64_t>())); break;
    case nlohmann::json::value_t::number_unsigned: writeNumber(out, static_cast<double>(v.get<uint64_t>())); break;
    case nlohmann::json::value_t::number_float: writeNumber(out, v.get<double>()); break;
    default: out += "null"; break;
  }
}

void writeStable(std::string& out, const nlohmann::json& v) {
  if (v.is_object()) {
    // nlohmann::json keeps members in a std::map, whose keys compare as
    // bytes (std::string's char_traits compare as unsigned char): ascending
    // byte order.
    out += '{';
    bool first = true;
    for (const auto& [k, m] : v.items()) {
      if (!first) out += ',';
      first = false;
      writeString(out, k);
      out += ':';
      writeStable(out, m);
    }
    out += '}';
  } else if (v.is_array()) {
    out += '[';
    bool first = true;
    for (const auto& m : v) {
      if (!first) out += ',';
      first = false;
      writeStable(out, m);
    }
    out += ']';
  } else {
    writeScalar(out, v);
  }
}

}  // namespace

std::string EncodeCanonicalJSON(const nlohmann::json& j) {
  std::string out;
  writeStable(out, j);
  return out;
}

}  // namespace quenlor::base
