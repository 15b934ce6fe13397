#include "pkg/base/format.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "pkg/base/utf8.h"

namespace quenlor::base {
namespace {

void AppendValue(std::string& out, const FmtArg::Value& v) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string_view>) {
          out += x;
        } else if constexpr (std::is_same_v<T, bool>) {
          out += x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, uint64_t>) {
          out += fmt::to_string(x);
        } else if constexpr (std::is_same_v<T, double>) {
          out += fmt::format("{}", x);
        } else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
          out += FormatDuration(x);
        } else if constexpr (std::is_same_v<T, const Error*>) {
          out += x ? x->message() : "<nil>";
        }
      },
      v);
}

}  // namespace

static std::string FormatImpl(std::string_view format, std::initializer_list<FmtArg> args, const Error** wrapped) {
  std::string out;
  out.reserve(format.size() + 32);
  auto it = args.begin();
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c != '%' || i + 1 == format.size()) {
      out += c;
      continue;
    }
    char verb = format[++i];
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (it == args.end()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    const FmtArg::Value& v = (it++)->value();
    switch (verb) {
      case 'q': {
        std::string plain;
        AppendValue(plain, v);
        out += Quote(plain);
        break;
      }
      case 'w':
        if (auto e = std::get_if<const Error*>(&v); e && wrapped && !*wrapped) *wrapped = *e;
        AppendValue(out, v);
        break;
      case 'd':
        if (auto d = std::get_if<double>(&v)) {
          out += fmt::to_string(static_cast<int64_t>(*d));
        } else if (auto ns = std::get_if<std::chrono::nanoseconds>(&v)) {
          out += fmt::to_string(ns->count());
        } else {
          AppendValue(out, v);
        }
        break;
      case 's':
      case 'v':
        AppendValue(out, v);
        break;
      default:
        out += "%!";
        out += verb;
        out += '(';
        AppendValue(out, v);
        out += ')';
    }
  }
  if (it != args.end()) {
    out += "%!(EXTRA)";
  }
  return out;
}

std::string Sprintf(std::string_view format, std::initializer_list<FmtArg> args) {
  return FormatImpl(format, args, nullptr);
}

Error ErrorfList(std::string_view format, std::initializer_list<FmtArg> args) {
  const Error* wrapped = nullptr;
  std::string msg = FormatImpl(format, args, &wrapped);
  if (wrapped) return Error(std::move(msg), *wrapped);
  return Error(std::move(msg));
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (c < 0x20 || c == 0x7f) {
            out += fmt::format("\\x{:02x}", c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    auto [rune, len] = DecodeRune(s.substr(i));
    if (rune == kRuneError && len <= 1) {
      out += fmt::format("\\x{:02x}", c);
      i += 1;
      continue;
    }
    if (IsPrintRune(rune)) {
      out.append(s.substr(i, len));
    } else if (rune < 0x10000) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(rune));
    } else {
      out += fmt::format("\\U{:08x}", static_cast<unsigned>(rune));
    }
    i += len;
  }
  out += '"';
  return out;
}

namespace {

// Writes v/10^prec with trailing zeros (and a bare point) removed, as Go does.
void AppendFrac(std::string& out, uint64_t v, int prec) {
  std::string frac;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    unsigned digit = v % 10;
    print = print || digit != 0;
    if (print) frac.insert(frac.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  out += fmt::to_string(v);
  if (print) {
    out += '.';
    out += frac;
  }
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  bool neg = n < 0;
  uint64_t u = neg ? static_cast<uint64_t>(-(n + 1)) + 1 : static_cast<uint64_t>(n);
  std::string out;
  if (neg) out += '-';
  if (u < 1'000'000'000ull) {
    if (u < 1'000ull) {
      out += fmt::to_string(u);
      out += "ns";
    } else if (u < 1'000'000ull) {
      AppendFrac(out, u, 3);
      out += "\xc2\xb5s";
    } else {
      AppendFrac(out, u, 6);
      out += "ms";
    }
    return out;
  }
  uint64_t secs = u / 1'000'000'000ull;
  uint64_t frac = u % 1'000'000'000ull;
  uint64_t h = secs / 3600, m = (secs / 60) % 60, s = secs % 60;
  if (h > 0) out += fmt::to_string(h) + "h";
  if (h > 0 || m > 0) out += fmt::to_string(m) + "m";
  std::string sec;
  AppendFrac(sec, s * 1'000'000'000ull + frac, 9);
  out += sec;
  out += 's';
  return out;
}

Result<std::chrono::nanoseconds> ParseDuration(std::string_view orig) {
  auto bad = [&] { return Fail(Format("time: invalid duration %q", orig)); };
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return bad();
  long double total = 0;
  while (!s.empty()) {
    size_t i = 0;
    long double v = 0;
    bool digits = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      v = v * 10 + (s[i] - '0');
      ++i;
      digits = true;
    }
    if (i < s.size() && s[i] == '.') {
      ++i;
      long double scale = 0.1L;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        v += (s[i] - '0') * scale;
        scale /= 10;
        ++i;
        digits = true;
      }
    }
    if (!digits) return bad();
    size_t j = i;
    while (j < s.size() && !(s[j] >= '0' && s[j] <= '9') && s[j] != '.') ++j;
    std::string_view unit = s.substr(i, j - i);
    long double mult;
    if (unit == "ns") mult = 1;
    else if (unit == "us" || unit == "\xc2\xb5s" || unit == "\xce\xbcs") mult = 1e3L;
    else if (unit == "ms") mult = 1e6L;
    else if (unit == "s") mult = 1e9L;
    else if (unit == "m") mult = 60e9L;
    else if (unit == "h") mult = 3600e9L;
    else if (unit.empty()) return Fail(Format("time: missing unit in duration %q", orig));
    else return Fail(Format("time: unknown unit %q in duration %q", unit, orig));
    total += v * mult;
    s.remove_prefix(j);
  }
  if (total > static_cast<long double>(std::numeric_limits<int64_t>::max())) return bad();
  auto n = static_cast<int64_t>(std::llround(total));
  return std::chrono::nanoseconds(neg ? -n : n);
}

}  // namespace quenlor::base
