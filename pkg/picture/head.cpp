#include "pkg/picture/head.h"

namespace quenlor::picture {
namespace {

constexpr std::string_view kSignature("\x89PNG\r\n\x1a\n", 8);

uint32_t BigEndian(std::string_view b, size_t at, size_t n) {
  uint32_t v = 0;
  for (size_t i = 0; i < n; i++) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}

std::optional<Head> ReadJPEG(std::string_view b) {
  size_t at = 2;
  while (at + 4 <= b.size()) {
    if (static_cast<unsigned char>(b[at]) != 0xFF) return std::nullopt;
    const unsigned m = static_cast<unsigned char>(b[at + 1]);
    if (m == 0xFF) {  // fill byte
      at++;
      continue;
    }
    if (m == 0x01 || (m >= 0xD0 && m <= 0xD7)) {  // no length
      at += 2;
      continue;
    }
    if (m == 0xD9 || m == 0xDA) return std::nullopt;  // the image data before any frame
    const size_t len = BigEndian(b, at + 2, 2);
    if (len < 2) return std::nullopt;
    // Start-of-frame markers, less the Huffman table, arithmetic coding and
    // JPEG extension markers that share their range.
    const bool frame = m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC;
    if (frame) {
      if (len < 7 || at + 9 > b.size()) return std::nullopt;
      return Head{Format::kJPEG, BigEndian(b, at + 7, 2), BigEndian(b, at + 5, 2), false};
    }
    at += 2 + len;
  }
  return std::nullopt;
}

}  // namespace

bool IsPNG(std::string_view data) { return data.substr(0, kSignature.size()) == kSignature; }

std::optional<Head> ReadHead(std::string_view b) {
  if (IsPNG(b)) {
    if (b.size() < kPNGHeadBytes || b.substr(12, 4) != "IHDR") return std::nullopt;
    const unsigned colour = static_cast<unsigned char>(b[25]);
    return Head{Format::kPNG, BigEndian(b, 16, 4), BigEndian(b, 20, 4), colour == 4 || colour == 6};
  }
  if (b.size() < 4 || BigEndian(b, 0, 2) != 0xFFD8) return std::nullopt;
  return ReadJPEG(b);
}

}  // namespace quenlor::picture
