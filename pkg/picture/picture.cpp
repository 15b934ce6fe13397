#include "pkg/picture/picture.h"

namespace quenlor::picture {

Image Image::New(int width, int height) {
  Image img;
  img.width = width;
  img.height = height;
  img.rgba.assign(static_cast<size_t>(width) * height * 4, 0);
  return img;
}

Color Image::At(int x, int y) const {
  const uint8_t* p = &rgba[(static_cast<size_t>(y) * width + x) * 4];
  return {p[0], p[1], p[2], p[3]};
}

base::Result<Size> Probe(std::string_view) { return base::Fail("not built yet"); }
base::Result<Image> Decode(std::string_view, uint64_t) { return base::Fail("not built yet"); }
base::Result<std::string> EncodePNG(const Image&) { return base::Fail("not built yet"); }
base::Result<Image> RasterSVG(std::string_view, int) { return base::Fail("not built yet"); }
void Fill(Image&, Color) {}
void DrawScaled(Image&, const Image&, int, int, int, int) {}
Image Crop(const Image&, int, int, int, int) { return {}; }

struct Face::Impl {};
Face::Face(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Face::~Face() = default;
base::Result<std::unique_ptr<Face>> Face::Open(double, bool) { return base::Fail("not built yet"); }
bool Face::HasGlyph(char32_t) const { return false; }
Ink Face::Measure(std::u32string_view) const { return {}; }
void Face::Draw(Image&, std::u32string_view, int64_t, int64_t, Color) const {}

}  // namespace quenlor::picture
