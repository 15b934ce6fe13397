// The drawing steps the two arts share, for the package's own files and its
// tests.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "agent/internal/placeholdericon/placeholdericon.h"

namespace quenlor::placeholdericon {

inline constexpr Color kWhite{255, 255, 255, 255};

/// Shapes of clip and of the initials icon.
enum Shape { kSquare = 0, kRoundedSquare = 1, kCircleShape = 2 };

/// a + (b - a) * t, rounded to nearest with halves away from zero.
uint8_t Lerp(uint8_t a, uint8_t b, double t);
/// The opaque vertical gradient of the palette, Top on the first row and
/// Bottom on the last.
Image Gradient(int size, const Palette& p);
/// Draws the drawable characters of text ("A" when none) in col, sized for
/// box and centred on img by the centre of their ink.
void Letters(Image& img, std::string_view text, double box, Color col);
/// Cuts the square image to the shape with 4 x 4 supersampling; pixels wholly
/// inside are not touched.
void Clip(Image& img, int shape);

/// A new image of side size (filled with under when given) with the whole of
/// img resampled into its centred square of side size * scale.
Image Scaled(const Image& img, int size, double scale, std::optional<Color> under);
/// The centred square of the picture, not resampled.
Image SquareCrop(const Image& img);
/// "#1E6B52", "1e6b52" (white space around allowed) as an opaque colour.
base::Result<Color> ParseHex(std::string_view s);
/// Reads a picture file: SVG (by extension or "<svg" in its first 512 bytes)
/// rasterised at side size, anything else decoded and cut square.
base::Result<Image> LoadPicture(const std::string& path, int size);

}  // namespace quenlor::placeholdericon
