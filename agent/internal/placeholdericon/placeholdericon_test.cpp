#include "agent/internal/placeholdericon/placeholdericon.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "agent/internal/placeholdericon/internal.h"
#include "pkg/base/file.h"
#include "pkg/base/format.h"
#include "testsupport/tempdir.h"

namespace quenlor::placeholdericon {
namespace {

using testsupport::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

constexpr Palette kPalette0{{0x63, 0x66, 0xF1}, {0x43, 0x38, 0xCA}};

Image Solid(int w, int h, Color c) {
  Image img = Image::New(w, h);
  picture::Fill(img, c);
  return img;
}

// Channels may differ by one where a picture was resampled.
void ExpectNear(Color got, Color want, const std::string& where) {
  for (auto [g, w] : {std::pair{got.R, want.R}, {got.G, want.G}, {got.B, want.B}, {got.A, want.A}})
    EXPECT_NEAR(g, w, 1) << where;
}

// A PNG whose header claims width x height, with an empty data chunk: what
// the header says is all a reader can learn.
std::string PNGHeader(uint32_t width, uint32_t height) {
  auto be32 = [](uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
  };
  auto chunk = [&](const std::string& type, const std::string& data) {
    const std::string body = type + data;
    uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char c : body) {
      crc ^= c;
      for (int k = 0; k < 8; k++) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return be32(static_cast<uint32_t>(data.size())) + body + be32(~crc);
  };
  return std::string("\x89PNG\r\n\x1a\n", 8) +
         chunk("IHDR", be32(width) + be32(height) + std::string("\x08\x06\x00\x00\x00", 5)) + chunk("IDAT", "") +
         chunk("IEND", "");
}

// Writes img as a PNG file in the folder and returns its path.
std::string WritePNG(const TempDir& d, const std::string& name, const Image& img) {
  auto png = picture::EncodePNG(img);
  EXPECT_TRUE(png) << png.error().message();
  return d.Write(name, png ? *png : "");
}

TEST(PlaceholderIconNames, WordsInitialsAndPalettes) {
  const struct {
    std::string name, initials;
  } initials[] = {
      {"", "A"}, {"  --  ", "A"}, {"weather app", "WA"}, {"myCoolApp", "MC"}, {"JSONParser", "JP"},
      {"x", "X"}, {"123abc", "1"}, {"été", "É"},          {"shop", "S"},      {"日本 語", "日語"},
  };
  for (const auto& c : initials) EXPECT_EQ(Initials(c.name), c.initials) << c.name;
  EXPECT_THAT(Words("myCoolApp"), ElementsAre("my", "Cool", "App"));
  EXPECT_THAT(Words("JSONParser2go"), ElementsAre("JSON", "Parser2go"));
  EXPECT_THAT(Words("--a__b--"), ElementsAre("a", "b"));

  const struct {
    std::string name;
    Color top, bottom;
  } palettes[] = {
      {"My App", {0xEC, 0x48, 0x99}, {0xBE, 0x18, 0x5D}},
      {"  my app ", {0xEC, 0x48, 0x99}, {0xBE, 0x18, 0x5D}},
      {"", {0x3B, 0x82, 0xF6}, {0x1D, 0x4E, 0xD8}},
  };
  for (const auto& c : palettes) {
    EXPECT_EQ(PaletteFor(c.name).Top, c.top) << c.name;
    EXPECT_EQ(PaletteFor(c.name).Bottom, c.bottom) << c.name;
  }
}

TEST(PlaceholderIconDrawing, GradientRowsRoundHalvesAwayFromZero) {
  Image g = Gradient(3, kPalette0);
  const Color rows[] = {{99, 102, 241}, {83, 79, 222}, {67, 56, 202}};
  for (int y = 0; y < 3; y++)
    for (int x = 0; x < 3; x++) EXPECT_EQ(g.At(x, y), rows[y]) << x << "," << y;
  EXPECT_EQ(Gradient(1, kPalette0).At(0, 0), kPalette0.Top);
  EXPECT_EQ(Lerp(0, 3, 0.5), 2);
  EXPECT_EQ(Lerp(3, 0, 0.5), 2);
}

TEST(PlaceholderIconDrawing, ClipCutsOnlyTheCorners) {
  const Image white = Solid(1024, 1024, {255, 255, 255, 255});
  Image square = white;
  Clip(square, kSquare);
  EXPECT_EQ(square.rgba, white.rgba);

  Image circle = white;
  Clip(circle, kCircleShape);
  for (auto [x, y] : {std::pair{0, 0}, {1023, 0}, {0, 1023}, {1023, 1023}})
    EXPECT_EQ(circle.At(x, y), (Color{0, 0, 0, 0})) << x << "," << y;
  EXPECT_EQ(circle.At(512, 512), white.At(512, 512));
  EXPECT_EQ(circle.At(512, 0), white.At(512, 0));

  // The rounded square's radius is 230.4 at this side: down the left edge
  // the cut ends between rows 222 (13 of 16 samples inside) and 223.
  Image rounded = white;
  Clip(rounded, kRoundedSquare);
  EXPECT_EQ(rounded.At(0, 0).A, 0);
  EXPECT_EQ(rounded.At(0, 221), (Color{191, 191, 191, 191}));
  EXPECT_EQ(rounded.At(0, 222), (Color{207, 207, 207, 207}));
  EXPECT_EQ(rounded.At(0, 223), white.At(0, 223));
  EXPECT_EQ(rounded.At(1023, 1023 - 222), (Color{207, 207, 207, 207}));
  EXPECT_EQ(rounded.At(512, 512), white.At(512, 512));
}

TEST(PlaceholderIconDrawing, ParseHex) {
  const struct {
    std::string in;
    std::optional<Color> want;
  } cases[] = {
      {" #1e6b52 ", Color{30, 107, 82, 255}},
      {"1E6B52", Color{30, 107, 82, 255}},
      {"#1E6B5", std::nullopt},
      {"#1E6B52FF", std::nullopt},
      {"#GG0000", std::nullopt},
      {"##1E6B52", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = ParseHex(c.in);
    if (c.want) {
      ASSERT_TRUE(got) << c.in;
      EXPECT_EQ(*got, *c.want) << c.in;
    } else {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error().message(), "background must be a color like #1E6B52");
    }
  }
}

TEST(PlaceholderIconDrawing, SquareCropTakesTheMiddle) {
  // Each pixel's red and green are its own column and row.
  auto marked = [](int w, int h) {
    Image img = Image::New(w, h);
    for (int y = 0; y < h; y++)
      for (int x = 0; x < w; x++) {
        uint8_t* p = img.Pixel(x, y);
        p[0] = static_cast<uint8_t>(x), p[1] = static_cast<uint8_t>(y), p[3] = 255;
      }
    return img;
  };
  Image wide = SquareCrop(marked(300, 200));
  ASSERT_EQ(wide.width, 200);
  ASSERT_EQ(wide.height, 200);
  EXPECT_EQ(wide.At(0, 0), (Color{50, 0, 0, 255}));
  EXPECT_EQ(wide.At(199, 199), (Color{249, 199, 0, 255}));
  Image tall = SquareCrop(marked(10, 15));  // (15 - 10) / 2 rounds down to 2
  ASSERT_EQ(tall.width, 10);
  EXPECT_EQ(tall.At(0, 0), (Color{0, 2, 0, 255}));
}

TEST(PlaceholderIconDrawing, ScaledPlacesTheCentredSquare) {
  const Color red{200, 0, 0, 255}, under{0, 0, 90, 255};
  // side 100 at 0.66: s = 66, offset 17, so columns 17..82 hold the picture.
  Image bare = Scaled(Solid(8, 8, red), 100, 0.66, std::nullopt);
  ASSERT_EQ(bare.width, 100);
  for (int x : {0, 16, 83, 99}) EXPECT_EQ(bare.At(x, 50).A, 0) << x;
  for (int x : {17, 50, 82}) ExpectNear(bare.At(x, 50), red, base::Format("x %d", x));
  EXPECT_EQ(bare.At(50, 16).A, 0);

  Image filled = Scaled(Solid(8, 8, red), 100, 0.66, under);
  EXPECT_EQ(filled.At(0, 0), under);
  ExpectNear(filled.At(50, 50), red, "middle");
  // A transparent picture leaves the fill as it is.
  EXPECT_EQ(Scaled(Image::New(8, 8), 10, 1, under).At(5, 5), under);
}

TEST(PlaceholderIconDrawing, UndrawableInitialsAreDrawnAsA) {
  Image cjk = Layer("日本", 128);
  EXPECT_EQ(cjk.rgba, Layer("a", 128).rgba);
  int ink = 0;
  for (size_t i = 3; i < cjk.rgba.size(); i += 4) ink += cjk.rgba[i] > 0;
  EXPECT_GT(ink, 200);
  // The letters are centred: the ink of a symmetric letter is balanced
  // about the middle column.
  long left = 0, right = 0;
  for (int y = 0; y < 128; y++)
    for (int x = 0; x < 64; x++) left += cjk.At(x, y).A, right += cjk.At(127 - x, y).A;
  EXPECT_NEAR(static_cast<double>(left) / right, 1.0, 0.05);
}

// The columns that hold any ink.
int InkWidth(const Image& img) {
  int lo = img.width, hi = -1;
  for (int y = 0; y < img.height; y++)
    for (int x = 0; x < img.width; x++)
      if (img.At(x, y).A > 0) lo = std::min(lo, x), hi = std::max(hi, x);
  return hi - lo + 1;
}

TEST(PlaceholderIconDrawing, WideInitialsAreRefitToTheBox) {
  // Two bold capitals at 0.72 of the box are wider than 0.62 of it: they
  // are drawn again at the size that makes their ink 0.62 of the box.
  EXPECT_NEAR(InkWidth(Layer("Wide Mouse", 500)), 0.62 * 500, 3);
  EXPECT_NEAR(InkWidth(Foreground("Wide Mouse", 500)), 0.62 * 500 * 0.66, 3);
  // One narrow letter keeps its size, well inside that width.
  EXPECT_LT(InkWidth(Layer("i", 500)), 0.62 * 500 / 2);
}

TEST(PlaceholderIconPictureArt, LayersOfAPictureAndItsForeground) {
  TempDir d;
  const Color corner{10, 120, 200, 255};
  std::string icon = WritePNG(d, "icon.png", Solid(300, 200, corner));
  // The foreground: its left half opaque green, its right half transparent.
  Image symbol = Image::New(64, 64);
  for (int y = 0; y < 64; y++)
    for (int x = 0; x < 32; x++) std::memcpy(symbol.Pixel(x, y), "\x00\xa0\x00\xff", 4);
  std::string fg = WritePNG(d, "fg.png", symbol);

  auto plain = FromFiles(icon, "", "");
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ((*plain)->Fill(), corner);
  EXPECT_EQ((*plain)->LayerName(), "icon");
  EXPECT_FALSE((*plain)->Monochrome(64));
  EXPECT_EQ((*plain)->Background(16).At(8, 8), corner);
  ExpectNear((*plain)->Full(64).At(0, 0), corner, "full");
  EXPECT_EQ((*plain)->Circle(64).At(0, 0).A, 0);
  // Without a foreground the whole picture stands as a rounded tile of 0.72.
  Image tile = (*plain)->Foreground(100);
  ExpectNear(tile.At(50, 50), corner, "tile");
  EXPECT_EQ(tile.At(50, 10).A, 0);
  EXPECT_LE(tile.At(15, 15).A, 1);

  auto layered = FromFiles(icon, fg, "#1E6B52");
  ASSERT_TRUE(layered) << layered.error().message();
  EXPECT_EQ((*layered)->Fill(), (Color{0x1E, 0x6B, 0x52, 255}));
  ExpectNear((*layered)->Full(64).At(0, 0), corner, "layered full");  // the picture is opaque
  auto mono = (*layered)->Monochrome(200);
  ASSERT_TRUE(mono);
  ExpectNear(mono->At(60, 100), {255, 255, 255, 255}, "opaque half");
  ExpectNear(mono->At(140, 100), {0, 0, 0, 0}, "transparent half");
  for (size_t i = 0; i < mono->rgba.size(); i += 4) ASSERT_EQ(mono->rgba[i], mono->rgba[i + 3]) << i;
  EXPECT_EQ(mono->At(10, 100), (Color{0, 0, 0, 0}));  // outside the 0.66 square
  ExpectNear((*layered)->Layer(64).At(10, 32), {0, 0xa0, 0, 255}, "layer");

  // A transparent corner gives black.
  Image clear = Solid(20, 20, {255, 0, 0, 255});
  std::memset(clear.Pixel(2, 2), 0, 4);
  auto dark = FromFiles(WritePNG(d, "clear.png", clear), "", "");
  ASSERT_TRUE(dark);
  EXPECT_EQ((*dark)->Fill(), (Color{0, 0, 0, 255}));
}

TEST(PlaceholderIconPictureArt, FromFilesErrors) {
  TempDir d;
  std::string png = WritePNG(d, "ok.png", Solid(4, 4, {1, 2, 3, 255}));
  // A PNG header that claims 100000 x 100000 pixels.
  d.Write("huge.png", PNGHeader(100000, 100000));
  d.Write("late.txt", std::string(600, ' ') + "<svg viewBox=\"0 0 1 1\"></svg>");
  d.Write("notes.bin", "just some words");
  d.Write("nobox.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"><rect width=\"4\" height=\"4\"/></svg>");
  const struct {
    std::string icon, fg, bg, error;
  } cases[] = {
      {d.Join("notes.bin"), "", "", "notes.bin: not an SVG, PNG or JPEG picture ("},
      {d.Join("huge.png"), "", "", "huge.png: not an SVG, PNG or JPEG picture ("},
      {d.Join("late.txt"), "", "", "late.txt: not an SVG, PNG or JPEG picture ("},
      {png, d.Join("nobox.svg"), "", "the SVG needs a viewBox (e.g. viewBox=\"0 0 1024 1024\")"},
      {png, "", "#12345", "background must be a color like #1E6B52"},
      {d.Join("missing.png"), "", "", d.Join("missing.png")},
  };
  for (const auto& c : cases) {
    auto art = FromFiles(c.icon, c.fg, c.bg);
    ASSERT_FALSE(art) << c.error;
    EXPECT_THAT(art.error().message(), HasSubstr(c.error));
  }
  EXPECT_TRUE(FromFiles(d.Join("huge.png"), "", "").error().Is(picture::kTooLarge));
}

TEST(PlaceholderIconPictureArt, SVGByNameOrByContent) {
  TempDir d;
  const std::string svg =
      "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 10 20\">"
      "<rect x=\"0\" y=\"0\" width=\"5\" height=\"20\" fill=\"#ff0000\"/></svg>";
  for (const std::string name : {"logo.txt", "LOGO.SVG"}) {
    SCOPED_TRACE(name);
    // Named .svg, the document may start after its first 512 bytes.
    const std::string late = "<?xml version=\"1.0\"?>\n<!--" + std::string(600, 'x') + "-->\n" + svg;
    auto img = LoadPicture(d.Write(name, name == "logo.txt" ? svg : late), 64);
    ASSERT_TRUE(img) << img.error().message();
    ASSERT_EQ(img->width, 64);
    // The view box fills the square: the left half is red, the right empty.
    ExpectNear(img->At(10, 60), {255, 0, 0, 255}, "left");
    EXPECT_EQ(img->At(54, 4).A, 0);
  }
}

TEST(PlaceholderIconSlots, NameFor) {
  TempDir d;
  fs::create_directories(d.Join("my-folder"));
  const std::string dir = d.Join("my-folder");
  const struct {
    std::string file, content, want;
  } steps[] = {
      {"", "", "my-folder"},
      {"package.json", R"({"name":"@acme/weather-app"})", "weather-app"},
      {"app.json", R"({"name":"plain"})", "plain"},
      {"app.json", R"({"displayName":"Shown","name":"plain","expo":{"name":"  "}})", "Shown"},
      {"app.json", R"({"displayName":"Shown","expo":{"name":"Expo Name"}})", "Expo Name"},
      {"app.json", R"({"displayName":"Shown","expo":{"name":7}})", "weather-app"},  // undecodable
      {"quenlor.json", R"({"name":" "})", "weather-app"},
      {"quenlor.json", R"({"name":"Q App"})", "Q App"},
  };
  for (const auto& s : steps) {
    if (!s.file.empty()) d.Write("my-folder/" + s.file, s.content);
    EXPECT_EQ(NameFor(dir), s.want) << s.file << " " << s.content;
  }
}

TEST(PlaceholderIconSlots, ExpoSlotsOnly) {
  TempDir d;
  d.Write("app.json", R"({"expo":{"icon":"./assets/icon.png","web":{"favicon":"./assets/favicon.png"},
                           "android":{"icon":"../icon.png","adaptiveIcon":{"foregroundImage":"/abs/fg.png",
                           "backgroundImage":" ./assets/./bg.png "}},"ios":{"icon":"https://x/y.png"}}})");
  d.Write("android/app/src/main/AndroidManifest.xml", "<application android.intent.category.LAUNCHER>");
  d.Write("ios/App/Assets.xcassets/AppIcon.appiconset/Contents.json", "{}");
  d.Write("index.html", "<head></head>");
  auto r = Apply(d.path(), "Weather App");
  ASSERT_TRUE(r.err) << r.err.error().message();
  EXPECT_THAT(r.wrote, ElementsAre("assets/icon.png", "assets/bg.png", "assets/favicon.png"));
  auto icon = picture::Decode(*base::ReadFile(d.Join("assets/icon.png")));
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->width, 1024);
  EXPECT_EQ(icon->At(0, 0).A, 255);
  auto favicon = picture::Decode(*base::ReadFile(d.Join("assets/favicon.png")));
  ASSERT_TRUE(favicon);
  EXPECT_EQ(favicon->width, 196);
  EXPECT_EQ(favicon->At(0, 0).A, 0);
  EXPECT_EQ(*base::ReadFile(d.Join("index.html")), "<head></head>");
  EXPECT_FALSE(fs::exists(d.Join("android/app/src/main/res")));

  // An app.json without "expo" is no Expo project, and still no website.
  TempDir plain;
  plain.Write("app.json", R"({"name":"x"})");
  plain.Write("index.html", "<head></head>");
  plain.Write("app/src/main/AndroidManifest.xml", "<application android.intent.category.LAUNCHER>");
  r = Apply(plain.path(), "x");
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.wrote.size(), 15u);
  EXPECT_FALSE(fs::exists(plain.Join("favicon.png")));
}

