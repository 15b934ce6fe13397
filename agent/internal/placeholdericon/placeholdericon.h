// Package placeholdericon: square app icons drawn from one art and written
// into every icon slot a project has (an Expo app.json, an Xcode asset
// catalogue or XcodeGen project, the launcher icons of Android modules and a
// website's favicon).
//
// Two kinds of art: initials art (the initials of the app's name in white on
// a two-colour gradient the name picks), a new project's placeholder; and
// picture art from the user's picture files. Drawing, decoding and encoding
// come from pkg/picture. Writing never leaves the project folder: a slot whose
// path a link leads outside is refused and the others are still written.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/picture/picture.h"

namespace quenlor::placeholdericon {

using picture::Color;
using picture::Image;

/// The two opaque ends of a vertical gradient.
struct Palette {
  Color Top, Bottom;
};

/// The words of a name: split at characters that are neither letters nor
/// digits, then at case changes ("JSONParser" -> "JSON", "Parser").
std::vector<std::string> Words(std::string_view name);
/// The upper-cased first characters of the first two words; "A" when none.
std::string Initials(std::string_view name);
/// The palette the trimmed, lower-cased name picks (FNV-1a modulo 10).
Palette PaletteFor(std::string_view name);

/// The initials icon: the full square, the rounded square and the circle.
Image Full(std::string_view name, int size);
Image Rounded(std::string_view name, int size);
Image Circle(std::string_view name, int size);
/// The gradient alone.
Image Background(std::string_view name, int size);
/// The letters for a box of 0.66 of the side, centred on transparency.
Image Foreground(std::string_view name, int size);
/// The letters for the whole side on transparency.
Image Layer(std::string_view name, int size);

/// What every icon slot asks of an art. Each sized operation returns a new
/// image of that side. Thread-safe: arts are read only.
class Art {
 public:
  virtual ~Art() = default;
  virtual Image Background(int size) const = 0;
  virtual Image Circle(int size) const = 0;
  /// The flat colour behind the layered icon format's layer.
  virtual Color Fill() const = 0;
  virtual Image Foreground(int size) const = 0;
  virtual Image Full(int size) const = 0;
  virtual Image Layer(int size) const = 0;
  /// The layer image's file name in the layered icon format, no extension.
  virtual std::string LayerName() const = 0;
  /// The white silhouette of a themed icon; nullopt when the art has none.
  virtual std::optional<Image> Monochrome(int size) const = 0;
  virtual Image Rounded(int size) const = 0;
};

/// The initials art of a name.
std::unique_ptr<Art> InitialsArt(std::string name);

/// Picture art: the main picture, an optional foreground picture (empty
/// fgPath: none) and the background colour (empty bg: the colour of the
/// picture's pixel at (2, 2)). SVG files are rasterised at 1024, other
/// pictures decoded (their size checked from the header first) and cut to
/// their middle square. Errors: the file's read error; "<base name>: not an
/// SVG, PNG or JPEG picture (<why>)"; the SVG errors of picture::RasterSVG;
/// "background must be a color like #1E6B52".
base::Result<std::unique_ptr<Art>> FromFiles(const std::string& iconPath, const std::string& fgPath,
                                             std::string_view bg);

/// The app's name for icons: quenlor.json's name, app.json's expo.name,
/// displayName or name, package.json's name after its last "/", else the
/// folder's base name.
std::string NameFor(const std::string& dir);

/// What a run wrote (project-relative, "/" separated, in order) and its
/// first error; every path written is listed also when err is set. An empty
/// list without an error means the project has no icon slot.
struct Applied {
  std::vector<std::string> wrote;
  base::Status err;
};

/// Fills every icon slot of the project with the initials icon of name
/// (NameFor(dir) when blank).
Applied Apply(const std::string& dir, std::string_view name);
/// Fills every icon slot with icons from the pictures (see FromFiles); the
/// art's error is returned before anything is written.
Applied ApplyPicture(const std::string& dir, const std::string& iconPath, const std::string& fgPath,
                     std::string_view bg);
/// The run behind both, with any art.
Applied ApplyArt(const std::string& dir, const Art& art);

}  // namespace quenlor::placeholdericon
