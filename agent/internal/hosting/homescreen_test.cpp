// Home-screen additions: slugs, the files added and their order, the tags
// and where they go, names, the script-safe name, and the icons (choice
// among candidates, fitting onto white, letter colours).
#include "agent/internal/hosting/homescreen.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <set>

#include "agent/internal/hosting/homescreen_internal.h"
#include "agent/internal/hosting/hosting.h"
#include "pkg/base/strings.h"
#include "pkg/picture/picture.h"
#include "testsupport/tempdir.h"

namespace quenlor::hosting {
namespace {

using picture::Color;
using picture::Image;
using testsupport::TempDir;

constexpr const char* kAllTags =
    "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1, viewport-fit=cover\">\n"
    "<link rel=\"manifest\" href=\"/__quenlor/manifest.json\">\n"
    "<link rel=\"apple-touch-icon\" href=\"/__quenlor/icon-180.png\">\n"
    "<meta name=\"apple-mobile-web-app-capable\" content=\"yes\">\n"
    "<meta name=\"mobile-web-app-capable\" content=\"yes\">\n"
    "<meta name=\"apple-mobile-web-app-title\" content=\"Tom &amp;\">\n"
    "<script src=\"/__quenlor/add.js\" defer></script>";

std::vector<std::string> Names(const std::vector<DeployFile>& files) {
  std::vector<std::string> out;
  for (const auto& f : files) out.push_back(f.name);
  return out;
}

const DeployFile* Find(const std::vector<DeployFile>& files, const std::string& name) {
  for (const auto& f : files) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

std::string Content(const std::vector<DeployFile>& files, const std::string& name) {
  const DeployFile* f = Find(files, name);
  if (!f) return "<missing " + name + ">";
  return ReadContent(*f).value_or("<unreadable>");
}

/// A PNG of one opaque colour.
std::string SolidPNG(int w, int h, Color c = {200, 30, 30, 255}) {
  Image img = Image::New(w, h);
  picture::Fill(img, c);
  auto png = picture::EncodePNG(img);
  EXPECT_TRUE(png.has_value());
  return png.value_or("");
}

TEST(HostingHomeSlug, NewSlugsHaveTheFormAndUpperCaseOrLongerOnesDoNot) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string s = NewHomeAppSlug();
    ASSERT_TRUE(IsHomeAppSlug(s)) << s;
    seen.insert(s);
  }
  EXPECT_GT(seen.size(), 195u);  // random, not a counter or a constant
  EXPECT_FALSE(IsHomeAppSlug("app-ABCDEFGHIJ"));
  EXPECT_FALSE(IsHomeAppSlug("app-abcdefghijk"));
}

TEST(HostingHomeBits, APageWithNoTagsGetsTheIconsManifestAndScriptInOrderAndEveryPageTheSevenTags) {
  TempDir project;
  std::vector<DeployFile> files = {
      DeployFile::InMemory("index.html",
                           "<html><head><title>Tom &amp; Jerry&#39;s Shop</title>"
                           "<meta name=theme-color content='#123456'></head><body>hi</body></html>"),
      DeployFile::InMemory("style.css", "body{}"),
      DeployFile::OnDisk("docs/Guide.HTML", project.Write("Guide.HTML", "<p>guide</p>"), 12),
  };
  HomeScreenBits got = AddHomeScreenBits(project.path(), std::move(files)).value();
  EXPECT_TRUE(got.warnings.empty());
  EXPECT_EQ(got.appName, "Tom & Jerry's Shop");
  EXPECT_EQ(Names(got.files),
            (std::vector<std::string>{"index.html", "style.css", "docs/Guide.HTML", "__quenlor/icon-192.png",
                                      "__quenlor/icon-512.png", "__quenlor/manifest.json", "__quenlor/icon-180.png",
                                      "__quenlor/add.js"}));
  EXPECT_EQ(Content(got.files, "__quenlor/manifest.json"),
            "{\n"
            "  \"background_color\": \"#123456\",\n"
            "  \"display\": \"standalone\",\n"
            "  \"icons\": [\n"
            "    {\n"
            "      \"purpose\": \"any\",\n"
            "      \"sizes\": \"192x192\",\n"
            "      \"src\": \"/__quenlor/icon-192.png\",\n"
            "      \"type\": \"image/png\"\n"
            "    },\n"
            "    {\n"
            "      \"purpose\": \"any\",\n"
            "      \"sizes\": \"512x512\",\n"
            "      \"src\": \"/__quenlor/icon-512.png\",\n"
            "      \"type\": \"image/png\"\n"
            "    }\n"
            "  ],\n"
            "  \"id\": \"/\",\n"
            "  \"name\": \"Tom \\u0026 Jerry's Shop\",\n"
            "  \"scope\": \"/\",\n"
            "  \"short_name\": \"Tom \\u0026\",\n"
            "  \"start_url\": \"/\",\n"
            "  \"theme_color\": \"#123456\"\n"
            "}");
  EXPECT_EQ(Content(got.files, "index.html"),
            "<html><head><title>Tom &amp; Jerry&#39;s Shop</title><meta name=theme-color content='#123456'>\n" +
                std::string(kAllTags) + "\n</head><body>hi</body></html>");
  // A page at any depth, named in any letter case, read from disk.
  EXPECT_EQ(Content(got.files, "docs/Guide.HTML"), "<head>\n" + std::string(kAllTags) + "\n</head>\n<p>guide</p>");
  EXPECT_EQ(Content(got.files, "style.css"), "body{}");
  const std::string js = Content(got.files, "__quenlor/add.js");
  EXPECT_NE(js.find("\"Tom \\u0026 Jerry's Shop\""), std::string::npos);
  EXPECT_EQ(js.find("__QUENLOR_APP_NAME__"), std::string::npos);
}

TEST(HostingHomeBits, AnOwnManifestAndTouchIconLeaveOnlyTheScriptAndTheOtherTags) {
  TempDir project;
  const std::string index =
      "<head><link rel=\"manifest\" href=\"/app.webmanifest\"><LINK REL='apple-touch-icon' href=/t.png>"
      "<meta name=\"viewport\" content=\"width=device-width\"></head>";
  const std::string otherPage = "<head><link rel=apple-touch-icon href=/b.png></head><p>b</p>";
  HomeScreenBits got =
      AddHomeScreenBits(project.path(),
                        {DeployFile::InMemory("index.html", index), DeployFile::InMemory("a/b.html", otherPage)})
          .value();
  EXPECT_EQ(Names(got.files), (std::vector<std::string>{"index.html", "a/b.html", "__quenlor/add.js"}));
  const std::string page = Content(got.files, "index.html");
  EXPECT_EQ(page.find("/__quenlor/manifest.json"), std::string::npos) << page;
  EXPECT_EQ(page.find("/__quenlor/icon-180.png"), std::string::npos) << page;
  EXPECT_EQ(base::Split(page, '\n').size(), 6u) << page;  // the block: capable x2, title, script
  EXPECT_NE(page.find("<meta name=\"apple-mobile-web-app-capable\" content=\"yes\">"), std::string::npos);
  EXPECT_NE(page.find("<script src=\"/__quenlor/add.js\" defer></script>\n</head>"), std::string::npos);
  // No page links the made-up manifest, as there is none.
  EXPECT_EQ(Content(got.files, "a/b.html").find("manifest"), std::string::npos);

  // Another page without a touch icon of its own links icon-180, so it is
  // made although the index page has its own.
  HomeScreenBits other =
      AddHomeScreenBits(project.path(),
                        {DeployFile::InMemory("index.html", index), DeployFile::InMemory("a/c.html", "<p>c</p>")})
          .value();
  EXPECT_EQ(Names(other.files),
            (std::vector<std::string>{"index.html", "a/c.html", "__quenlor/icon-180.png", "__quenlor/add.js"}));
  EXPECT_NE(Content(other.files, "a/c.html").find("/__quenlor/icon-180.png"), std::string::npos);

  // An own manifest without a touch icon: icon-180 is made for it.
  HomeScreenBits touch =
      AddHomeScreenBits(project.path(),
                        {DeployFile::InMemory("index.html", "<link rel=manifest href=/m.json><title>T</title>")})
          .value();
  EXPECT_EQ(Names(touch.files), (std::vector<std::string>{"index.html", "__quenlor/icon-180.png", "__quenlor/add.js"}));
}

TEST(HostingHomeBits, WithoutATopLevelIndexPageNothingChangesAndAnUnreadableOneGoesAsItIs) {
  TempDir project;
  HomeScreenBits got =
      AddHomeScreenBits(project.path(), {DeployFile::InMemory("sub/index.html", "<p>x</p>")}).value();
  EXPECT_EQ(Names(got.files), std::vector<std::string>{"sub/index.html"});
  EXPECT_EQ(Content(got.files, "sub/index.html"), "<p>x</p>");
  EXPECT_EQ(got.appName, "");
  EXPECT_EQ(got.warnings, std::vector<std::string>{
                              "No index.html at the top of the website, so it wasn't set up for the Home Screen."});
}

TEST(HostingHomeTags, TheBlockGoesBeforeTheHeadEndAfterTheHtmlTagOrAtTheStart) {
  const std::string block =
      "\n<meta name=\"viewport\" content=\"width=device-width, initial-scale=1, viewport-fit=cover\">\n"
      "<link rel=\"apple-touch-icon\" href=\"/__quenlor/icon-180.png\">\n"
      "<meta name=\"apple-mobile-web-app-capable\" content=\"yes\">\n"
      "<meta name=\"mobile-web-app-capable\" content=\"yes\">\n"
      "<meta name=\"apple-mobile-web-app-title\" content=\"&lt;Q&gt; &#34;x&#34;\">\n"
      "<script src=\"/__quenlor/add.js\" defer></script>\n";
  struct Case {
    const char* name;
    std::string page, want;
  } cases[] = {
      {"head end with blanks, first one", "<HEAD></Head  ><p></head>", "<HEAD>" + block + "</Head  ><p></head>"},
      {"no head, an html tag", "<!doctype html><HTML lang=\"en\"><p>x</p></html>",
       "<!doctype html><HTML lang=\"en\"><head>" + block + "</head><p>x</p></html>"},
      {"a fragment", "<p>x</p>", "<head>" + block + "</head>\n<p>x</p>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(home::InjectHomeScreenTags(c.page, "<Q> \"x\"", /*hasManifest=*/true), c.want);
  }
  // Tags already there, in any case and quoting, are not added again.
  const std::string have =
      "<head><META content=x NAME='Viewport'><link href=/m.json rel=\"Manifest\"><meta name=apple-mobile-web-app-title "
      "content=T></head>";
  const std::string got = home::InjectHomeScreenTags(have, "N", false);
  EXPECT_EQ(got.find("name=\"viewport\""), std::string::npos) << got;
  EXPECT_EQ(got.find("/__quenlor/manifest.json"), std::string::npos) << got;
  EXPECT_EQ(got.find("content=\"N\""), std::string::npos) << got;
  EXPECT_NE(got.find("apple-touch-icon"), std::string::npos) << got;
}

