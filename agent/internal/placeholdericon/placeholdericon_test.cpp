#include "agent/internal/placeholdericon/placeholdericon.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "pkg/base/format.h"
#include "pkg/base/file.h"
#include "testsupport/tempdir.h"

namespace quenlor::placeholdericon {
namespace {

using testsupport::TempDir;
using ::testing::ElementsAre;
namespace fs = std::filesystem;

TEST(PlaceholderIcon, InitialsAndWords) {
  struct Case {
    std::string name, initials;
  } cases[] = {
      {"", "A"},           {"  --  ", "A"},    {"weather app", "WA"}, {"myCoolApp", "MC"}, {"JSONParser", "JP"},
      {"x", "X"},          {"123abc", "1"},    {"été", "É"},          {"shop", "S"},
  };
  for (const Case& c : cases) EXPECT_EQ(Initials(c.name), c.initials) << c.name;
  EXPECT_THAT(Words("myCoolApp"), ElementsAre("my", "Cool", "App"));
  EXPECT_THAT(Words("JSONParser2go"), ElementsAre("JSON", "Parser2go"));
}

TEST(PlaceholderIcon, PalettesAndGradient) {
  EXPECT_EQ(PaletteFor("My App").Top, (Color{0xEC, 0x48, 0x99}));
  EXPECT_EQ(PaletteFor("  my app ").Bottom, (Color{0xBE, 0x18, 0x5D}));
  EXPECT_EQ(PaletteFor("").Top, (Color{0x3B, 0x82, 0xF6}));
  // Find a name of palette 0 for the 3-pixel gradient rows.
  std::string name;
  for (int i = 0; i < 1000 && name.empty(); i++)
    if (std::string n = base::Format("n%d", i); PaletteFor(n).Top == Color{0x63, 0x66, 0xF1}) name = n;
  ASSERT_FALSE(name.empty());
  Image g = Background(name, 3);
  EXPECT_EQ(g.At(0, 0), (Color{99, 102, 241}));
  EXPECT_EQ(g.At(2, 1), (Color{83, 79, 222}));
  EXPECT_EQ(g.At(1, 2), (Color{67, 56, 202}));
  EXPECT_EQ(Background(name, 1).At(0, 0), (Color{99, 102, 241}));
}

TEST(PlaceholderIcon, ShapesAndLetters) {
  Image full = Icon("Weather App", 1024, 0);
  Image circle = Icon("Weather App", 1024, 2);
  Image rounded = Icon("Weather App", 1024, 1);
  EXPECT_EQ(full.At(0, 0).A, 255);
  EXPECT_EQ(circle.At(0, 0), (Color{0, 0, 0, 0}));
  EXPECT_EQ(rounded.At(0, 0), (Color{0, 0, 0, 0}));
  EXPECT_EQ(rounded.At(512, 0), full.At(512, 0));
  EXPECT_EQ(circle.At(512, 512), full.At(512, 512));
  // White letters sit in the middle: some pixels there are near white, none at the edge rows.
  int white = 0;
  for (int x = 0; x < 1024; x++)
    if (full.At(x, 512).R > 240 && full.At(x, 512).G > 240) white++;
  EXPECT_GT(white, 50);
  Image layer = Layer("Weather App", 256);
  EXPECT_EQ(layer.At(0, 0).A, 0);
  int ink = 0;
  for (uint8_t a : layer.rgba) ink += a > 0;
  EXPECT_GT(ink, 100);
  auto png = EncodePNG(full);
  ASSERT_TRUE(png);
  EXPECT_EQ(png->substr(1, 3), "PNG");
}

TEST(PlaceholderIcon, NameFor) {
  TempDir d;
  fs::create_directories(d.Join("my-folder"));
  std::string dir = d.Join("my-folder");
  EXPECT_EQ(NameFor(dir), "my-folder");
  d.Write("my-folder/package.json", R"({"name":"@acme/weather-app"})");
  EXPECT_EQ(NameFor(dir), "weather-app");
  d.Write("my-folder/app.json", R"({"displayName":"Shown","expo":{"name":"  "}})");
  EXPECT_EQ(NameFor(dir), "Shown");
  d.Write("my-folder/quenlor.json", R"({"name":" "})");
  EXPECT_EQ(NameFor(dir), "Shown");
  d.Write("my-folder/quenlor.json", R"({"name":"Q App"})");
  EXPECT_EQ(NameFor(dir), "Q App");
}

TEST(PlaceholderIcon, ExpoSlotsOnly) {
  TempDir d;
  d.Write("app.json", R"({"expo":{"icon":"./assets/icon.png","web":{"favicon":"./assets/favicon.png"},
                           "android":{"icon":"../icon.png"},"ios":{"icon":"https://x/y.png"}}})");
  d.Write("android/app/src/main/AndroidManifest.xml", "<application android.intent.category.LAUNCHER>");
  d.Write("index.html", "<head></head>");
  auto r = Apply(d.path(), "");
  ASSERT_TRUE(r.err) << r.err.error().message();
  EXPECT_THAT(r.wrote, ElementsAre("assets/icon.png", "assets/favicon.png"));
  EXPECT_EQ(*base::ReadFile(d.Join("index.html")), "<head></head>");
}

