// Initials art: the name's words and initials, its palette, the gradient,
// the letters and the shapes of the icon.
#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "agent/internal/placeholdericon/internal.h"
#include "pkg/base/strings.h"
#include "pkg/base/utf8.h"

namespace quenlor::placeholdericon {

namespace {

constexpr Palette kPalettes[10] = {
    {{0x63, 0x66, 0xF1}, {0x43, 0x38, 0xCA}}, {{0x3B, 0x82, 0xF6}, {0x1D, 0x4E, 0xD8}},
    {{0x14, 0xB8, 0xA6}, {0x0F, 0x76, 0x6E}}, {{0x22, 0xC5, 0x5E}, {0x15, 0x80, 0x3D}},
    {{0xF9, 0x73, 0x16}, {0xC2, 0x41, 0x0C}}, {{0xF4, 0x3F, 0x5E}, {0xBE, 0x12, 0x3C}},
    {{0xEC, 0x48, 0x99}, {0xBE, 0x18, 0x5D}}, {{0xA8, 0x55, 0xF7}, {0x7E, 0x22, 0xCE}},
    {{0x64, 0x74, 0x8B}, {0x33, 0x41, 0x55}}, {{0xD9, 0x77, 0x06}, {0x92, 0x40, 0x0E}},
};

// Unicode character classes through the C library's UTF-8 locale, whatever
// the process's own locale is.
locale_t UTF8Locale() {
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}
bool IsAlnum(char32_t c) { return iswalnum_l(static_cast<wint_t>(c), UTF8Locale()); }
bool IsUpper(char32_t c) { return iswupper_l(static_cast<wint_t>(c), UTF8Locale()); }
bool IsLower(char32_t c) { return iswlower_l(static_cast<wint_t>(c), UTF8Locale()); }
char32_t ToUpper(char32_t c) { return static_cast<char32_t>(towupper_l(static_cast<wint_t>(c), UTF8Locale())); }

// UTF-8 to code points; invalid bytes become U+FFFD.
std::u32string Runes(std::string_view s) {
  std::u32string out;
  for (size_t i = 0; i < s.size();) {
    const auto [r, n] = base::DecodeRune(s.substr(i));
    out += r;
    i += n;
  }
  return out;
}

std::string UTF8(std::u32string_view runes) {
  std::string out;
  for (char32_t c : runes) base::AppendRune(out, c);
  return out;
}

Image Icon(std::string_view name, int size, int shape) {
  Image img = Gradient(size, PaletteFor(name));
  Letters(img, Initials(name), size, kWhite);
  Clip(img, shape);
  return img;
}

class NameArt final : public Art {
 public:
  explicit NameArt(std::string name) : name_(std::move(name)) {}
  Image Background(int n) const override { return placeholdericon::Background(name_, n); }
  Image Circle(int n) const override { return placeholdericon::Circle(name_, n); }
  Color Fill() const override { return PaletteFor(name_).Top; }
  Image Foreground(int n) const override { return placeholdericon::Foreground(name_, n); }
  Image Full(int n) const override { return placeholdericon::Full(name_, n); }
  Image Layer(int n) const override { return placeholdericon::Layer(name_, n); }
  std::string LayerName() const override { return "initials"; }
  std::optional<Image> Monochrome(int n) const override { return placeholdericon::Foreground(name_, n); }
  Image Rounded(int n) const override { return placeholdericon::Rounded(name_, n); }

