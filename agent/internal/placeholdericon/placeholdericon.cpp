#include "agent/internal/placeholdericon/placeholdericon.h"

#include <cairo.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H
#include FT_BITMAP_H
#include <locale.h>
#include <sys/stat.h>
#include <wctype.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <functional>

#include <re2/re2.h>

#include "pkg/base/file.h"
#include "pkg/base/format.h"
#include "pkg/base/json.h"
#include "pkg/base/strings.h"
#include "pkg/base/utf8.h"
#include "pkg/safepath/safepath.h"

// The bold sans-serif font drawn with, built into the program.
__asm__(".section .rodata\n"
        ".global quenlor_placeholder_font\n"
        ".global quenlor_placeholder_font_end\n"
        ".balign 16\n"
        "quenlor_placeholder_font:\n"
        ".incbin \"" QUENLOR_PLACEHOLDER_FONT "\"\n"
        "quenlor_placeholder_font_end:\n"
        ".previous\n");
extern "C" const unsigned char quenlor_placeholder_font[];
extern "C" const unsigned char quenlor_placeholder_font_end[];

namespace quenlor::placeholdericon {

namespace {

namespace fs = std::filesystem;

constexpr Palette kPalettes[10] = {
    {{0x63, 0x66, 0xF1}, {0x43, 0x38, 0xCA}}, {{0x3B, 0x82, 0xF6}, {0x1D, 0x4E, 0xD8}},
    {{0x14, 0xB8, 0xA6}, {0x0F, 0x76, 0x6E}}, {{0x22, 0xC5, 0x5E}, {0x15, 0x80, 0x3D}},
    {{0xF9, 0x73, 0x16}, {0xC2, 0x41, 0x0C}}, {{0xF4, 0x3F, 0x5E}, {0xBE, 0x12, 0x3C}},
    {{0xEC, 0x48, 0x99}, {0xBE, 0x18, 0x5D}}, {{0xA8, 0x55, 0xF7}, {0x7E, 0x22, 0xCE}},
    {{0x64, 0x74, 0x8B}, {0x33, 0x41, 0x55}}, {{0xD9, 0x77, 0x06}, {0x92, 0x40, 0x0E}},
};

locale_t UTF8Locale() {
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}

// UTF-8 to code points; invalid bytes become U+FFFD.
std::u32string Decode(std::string_view s) {
  std::u32string out;
  for (size_t i = 0; i < s.size();) {
    const auto [r, n] = base::DecodeRune(s.substr(i));
    out += r;
    i += n;
  }
  return out;
}

bool IsAlnum(char32_t c) { return iswalnum_l(static_cast<wint_t>(c), UTF8Locale()); }
bool IsUpper(char32_t c) { return iswupper_l(static_cast<wint_t>(c), UTF8Locale()); }
bool IsLower(char32_t c) { return iswlower_l(static_cast<wint_t>(c), UTF8Locale()); }
char32_t ToUpper(char32_t c) { return static_cast<char32_t>(towupper_l(static_cast<wint_t>(c), UTF8Locale())); }

uint8_t Lerp(uint8_t a, uint8_t b, double t) { return static_cast<uint8_t>(std::round(a + (b - a) * t)); }

Image NewImage(int size) {
  Image img;
  img.size = size;
  img.rgba.assign(static_cast<size_t>(size) * size * 4, 0);
  return img;
}

Image Gradient(int size, const Palette& p) {
  Image img = NewImage(size);
  for (int y = 0; y < size; y++) {
    double t = static_cast<double>(y) / std::max(size - 1, 1);
    uint8_t px[4] = {Lerp(p.Top.R, p.Bottom.R, t), Lerp(p.Top.G, p.Bottom.G, t), Lerp(p.Top.B, p.Bottom.B, t), 255};
    for (int x = 0; x < size; x++) std::memcpy(&img.rgba[(static_cast<size_t>(y) * size + x) * 4], px, 4);
  }
  return img;
}

// ---- the font ----

struct Font {
  FT_Library lib = nullptr;
  FT_Face face = nullptr;
  std::mutex mu;  // FreeType faces are not safe for concurrent use
};

Font* LoadFont() {
  static Font* font = [] {
    auto* f = new Font;
    if (FT_Init_FreeType(&f->lib) != 0) return f;
    if (FT_New_Memory_Face(f->lib, quenlor_placeholder_font,
                           static_cast<FT_Long>(quenlor_placeholder_font_end - quenlor_placeholder_font), 0,
                           &f->face) != 0)
      f->face = nullptr;
    return f;
  }();
  return font;
}

std::u32string Drawable(Font* f, const std::u32string& text) {
  std::u32string out;
  if (f->face)
    for (char32_t c : text)
      if (FT_Get_Char_Index(f->face, c) != 0) out += c;
  return out.empty() ? U"A" : out;
}

struct Box {
  long minX = 0, minY = 0, maxX = 0, maxY = 0;  // 1/64 px, y down
};

void SetSize(Font* f, double px) { FT_Set_Char_Size(f->face, 0, static_cast<FT_F26Dot6>(std::lround(px * 64)), 72, 72); }

Box Measure(Font* f, const std::u32string& text) {
  Box b;
  bool any = false;
  long pen = 0;
  for (char32_t c : text) {
    if (FT_Load_Char(f->face, c, FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP) != 0) continue;
    FT_BBox cb;
    FT_Outline_Get_CBox(&f->face->glyph->outline, &cb);
    Box g{pen + cb.xMin, -cb.yMax, pen + cb.xMax, -cb.yMin};
    if (!any) {
      b = g;
      any = true;
    } else {
      b.minX = std::min(b.minX, g.minX);
      b.minY = std::min(b.minY, g.minY);
      b.maxX = std::max(b.maxX, g.maxX);
      b.maxY = std::max(b.maxY, g.maxY);
    }
    pen += f->face->glyph->advance.x;
  }
  return b;
}

// Composites white (col) coverage over the premultiplied image.
void Letters(Image& img, std::string_view text, double box) {
  Font* f = LoadFont();
  if (!f->face) return;
  std::lock_guard lock(f->mu);
  std::u32string t = Drawable(f, Decode(text));
  double px = 0.72 * box;
  SetSize(f, px);
  Box b = Measure(f, t);
  double maxW = 0.62 * box;
  double width = (b.maxX - b.minX) / 64.0;
  if (width > maxW) {
    px = maxW / width * px;
    SetSize(f, px);
    b = Measure(f, t);
  }
  long ox = static_cast<long>((img.size * 0.5 - (b.minX + b.maxX) / 128.0) * 64);
  long oy = static_cast<long>((img.size * 0.5 - (b.minY + b.maxY) / 128.0) * 64);
  long pen = ox;
  for (char32_t c : t) {
    if (FT_Load_Char(f->face, c, FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP) != 0) continue;
    FT_GlyphSlot g = f->face->glyph;
    // FreeType's outline space grows upwards from the bitmap's bottom
    // line; the image's grows downwards from its top.
    FT_Outline_Translate(&g->outline, pen, static_cast<FT_Pos>(img.size) * 64 - oy);
    std::vector<unsigned char> cov(static_cast<size_t>(img.size) * img.size, 0);
    FT_Bitmap bm;
    FT_Bitmap_Init(&bm);
    bm.rows = static_cast<unsigned>(img.size);
    bm.width = static_cast<unsigned>(img.size);
    bm.pitch = img.size;  // row 0 of the buffer is the top line
    bm.buffer = cov.data();
    bm.num_grays = 256;
    bm.pixel_mode = FT_PIXEL_MODE_GRAY;
    FT_Outline_Get_Bitmap(f->lib, &g->outline, &bm);
    for (int y = 0; y < img.size; y++) {
      const unsigned char* row = &cov[static_cast<size_t>(y) * img.size];
      for (int x = 0; x < img.size; x++) {
        unsigned a = row[x];
        if (!a) continue;
        uint8_t* p = &img.rgba[(static_cast<size_t>(y) * img.size + x) * 4];
        for (int k = 0; k < 4; k++) p[k] = static_cast<uint8_t>(a + (p[k] * (255 - a) + 127) / 255);
      }
    }
    pen += g->advance.x;
  }
}

void Clip(Image& img, int shape) {
  if (shape == 0) return;
  const int n = img.size;
  const double r = (shape == 1 ? 0.225 : 0.5) * n;
  for (int y = 0; y < n; y++) {
    for (int x = 0; x < n; x++) {
      // Only the corners can be outside.
      if (x >= r && x + 1 <= n - r) continue;
      if (y >= r && y + 1 <= n - r) continue;
      int hits = 0;
      for (int i = 0; i < 4; i++)
        for (int j = 0; j < 4; j++) {
          double a = x + (i + 0.5) * 0.25, b = y + (j + 0.5) * 0.25;
          double dx = std::max({r - a, a - (n - r), 0.0}), dy = std::max({r - b, b - (n - r), 0.0});
          if (dx * dx + dy * dy <= r * r) hits++;
        }
      if (hits == 16) continue;
      uint8_t* p = &img.rgba[(static_cast<size_t>(y) * n + x) * 4];
      for (int k = 0; k < 4; k++) p[k] = static_cast<uint8_t>(hits * p[k] / 16);
    }
  }
}

// ---- slots ----

bool Blank(std::string_view s) { return base::TrimSpace(s).empty(); }

bool ReadJSON(const std::string& path, nlohmann::json& out) {
  auto text = base::ReadFile(path, 16u << 20);
  if (!text) return false;
  auto j = base::ParseJSON(*text);
  if (!j) return false;
  out = std::move(*j);
  return true;
}

std::string Str(const nlohmann::json& j, std::string_view key) {
  auto v = base::GetString(j, key);
  return v ? *v : "";
}

struct Writer {
  std::string dir;
  std::string name;
  Applied out;

