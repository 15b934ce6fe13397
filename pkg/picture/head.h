// What the first bytes of a PNG or JPEG file tell: its format, its size and
// whether it has an alpha channel, read by hand from the header alone. This
// half of the package uses none of the image libraries, so a program that
// only reads headers (an idle agent) never maps them; Probe and Decode read
// through the libraries and know GIF and WebP too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace quenlor::picture {

enum class Format { kPNG, kJPEG };

/// The header of a PNG or JPEG file.
struct Head {
  Format format = Format::kPNG;
  int64_t width = 0, height = 0;
  /// The PNG's colour type has an alpha channel (grey or RGB with alpha);
  /// false for a JPEG, which has none.
  bool alpha = false;
};

/// The bytes ReadHead needs of a PNG: its signature and its IHDR chunk up to
/// the colour type.
inline constexpr size_t kPNGHeadBytes = 26;

/// Whether data begins with the PNG signature.
bool IsPNG(std::string_view data);

/// The head of a PNG (its signature and IHDR chunk, kPNGHeadBytes) or of a
/// JPEG (its markers up to the first start-of-frame segment); nullopt for
/// anything else, a header cut short or out of order included.
std::optional<Head> ReadHead(std::string_view data);

}  // namespace quenlor::picture