TEST(PlaceholderIconSlots, LayeredIconDocument) {
  TempDir d;
  // Palette 0 for its fill.
  std::string name;
  for (int i = 0; i < 1000 && name.empty(); i++)
    if (std::string n = base::Format("n%d", i); PaletteFor(n).Top == kPalette0.Top) name = n;
  ASSERT_FALSE(name.empty());
  d.Write("app.json", R"({"expo":{"ios":{"icon":"./assets/app.icon"}}})");
  d.Write("assets/app.icon/Assets/old.png", "old");
  auto r = Apply(d.path(), name);
  ASSERT_TRUE(r.err) << r.err.error().message();
  EXPECT_THAT(r.wrote, ElementsAre("assets/app.icon/Assets/initials.png", "assets/app.icon/icon.json"));
  EXPECT_FALSE(fs::exists(d.Join("assets/app.icon/Assets/old.png")));
  EXPECT_EQ(*base::ReadFile(d.Join("assets/app.icon/icon.json")),
            R"({
  "fill": {
    "automatic-gradient": "extended-srgb:0.38824,0.40000,0.94510,1.00000"
  },
  "groups": [
    {
      "layers": [
        {
          "image-name": "initials.png",
          "name": "initials"
        }
      ],
      "shadow": {
        "kind": "neutral",
        "opacity": 0.5
      }
    }
  ],
  "supported-platforms": {
    "circles": [
      "watchOS"
    ],
    "squares": "shared"
  }
}
)");
}

