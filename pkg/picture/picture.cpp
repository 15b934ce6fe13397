#include "pkg/picture/picture.h"

#include <algorithm>
#include <cstring>

namespace quenlor::picture {

Image Image::New(int width, int height) {
  Image img;
  img.width = std::max(width, 0);
  img.height = std::max(height, 0);
  img.rgba.assign(static_cast<size_t>(img.width) * img.height * 4, 0);
  return img;
}

Color Image::At(int x, int y) const {
  const uint8_t* p = &rgba[(static_cast<size_t>(y) * width + x) * 4];
  return {p[0], p[1], p[2], p[3]};
}

void Fill(Image& img, Color c) {
  // Stored premultiplied, like every pixel.
  const uint8_t px[4] = {static_cast<uint8_t>((c.R * c.A + 127) / 255), static_cast<uint8_t>((c.G * c.A + 127) / 255),
                         static_cast<uint8_t>((c.B * c.A + 127) / 255), c.A};
  for (size_t i = 0; i + 4 <= img.rgba.size(); i += 4) std::memcpy(&img.rgba[i], px, 4);
}

Image Crop(const Image& src, int x, int y, int w, int h) {
  Image out = Image::New(w, h);
  for (int row = 0; row < out.height; row++) {
    const int sy = y + row;
    if (sy < 0 || sy >= src.height) continue;
    const int x0 = std::max(x, 0), x1 = std::min(x + out.width, src.width);
    if (x0 >= x1) continue;
    std::memcpy(out.Pixel(x0 - x, row), &src.rgba[(static_cast<size_t>(sy) * src.width + x0) * 4],
                static_cast<size_t>(x1 - x0) * 4);
  }
  return out;
}

}  // namespace quenlor::picture
