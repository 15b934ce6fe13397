// Package placeholdericon: a new project's icon made of its name's initials
// (white letters on a two-colour gradient the name picks), drawn with
// FreeType from an embedded bold font and written as PNG with cairo into
// every icon slot the project has: an Expo app.json, an Xcode asset
// catalogue or XcodeGen project, Android launcher icons and a website's
// favicon.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"

namespace quenlor::placeholdericon {

struct Color {
  uint8_t R = 0, G = 0, B = 0, A = 255;
  bool operator==(const Color&) const = default;
};
struct Palette {
  Color Top, Bottom;
};

/// A square RGBA image, premultiplied alpha, rows top to bottom.
struct Image {
  int size = 0;
  std::vector<uint8_t> rgba;  ///< size*size*4 bytes
  Color At(int x, int y) const;
};

/// The words of a name: split at non-letters/digits, then at case changes.
std::vector<std::string> Words(std::string_view name);
/// One or two upper-case first letters of the first two words; "A" when none.
std::string Initials(std::string_view name);
Palette PaletteFor(std::string_view name);

/// The initials icon: 0 full square, 1 rounded square, 2 circle.
Image Icon(std::string_view name, int size, int shape);
Image Background(std::string_view name, int size);
Image Foreground(std::string_view name, int size);
Image Layer(std::string_view name, int size);

/// PNG bytes of the image.
base::Result<std::string> EncodePNG(const Image& img);

/// The app's name for icons: quenlor.json, app.json, package.json (after
/// its last "/"), else the folder's name.
std::string NameFor(const std::string& dir);

/// What a run wrote (project-relative, "/" separated) and its first error.
struct Applied {
  std::vector<std::string> wrote;
  base::Status err;
};
/// Writes the initials icon of name (NameFor(dir) when blank) into every
/// icon slot of the project.
Applied Apply(const std::string& dir, std::string_view name);

}  // namespace quenlor::placeholdericon