TEST(HostingHomeNames, TheNameComesFromTheTitleThePackageOrTheFolder) {
  struct Case {
    const char* name;
    std::optional<std::string> page;
    std::string packageJSON;  // "" for none
    std::string folder;
    std::string want;
  } cases[] = {
      {"entity in the title", "<title>My &amp; Co</title>", "", "x", "My & Co"},
      {"numeric entities, blanks trimmed", "<TITLE lang=en>\n Caf&#233; &#x41;&nbsp;</TITLE>", "", "x", "Café A"},
      {"long title cut to 45", "<title>" + std::string(60, 'a') + "</title>", "", "x", std::string(45, 'a')},
      {"cut then trimmed", "<title>" + std::string(44, 'b') + " tail</title>", "", "x", std::string(44, 'b')},
      {"empty title, folder", "<title> </title>", "", "my-cool_app", "My Cool App"},
      {"scoped package name", std::nullopt, "{\"name\":\"@acme/weather-app\"}", "x", "Weather App"},
      {"display name unchanged", "<p>no title</p>", "{\"displayName\":\"my shop\",\"name\":\"n\"}", "x", "my shop"},
      {"undecodable package.json", std::nullopt, "{", "two..dots", "Two Dots"},
      {"no words", std::nullopt, "{\"name\":\"@scope/--\"}", "x", "My App"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    const std::string dir = root.Join(c.folder);
    root.Write(c.folder + "/.keep", "");
    if (!c.packageJSON.empty()) root.Write(c.folder + "/package.json", c.packageJSON);
    EXPECT_EQ(home::AppName(c.page, dir), c.want);
  }
}

TEST(HostingHomeNames, ShortNames) {
  struct Case {
    std::string name, want;
  } cases[] = {
      {"Photos", "Photos"},
      {"Acme Notes - Fast and simple", "Acme Notes"},
      {"Acme | Notes and more", "Acme"},
      {"Ünïcödé Äpps: a longer name", "Ünïcödé Äpps"},  // 12 code points, more bytes
      {" - Leading separator here", "- Leading"},       // a separator at the start does not count
      {"My Wonderful Weather App", "My Wonderful"},
      {"Supercalifragilistic", "Supercalifra"},
      {"Abcdefghijk Lmn", "Abcdefghijk"},
  };
  for (const Case& c : cases) EXPECT_EQ(home::ShortName(c.name), c.want) << c.name;
}

TEST(HostingHomeNames, AsciiJSString) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"Café & Co", "\"Caf\\u00e9 \\u0026 Co\""},
      {"a\\b\"c", "\"a\\\\b\\\"c\""},
      {"</script>\n", "\"\\u003c/script\\u003e\\u000a\""},
      {"\x7f\U0001F600", "\"\\u007f\\ud83d\\ude00\""},
  };
  for (const Case& c : cases) EXPECT_EQ(home::AsciiJSString(c.in), c.want) << c.in;
}

