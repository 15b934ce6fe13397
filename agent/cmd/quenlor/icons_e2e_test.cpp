// The app-icon command through the real program: one picture (an SVG with a
// foreground and a background colour, or a PNG alone) set as the icons of
// every kind of project, and the command's refusals.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "agent/cmd/quenlor/agent_process_test.h"
#include "pkg/base/file.h"
#include "pkg/base/process.h"
#include "pkg/picture/picture.h"
#include "testsupport/tempdir.h"

namespace quenlor::cmd {
namespace {

using testsupport::TempDir;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

base::Output Agent(std::vector<std::string> args, const std::string& dir = "") { return RunAgentCommand(std::move(args), dir); }

void MakePicture(const std::vector<std::string>& args) {
  base::Command c;
  c.program = args.front();
  c.args.assign(args.begin() + 1, args.end());
  auto r = base::RunCapture(c, std::chrono::seconds(60));
  ASSERT_TRUE(r && r->status.ok()) << args.front() << (r ? r->err : r.error().message());
}

constexpr const char* kIconSet =
    "{\n  \"images\" : [\n    {\n      \"filename\" : \"AppIcon-1024.png\",\n      \"idiom\" : \"universal\",\n"
    "      \"platform\" : \"ios\",\n      \"size\" : \"1024x1024\"\n    }\n  ],\n  \"info\" : {\n"
    "    \"author\" : \"xcode\",\n    \"version\" : 1\n  }\n}\n";
constexpr const char* kCatalogue = "{\n  \"info\" : {\n    \"author\" : \"xcode\",\n    \"version\" : 1\n  }\n}\n";

std::string AdaptiveXML(bool monochrome) {
  return std::string(
             "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
             "<adaptive-icon xmlns:android=\"http://schemas.android.com/apk/res/android\">\n"
             "    <background android:drawable=\"@mipmap/ic_launcher_background\" />\n"
             "    <foreground android:drawable=\"@mipmap/ic_launcher_foreground\" />\n") +
         (monochrome ? "    <monochrome android:drawable=\"@mipmap/ic_launcher_monochrome\" />\n" : "") +
         "</adaptive-icon>\n";
}

std::string LayeredJSON(const std::string& fill) {
  return "{\n  \"fill\": {\n    \"automatic-gradient\": \"extended-srgb:" + fill +
         ",1.00000\"\n  },\n  \"groups\": [\n    {\n      \"layers\": [\n        {\n"
         "          \"image-name\": \"icon.png\",\n          \"name\": \"icon\"\n        }\n      ],\n"
         "      \"shadow\": {\n        \"kind\": \"neutral\",\n        \"opacity\": 0.5\n      }\n    }\n  ],\n"
         "  \"supported-platforms\": {\n    \"circles\": [\n      \"watchOS\"\n    ],\n    \"squares\": \"shared\"\n"
         "  }\n}\n";
}

const char* const kLauncher =
    "<manifest>\n  <application android:label=\"Trail\">\n    <activity android:name=\".Main\">\n"
    "      <intent-filter><category android:name=\"android.intent.category.LAUNCHER\" /></intent-filter>\n"
    "    </activity>\n  </application>\n</manifest>\n";

struct Picture {
  std::string name;
  std::vector<std::string> flags;  // after the picture and the folder
  bool foreground;
  picture::Color background;  // of the background layer
  std::string fill;           // the layered icon's fill, as written
};

struct Project {
  std::string name;
  std::map<std::string, std::string> files;
  // Each file the command lists, in order, with its side (0: not a PNG).
  std::vector<std::pair<std::string, int>> wrote;
  std::map<std::string, std::string> after;  // files and their whole content afterwards
};

std::vector<Project> Projects(const Picture& pic) {
  std::vector<std::pair<std::string, int>> expo = {{"assets/icon.png", 1024},
                                                   {"assets/app.icon/Assets/icon.png", 1024},
                                                   {"assets/app.icon/icon.json", 0},
                                                   {"assets/fg.png", 512},
                                                   {"assets/bg.png", 512}};
  if (pic.foreground) expo.push_back({"assets/mono.png", 432});
  expo.push_back({"assets/favicon.png", 196});

  std::vector<std::pair<std::string, int>> android;
  for (auto [d, px] : {std::pair{"mdpi", 48}, {"hdpi", 72}, {"xhdpi", 96}, {"xxhdpi", 144}, {"xxxhdpi", 192}}) {
    android.push_back({std::string("app/src/main/res/mipmap-") + d + "/ic_launcher.png", px});
    android.push_back({std::string("app/src/main/res/mipmap-") + d + "/ic_launcher_round.png", px});
  }
  android.push_back({"app/src/main/res/mipmap-xxxhdpi/ic_launcher_foreground.png", 432});
  android.push_back({"app/src/main/res/mipmap-xxxhdpi/ic_launcher_background.png", 432});
  if (pic.foreground) android.push_back({"app/src/main/res/mipmap-xxxhdpi/ic_launcher_monochrome.png", 432});
  android.push_back({"app/src/main/res/mipmap-anydpi-v26/ic_launcher.xml", 0});
  android.push_back({"app/src/main/res/mipmap-anydpi-v26/ic_launcher_round.xml", 0});

  const std::string set = "ios/App/Assets.xcassets/AppIcon.appiconset/";
  return {
      {"expo",
       {{"app.json",
         R"({"expo":{"name":"Trail","icon":"./assets/icon.png","ios":{"icon":"./assets/app.icon"},
             "android":{"adaptiveIcon":{"foregroundImage":"./assets/fg.png","backgroundImage":"./assets/bg.png",
             "monochromeImage":"./assets/mono.png"}},"web":{"favicon":"./assets/favicon.png"}}})"},
        {"assets/app.icon/Assets/old.png", "old"},
        {"android/app/src/main/AndroidManifest.xml", kLauncher},
        {"index.html", "<head></head>"}},
       expo,
       {{"assets/app.icon/icon.json", LayeredJSON(pic.fill)},
        {"android/app/src/main/AndroidManifest.xml", kLauncher},
        {"index.html", "<head></head>"}}},
      {"xcode",
       {{set + "Icon-20.png", "old"}, {set + "Contents.json", "{}"}, {set + "README", "mine"}},
       {{set + "AppIcon-1024.png", 1024}, {set + "Contents.json", 0}},
       {{set + "Contents.json", kIconSet}, {set + "README", "mine"}}},
      {"xcodegen",
       {{"project.yml", "name: Trail\ntargets:\n  Trail:\n    sources: [Sources]\n    settings:\n      base:\n"
                        "        PRODUCT_NAME: Trail\n"}},
       {{"Sources/Assets.xcassets/Contents.json", 0},
        {"Sources/Assets.xcassets/AppIcon.appiconset/AppIcon-1024.png", 1024},
        {"Sources/Assets.xcassets/AppIcon.appiconset/Contents.json", 0}},
       {{"project.yml", "name: Trail\ntargets:\n  Trail:\n    sources: [Sources]\n    settings:\n      base:\n"
                        "        ASSETCATALOG_COMPILER_APPICON_NAME: AppIcon\n        PRODUCT_NAME: Trail\n"},
        {"Sources/Assets.xcassets/Contents.json", kCatalogue},
        {"Sources/Assets.xcassets/AppIcon.appiconset/Contents.json", kIconSet}}},
      {"android",
       {{"app/src/main/AndroidManifest.xml", kLauncher},
        {"lib/src/main/AndroidManifest.xml", "<manifest><application /></manifest>\n"}},
       android,
       {{"app/src/main/AndroidManifest.xml",
         "<manifest>\n  <application android:icon=\"@mipmap/ic_launcher\" "
         "android:roundIcon=\"@mipmap/ic_launcher_round\" android:label=\"Trail\">\n"
         "    <activity android:name=\".Main\">\n"
         "      <intent-filter><category android:name=\"android.intent.category.LAUNCHER\" /></intent-filter>\n"
         "    </activity>\n  </application>\n</manifest>\n"},
        {"app/src/main/res/mipmap-anydpi-v26/ic_launcher.xml", AdaptiveXML(pic.foreground)},
        {"app/src/main/res/mipmap-anydpi-v26/ic_launcher_round.xml", AdaptiveXML(pic.foreground)},
        {"lib/src/main/AndroidManifest.xml", "<manifest><application /></manifest>\n"}}},
      {"website",
       {{"index.html",
         "<!doctype html>\n<html>\n<head>\n  <meta charset=\"utf-8\">\n"
         "  <link rel=\"shortcut icon\" href=\"/favicon.ico\">\n  <title>Trail</title>\n  </head>\n"
         "<body></body>\n</html>\n"}},
       {{"favicon.png", 196}},
       {{"index.html",
         "<!doctype html>\n<html>\n<head>\n  <meta charset=\"utf-8\">\n  <title>Trail</title>\n"
         "  <link rel=\"icon\" type=\"image/png\" href=\"favicon.png\">\n  </head>\n<body></body>\n</html>\n"}}},
  };
}

