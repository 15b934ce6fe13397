// The desktop application's built-in configuration and the application
// context assembled from it once at start: the configuration record, the
// page's asset table, the default window icon, the package information and
// the window access rules. Nothing here reads a configuration file and nothing
// changes after GeneratedContext returns. Depends on no other desktop module.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/context/access_rules.h"
#include "desktop/context/asset_table.h"
#include "pkg/base/error.h"
#include "pkg/base/log.h"
#include "pkg/base/url.h"

namespace quenlor::desktop::context {

inline constexpr const char* kProductName = "Quenlor";
inline constexpr const char* kVersion = "0.2.48";
inline constexpr const char* kIdentifier = "dev.quenlor.desktop";
inline constexpr const char* kUpdateEndpoint = "https://download.quenlor.dev/desktop/latest.json";
/// The updater's public key: standard base64 of a minisign public-key file.
inline constexpr const char* kUpdaterPublicKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXk6IDc1M0IwNzVBNDhFQUZFM0EKUldRNi91cElXZ2M3ZFRhdWY5eDE0N3hkM0Fn"
    "bnV2M0luQ1NiQkZ0a0RMeHA1SGVVdXpVNTd3OFUK";
/// The policy that the page's document declares in its meta element.
inline constexpr const char* kPagePolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; font-src 'self'; "
    "connect-src 'self'; object-src 'none'; base-uri 'none'";
/// The page path of the product mark, whose pixels are the window icon.
inline constexpr const char* kProductMarkPath = "/quenlor-mark.png";

/// A semantic version: major.minor.patch[-pre][+build].
struct SemVer {
  uint64_t major = 0, minor = 0, patch = 0;
  std::string pre, build;
  std::string String() const;
  bool operator==(const SemVer&) const = default;
};
/// Fails with "invalid semantic version <text>".
base::Result<SemVer> ParseSemVer(std::string_view text);
/// Semantic-version order: major, minor and patch, then the pre-release
/// part (a version without one is greater; identifiers compared one by one,
/// numeric ones as numbers and below alphanumeric ones, a shorter list of
/// equal identifiers lower), then the build part in the same way (a
/// version without one is lower). Negative, 0 or positive.
int CompareSemVer(const SemVer& a, const SemVer& b);
/// Whether text is a semantic version greater than current (false when
/// either is none).
bool IsNewerVersion(std::string_view text, std::string_view current);

struct WindowConfig {
  std::string label = "main";
  bool create = true;
  std::string url = "index.html";
  std::string title = kProductName;
  double width = 440, height = 620;
  std::optional<double> x, y;  ///< none: the system places the window
  bool center = false;
  std::optional<double> min_width, min_height, max_width, max_height;
  bool visible = false;  ///< created hidden; the desktop shell shows it
  bool resizable = true, maximizable = true, minimizable = true, closable = true;
  bool decorations = true, shadow = true;
  bool focus = true, focusable = true;
  bool fullscreen = false, maximized = false, transparent = false;
  bool always_on_top = false, always_on_bottom = false, visible_on_all_workspaces = false;
  bool content_protected = false, skip_taskbar = false;
  bool drag_drop = true, incognito = false;
  bool zoom_hotkeys = false, browser_extensions = false;
  bool use_https_scheme = false, javascript_disabled = false;
  std::optional<bool> devtools;  ///< not set
};

struct SecurityConfig {
  /// The page carries its policy in a meta element; the shell adds no header
  /// and rewrites no HTML.
  std::string page_policy = kPagePolicy;
  bool freeze_prototype = false;
  bool asset_protocol = false;  ///< the shell's local-file protocol, with an empty scope
  bool isolation = false;
  bool global_api_injected = false;  ///< the page carries its own bridge client
};

struct DevConfig {
  base::URLParts dev_url;                 ///< http://localhost:1420/, development only
  std::string frontend_dist = "../dist";  ///< the page's built files, relative to the configuration
};

struct BundleConfig {
  std::vector<std::string> icons;
  std::vector<std::string> external_bin;  ///< programs shipped beside the executable
};

struct Config {
  std::string product_name = kProductName;
  std::string version = kVersion;
  std::string identifier = kIdentifier;
  std::optional<std::string> main_binary_name;  ///< not set
  std::vector<WindowConfig> windows;
  SecurityConfig security;
  DevConfig dev;
  BundleConfig bundle;
  /// Keyed by plugin name; only "updater" has settings ({"endpoints", "pubkey"}).
  nlohmann::json plugins = nlohmann::json::object();
};

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string package_name;
};

/// An image as rows of RGBA bytes, width * height * 4 of them.
struct Icon {
  int width = 0, height = 0;
  std::string rgba;
};

struct AppContext {
  Config config;
  AssetTable assets;
  std::optional<Icon> default_window_icon;
  PackageInfo package;
  AccessRules access;
};

struct ContextOptions {
  /// The system's large-icon size; less than 1 means 32.
  int icon_size = 0;
  base::Logger log;
};

/// Assembles the application context around the page's asset table. The
/// window icon is the product mark of the table scaled to icon_size (Linux
/// executables carry no icon resource); when it cannot be read a warning is
/// logged and the context has no icon. Fails only on a broken built-in value
/// (the development address or the version text).
base::Result<AppContext> GeneratedContext(AssetTable assets, const ContextOptions& opts = {});

/// Decodes a PNG (or any image format the system reads) and scales it to
/// size x size.
base::Result<Icon> DecodeIcon(std::string_view image, int size);

}  // namespace quenlor::desktop::context