TEST(HostingHomeIcons, TheLargestSquareishPictureWinsAndOthersAreNeverCandidates) {
  TempDir project;
  // Nothing but pictures that never count: letter icons.
  std::vector<DeployFile> never = {
      DeployFile::InMemory("logo-wide.png", SolidPNG(600, 200)),
      DeployFile::InMemory("icon.png", SolidPNG(119, 119)),
      DeployFile::InMemory("favicon.ico", SolidPNG(256, 256)),
      DeployFile::InMemory("logo.svg", SolidPNG(256, 256)),
      DeployFile::InMemory("photo.png", SolidPNG(256, 256)),
      DeployFile::InMemory("icons/logo.png/readme.txt", SolidPNG(256, 256)),
      DeployFile::InMemory("logo-broken.png", "not a picture"),
  };
  EXPECT_FALSE(home::ProjectIcon(never, project.path()).has_value());

  std::vector<DeployFile> files = never;
  files.push_back(DeployFile::InMemory("img/apple-touch-icon.png", SolidPNG(180, 180)));
  files.push_back(DeployFile::InMemory("android-chrome-512x512.png", SolidPNG(512, 512)));
  files.push_back(DeployFile::InMemory("LOGO-tall.JPG", ""));  // empty: skipped
  auto icon = home::ProjectIcon(files, project.path());
  ASSERT_TRUE(icon.has_value());
  EXPECT_EQ(icon->width, 512);

  // A picture of 8 MiB or more is passed over even when it would decode.
  std::string big = SolidPNG(600, 600);
  ASSERT_TRUE(picture::Decode(big + std::string(64, '\0')).has_value());
  big.resize(home::kMaxIconBytes, '\0');
  files.push_back(DeployFile::InMemory("icon-big.png", big));
  icon = home::ProjectIcon(files, project.path());
  ASSERT_TRUE(icon.has_value());
  EXPECT_EQ(icon->width, 512);
}