picture::Image DecodeFile(const std::string& path) {
  auto data = base::ReadFile(path);
  EXPECT_TRUE(data) << path;
  auto img = picture::Decode(data ? *data : "");
  EXPECT_TRUE(img) << path << ": " << (img ? "" : img.error().message());
  return img ? *img : picture::Image{};
}

void ExpectColor(picture::Color got, picture::Color want, const std::string& where) {
  for (auto [g, w] : {std::pair{got.R, want.R}, {got.G, want.G}, {got.B, want.B}, {got.A, want.A}})
    EXPECT_NEAR(g, w, 2) << where;
}

TEST(AppIconCommand, SetsTheIconsOfEveryKindOfProject) {
  TempDir pics;
  // A teal square with a white disc in its middle, as an SVG and as a PNG
  // that ImageMagick draws (300 x 200: its middle square is used).
  pics.Write("icon.svg",
             "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 100 100\">"
             "<rect width=\"100\" height=\"100\" fill=\"#1E6B52\"/><circle cx=\"50\" cy=\"50\" r=\"30\" "
             "fill=\"#ffffff\"/></svg>");
  pics.Write("symbol.svg",
             "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 100 100\">"
             "<circle cx=\"50\" cy=\"50\" r=\"40\" fill=\"#ffcc00\"/></svg>");
  ASSERT_NO_FATAL_FAILURE(MakePicture({"/usr/bin/convert", "-size", "300x200", "xc:#1E6B52", "-fill", "white", "-draw",
                               "circle 150,100 150,160", pics.Join("icon.png")}));
  const picture::Color teal{0x1E, 0x6B, 0x52, 255}, white{255, 255, 255, 255};
  const Picture pictures[] = {
      {"icon.svg", {"--foreground", pics.Join("symbol.svg"), "--background", "#102030"}, true,
       {0x10, 0x20, 0x30, 255}, "0.06275,0.12549,0.18824"},
      {"icon.png", {}, false, teal, "0.11765,0.41961,0.32157"},
  };
  for (const Picture& pic : pictures) {
    for (const Project& p : Projects(pic)) {
      SCOPED_TRACE(pic.name + " on " + p.name);
      TempDir d;
      for (const auto& [name, content] : p.files) d.Write(name, content);
      std::vector<std::string> args = {"app-icon", pics.Join(pic.name), d.path()};
      args.insert(args.end(), pic.flags.begin(), pic.flags.end());
      auto out = Agent(args);
      ASSERT_EQ(out.status.code, 0) << out.err;
      std::string listing = "App icon set: " + std::to_string(p.wrote.size()) + " files\n";
      for (const auto& [path, side] : p.wrote) listing += "  " + path + "\n";
      EXPECT_EQ(out.out, listing);
      for (const auto& [path, side] : p.wrote) {
        if (side == 0) continue;
        picture::Image img = DecodeFile(d.Join(path));
        EXPECT_EQ(img.width, side) << path;
        EXPECT_EQ(img.height, side) << path;
      }
      for (const auto& [path, content] : p.after) EXPECT_EQ(base::ReadFile(d.Join(path)).value_or("?"), content) << path;
      EXPECT_FALSE(fs::exists(d.Join("ios/App/Assets.xcassets/AppIcon.appiconset/Icon-20.png")));
      EXPECT_FALSE(fs::exists(d.Join("assets/app.icon/Assets/old.png")));
      EXPECT_FALSE(fs::exists(d.Join("lib/src/main/res")));
      if (p.name == "expo") {
        EXPECT_FALSE(fs::exists(d.Join("android/app/src/main/res")));
        // The picture itself: teal at the corners, the white disc in the middle.
        picture::Image full = DecodeFile(d.Join("assets/icon.png"));
        ExpectColor(full.At(10, 10), teal, "corner");
        ExpectColor(full.At(512, 512), white, "middle");
        ExpectColor(DecodeFile(d.Join("assets/bg.png")).At(9, 9), pic.background, "background layer");
        picture::Image favicon = DecodeFile(d.Join("assets/favicon.png"));
        EXPECT_EQ(favicon.At(0, 0).A, 0);  // rounded corners
        if (pic.foreground) {
          // The themed icon is the foreground's white silhouette.
          picture::Image mono = DecodeFile(d.Join("assets/mono.png"));
          ExpectColor(mono.At(216, 216), white, "silhouette");
          EXPECT_EQ(mono.At(5, 5).A, 0);
        }
      }
    }
  }
}