TEST(PlaceholderIcon, XcodeAndroidAndWebsiteSlots) {
  TempDir d;
  d.Write("ios/App/Assets.xcassets/AppIcon.appiconset/Icon-20.png", "old");
  d.Write("ios/App/Assets.xcassets/AppIcon.appiconset/Icon-60.PNG", "old");
  d.Write("ios/App/Assets.xcassets/AppIcon.appiconset/notes.txt", "keep");
  d.Write("app/src/main/AndroidManifest.xml",
          "<manifest>\n  <application android:label=\"x\">\n"
          "    <category android:name=\"android.intent.category.LAUNCHER\" />\n  </application>\n</manifest>\n");
  d.Write("lib/src/main/AndroidManifest.xml", "<manifest><application/></manifest>");
  d.Write("index.html",
          "<html>\n<head>\n  <link rel=\"shortcut icon\" href=\"old.ico\">\n  <title>x</title>\n  </head>\n</html>\n");
  auto r = Apply(d.path(), "Weather App");
  ASSERT_TRUE(r.err) << r.err.error().message();
  std::vector<std::string> set;
  for (const auto& e : fs::directory_iterator(d.Join("ios/App/Assets.xcassets/AppIcon.appiconset")))
    set.push_back(e.path().filename().string());
  std::sort(set.begin(), set.end());
  EXPECT_THAT(set, ElementsAre("AppIcon-1024.png", "Contents.json", "notes.txt"));
  EXPECT_EQ(base::ReadFile(d.Join("ios/App/Assets.xcassets/AppIcon.appiconset/Contents.json"))->size(), 216u);
  EXPECT_EQ(base::ReadFile(d.Join("app/src/main/res/mipmap-anydpi-v26/ic_launcher.xml"))->size(), 338u);
  EXPECT_TRUE(fs::exists(d.Join("app/src/main/res/mipmap-xxxhdpi/ic_launcher_round.png")));
  EXPECT_FALSE(fs::exists(d.Join("lib/src/main/res")));
  EXPECT_THAT(*base::ReadFile(d.Join("app/src/main/AndroidManifest.xml")),
              ::testing::HasSubstr("<application android:icon=\"@mipmap/ic_launcher\" "
                                   "android:roundIcon=\"@mipmap/ic_launcher_round\" android:label=\"x\">"));
  EXPECT_EQ(*base::ReadFile(d.Join("index.html")),
            "<html>\n<head>\n  <title>x</title>\n  <link rel=\"icon\" type=\"image/png\" href=\"favicon.png\">\n"
            "  </head>\n</html>\n");
  EXPECT_EQ(r.wrote.back(), "favicon.png");
  EXPECT_EQ(r.wrote.size(), 2u + 10u + 3u + 2u + 1u);
}

TEST(PlaceholderIcon, XcodeGenProject) {
  TempDir d;
  d.Write("project.yml", "targets:\n  App:\n    sources: [Sources]\n    settings:\n      base:\n        X: 1\n");
  auto r = Apply(d.path(), "My App");
  ASSERT_TRUE(r.err);
  EXPECT_EQ(base::ReadFile(d.Join("Sources/Assets.xcassets/Contents.json"))->size(), 63u);
  EXPECT_EQ(*base::ReadFile(d.Join("project.yml")),
            "targets:\n  App:\n    sources: [Sources]\n    settings:\n      base:\n"
            "        ASSETCATALOG_COMPILER_APPICON_NAME: AppIcon\n        X: 1\n");
  std::string once = *base::ReadFile(d.Join("project.yml"));
  r = Apply(d.path(), "My App");
  EXPECT_EQ(*base::ReadFile(d.Join("project.yml")), once);
}

TEST(PlaceholderIcon, FailedSlotStillWritesTheOthers) {
  TempDir d;
  d.Write("app.json", R"({"expo":{"icon":"blocked/icon.png","web":{"favicon":"favicon.png"}}})");
  d.Write("blocked", "a file where a folder should be");
  auto r = Apply(d.path(), "x");
  EXPECT_FALSE(r.err);
  EXPECT_THAT(r.wrote, ElementsAre("favicon.png"));
}

}  // namespace
}  // namespace quenlor::placeholdericon