TEST(HostingHomeIcons, QuenlorJSONNamesTheTargetsIconThenItsOwnFromUpToThreeFoldersAbove) {
  TempDir root;
  root.Write("a/quenlor.json",
             "{\"icon\":\"art/top.png\",\"targets\":[{\"dir\":\"./b/c/\",\"icon\":\"art/c.png\"},"
             "{\"dir\":\"b\",\"icon\":\"art/b.png\"},{\"dir\":\"b/c\",\"icon\":\"\"}]}");
  root.Write("a/b/c/d/.keep", "");
  root.Write("a/b/c/d/e/.keep", "");
  EXPECT_EQ(home::QuenlorJSONIcons(root.Join("a/b/c")),
            (std::vector<std::string>{root.Join("a/art/c.png"), root.Join("a/art/top.png")}));
  EXPECT_EQ(home::QuenlorJSONIcons(root.Join("a/b/c/d")), std::vector<std::string>{root.Join("a/art/top.png")});
  // Four folders at most: e, d, c, b.
  EXPECT_TRUE(home::QuenlorJSONIcons(root.Join("a/b/c/d/e")).empty());
  // An undecodable file nearer ends the search.
  root.Write("a/b/quenlor.json", "{\"icon\": 7}");
  EXPECT_TRUE(home::QuenlorJSONIcons(root.Join("a/b/c")).empty());

  // The icon it names is a candidate, read from disk.
  TempDir project;
  project.Write("quenlor.json", "{\"icon\":\"assets/app.png\"}");
  project.Write("assets/app.png", SolidPNG(300, 300));
  auto icon = home::ProjectIcon({DeployFile::InMemory("icon-200.png", SolidPNG(200, 200))}, project.path());
  ASSERT_TRUE(icon.has_value());
  EXPECT_EQ(icon->width, 300);
}