TEST(PlaceholderIconSlots, XcodeAndroidAndWebsiteSlots) {
  TempDir d;
  d.Write("ios/App/Assets.xcassets/AppIcon.appiconset/Icon-20.png", "old");
  d.Write("ios/App/Assets.xcassets/AppIcon.appiconset/Icon-60.PNG", "old");
  d.Write("ios/App/Assets.xcassets/AppIcon.appiconset/notes.txt", "keep");
  d.Write("node_modules/x/AppIcon.appiconset/keep.png", "skipped folder");
  const std::string labelled =
      "<manifest>\n  <application android:icon=\"@drawable/mine\">\n"
      "    <category android:name=\"android.intent.category.LAUNCHER\" />\n  </application>\n</manifest>\n";
  d.Write("app/src/main/AndroidManifest.xml",
          "<manifest>\n  <application android:label=\"x\">\n"
          "    <category android:name=\"android.intent.category.LAUNCHER\" />\n  </application>\n</manifest>\n");
  d.Write("kept/src/main/AndroidManifest.xml", labelled);
  d.Write("lib/src/main/AndroidManifest.xml", "<manifest><application/></manifest>");
  d.Write("index.html",
          "<html>\n<head>\n  <link rel=\"shortcut icon\" href=\"old.ico\">\n  <title>x</title>\n"
          "\t<LINK data-rel=\"icon\" REL='icon' href=\"b.ico\"> \r\n  <link data-rel=\"icon\" href=\"c.css\">\n"
          "  </head>\n</html>\n");
  auto r = Apply(d.path(), "Weather App");
  ASSERT_TRUE(r.err) << r.err.error().message();
  std::vector<std::string> set;
  for (const auto& e : fs::directory_iterator(d.Join("ios/App/Assets.xcassets/AppIcon.appiconset")))
    set.push_back(e.path().filename().string());
  std::sort(set.begin(), set.end());
  EXPECT_THAT(set, ElementsAre("AppIcon-1024.png", "Contents.json", "notes.txt"));
  EXPECT_TRUE(fs::exists(d.Join("node_modules/x/AppIcon.appiconset/keep.png")));
  EXPECT_EQ(base::ReadFile(d.Join("ios/App/Assets.xcassets/AppIcon.appiconset/Contents.json"))->size(), 216u);
  EXPECT_EQ(base::ReadFile(d.Join("app/src/main/res/mipmap-anydpi-v26/ic_launcher.xml"))->size(), 338u);
  EXPECT_FALSE(fs::exists(d.Join("lib/src/main/res")));
  EXPECT_THAT(*base::ReadFile(d.Join("app/src/main/AndroidManifest.xml")),
              HasSubstr("<application android:icon=\"@mipmap/ic_launcher\" "
                        "android:roundIcon=\"@mipmap/ic_launcher_round\" android:label=\"x\">"));
  EXPECT_EQ(*base::ReadFile(d.Join("kept/src/main/AndroidManifest.xml")), labelled);
  EXPECT_TRUE(fs::exists(d.Join("kept/src/main/res/mipmap-mdpi/ic_launcher.png")));
  EXPECT_EQ(*base::ReadFile(d.Join("index.html")),
            "<html>\n<head>\n  <title>x</title>\n  <link data-rel=\"icon\" href=\"c.css\">\n"
            "  <link rel=\"icon\" type=\"image/png\" href=\"favicon.png\">\n  </head>\n</html>\n");
  ASSERT_GT(r.wrote.size(), 3u);
  EXPECT_EQ(r.wrote[0], "ios/App/Assets.xcassets/AppIcon.appiconset/AppIcon-1024.png");
  EXPECT_EQ(r.wrote[2], "app/src/main/res/mipmap-mdpi/ic_launcher.png");
  EXPECT_EQ(r.wrote.back(), "favicon.png");
  EXPECT_EQ(r.wrote.size(), 2u + 2 * 15u + 1u);
}