 private:
  std::string name_;
};

}  // namespace

std::vector<std::string> Words(std::string_view name) {
  std::vector<std::string> words;
  auto split = [&](const std::u32string& field) {
    size_t start = 0;
    for (size_t i = 1; i < field.size(); i++) {
      const char32_t prev = field[i - 1], cur = field[i];
      const bool lowerToUpper = IsLower(prev) && IsUpper(cur);
      const bool acronymEnd = IsUpper(prev) && IsUpper(cur) && i + 1 < field.size() && IsLower(field[i + 1]);
      if (lowerToUpper || acronymEnd) {
        words.push_back(UTF8(std::u32string_view(field).substr(start, i - start)));
        start = i;
      }
    }
    words.push_back(UTF8(std::u32string_view(field).substr(start)));
  };
  std::u32string field;
  for (char32_t c : Runes(name)) {
    if (IsAlnum(c)) {
      field += c;
    } else if (!field.empty()) {
      split(field);
      field.clear();
    }
  }
  if (!field.empty()) split(field);
  return words;
}

std::string Initials(std::string_view name) {
  const std::vector<std::string> words = Words(name);
  if (words.empty()) return "A";
  std::string out;
  for (size_t i = 0; i < words.size() && i < 2; i++) base::AppendRune(out, ToUpper(Runes(words[i])[0]));
  return out;
}

Palette PaletteFor(std::string_view name) {
  const std::string key = base::ToLower(base::TrimSpace(name));
  uint32_t h = 2166136261u;
  for (unsigned char c : key) {
    h ^= c;
    h *= 16777619u;
  }
  return kPalettes[h % 10];
}

uint8_t Lerp(uint8_t a, uint8_t b, double t) {
  return static_cast<uint8_t>(std::round(a + (static_cast<double>(b) - a) * t));
}

Image Gradient(int size, const Palette& p) {
  Image img = Image::New(size, size);
  for (int y = 0; y < size; y++) {
    const double t = static_cast<double>(y) / std::max(size - 1, 1);
    const uint8_t px[4] = {Lerp(p.Top.R, p.Bottom.R, t), Lerp(p.Top.G, p.Bottom.G, t), Lerp(p.Top.B, p.Bottom.B, t),
                           255};
    for (int x = 0; x < size; x++) std::memcpy(img.Pixel(x, y), px, 4);
  }
  return img;
}

void Letters(Image& img, std::string_view text, double box, Color col) {
  double px = 0.72 * box;
  auto face = picture::Face::Open(px, false);
  if (!face) return;  // no font, no letters: the icon keeps its background
  std::u32string drawable = Runes(text);
  std::erase_if(drawable, [&](char32_t c) { return !(*face)->HasGlyph(c); });
  if (drawable.empty()) drawable.assign(1, U'A');
  picture::Ink ink = (*face)->Measure(drawable);
  const double maxW = 0.62 * box;
  const double width = static_cast<double>(ink.maxX - ink.minX) / 64;
  if (width > maxW) {
    face->reset();
    face = picture::Face::Open(maxW / width * px, false);
    if (!face) return;
    ink = (*face)->Measure(drawable);
  }
  const auto x = static_cast<int64_t>((img.width * 0.5 - static_cast<double>(ink.minX + ink.maxX) / 128) * 64);
  const auto y = static_cast<int64_t>((img.height * 0.5 - static_cast<double>(ink.minY + ink.maxY) / 128) * 64);
  (*face)->Draw(img, drawable, x, y, col);
}

void Clip(Image& img, int shape) {
  if (shape == kSquare) return;
  const int n = img.width;
  const double r = (shape == kRoundedSquare ? 0.225 : 0.5) * n;
  for (int y = 0; y < n; y++) {
    // A pixel whose samples all lie in the middle band of either axis is
    // inside: only the corners are cut.
    const bool midRow = y >= r && y + 1 <= n - r;
    for (int x = 0; x < n; x++) {
      if (midRow || (x >= r && x + 1 <= n - r)) continue;
      int hits = 0;
      for (int i = 0; i < 4; i++) {
        const double a = x + (i + 0.5) * 0.25;
        const double dx = std::max({r - a, a - (n - r), 0.0});
        for (int j = 0; j < 4; j++) {
          const double b = y + (j + 0.5) * 0.25;
          const double dy = std::max({r - b, b - (n - r), 0.0});
          if (dx * dx + dy * dy <= r * r) hits++;
        }
      }
      if (hits == 16) continue;
      uint8_t* p = img.Pixel(x, y);
      for (int k = 0; k < 4; k++) p[k] = static_cast<uint8_t>(hits * p[k] / 16);
    }
  }
}

Image Full(std::string_view name, int size) { return Icon(name, size, kSquare); }
Image Rounded(std::string_view name, int size) { return Icon(name, size, kRoundedSquare); }
Image Circle(std::string_view name, int size) { return Icon(name, size, kCircleShape); }

Image Background(std::string_view name, int size) { return Gradient(size, PaletteFor(name)); }

Image Foreground(std::string_view name, int size) {
  Image img = Image::New(size, size);
  Letters(img, Initials(name), size * 0.66, kWhite);
  return img;
}

Image Layer(std::string_view name, int size) {
  Image img = Image::New(size, size);
  Letters(img, Initials(name), size, kWhite);
  return img;
}

std::unique_ptr<Art> InitialsArt(std::string name) { return std::make_unique<NameArt>(std::move(name)); }

}  // namespace quenlor::placeholdericon
