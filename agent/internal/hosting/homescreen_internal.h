// The pieces of the home-screen additions: names, tags, the manifest, the
// icons and the add-to-home-screen script. Shared by homescreen*.cpp and
// their tests; not part of the package's interface.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/internal/hosting/deployfile.h"
#include "pkg/picture/picture.h"

namespace quenlor::hosting::home {

/// Files below this size (8 MiB) may be icon candidates.
inline constexpr uint64_t kMaxIconBytes = 8 * 1024 * 1024;

/// A JavaScript string literal of s in double quotes, pure ASCII: '"' and
/// '\' escaped with a backslash; characters below 32, above 126 and '<',
/// '>', '&' as \uXXXX per UTF-16 unit.
std::string AsciiJSString(std::string_view s);

/// Text with its HTML character references decoded as base::DecodeCharRefs
/// decodes them (numeric ones, with or without the ";"; the common named
/// ones; the Latin-1 names without the ";"); anything else stays as written.
std::string DecodeEntities(std::string_view s);

/// The app's name: the index page's title, else package.json's displayName
/// or pretty name, else the folder's pretty name; at most 45 characters.
/// page is nullopt where there is no page (server-rendered sites).
std::string AppName(const std::optional<std::string>& page, const std::string& projectPath);
/// A package or folder name as words with capitals ("my-app" -> "My App").
std::string PrettyName(std::string_view s);
/// The home-screen label: at most 12 characters.
std::string ShortName(std::string_view name);

/// The page's theme colour; "" when it names none.
std::string ThemeColor(std::string_view page);
/// Whether the page links a manifest.
bool LinksManifest(std::string_view page);
/// Whether the page links an apple-touch-icon.
bool LinksTouchIcon(std::string_view page);
/// The page with the missing home-screen tags in its head.
std::string InjectHomeScreenTags(std::string_view page, std::string_view name, bool hasManifest);
/// The web app manifest's text.
std::string Manifest(std::string_view name, std::string_view theme);

/// The add-to-home-screen script with the name written in.
std::string AddScript(std::string_view name);
/// The script as built into the program, with its placeholder.
std::string_view AddScriptTemplate();

/// PNG bytes of the three icons.
struct Icons {
  std::string side180, side192, side512;
};
/// The three icons, or why they could not be drawn (a picture that could
/// not be encoded, or the picture libraries that could not be loaded): a
/// site never gets icons of no bytes.
base::Result<Icons> AppIcons(const std::vector<DeployFile>& files, const std::string& projectPath,
                             std::string_view name);
/// The project's best icon picture; nullopt when it has none fit for it.
std::optional<picture::Image> ProjectIcon(const std::vector<DeployFile>& files, const std::string& projectPath);
/// The icon files the nearest quenlor.json names for the project (absolute paths).
std::vector<std::string> QuenlorJSONIcons(const std::string& projectPath);
/// src on an opaque white square, scaled to fit and centred.
picture::Image FitIcon(const picture::Image& src, int side);
/// The name's first letter or digit in white on a colour picked by the name.
picture::Image LetterIcon(std::string_view name, int side);
/// The background colour LetterIcon picks for the name.
picture::Color LetterColor(std::string_view name);
/// The character LetterIcon draws.
char32_t IconLetter(std::string_view name);

}  // namespace quenlor::hosting::home