TEST(AppIconCommand, RefusalsAndTheCurrentFolder) {
  TempDir pics, empty, site;
  ASSERT_NO_FATAL_FAILURE(MakePicture({"/usr/bin/convert", "-size", "64x64", "xc:#336699", pics.Join("icon.png")}));
  pics.Write("nobox.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"><rect width=\"5\" height=\"5\"/></svg>");
  site.Write("index.html", "<head>\n</head>\n");

  const struct {
    std::vector<std::string> args;
    std::string err;
  } refusals[] = {
      {{"app-icon", pics.Join("icon.png"), empty.path()},
       "quenlor: found no app icon or favicon to set in " + empty.path() +
           " (an Expo app.json, an Xcode/Android project or a website's index.html)\n"},
      {{"app-icon", pics.Join("icon.png"), site.path(), "--background", "teal"},
       "quenlor: background must be a color like #1E6B52\n"},
      {{"app-icon", pics.Join("nobox.svg"), site.path()},
       "quenlor: the SVG needs a viewBox (e.g. viewBox=\"0 0 1024 1024\")\n"},
      {{"app-icon", pics.Join("missing.png"), site.path()}, pics.Join("missing.png")},
      {{"app-icon", pics.Join("icon.png"), site.path(), "third"}, "third"},
      {{"app-icon"}, "quenlor: "},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.args.back());
    auto out = Agent(r.args);
    EXPECT_EQ(out.status.code, 1);
    EXPECT_EQ(out.out, "");
    EXPECT_THAT(out.err, HasSubstr(r.err));
  }
  EXPECT_FALSE(fs::exists(site.Join("favicon.png")));

  // Without a folder the command works on the current one.
  auto out = Agent({"app-icon", pics.Join("icon.png")}, site.path());
  ASSERT_EQ(out.status.code, 0) << out.err;
  EXPECT_EQ(out.out, "App icon set: 1 files\n  favicon.png\n");
  EXPECT_EQ(*base::ReadFile(site.Join("index.html")),
            "<head>\n  <link rel=\"icon\" type=\"image/png\" href=\"favicon.png\">\n</head>\n");

  out = Agent({"app-icon", "--help"});
  EXPECT_EQ(out.status.code, 0);
  EXPECT_THAT(out.out, HasSubstr("Set the project's app icon / favicon from one picture"));
  EXPECT_THAT(out.out,
              HasSubstr("Set the project's app icon and favicon from one square picture.\n\n"
                        "The picture: an SVG (with a viewBox; shapes, paths and gradients — no <text>, draw letters\n"
                        "as paths) or a PNG/JPEG (cropped to its middle square). Draw it full-bleed: iPhone and "
                        "Android\nround the corners themselves.\n\n"
                        "--foreground: the symbol alone on a transparent background, for Android's adaptive and\n"
                        "themed (monochrome) icons. Without it Android shows the whole picture, slightly smaller.\n"
                        "--background: the color behind it (default: the picture's corner color)."));
  EXPECT_THAT(out.out, HasSubstr("--foreground"));
  EXPECT_THAT(out.out, HasSubstr("the color behind the icon, like #1E6B52 (default: the picture's corner color)"));
}