  void Fail(base::Error e) {
    if (out.err) out.err = base::Fail(std::move(e));
  }
  void File(const std::string& rel, std::string_view data) {
    std::string target = dir + "/" + rel;
    std::error_code ec;
    fs::create_directories(fs::path(target).parent_path(), ec);
    if (ec) return Fail(base::Error("mkdir " + fs::path(target).parent_path().string() + ": " + ec.message()));
    if (auto s = base::WriteFileAtomic(target, data, 0644); !s) return Fail(s.error());
    out.wrote.push_back(rel);
  }
  void PNG(const std::string& rel, const Image& img) {
    auto png = EncodePNG(img);
    if (!png) return Fail(png.error());
    File(rel, *png);
  }
};

std::optional<std::string> AssetPath(std::string_view v) {
  std::string s(base::TrimSpace(v));
  if (s.find("://") != std::string::npos || s.empty() || s[0] == '/') return std::nullopt;
  std::string clean = safepath::Clean(s);
  if (clean == "." || clean == ".." || base::HasPrefix(clean, "../")) return std::nullopt;
  return clean;
}

constexpr std::string_view kSkipDirs[] = {".git", "Pods", ".expo", "build", ".gradle", ".quenlor", "DerivedData",
                                          "node_modules"};
bool SkipDir(const std::string& name) {
  return std::find(std::begin(kSkipDirs), std::end(kSkipDirs), name) != std::end(kSkipDirs);
}

// Walks the folder in name order, skipping the listed folders and links.
// visit returns false to keep out of a folder.
void Walk(const fs::path& dir, const std::function<bool(const fs::path&)>& visit) {
  std::error_code ec;
  std::vector<fs::path> subs;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) subs.push_back(it->path());
  }
  std::sort(subs.begin(), subs.end());
  for (const fs::path& sub : subs) {
    if (SkipDir(sub.filename().string())) continue;
    if (visit(sub)) Walk(sub, visit);
  }
}