TEST(HostingHomeIcons, AWiderPictureIsFittedIntoItsRectangleOnWhite) {
  // Half transparent: those parts show white.
  Image src = Image::New(400, 300);
  picture::Fill(src, {0, 0, 200, 255});
  for (int y = 0; y < 300; ++y) {
    for (int x = 300; x < 400; ++x) {
      uint8_t* p = src.Pixel(x, y);
      p[0] = p[1] = p[2] = p[3] = 0;
    }
  }
  const Image icon = home::FitIcon(src, 180);
  ASSERT_EQ(icon.width, 180);
  ASSERT_EQ(icon.height, 180);
  const Color white{255, 255, 255, 255};
  auto blue = [](Color c) { return c.A == 255 && c.B >= 198 && c.R <= 2 && c.G <= 2; };
  // The rectangle's edge pixels lean blue; how much is the resampler's.
  auto bluish = [](Color c) { return c.A == 255 && c.B > c.R + 100 && c.B > c.G + 100; };
  struct Probe {
    int x, y;
    const char* want;  // "white", "blue" or "edge"
  } probes[] = {{60, 21, "white"},  {60, 22, "edge"},   {60, 156, "edge"}, {60, 157, "white"},
                {0, 90, "edge"},    {20, 150, "blue"},  {60, 90, "blue"},  {100, 30, "blue"},
                {179, 90, "white"}, {150, 60, "white"}, {90, 0, "white"},  {90, 179, "white"}};
  for (const Probe& p : probes) {
    const Color c = icon.At(p.x, p.y);
    const std::string want = p.want;
    const bool ok = want == "white" ? c == white : want == "blue" ? blue(c) : bluish(c);
    EXPECT_TRUE(ok) << want << " at " << p.x << "," << p.y << ": " << int(c.R) << " " << int(c.G) << " " << int(c.B)
                    << " " << int(c.A);
  }
  for (int y = 0; y < 180; ++y) {
    for (int x = 0; x < 180; ++x) ASSERT_EQ(icon.At(x, y).A, 255) << x << "," << y;
  }
}

TEST(HostingHomeIcons, LetterIconsTakeTheirColourFromTheNameAndTheFirstLetterOrDigit) {
  struct Case {
    std::string name;
    std::optional<Color> color;
    char32_t letter;
  } cases[] = {
      {"My App", Color{0x0A, 0x84, 0xFF, 255}, U'M'},
      {"", Color{0xBF, 0x5A, 0xF2, 255}, U'A'},
      {"My  App", Color{0x5E, 0x5C, 0xE6, 255}, U'M'},  // spaces count
      {"42 things", std::nullopt, U'4'},
      {"  ...émile", std::nullopt, U'É'},
      {"!!!", std::nullopt, U'A'},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(home::IconLetter(c.name), c.letter);
    const Color bg = home::LetterColor(c.name);
    if (c.color) {
      EXPECT_EQ(bg, *c.color);
    }
    const Image img = home::LetterIcon(c.name, 192);
    ASSERT_EQ(img.width, 192);
    EXPECT_EQ(img.At(0, 0), bg);
    EXPECT_EQ(img.At(191, 191), bg);
    // The letter is drawn in white, about the middle.
    int white = 0;
    for (int y = 40; y < 152; ++y) {
      for (int x = 40; x < 152; ++x) white += img.At(x, y) == Color{255, 255, 255, 255};
    }
    EXPECT_GT(white, 300);
  }
}

TEST(HostingHomeAssets, AServerRenderedSiteGetsWhiteThemeAllIconsAndTheScriptBelowAssets) {
  TempDir project;
  project.Write("package.json", "{\"name\":\"shop-front\"}");
  HomeScreenAssets got =
      AddHomeScreenAssets(project.path(), {DeployFile::InMemory("index.html", "<title>X</title>")}).value();
  EXPECT_EQ(got.appName, "Shop Front");
  EXPECT_EQ(Names(got.added),
            (std::vector<std::string>{"assets/__quenlor/icon-192.png", "assets/__quenlor/icon-512.png",
                                      "assets/__quenlor/manifest.json", "assets/__quenlor/icon-180.png",
                                      "assets/__quenlor/add.js"}));
  auto manifest = nlohmann::json::parse(Content(got.added, "assets/__quenlor/manifest.json"));
  EXPECT_EQ(manifest["background_color"], "#ffffff");
  EXPECT_EQ(manifest["theme_color"], "#ffffff");
  EXPECT_EQ(manifest["name"], "Shop Front");
  EXPECT_NE(Content(got.added, "assets/__quenlor/add.js").find("\"Shop Front\""), std::string::npos);
  for (auto [name, side] : {std::pair{"assets/__quenlor/icon-180.png", 180}, {"assets/__quenlor/icon-512.png", 512}}) {
    auto img = picture::Decode(Content(got.added, name));
    ASSERT_TRUE(img.has_value()) << name;
    EXPECT_EQ(img->width, side);
    EXPECT_EQ(img->At(1, 1), home::LetterColor("Shop Front"));
  }
}

}  // namespace
}  // namespace quenlor::hosting