// A slot that a link leads out of the project is refused and the command
// fails; the other slots are written and nothing outside is touched.
TEST(AppIconCommand, LinksDoNotLeadOutOfTheProject) {
  TempDir pics, outside, d;
  ASSERT_NO_FATAL_FAILURE(MakePicture({"/usr/bin/convert", "-size", "64x64", "xc:#336699", pics.Join("icon.png")}));
  outside.Write("theirs.png", "theirs");
  fs::create_symlink(outside.path(), d.Join("linked"));
  fs::create_symlink(outside.Join("theirs.png"), d.Join("favicon.png"));
  d.Write("app.json", R"({"expo":{"icon":"linked/icon.png","android":{"icon":"favicon.png"},
                           "web":{"favicon":"assets/favicon.png"}}})");
  auto out = Agent({"app-icon", pics.Join("icon.png"), d.path()});
  EXPECT_EQ(out.status.code, 1);
  EXPECT_EQ(out.out, "");
  EXPECT_THAT(out.err, HasSubstr("quenlor: write linked/icon.png: a link leads outside the project folder"));
  EXPECT_EQ(DecodeFile(d.Join("assets/favicon.png")).width, 196);
  EXPECT_FALSE(fs::exists(outside.Join("icon.png")));
  EXPECT_EQ(*base::ReadFile(outside.Join("theirs.png")), "theirs");
}

}  // namespace
}  // namespace quenlor::cmd
