// Package picture: square and rectangular RGBA images with premultiplied
// alpha; decoding of PNG, JPEG, GIF and WebP with the pixel count checked
// from the header before anything is decoded; PNG encoding; SVG
// rasterising; Catmull-Rom resampling composited source-over; and text
// drawn with the bold sans-serif font built into the program.
//
// Everything here is thread-safe: images are plain values, the font is
// parsed once per process and each Face is the caller's own.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"

namespace quenlor::picture {

struct Color {
  uint8_t R = 0, G = 0, B = 0, A = 255;
  bool operator==(const Color&) const = default;
};

/// RGBA, 8 bits a channel, premultiplied alpha, rows top to bottom.
struct Image {
  int width = 0, height = 0;
  std::vector<uint8_t> rgba;  ///< width*height*4 bytes

  /// A fully transparent image.
  static Image New(int width, int height);
  bool Empty() const { return width <= 0 || height <= 0; }
  Color At(int x, int y) const;
  uint8_t* Pixel(int x, int y) { return &rgba[(static_cast<size_t>(y) * width + x) * 4]; }
};

/// Pictures above this many pixels are refused before decoding.
inline constexpr uint64_t kMaxPixels = 40'000'000;

/// Error kind of a picture that is too large to decode.
inline constexpr std::string_view kTooLarge = "picture.too_large";

struct Size {
  int width = 0, height = 0;
};
/// The size of a PNG, JPEG, GIF or WebP picture read from its header alone.
base::Result<Size> Probe(std::string_view data);

/// Decodes a PNG, JPEG, GIF (its first frame) or WebP picture, recognised
/// by its content. A picture of more than maxPixels pixels is refused from
/// its header (kind kTooLarge) without decoding its pixels.
base::Result<Image> Decode(std::string_view data, uint64_t maxPixels = kMaxPixels);

/// PNG bytes of the image (8-bit RGBA, not interlaced).
base::Result<std::string> EncodePNG(const Image& img);

/// Rasterises an SVG document onto a transparent side x side image: the
/// view box is mapped onto the whole square (the aspect ratio is not kept).
/// Errors: "couldn't read the SVG: %v"; "the SVG needs a viewBox (e.g.
/// viewBox=\"0 0 1024 1024\")" when the view box is missing or not positive.
base::Result<Image> RasterSVG(std::string_view data, int side);

/// Replaces every pixel with c (an opaque fill when c.A is 255).
void Fill(Image& img, Color c);

/// Resamples the whole of src with the Catmull-Rom cubic kernel into the
/// rectangle [x, x+w) x [y, y+h) of dst and composites it there
/// source-over. Parts of the rectangle outside dst are cut.
void DrawScaled(Image& dst, const Image& src, int x, int y, int w, int h);

/// A copy of the w x h region of src at (x, y) (no resampling).
Image Crop(const Image& src, int x, int y, int w, int h);

/// Ink bounds in 1/64 pixel from a pen origin at (0, 0); y grows downwards,
/// so minY is above the baseline.
struct Ink {
  int64_t minX = 0, minY = 0, maxX = 0, maxY = 0;
};

/// The built-in bold font at one size: 72 dots per inch, so points are
/// pixels, and the size in 1/64 pixel is px*64 rounded to nearest. With
/// hinting the outlines are fitted to the pixel grid (full hinting);
/// without, they are drawn as designed. Faces may be used from any thread:
/// the font they share is used by one at a time.
class Face {
 public:
  /// Fails when the built-in font can't be read.
  static base::Result<std::unique_ptr<Face>> Open(double px, bool hinting);
  ~Face();
  Face(const Face&) = delete;
  Face& operator=(const Face&) = delete;

  /// Whether the font has a glyph for c (glyph index not 0).
  bool HasGlyph(char32_t c) const;
  /// The union of the glyph bounds along the pen path of text.
  Ink Measure(std::u32string_view text) const;
  /// Draws text in col, composited source-over, with the pen origin at
  /// (x, y) in 1/64 pixel of img.
  void Draw(Image& img, std::u32string_view text, int64_t x, int64_t y, Color col) const;

 private:
  struct Impl;
  explicit Face(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quenlor::picture
