// The icon slots of a project: an Expo app.json, an Xcode asset catalogue
// or XcodeGen project, the launcher icons of Android modules and a
// website's favicon; and the app's name for initials.
#include <re2/re2.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <initializer_list>
#include <nlohmann/json.hpp>

#include "agent/internal/placeholdericon/writer.h"
#include "pkg/base/file.h"
#include "pkg/base/json.h"
#include "pkg/base/strings.h"
#include "pkg/safepath/safepath.h"

namespace quenlor::placeholdericon {

namespace {

constexpr size_t kMaxProjectFile = 16u << 20;

bool Blank(std::string_view s) { return base::TrimSpace(s).empty(); }

bool ReadJSON(const std::string& path, nlohmann::json& out) {
  auto text = base::ReadFile(path, kMaxProjectFile);
  if (!text) return false;
  auto j = base::ParseJSON(*text);
  if (!j || !(j->is_object() || j->is_null())) return false;
  out = std::move(*j);
  return true;
}

// The text at the path of keys, "" when a member on the way is absent or
// null. False when a value is of another kind than the field it fills, which
// makes the whole record undecodable.
bool TextAt(const nlohmann::json& j, std::initializer_list<std::string_view> keys, std::string& out) {
  out.clear();
  const nlohmann::json* at = &j;
  for (std::string_view k : keys) {
    if (at->is_null()) return true;
    if (!at->is_object()) return false;
    at = base::GetMember(*at, k);
    if (!at) return true;
  }
  if (at->is_null()) return true;
  if (!at->is_string()) return false;
  out = at->get<std::string>();
  return true;
}

std::optional<std::string> AssetPath(std::string_view v) {
  const std::string_view s = base::TrimSpace(v);
  if (s.find("://") != std::string_view::npos) return std::nullopt;
  std::string clean = safepath::Clean(s);
  if (clean == "." || clean == ".." || clean.front() == '/' || base::HasPrefix(clean, "../")) return std::nullopt;
  return clean;
}

constexpr std::string_view kSkipDirs[] = {".git",     "Pods",        ".expo",       "build",
                                          ".gradle", ".quenlor", "DerivedData", "node_modules"};
bool SkipDir(std::string_view name) {
  return std::find(std::begin(kSkipDirs), std::end(kSkipDirs), name) != std::end(kSkipDirs);
}

std::string Join(const std::string& rel, const std::string& name) { return rel.empty() ? name : rel + "/" + name; }

// Walks the project's folders in name order, never through a link and never
// into a skipped folder. visit gets the project-relative path and returns
// whether to enter the folder. Unreadable folders are passed over.
void Walk(const std::string& dir, const std::string& rel, const std::function<bool(const std::string&)>& visit) {
  const std::string here = rel.empty() ? dir : dir + "/" + rel;
  auto names = base::ListNames(here);
  if (!names) return;
  for (const std::string& name : *names) {
    struct stat st;
    if (SkipDir(name) || lstat((here + "/" + name).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    const std::string sub = Join(rel, name);
    if (visit(sub)) Walk(dir, sub, visit);
  }
}

// The asset catalogue's files in the layout Xcode writes.
constexpr std::string_view kIconSetContents =
    "{\n  \"images\" : [\n    {\n      \"filename\" : \"AppIcon-1024.png\",\n      \"idiom\" : \"universal\",\n"
    "      \"platform\" : \"ios\",\n      \"size\" : \"1024x1024\"\n    }\n  ],\n  \"info\" : {\n"
    "    \"author\" : \"xcode\",\n    \"version\" : 1\n  }\n}\n";
constexpr std::string_view kCatalogContents =
    "{\n  \"info\" : {\n    \"author\" : \"xcode\",\n    \"version\" : 1\n  }\n}\n";

std::string AdaptiveIcon(bool monochrome) {
  std::string xml =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
      "<adaptive-icon xmlns:android=\"http://schemas.android.com/apk/res/android\">\n"
      "    <background android:drawable=\"@mipmap/ic_launcher_background\" />\n"
      "    <foreground android:drawable=\"@mipmap/ic_launcher_foreground\" />\n";
  if (monochrome) xml += "    <monochrome android:drawable=\"@mipmap/ic_launcher_monochrome\" />\n";
  xml += "</adaptive-icon>\n";
  return xml;
}

void IconComposer(Writer& w, const std::string& rel) {
  if (!w.RemoveAll(rel + "/Assets")) return;
  const std::string layer = w.art().LayerName() + ".png";
  w.PNG(rel + "/Assets/" + layer, w.art().Layer(1024));
  const Color fill = w.art().Fill();
  char rgb[96];
  std::snprintf(rgb, sizeof rgb, "extended-srgb:%.5f,%.5f,%.5f,1.00000", fill.R / 255.0, fill.G / 255.0,
                fill.B / 255.0);
  // nlohmann::json keeps its keys in alphabetical order.
  const nlohmann::json doc = {
      {"fill", {{"automatic-gradient", rgb}}},
      {"groups",
       {{{"layers", {{{"image-name", layer}, {"name", w.art().LayerName()}}}},
         {"shadow", {{"kind", "neutral"}, {"opacity", 0.5}}}}}},
      {"supported-platforms", {{"circles", {"watchOS"}}, {"squares", "shared"}}},
  };
  base::JSONOptions opt;
  opt.indent = 2;
  w.File(rel + "/icon.json", base::EncodeJSON(doc, opt) + "\n");
}

bool Expo(Writer& w) {
  nlohmann::json app;
  if (!ReadJSON(w.dir() + "/app.json", app) || !app.is_object() || !app.contains("expo")) return false;
  const nlohmann::json& e = app["expo"];
  if (!(e.is_object() || e.is_null())) return false;
  if (const nlohmann::json* ios = base::GetMember(e, "ios"); ios && !(ios->is_object() || ios->is_null()))
    return false;
  std::string icon, android, fg, bg, mono, favicon;
  if (!TextAt(e, {"icon"}, icon) || !TextAt(e, {"android", "icon"}, android) ||
      !TextAt(e, {"android", "adaptiveIcon", "foregroundImage"}, fg) ||
      !TextAt(e, {"android", "adaptiveIcon", "backgroundImage"}, bg) ||
      !TextAt(e, {"android", "adaptiveIcon", "monochromeImage"}, mono) || !TextAt(e, {"web", "favicon"}, favicon))
    return false;
  // The iOS icon may be a record of variants; only a text names a file.
  std::string ios;
  if (!TextAt(e, {"ios", "icon"}, ios)) ios.clear();

  const Art& art = w.art();
  if (auto p = AssetPath(icon)) w.PNG(*p, art.Full(1024));
  if (auto p = AssetPath(ios)) {
    if (base::HasSuffix(*p, ".icon")) {
      IconComposer(w, *p);
    } else {
      w.PNG(*p, art.Full(1024));
    }
  }
  if (auto p = AssetPath(android)) w.PNG(*p, art.Full(1024));
  if (auto p = AssetPath(fg)) w.PNG(*p, art.Foreground(512));
  if (auto p = AssetPath(bg)) w.PNG(*p, art.Background(512));
  if (auto p = AssetPath(mono)) w.PNG(*p, art.Monochrome(432));
  if (auto p = AssetPath(favicon)) w.PNG(*p, art.Rounded(196));
  return true;
}

void Xcode(Writer& w) {
  int sets = 0;
  Walk(w.dir(), "", [&](const std::string& rel) {
    if (base::PathBase(rel) != "AppIcon.appiconset") return true;
    sets++;
    const std::string folder = w.dir() + "/" + rel;
    if (auto names = base::ListNames(folder)) {
      for (const std::string& name : *names)
        if (base::HasSuffix(base::ToLower(name), ".png")) ::unlink((folder + "/" + name).c_str());
    }
    w.PNG(rel + "/AppIcon-1024.png", w.art().Full(1024));
    w.File(rel + "/Contents.json", kIconSetContents);
    return false;
  });
  if (sets > 0) return;

  auto yml = base::ReadFile(w.dir() + "/project.yml", kMaxProjectFile);
  if (!yml || yml->find("Sources") == std::string::npos) return;
  w.File("Sources/Assets.xcassets/Contents.json", kCatalogContents);
  w.PNG("Sources/Assets.xcassets/AppIcon.appiconset/AppIcon-1024.png", w.art().Full(1024));
  w.File("Sources/Assets.xcassets/AppIcon.appiconset/Contents.json", kIconSetContents);
  if (yml->find("ASSETCATALOG_COMPILER_APPICON_NAME") != std::string::npos) return;
  // The settings block's "base:" line: the app icon's setting goes right below.
  static const RE2 baseLine("(?m)(^(\\s*)base:\\s*\\n)");
  re2::StringPiece whole, indent;
  if (!RE2::PartialMatch(*yml, baseLine, &whole, &indent)) return;
  const size_t end = static_cast<size_t>(whole.data() - yml->data()) + whole.size();
  yml->insert(end, std::string(indent) + "  ASSETCATALOG_COMPILER_APPICON_NAME: AppIcon\n");
  w.Rewrite("project.yml", *yml);
}

struct Density {
  const char* name;
  int px;
};
constexpr Density kDensities[] = {{"mdpi", 48}, {"hdpi", 72}, {"xhdpi", 96}, {"xxhdpi", 144}, {"xxxhdpi", 192}};

void AndroidModule(Writer& w, const std::string& rel, std::string manifest) {
  const Art& art = w.art();
  for (const Density& d : kDensities) {
    const std::string mipmap = rel + "/res/mipmap-" + d.name;
    w.PNG(mipmap + "/ic_launcher.png", art.Rounded(d.px));
    w.PNG(mipmap + "/ic_launcher_round.png", art.Circle(d.px));
  }
  const std::string xxxhdpi = rel + "/res/mipmap-xxxhdpi";
  w.PNG(xxxhdpi + "/ic_launcher_foreground.png", art.Foreground(432));
  w.PNG(xxxhdpi + "/ic_launcher_background.png", art.Background(432));
  std::optional<Image> mono = art.Monochrome(432);
  // Without a monochrome image of its own the adaptive icon names the
  // monochrome layer only when one is there from before, so it never refers
  // to a missing resource.
  const bool withMono = mono || base::FileExists(w.dir() + "/" + xxxhdpi + "/ic_launcher_monochrome.png");
  w.PNG(xxxhdpi + "/ic_launcher_monochrome.png", mono);
  const std::string xml = AdaptiveIcon(withMono);
  w.File(rel + "/res/mipmap-anydpi-v26/ic_launcher.xml", xml);
  w.File(rel + "/res/mipmap-anydpi-v26/ic_launcher_round.xml", xml);

  if (manifest.find("android:icon=") != std::string::npos) return;
  static const RE2 application("(<application\\b)");
  re2::StringPiece tag;
  if (!RE2::PartialMatch(manifest, application, &tag)) return;
  const size_t at = static_cast<size_t>(tag.data() - manifest.data());
  manifest.replace(at, tag.size(),
                   "<application android:icon=\"@mipmap/ic_launcher\" android:roundIcon=\"@mipmap/ic_launcher_round\"");
  w.Rewrite(rel + "/AndroidManifest.xml", manifest);
}

void Android(Writer& w, bool expo) {
  if (expo) return;
  Walk(w.dir(), "", [&](const std::string& rel) {
    if (base::PathBase(rel) != "main" || base::PathBase(base::DirName(rel)) != "src") return true;
    // A module's main source set: its launcher icons, never its insides.
    auto manifest = base::ReadFile(w.dir() + "/" + rel + "/AndroidManifest.xml", kMaxProjectFile);
    if (manifest && manifest->find("android.intent.category.LAUNCHER") != std::string::npos)
      AndroidModule(w, rel, std::move(*manifest));
    return false;
  });
}

void Website(Writer& w) {
  if (base::FileExists(w.dir() + "/app.json")) return;
  auto page = base::ReadFile(w.dir() + "/index.html", kMaxProjectFile);
  if (!page) return;
  w.PNG("favicon.png", w.art().Rounded(196));
  // Every icon link with the blanks around it and its line break. Linear
  // time whatever the page holds.
  static const RE2 link(
      "(?i)[ \\t]*<link\\b[^>]*\\srel\\s*=\\s*(?:\"(?:shortcut )?icon\"|'(?:shortcut )?icon')[^>]*>[ \\t]*(?:\\r?\\n)?");
  std::string html = std::move(*page);
  RE2::GlobalReplace(&html, link, "");
  const size_t head = base::ToLower(html).find("</head>");
  if (head == std::string::npos) return;
  size_t at = head;
  while (at > 0 && (html[at - 1] == ' ' || html[at - 1] == '\t')) at--;
  html.insert(at, "  <link rel=\"icon\" type=\"image/png\" href=\"favicon.png\">\n");
  w.Rewrite("index.html", html);
}

}  // namespace

std::string NameFor(const std::string& dir) {
  nlohmann::json j;
  std::string n;
  if (ReadJSON(dir + "/quenlor.json", j) && TextAt(j, {"name"}, n) && !Blank(n)) return n;
  if (ReadJSON(dir + "/app.json", j)) {
    std::string expo, shown, plain;
    if (TextAt(j, {"expo", "name"}, expo) && TextAt(j, {"displayName"}, shown) && TextAt(j, {"name"}, plain)) {
      if (!Blank(expo)) return expo;
      if (!Blank(shown)) return shown;
      if (!Blank(plain)) return plain;
    }
  }
  if (ReadJSON(dir + "/package.json", j) && TextAt(j, {"name"}, n) && !Blank(n)) {
    const size_t slash = n.rfind('/');
    return slash == std::string::npos ? n : n.substr(slash + 1);
  }
  std::error_code ec;
  const std::filesystem::path abs = std::filesystem::absolute(dir, ec);
  if (ec) return "";
  return base::PathBase(safepath::Clean(abs.string()));
}

Applied ApplyArt(const std::string& dir, const Art& art) {
  Writer w(dir, art);
  const bool expo = Expo(w);
  if (!expo) Xcode(w);
  Android(w, expo);
  Website(w);
  return std::move(w).Done();
}

Applied Apply(const std::string& dir, std::string_view name) {
  const std::string n = Blank(name) ? NameFor(dir) : std::string(name);
  return ApplyArt(dir, *InitialsArt(n));
}

Applied ApplyPicture(const std::string& dir, const std::string& iconPath, const std::string& fgPath,
                     std::string_view bg) {
  auto art = FromFiles(iconPath, fgPath, bg);
  if (!art) return Applied{{}, base::Fail(art.error())};
  return ApplyArt(dir, **art);
}

}  // namespace quenlor::placeholdericon
