// The app's icons: the project's own best picture fitted onto white, or a
// letter on a colour picked by the name.
#include <locale.h>
#include <re2/re2.h>
#include <wctype.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "agent/internal/hosting/homescreen_internal.h"
#include "pkg/base/file.h"
#include "pkg/base/format.h"
#include "pkg/base/json.h"
#include "pkg/base/strings.h"
#include "pkg/base/utf8.h"
#include "pkg/safepath/safepath.h"

namespace quenlor::hosting::home {

namespace {

namespace fs = std::filesystem;

constexpr picture::Color kIconColors[8] = {
    {0x0A, 0x84, 0xFF, 255}, {0x30, 0xB0, 0xC7, 255}, {0x34, 0xC7, 0x59, 255}, {0xFF, 0x9F, 0x0A, 255},
    {0xFF, 0x37, 0x5F, 255}, {0xBF, 0x5A, 0xF2, 255}, {0x5E, 0x5C, 0xE6, 255}, {0xFF, 0x45, 0x3A, 255},
};
constexpr picture::Color kWhite{255, 255, 255, 255};
constexpr int kMinIconSide = 120;
/// Folders searched for quenlor.json: the project's and three above it.
constexpr int kQuenlorJSONFolders = 4;

locale_t UTF8Locale() {
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}

uint32_t FNV1a(std::string_view s) {
  uint32_t h = 2166136261u;
  for (unsigned char c : s) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

int64_t FloorDiv64(int64_t v) { return v >= 0 ? v / 64 : -((-v + 63) / 64); }
int64_t CeilDiv64(int64_t v) { return -FloorDiv64(-v); }

/// A string member that is absent, null or a string; false for any other type.
bool StringMember(const nlohmann::json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

struct Candidate {
  picture::Image img;
  int size = 0;
};

/// The candidate when the bytes are a picture of icon shape.
std::optional<Candidate> Accept(std::string_view bytes) {
  auto img = picture::Decode(bytes);
  if (!img) return std::nullopt;
  const int64_t w = img->width, h = img->height;
  if (w < kMinIconSide || h < kMinIconSide) return std::nullopt;
  if (3 * h > 4 * w || 3 * w > 4 * h) return std::nullopt;
  return Candidate{std::move(*img), static_cast<int>(std::min(w, h))};
}

}  // namespace

picture::Color LetterColor(std::string_view name) { return kIconColors[FNV1a(name) % 8]; }

char32_t IconLetter(std::string_view name) {
  while (!name.empty()) {
    auto [r, n] = base::DecodeRune(name);
    name.remove_prefix(n);
    if (r != base::kRuneError && iswalnum_l(static_cast<wint_t>(r), UTF8Locale())) {
      return static_cast<char32_t>(towupper_l(static_cast<wint_t>(r), UTF8Locale()));
    }
  }
  return U'A';
}

picture::Image LetterIcon(std::string_view name, int side) {
  picture::Image img = picture::Image::New(side, side);
  picture::Fill(img, LetterColor(name));
  auto face = picture::Face::Open(0.55 * side, /*hinting=*/true);
  if (!face) return img;
  const std::u32string letter(1, IconLetter(name));
  const picture::Ink ink = (*face)->Measure(letter);
  const int64_t inkW = CeilDiv64(ink.maxX - ink.minX), inkH = CeilDiv64(ink.maxY - ink.minY);
  // Whole pixels, so the letter's ink is centred on the pixel grid.
  const int64_t x = (side - inkW) / 2 - FloorDiv64(ink.minX);
  const int64_t y = (side - inkH) / 2 - FloorDiv64(ink.minY);
  (*face)->Draw(img, letter, x * 64, y * 64, kWhite);
  return img;
}

picture::Image FitIcon(const picture::Image& src, int side) {
  picture::Image img = picture::Image::New(side, side);
  picture::Fill(img, kWhite);
  if (src.Empty()) return img;
  int w = side, h = side;
  if (src.width > src.height) {
    h = static_cast<int>(static_cast<int64_t>(src.height) * side / src.width);
  } else if (src.height > src.width) {
    w = static_cast<int>(static_cast<int64_t>(src.width) * side / src.height);
  }
  picture::DrawScaled(img, src, (side - w) / 2, (side - h) / 2, w, h);
  return img;
}

std::vector<std::string> QuenlorJSONIcons(const std::string& projectPath) {
  std::error_code ec;
  const std::string project = safepath::Clean(fs::absolute(projectPath, ec).string());
  std::string folder = project;
  for (int i = 0; i < kQuenlorJSONFolders; ++i) {
    if (auto text = base::ReadFile(base::JoinPath(folder, "quenlor.json"))) {
      std::vector<std::string> out;
      auto j = base::ParseJSON(*text);
      if (!j || !j->is_object()) return out;
      std::string top;
      if (!StringMember(*j, "icon", top)) return out;
      std::vector<std::pair<std::string, std::string>> targets;  // dir, icon
      if (auto t = j->find("targets"); t != j->end() && !t->is_null()) {
        if (!t->is_array()) return out;
        for (const auto& e : *t) {
          if (e.is_null()) continue;
          std::string dir, icon;
          if (!e.is_object() || !StringMember(e, "dir", dir) || !StringMember(e, "icon", icon)) return out;
          targets.emplace_back(std::move(dir), std::move(icon));
        }
      }
      const std::string rel = safepath::Clean(safepath::Rel(folder, project).value_or(""));
      for (const auto& [dir, icon] : targets) {
        if (!icon.empty() && safepath::Clean(dir) == rel) out.push_back(base::JoinPath(folder, icon));
      }
      if (!top.empty()) out.push_back(base::JoinPath(folder, top));
      return out;
    }
    const std::string parent = base::DirName(folder);
    if (parent == folder) break;
    folder = parent;
  }
  return {};
}

std::optional<picture::Image> ProjectIcon(const std::vector<DeployFile>& files, const std::string& projectPath) {
  static const re2::RE2 kIconName("(?i)(apple-touch-icon|android-chrome|icon|logo|favicon)[^/]*\\.(png|jpe?g|webp)$");
  std::optional<Candidate> best;
  auto consider = [&](std::string_view bytes) {
    auto c = Accept(bytes);
    if (c && (!best || c->size > best->size)) best = std::move(c);
  };
  for (const DeployFile& f : files) {
    if (f.size >= kMaxIconBytes) continue;
    const std::string base = base::PathBase(f.name);
    if (!re2::RE2::PartialMatch(base, kIconName)) continue;
    if (auto bytes = ReadContent(f, kMaxIconBytes - 1)) consider(*bytes);
  }
  for (const std::string& path : QuenlorJSONIcons(projectPath)) {
    if (auto bytes = base::ReadFile(path, kMaxIconBytes - 1)) consider(*bytes);
  }
  if (!best) return std::nullopt;
  return std::move(best->img);
}

base::Result<Icons> AppIcons(const std::vector<DeployFile>& files, const std::string& projectPath,
                             std::string_view name) {
  const std::optional<picture::Image> src = ProjectIcon(files, projectPath);
  Icons icons;
  for (auto [side, out] : {std::pair{180, &icons.side180}, {192, &icons.side192}, {512, &icons.side512}}) {
    picture::Image img = src ? FitIcon(*src, side) : LetterIcon(name, side);
    auto png = picture::EncodePNG(img);
    if (!png) return base::Fail(png.error().Wrap(base::Format("icon of %d pixels", side)));
    *out = std::move(*png);
  }
  return icons;
}

}  // namespace quenlor::hosting::home
