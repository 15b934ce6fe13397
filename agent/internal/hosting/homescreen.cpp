#include "agent/internal/hosting/homescreen.h"

#include <re2/re2.h>

#include <array>
#include <nlohmann/json.hpp>
#include <random>

#include "agent/internal/hosting/homescreen_internal.h"
#include "agent/internal/hosting/hosting.h"
#include "pkg/base/json.h"
#include "pkg/base/random.h"
#include "pkg/base/strings.h"

namespace quenlor::hosting {

namespace {

constexpr const char* kNoIndex = "No index.html at the top of the website, so it wasn't set up for the Home Screen.";
constexpr const char* kDefaultTheme = "#ffffff";
constexpr const char* kDir = "__quenlor/";

re2::StringPiece Piece(std::string_view s) { return re2::StringPiece(s.data(), s.size()); }

/// The text as an HTML attribute value.
std::string EscapeHTML(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

/// Whether the page has a tag the pattern describes.
bool HasTag(std::string_view page, const re2::RE2& re) { return re2::RE2::PartialMatch(Piece(page), re); }

const re2::RE2& MetaName(std::string_view which) {
  static const re2::RE2 kViewport("(?i)<meta[^>]+name=[\"']?viewport");
  static const re2::RE2 kAppleCapable("(?i)<meta[^>]+name=[\"']?apple-mobile-web-app-capable");
  static const re2::RE2 kCapable("(?i)<meta[^>]+name=[\"']?mobile-web-app-capable");
  static const re2::RE2 kTitle("(?i)<meta[^>]+name=[\"']?apple-mobile-web-app-title");
  if (which == "viewport") return kViewport;
  if (which == "apple-mobile-web-app-capable") return kAppleCapable;
  if (which == "mobile-web-app-capable") return kCapable;
  return kTitle;
}

}  // namespace

namespace home {

std::string ThemeColor(std::string_view page) {
  static const re2::RE2 kTheme("(?i)<meta[^>]*name=[\"']?theme-color[^>]*content=[\"']?([^\"'>\\s]+)");
  std::string color;
  if (re2::RE2::PartialMatch(Piece(page), kTheme, &color)) return color;
  return "";
}

bool LinksManifest(std::string_view page) {
  static const re2::RE2 kManifest("(?i)<link[^>]+rel=[\"']?manifest");
  return HasTag(page, kManifest);
}

bool LinksTouchIcon(std::string_view page) {
  static const re2::RE2 kTouch("(?i)<link[^>]+rel=[\"']?apple-touch-icon");
  return HasTag(page, kTouch);
}

std::string InjectHomeScreenTags(std::string_view page, std::string_view name, bool hasManifest) {
  std::vector<std::string> tags;
  if (!HasTag(page, MetaName("viewport"))) {
    tags.emplace_back("<meta name=\"viewport\" content=\"width=device-width, initial-scale=1, viewport-fit=cover\">");
  }
  if (!hasManifest && !LinksManifest(page))
    tags.emplace_back("<link rel=\"manifest\" href=\"/__quenlor/manifest.json\">");
  if (!LinksTouchIcon(page)) tags.emplace_back("<link rel=\"apple-touch-icon\" href=\"/__quenlor/icon-180.png\">");
  if (!HasTag(page, MetaName("apple-mobile-web-app-capable"))) {
    tags.emplace_back("<meta name=\"apple-mobile-web-app-capable\" content=\"yes\">");
  }
  if (!HasTag(page, MetaName("mobile-web-app-capable"))) {
    tags.emplace_back("<meta name=\"mobile-web-app-capable\" content=\"yes\">");
  }
  if (!HasTag(page, MetaName("apple-mobile-web-app-title"))) {
    tags.push_back("<meta name=\"apple-mobile-web-app-title\" content=\"" + EscapeHTML(ShortName(name)) + "\">");
  }
  tags.emplace_back("<script src=\"/__quenlor/add.js\" defer></script>");
  const std::string block = "\n" + base::Join(tags, '\n') + "\n";

  static const re2::RE2 kHeadEnd("(?i)(</head\\s*>)");
  static const re2::RE2 kHtml("(?i)(<html[^>]*>)");
  re2::StringPiece input = Piece(page), m;
  if (re2::RE2::PartialMatch(input, kHeadEnd, &m)) {
    const size_t at = static_cast<size_t>(m.data() - page.data());
    return std::string(page.substr(0, at)) + block + std::string(page.substr(at));
  }
  if (re2::RE2::PartialMatch(input, kHtml, &m)) {
    const size_t at = static_cast<size_t>(m.data() - page.data()) + m.size();
    return std::string(page.substr(0, at)) + "<head>" + block + "</head>" + std::string(page.substr(at));
  }
  return "<head>" + block + "</head>\n" + std::string(page);
}

std::string Manifest(std::string_view name, std::string_view theme) {
  nlohmann::json icons = nlohmann::json::array();
  for (int side : {192, 512}) {
    const std::string s = std::to_string(side);
    icons.push_back(
        {{"purpose", "any"}, {"sizes", s + "x" + s}, {"src", "/__quenlor/icon-" + s + ".png"}, {"type", "image/png"}});
  }
  nlohmann::json m = {
      {"background_color", theme},
      {"display", "standalone"},
      {"icons", icons},
      {"id", "/"},
      {"name", name},
      {"scope", "/"},
      {"short_name", ShortName(name)},
      {"start_url", "/"},
      {"theme_color", theme},
  };
  return base::EncodeJSON(m, {.escape_html = true, .indent = 2});
}

std::string AddScript(std::string_view name) {
  std::string js(AddScriptTemplate());
  constexpr std::string_view kPlaceholder = "__QUENLOR_APP_NAME__";
  if (size_t at = js.find(kPlaceholder); at != std::string::npos)
    js.replace(at, kPlaceholder.size(), AsciiJSString(name));
  return js;
}

}  // namespace home

bool IsHomeAppSlug(std::string_view slug) {
  static const re2::RE2 kHomeApp("^app-[a-z0-9]{10}$");
  return re2::RE2::FullMatch(Piece(slug), kHomeApp);
}

std::string NewHomeAppSlug() {
  static constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::array<unsigned char, 10> bytes{};
  if (!base::RandomFill(bytes.data(), bytes.size())) {
    // getrandom does not fail once the system has started; random_device
    // reads the same source through another door.
    std::random_device dev;
    for (auto& b : bytes) b = static_cast<unsigned char>(dev());
  }
  std::string slug = "app-";
  for (unsigned char b : bytes) slug += kAlphabet[b % kAlphabet.size()];
  return slug;
}

base::Result<HomeScreenBits> AddHomeScreenBits(const std::string& projectPath, std::vector<DeployFile> files) {
  const DeployFile* index = nullptr;
  for (const DeployFile& f : files) {
    if (f.name == "index.html") {
      index = &f;
      break;
    }
  }
  if (!index) return HomeScreenBits{std::move(files), "", {kNoIndex}};
  // An index page that can't be read is named and tagged as an empty one,
  // and goes out as it is.
  const base::Result<std::string> indexText = ReadContent(*index);
  const std::string page = indexText.value_or("");

  const std::string name = home::AppName(page, projectPath);
  std::string theme = home::ThemeColor(page);
  if (theme.empty()) theme = kDefaultTheme;
  const bool hasManifest = home::LinksManifest(page);
  const bool hasTouchIcon = home::LinksTouchIcon(page);

  // Pages are tagged first: a page without a touch icon of its own links
  // "icon-180.png", which is then made even when the index page has its own,
  // so that no page links a file the site doesn't have.
  bool pageLinks180 = false;
  for (DeployFile& f : files) {
    if (!base::HasSuffix(base::ToLower(f.name), ".html")) continue;
    auto text = f.name == "index.html" ? indexText : ReadContent(f);
    // A page that can't be read now goes as it is; packing reports it.
    if (!text) continue;
    if (!home::LinksTouchIcon(*text)) pageLinks180 = true;
    f = DeployFile::InMemory(f.name, home::InjectHomeScreenTags(*text, name, hasManifest));
  }
  const bool make180 = !hasTouchIcon || pageLinks180;

  std::vector<DeployFile> added;
  const std::string dir = kDir;
  if (!hasManifest) {
    auto drawn = home::AppIcons(files, projectPath, name);
    if (!drawn) return base::Fail(drawn.error());
    home::Icons& icons = *drawn;
    added.push_back(DeployFile::InMemory(dir + "icon-192.png", std::move(icons.side192)));
    added.push_back(DeployFile::InMemory(dir + "icon-512.png", std::move(icons.side512)));
    added.push_back(DeployFile::InMemory(dir + "manifest.json", home::Manifest(name, theme)));
    if (make180) added.push_back(DeployFile::InMemory(dir + "icon-180.png", std::move(icons.side180)));
  } else if (make180) {
    auto icons = home::AppIcons(files, projectPath, name);
    if (!icons) return base::Fail(icons.error());
    added.push_back(DeployFile::InMemory(dir + "icon-180.png", std::move(icons->side180)));
  }
  added.push_back(DeployFile::InMemory(dir + "add.js", home::AddScript(name)));

  for (DeployFile& f : added) files.push_back(std::move(f));
  return HomeScreenBits{std::move(files), name, {}};
}

base::Result<HomeScreenAssets> AddHomeScreenAssets(const std::string& projectPath,
                                                   const std::vector<DeployFile>& assets) {
  const std::string name = home::AppName(std::nullopt, projectPath);
  auto drawn = home::AppIcons(assets, projectPath, name);
  if (!drawn) return base::Fail(drawn.error());
  home::Icons& icons = *drawn;
  const std::string dir = std::string("assets/") + kDir;
  HomeScreenAssets out;
  out.added.push_back(DeployFile::InMemory(dir + "icon-192.png", std::move(icons.side192)));
  out.added.push_back(DeployFile::InMemory(dir + "icon-512.png", std::move(icons.side512)));
  out.added.push_back(DeployFile::InMemory(dir + "manifest.json", home::Manifest(name, kDefaultTheme)));
  out.added.push_back(DeployFile::InMemory(dir + "icon-180.png", std::move(icons.side180)));
  out.added.push_back(DeployFile::InMemory(dir + "add.js", home::AddScript(name)));
  out.appName = name;
  return out;
}

}  // namespace quenlor::hosting