std::string Rel(const std::string& root, const fs::path& p) {
  return fs::path(p).lexically_relative(root).generic_string();
}

constexpr const char* kIconSetContents =
    "{\n  \"images\" : [\n    {\n      \"filename\" : \"AppIcon-1024.png\",\n      \"idiom\" : \"universal\",\n"
    "      \"platform\" : \"ios\",\n      \"size\" : \"1024x1024\"\n    }\n  ],\n  \"info\" : {\n"
    "    \"author\" : \"xcode\",\n    \"version\" : 1\n  }\n}\n";
constexpr const char* kCatalogContents = "{\n  \"info\" : {\n    \"author\" : \"xcode\",\n    \"version\" : 1\n  }\n}\n";
constexpr const char* kAdaptiveIcon =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
    "<adaptive-icon xmlns:android=\"http://schemas.android.com/apk/res/android\">\n"
    "    <background android:drawable=\"@mipmap/ic_launcher_background\" />\n"
    "    <foreground android:drawable=\"@mipmap/ic_launcher_foreground\" />\n"
    "    <monochrome android:drawable=\"@mipmap/ic_launcher_monochrome\" />\n"
    "</adaptive-icon>\n";

void IconComposer(Writer& w, const std::string& rel) {
  std::error_code ec;
  fs::remove_all(fs::path(w.dir) / rel / "Assets", ec);
  if (ec) return w.Fail(base::Error("remove " + rel + "/Assets: " + ec.message()));
  w.PNG(rel + "/Assets/initials.png", Layer(w.name, 1024));
  Color fill = PaletteFor(w.name).Top;
  char rgb[96];
  std::snprintf(rgb, sizeof rgb, "extended-srgb:%.5f,%.5f,%.5f,1.00000", fill.R / 255.0, fill.G / 255.0, fill.B / 255.0);
  nlohmann::json doc = {
      {"fill", {{"automatic-gradient", rgb}}},
      {"groups",
       {{{"layers", {{{"image-name", "initials.png"}, {"name", "initials"}}}},
         {"shadow", {{"kind", "neutral"}, {"opacity", 0.5}}}}}},
      {"supported-platforms", {{"circles", {"watchOS"}}, {"squares", "shared"}}},
  };
  base::JSONOptions opt;
  opt.indent = 2;
  w.File(rel + "/icon.json", base::EncodeJSON(doc, opt) + "\n");
}