TEST(PlaceholderIconSlots, XcodeGenProject) {
  TempDir d;
  d.Write("project.yml", "targets:\n  App:\n    sources: [Sources]\n    settings:\n      base:\n        X: 1\n");
  auto r = Apply(d.path(), "My App");
  ASSERT_TRUE(r.err);
  EXPECT_THAT(r.wrote, ElementsAre("Sources/Assets.xcassets/Contents.json",
                                   "Sources/Assets.xcassets/AppIcon.appiconset/AppIcon-1024.png",
                                   "Sources/Assets.xcassets/AppIcon.appiconset/Contents.json"));
  EXPECT_EQ(base::ReadFile(d.Join("Sources/Assets.xcassets/Contents.json"))->size(), 63u);
  const std::string once = *base::ReadFile(d.Join("project.yml"));
  EXPECT_EQ(once,
            "targets:\n  App:\n    sources: [Sources]\n    settings:\n      base:\n"
            "        ASSETCATALOG_COMPILER_APPICON_NAME: AppIcon\n        X: 1\n");
  r = Apply(d.path(), "My App");
  EXPECT_EQ(*base::ReadFile(d.Join("project.yml")), once);
}

TEST(PlaceholderIconSlots, PictureWithoutForegroundNamesNoMissingMonochrome) {
  TempDir d;
  std::string icon = WritePNG(d, "pic/icon.png", Solid(32, 32, {9, 9, 9, 255}));
  const std::string launcher = "<application android.intent.category.LAUNCHER android:icon=\"x\">";
  d.Write("proj/a/src/main/AndroidManifest.xml", launcher);
  d.Write("proj/b/src/main/AndroidManifest.xml", launcher);
  d.Write("proj/b/src/main/res/mipmap-xxxhdpi/ic_launcher_monochrome.png", "from before");
  auto r = ApplyPicture(d.Join("proj"), icon, "", "");
  ASSERT_TRUE(r.err) << r.err.error().message();
  EXPECT_EQ(r.wrote.size(), 2u * 14u);
  EXPECT_FALSE(fs::exists(d.Join("proj/a/src/main/res/mipmap-xxxhdpi/ic_launcher_monochrome.png")));
  const std::string without = *base::ReadFile(d.Join("proj/a/src/main/res/mipmap-anydpi-v26/ic_launcher_round.xml"));
  EXPECT_EQ(without.size(), 338u - 69u);
  EXPECT_THAT(without, ::testing::Not(HasSubstr("monochrome")));
  EXPECT_EQ(base::ReadFile(d.Join("proj/b/src/main/res/mipmap-anydpi-v26/ic_launcher.xml"))->size(), 338u);
}

