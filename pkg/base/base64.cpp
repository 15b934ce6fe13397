#include "pkg/base/base64.h"

#include <array>
#include <cstdint>

namespace quenlor::base {
namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::array<int8_t, 256> MakeTable(const char* alphabet) {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr auto kStdTable = MakeTable(kStd);
constexpr auto kURLTable = MakeTable(kURL);

}  // namespace

std::string Base64Encode(std::string_view data, Base64Form form) {
  const char* alpha = form.url ? kURL : kStd;
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = (uint32_t(uint8_t(data[i])) << 16) | (uint32_t(uint8_t(data[i + 1])) << 8) | uint8_t(data[i + 2]);
    out += alpha[(v >> 18) & 63];
    out += alpha[(v >> 12) & 63];
    out += alpha[(v >> 6) & 63];
    out += alpha[v & 63];
  }
  const size_t rest = data.size() - i;
  if (rest > 0) {
    uint32_t v = uint32_t(uint8_t(data[i])) << 16;
    if (rest == 2) v |= uint32_t(uint8_t(data[i + 1])) << 8;
    out += alpha[(v >> 18) & 63];
    out += alpha[(v >> 12) & 63];
    if (rest == 2) out += alpha[(v >> 6) & 63];
    if (form.pad) out.append(3 - rest, '=');
  }
  return out;
}

std::optional<std::string> Base64Decode(std::string_view text, Base64Form form) {
  const auto& table = form.url ? kURLTable : kStdTable;
  // The characters that carry data: all but the padding of the last group.
  size_t data_chars = text.size();
  if (form.pad) {
    if (text.size() % 4 != 0) return std::nullopt;
    if (data_chars > 0 && text[data_chars - 1] == '=') --data_chars;
    if (data_chars > 0 && text[data_chars - 1] == '=') --data_chars;
  }
  // A last group of one character holds no whole byte.
  if (data_chars % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(data_chars / 4 * 3 + 2);
  uint32_t v = 0;
  int bits = 0;
  for (size_t i = 0; i < data_chars; ++i) {
    const int8_t d = table[static_cast<unsigned char>(text[i])];
    if (d < 0) return std::nullopt;
    v = (v << 6) | uint32_t(d);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += char((v >> bits) & 0xff);
    }
  }
  // What is left over must be zero bits (a canonical encoding).
  if (bits > 0 && (v & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

}  // namespace quenlor::base