bool Expo(Writer& w) {
  nlohmann::json app;
  if (!ReadJSON(w.dir + "/app.json", app) || !app.is_object() || !app.contains("expo") || !app["expo"].is_object())
    return false;
  const nlohmann::json& e = app["expo"];
  auto field = [](const nlohmann::json& j, std::initializer_list<std::string_view> keys) -> std::string {
    const nlohmann::json* at = &j;
    for (std::string_view k : keys) {
      at = base::GetMember(*at, k);
      if (!at) return "";
    }
    return at->is_string() ? at->get<std::string>() : "";
  };
  if (auto p = AssetPath(field(e, {"icon"}))) w.PNG(*p, Icon(w.name, 1024, 0));
  if (auto p = AssetPath(field(e, {"ios", "icon"}))) {
    if (base::HasSuffix(*p, ".icon")) {
      IconComposer(w, *p);
    } else {
      w.PNG(*p, Icon(w.name, 1024, 0));
    }
  }
  if (auto p = AssetPath(field(e, {"android", "icon"}))) w.PNG(*p, Icon(w.name, 1024, 0));
  if (auto p = AssetPath(field(e, {"android", "adaptiveIcon", "foregroundImage"}))) w.PNG(*p, Foreground(w.name, 512));
  if (auto p = AssetPath(field(e, {"android", "adaptiveIcon", "backgroundImage"}))) w.PNG(*p, Background(w.name, 512));
  if (auto p = AssetPath(field(e, {"android", "adaptiveIcon", "monochromeImage"}))) w.PNG(*p, Foreground(w.name, 432));
  if (auto p = AssetPath(field(e, {"web", "favicon"}))) w.PNG(*p, Icon(w.name, 196, 1));
  return true;
}

void Xcode(Writer& w) {
  int sets = 0;
  Walk(w.dir, [&](const fs::path& p) {
    if (p.filename() != "AppIcon.appiconset") return true;
    sets++;
    std::error_code ec;
    for (fs::directory_iterator it(p, ec), end; !ec && it != end; it.increment(ec)) {
      if (base::HasSuffix(base::ToLower(it->path().filename().string()), ".png")) {
        std::error_code rm;
        fs::remove(it->path(), rm);
      }
    }
    std::string rel = Rel(w.dir, p);
    w.PNG(rel + "/AppIcon-1024.png", Icon(w.name, 1024, 0));
    w.File(rel + "/Contents.json", kIconSetContents);
    return false;
  });
  if (sets > 0) return;
  auto yml = base::ReadFile(w.dir + "/project.yml", 16u << 20);
  if (!yml || yml->find("Sources") == std::string::npos) return;
  w.File("Sources/Assets.xcassets/Contents.json", kCatalogContents);
  w.PNG("Sources/Assets.xcassets/AppIcon.appiconset/AppIcon-1024.png", Icon(w.name, 1024, 0));
  w.File("Sources/Assets.xcassets/AppIcon.appiconset/Contents.json", kIconSetContents);
  if (yml->find("ASSETCATALOG_COMPILER_APPICON_NAME") != std::string::npos) return;
  // The first line holding only "base:": the setting goes right below it.
  size_t start = 0;
  while (start < yml->size()) {
    size_t end = yml->find('\n', start);
    if (end == std::string::npos) break;
    std::string_view line(yml->data() + start, end - start);
    size_t ws = line.find_first_not_of(" \t\r\f\v");
    if (ws != std::string_view::npos && line.substr(ws, 5) == "base:" &&
        line.substr(ws + 5).find_first_not_of(" \t\r\f\v") == std::string_view::npos) {
      std::string indent(line.substr(0, ws));
      yml->insert(end + 1, indent + "  ASSETCATALOG_COMPILER_APPICON_NAME: AppIcon\n");
      if (auto s = base::WriteFileAtomic(w.dir + "/project.yml", *yml, 0644); !s) w.Fail(s.error());
      return;
    }
    start = end + 1;
  }
}

