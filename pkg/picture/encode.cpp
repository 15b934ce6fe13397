// PNG encoding: 8-bit RGBA, not interlaced, with no time or text chunks so
// the same image always gives the same bytes.
#include <png.h>
#include <zlib.h>

#include <csetjmp>
#include <cstring>

#include "pkg/picture/picture.h"

namespace quenlor::picture {

namespace {

struct Sink {
  std::string* out;
  bool failed;
};

extern "C" void PNGWrite(png_structp png, png_bytep data, size_t n) {
  auto* sink = static_cast<Sink*>(png_get_io_ptr(png));
  try {
    sink->out->append(reinterpret_cast<const char*>(data), n);
  } catch (...) {
    sink->failed = true;
  }
  if (sink->failed) png_error(png, "out of memory");
}
extern "C" void PNGFlush(png_structp) {}

// libpng reports errors by longjmp: this frame holds plain C data only.
bool WritePNG(png_structp png, png_infop info, Sink* sink, int w, int h, png_bytepp rows) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_write_fn(png, sink, PNGWrite, PNGFlush);
  png_set_IHDR(png, info, static_cast<png_uint_32>(w), static_cast<png_uint_32>(h), 8, PNG_COLOR_TYPE_RGB_ALPHA,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  // Paeth alone filters photos and flat art about as well as trying every
  // filter on every line, at a fraction of the time.
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_PAETH);
  png_set_compression_level(png, 6);
  png_set_rows(png, info, rows);
  png_write_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
  return true;
}

}  // namespace

base::Result<std::string> EncodePNG(const Image& img) {
  if (img.Empty() || img.rgba.size() != static_cast<size_t>(img.width) * img.height * 4)
    return base::Fail("couldn't encode the picture: it has no pixels");
  // Straight alpha, as PNG stores it.
  std::vector<uint8_t> plain(img.rgba.size());
  for (size_t i = 0; i < img.rgba.size(); i += 4) {
    const unsigned a = img.rgba[i + 3];
    if (a == 255 || a == 0) {
      std::memcpy(&plain[i], &img.rgba[i], 4);
      if (a == 0) plain[i] = plain[i + 1] = plain[i + 2] = 0;
      continue;
    }
    for (int k = 0; k < 3; k++) {
      const unsigned v = (img.rgba[i + k] * 255u + a / 2) / a;
      plain[i + k] = static_cast<uint8_t>(v > 255 ? 255 : v);
    }
    plain[i + 3] = static_cast<uint8_t>(a);
  }
  std::vector<png_bytep> rows(static_cast<size_t>(img.height));
  for (int y = 0; y < img.height; y++) rows[static_cast<size_t>(y)] = &plain[static_cast<size_t>(y) * img.width * 4];

  std::string out;
  out.reserve(plain.size() / 4);
  Sink sink{&out, false};
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (!png) return base::Fail("couldn't encode the picture: out of memory");
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    return base::Fail("couldn't encode the picture: out of memory");
  }
  const bool ok = WritePNG(png, info, &sink, img.width, img.height, rows.data());
  png_destroy_write_struct(&png, &info);
  if (!ok) return base::Fail("couldn't encode the picture as PNG");
  return out;
}

}  // namespace quenlor::picture
