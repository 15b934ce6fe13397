// The tests' PNG maker: 8-bit RGBA pixels to PNG bytes, with libpng.
#pragma once

#include <png.h>

#include <cstdint>
#include <string>
#include <vector>

namespace quenlor::brindlecast {

/// The PNG of width × height pixels given row by row as R, G, B, A bytes;
/// "" when libpng refuses them (e.g. too few bytes for the size).
inline std::string RgbaPNG(int width, int height, const std::vector<uint8_t>& rgba) {
  if (width <= 0 || height <= 0 || rgba.size() != static_cast<size_t>(width) * height * 4) return "";
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(width);
  image.height = static_cast<png_uint_32>(height);
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, rgba.data(), 0, nullptr)) return "";
  std::string out(size, '\0');
  if (!png_image_write_to_memory(&image, out.data(), &size, 0, rgba.data(), 0, nullptr)) return "";
  out.resize(size);
  return out;
}

}  // namespace quenlor::brindlecast