void Android(Writer& w) {
  static constexpr std::pair<const char*, int> kDensities[] = {
      {"mdpi", 48}, {"hdpi", 72}, {"xhdpi", 96}, {"xxhdpi", 144}, {"xxxhdpi", 192}};
  Walk(w.dir, [&](const fs::path& p) {
    if (p.filename() != "main" || p.parent_path().filename() != "src") return true;
    std::string manifestPath = (p / "AndroidManifest.xml").string();
    auto manifest = base::ReadFile(manifestPath, 16u << 20);
    if (!manifest || manifest->find("android.intent.category.LAUNCHER") == std::string::npos) return false;
    std::string rel = Rel(w.dir, p);
    for (auto [d, px] : kDensities) {
      w.PNG(rel + "/res/mipmap-" + d + "/ic_launcher.png", Icon(w.name, px, 1));
      w.PNG(rel + "/res/mipmap-" + d + "/ic_launcher_round.png", Icon(w.name, px, 2));
    }
    w.PNG(rel + "/res/mipmap-xxxhdpi/ic_launcher_foreground.png", Foreground(w.name, 432));
    w.PNG(rel + "/res/mipmap-xxxhdpi/ic_launcher_background.png", Background(w.name, 432));
    w.PNG(rel + "/res/mipmap-xxxhdpi/ic_launcher_monochrome.png", Foreground(w.name, 432));
    w.File(rel + "/res/mipmap-anydpi-v26/ic_launcher.xml", kAdaptiveIcon);
    w.File(rel + "/res/mipmap-anydpi-v26/ic_launcher_round.xml", kAdaptiveIcon);
    if (manifest->find("android:icon=") == std::string::npos) {
      static const RE2 tag("(<application\\b)");
      re2::StringPiece m;
      if (RE2::PartialMatch(*manifest, tag, &m)) {
        const size_t at = static_cast<size_t>(m.data() - manifest->data());
        std::string updated = manifest->substr(0, at) +
                              "<application android:icon=\"@mipmap/ic_launcher\" "
                              "android:roundIcon=\"@mipmap/ic_launcher_round\"" +
                              manifest->substr(at + m.size());
        if (auto s = base::WriteFileAtomic(manifestPath, updated, 0644); !s) w.Fail(s.error());
      }
    }
    return false;
  });
}

void Website(Writer& w) {
  if (base::FileExists(w.dir + "/app.json")) return;
  auto page = base::ReadFile(w.dir + "/index.html", 16u << 20);
  if (!page) return;
  w.PNG("favicon.png", Icon(w.name, 196, 1));
  // Linear time whatever the page holds: an attribute of any length in a
  // <link> tag costs no more than reading it.
  static const RE2 link(
      "(?i)[ \\t]*<link\\b[^>]*\\brel\\s*=\\s*(?:\"(?:shortcut )?icon\"|'(?:shortcut )?icon')[^>]*>[ \\t]*(?:\\r?\\n)?");
  std::string html = *page;
  RE2::GlobalReplace(&html, link, "");
  std::string lower = base::ToLower(html);
  size_t head = lower.find("</head>");
  if (head == std::string::npos) return;
  size_t at = head;
  while (at > 0 && (html[at - 1] == ' ' || html[at - 1] == '\t')) at--;
  html.insert(at, "  <link rel=\"icon\" type=\"image/png\" href=\"favicon.png\">\n");
  if (auto s = base::WriteFileAtomic(w.dir + "/index.html", html, 0644); !s) w.Fail(s.error());
}

}  // namespace

Color Image::At(int x, int y) const {
  const uint8_t* p = &rgba[(static_cast<size_t>(y) * size + x) * 4];
  return {p[0], p[1], p[2], p[3]};
}

