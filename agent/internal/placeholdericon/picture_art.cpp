// Picture art: icons made from the user's picture files, a background
// colour and an optional foreground picture for layered icons.
#include <algorithm>
#include <cstring>

#include "agent/internal/placeholdericon/internal.h"
#include "pkg/base/file.h"
#include "pkg/base/format.h"
#include "pkg/base/strings.h"

namespace quenlor::placeholdericon {

namespace {

// A picture file larger than this is refused before it is read whole; the
// pixel budget of picture::Decode still applies to what is read.
constexpr size_t kMaxPictureFile = 64u << 20;

class PictureArt final : public Art {
 public:
  PictureArt(Image src, std::optional<Image> fg, Color bg) : src_(std::move(src)), fg_(std::move(fg)), bg_(bg) {}

  Image Background(int n) const override {
    Image img = Image::New(n, n);
    picture::Fill(img, bg_);
    return img;
  }
  Image Circle(int n) const override {
    Image img = Scaled(src_, n, 1, bg_);
    Clip(img, kCircleShape);
    return img;
  }
  Color Fill() const override { return bg_; }
  Image Foreground(int n) const override {
    if (fg_) return Scaled(*fg_, n, 0.66, std::nullopt);
    // The whole picture as a rounded tile standing in the adaptive icon's
    // safe zone.
    const int m = static_cast<int>(n * 0.72 + 0.5);
    Image tile = Scaled(src_, m, 1, bg_);
    Clip(tile, kRoundedSquare);
    return Scaled(tile, n, 0.72, std::nullopt);
  }
  Image Full(int n) const override { return Scaled(src_, n, 1, bg_); }
  Image Layer(int n) const override { return fg_ ? Scaled(*fg_, n, 1, std::nullopt) : Scaled(src_, n, 1, bg_); }
  std::string LayerName() const override { return "icon"; }
  std::optional<Image> Monochrome(int n) const override {
    if (!fg_) return std::nullopt;
    Image img = Scaled(*fg_, n, 0.66, std::nullopt);
    for (size_t i = 0; i + 3 < img.rgba.size(); i += 4) std::memset(&img.rgba[i], img.rgba[i + 3], 3);
    return img;
  }
  Image Rounded(int n) const override {
    Image img = Scaled(src_, n, 1, bg_);
    Clip(img, kRoundedSquare);
    return img;
  }

 private:
  Image src_;
  std::optional<Image> fg_;
  Color bg_;
};

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
uint8_t HexByte(char hi, char lo) {
  auto v = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  return static_cast<uint8_t>(v(hi) * 16 + v(lo));
}

// The file name after the last "/" or "\".
std::string_view BaseName(std::string_view path) {
  const size_t at = path.find_last_of("/\\");
  return at == std::string_view::npos ? path : path.substr(at + 1);
}

bool IsSVG(std::string_view path, std::string_view data) {
  const std::string_view base = BaseName(path);
  const size_t dot = base.rfind('.');
  if (dot != std::string_view::npos && base::ToLower(base.substr(dot)) == ".svg") return true;
  return data.substr(0, 512).find("<svg") != std::string_view::npos;
}

}  // namespace

Image Scaled(const Image& img, int size, double scale, std::optional<Color> under) {
  Image out = Image::New(size, size);
  if (under) picture::Fill(out, *under);
  const int s = static_cast<int>(size * scale + 0.5);
  const int off = (size - s) / 2;
  picture::DrawScaled(out, img, off, off, s, s);
  return out;
}

Image SquareCrop(const Image& img) {
  const int side = std::min(img.width, img.height);
  return picture::Crop(img, (img.width - side) / 2, (img.height - side) / 2, side, side);
}

base::Result<Color> ParseHex(std::string_view s) {
  s = base::TrimSpace(s);
  if (!s.empty() && s.front() == '#') s.remove_prefix(1);
  if (s.size() != 6 || !std::all_of(s.begin(), s.end(), IsHex))
    return base::Fail("background must be a color like #1E6B52");
  return Color{HexByte(s[0], s[1]), HexByte(s[2], s[3]), HexByte(s[4], s[5]), 255};
}

base::Result<Image> LoadPicture(const std::string& path, int size) {
  auto data = base::ReadFile(path, kMaxPictureFile);
  if (!data) return base::Fail(data.error());
  if (IsSVG(path, *data)) return picture::RasterSVG(*data, size);
  auto img = picture::Decode(*data);
  if (!img) return base::Fail(base::Errorf("%s: not an SVG, PNG or JPEG picture (%w)", BaseName(path), img.error()));
  return SquareCrop(*img);
}

base::Result<std::unique_ptr<Art>> FromFiles(const std::string& iconPath, const std::string& fgPath,
                                             std::string_view bg) {
  auto src = LoadPicture(iconPath, 1024);
  if (!src) return base::Fail(src.error());
  std::optional<Image> fg;
  if (!fgPath.empty()) {
    auto img = LoadPicture(fgPath, 1024);
    if (!img) return base::Fail(img.error());
    fg = std::move(*img);
  }
  Color under{0, 0, 0, 255};
  if (!bg.empty()) {
    auto c = ParseHex(bg);
    if (!c) return base::Fail(c.error());
    under = *c;
  } else if (src->width > 2 && src->height > 2) {
    // The corner's premultiplied colour as it is: a transparent corner is black.
    const Color corner = src->At(2, 2);
    under = {corner.R, corner.G, corner.B, 255};
  }
  return std::unique_ptr<Art>(std::make_unique<PictureArt>(std::move(*src), std::move(fg), under));
}

}  // namespace quenlor::placeholdericon