TEST(PlaceholderIconSlots, FailedSlotStillWritesTheOthers) {
  TempDir d;
  d.Write("app.json", R"({"expo":{"icon":"blocked/icon.png","web":{"favicon":"favicon.png"}}})");
  d.Write("blocked", "a file where a folder should be");
  auto r = Apply(d.path(), "x");
  ASSERT_FALSE(r.err);
  EXPECT_THAT(r.err.error().message(), HasSubstr("blocked"));
  EXPECT_THAT(r.wrote, ElementsAre("favicon.png"));
}

// Links never carry a write out of the project: the slot is refused, the
// others are written, and links that stay inside are followed.
TEST(PlaceholderIconSlots, LinksStayInsideTheProject) {
  TempDir d;
  fs::create_directories(d.Join("outside"));
  d.Write("outside/victim.png", "theirs");
  d.Write("outside/page.html", "<head></head>");
  d.Write("outside/app.icon/Assets/keep.png", "theirs");
  fs::create_directories(d.Join("proj/real"));
  fs::create_symlink(d.Join("outside"), d.Join("proj/out"));
  fs::create_symlink("real", d.Join("proj/in"));
  fs::create_symlink(d.Join("outside/victim.png"), d.Join("proj/linked.png"));
  fs::create_symlink("../outside/app.icon", d.Join("proj/app.icon"));
  d.Write("proj/app.json", R"({"expo":{"icon":"out/new/icon.png","android":{"icon":"linked.png"},
      "web":{"favicon":"in/favicon.png"},"ios":{"icon":"app.icon"}}})");
  auto r = Apply(d.Join("proj"), "x");
  ASSERT_FALSE(r.err);
  EXPECT_THAT(r.err.error().message(), HasSubstr("out/new/icon.png: a link leads outside the project folder"));
  EXPECT_THAT(r.wrote, ElementsAre("in/favicon.png"));
  EXPECT_TRUE(fs::exists(d.Join("proj/real/favicon.png")));
  EXPECT_FALSE(fs::exists(d.Join("outside/new")));
  EXPECT_EQ(*base::ReadFile(d.Join("outside/victim.png")), "theirs");
  EXPECT_EQ(*base::ReadFile(d.Join("outside/app.icon/Assets/keep.png")), "theirs");

  // The page itself as a link: the favicon is written, the page elsewhere is not changed.
  TempDir site;
  fs::create_symlink(d.Join("outside/page.html"), site.Join("index.html"));
  r = Apply(site.path(), "x");
  ASSERT_FALSE(r.err);
  EXPECT_THAT(r.wrote, ElementsAre("favicon.png"));
  EXPECT_EQ(*base::ReadFile(d.Join("outside/page.html")), "<head></head>");

  // "Assets" as a link: the link goes, what it points to stays.
  TempDir layered;
  layered.Write("app.json", R"({"expo":{"ios":{"icon":"a.icon"}}})");
  fs::create_directories(layered.Join("a.icon"));
  fs::create_symlink(d.Join("outside/app.icon/Assets"), layered.Join("a.icon/Assets"));
  r = Apply(layered.path(), "x");
  ASSERT_TRUE(r.err) << r.err.error().message();
  EXPECT_THAT(r.wrote, ElementsAre("a.icon/Assets/initials.png", "a.icon/icon.json"));
  EXPECT_FALSE(fs::is_symlink(layered.Join("a.icon/Assets")));
  EXPECT_EQ(*base::ReadFile(d.Join("outside/app.icon/Assets/keep.png")), "theirs");
}

}  // namespace
}  // namespace quenlor::placeholdericon