std::vector<std::string> Words(std::string_view name) {
  std::vector<std::string> words;
  std::u32string text = Decode(name), field;
  auto flush = [&] {
    if (field.empty()) return;
    std::u32string word;
    for (size_t i = 0; i < field.size(); i++) {
      bool split = false;
      if (i > 0) {
        char32_t prev = field[i - 1], cur = field[i];
        if (IsLower(prev) && IsUpper(cur)) split = true;
        if (IsUpper(prev) && IsUpper(cur) && i + 1 < field.size() && IsLower(field[i + 1])) split = true;
      }
      if (split && !word.empty()) {
        std::string w;
        for (char32_t c : word) base::AppendRune(w, c);
        words.push_back(w);
        word.clear();
      }
      word += field[i];
    }
    std::string w;
    for (char32_t c : word) base::AppendRune(w, c);
    words.push_back(w);
    field.clear();
  };
  for (char32_t c : text) {
    if (IsAlnum(c)) {
      field += c;
    } else {
      flush();
    }
  }
  flush();
  return words;
}

std::string Initials(std::string_view name) {
  std::vector<std::string> words = Words(name);
  if (words.empty()) return "A";
  std::string out;
  for (size_t i = 0; i < words.size() && i < 2; i++) base::AppendRune(out, ToUpper(Decode(words[i])[0]));
  return out;
}

Palette PaletteFor(std::string_view name) {
  std::string key = base::ToLower(base::TrimSpace(name));
  uint32_t h = 2166136261u;
  for (unsigned char c : key) {
    h ^= c;
    h *= 16777619u;
  }
  return kPalettes[h % 10];
}

Image Icon(std::string_view name, int size, int shape) {
  Image img = Gradient(size, PaletteFor(name));
  Letters(img, Initials(name), size);
  Clip(img, shape);
  return img;
}

Image Background(std::string_view name, int size) { return Gradient(size, PaletteFor(name)); }

Image Foreground(std::string_view name, int size) {
  Image img = NewImage(size);
  Letters(img, Initials(name), size * 0.66);
  return img;
}

Image Layer(std::string_view name, int size) {
  Image img = NewImage(size);
  Letters(img, Initials(name), size);
  return img;
}

base::Result<std::string> EncodePNG(const Image& img) {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, img.size, img.size);
  if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(s);
    return base::Fail("couldn't make the icon image");
  }
  cairo_surface_flush(s);
  unsigned char* data = cairo_image_surface_get_data(s);
  int stride = cairo_image_surface_get_stride(s);
  for (int y = 0; y < img.size; y++) {
    auto* row = reinterpret_cast<uint32_t*>(data + static_cast<size_t>(y) * stride);
    for (int x = 0; x < img.size; x++) {
      const uint8_t* p = &img.rgba[(static_cast<size_t>(y) * img.size + x) * 4];
      row[x] = (uint32_t{p[3]} << 24) | (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2];
    }
  }
  cairo_surface_mark_dirty(s);
  std::string out;
  auto write = [](void* closure, const unsigned char* d, unsigned int n) -> cairo_status_t {
    static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(d), n);
    return CAIRO_STATUS_SUCCESS;
  };
  cairo_status_t st = cairo_surface_write_to_png_stream(s, write, &out);
  cairo_surface_destroy(s);
  if (st != CAIRO_STATUS_SUCCESS) return base::Fail(std::string("couldn't encode the icon: ") + cairo_status_to_string(st));
  return out;
}

std::string NameFor(const std::string& dir) {
  nlohmann::json j;
  if (ReadJSON(dir + "/quenlor.json", j)) {
    std::string n = Str(j, "name");
    if (!Blank(n)) return n;
  }
  if (ReadJSON(dir + "/app.json", j)) {
    if (const nlohmann::json* expo = base::GetMember(j, "expo")) {
      std::string n = Str(*expo, "name");
      if (!Blank(n)) return n;
    }
    if (std::string n = Str(j, "displayName"); !Blank(n)) return n;
    if (std::string n = Str(j, "name"); !Blank(n)) return n;
  }
  if (ReadJSON(dir + "/package.json", j)) {
    std::string n = Str(j, "name");
    if (!Blank(n)) return n.substr(n.rfind('/') == std::string::npos ? 0 : n.rfind('/') + 1);
  }
  std::error_code ec;
  const fs::path abs = fs::absolute(dir, ec);
  if (ec) return "";
  return fs::path(safepath::Clean(abs.string())).filename().string();
}

Applied Apply(const std::string& dir, std::string_view name) {
  Writer w;
  w.dir = dir;
  w.name = Blank(name) ? NameFor(dir) : std::string(name);
  bool expo = Expo(w);
  if (!expo) Xcode(w);
  if (!expo) Android(w);
  Website(w);
  return std::move(w.out);
}

}  // namespace quenlor::placeholdericon
