// Listing files and the icon check, on real project folders and real PNG files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "agent/internal/publish/internal.h"
#include "pkg/base/file.h"
#include "testsupport/store_keys.h"
#include "testsupport/tempdir.h"

namespace quenlor::publish {
namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;

std::string slurp(const std::string& path) {
  auto r = base::ReadFile(path);
  return r ? *r : "<missing>";
}

std::vector<std::string> names(const std::string& folder) { return base::ListNames(folder).value_or(std::vector<std::string>{}); }

struct ListingTest : ::testing::Test {
  TempDir tmp;
  std::string project = tmp.Join("app");
  Manager m{depsIn(tmp.Join("config"))};

  static Deps depsIn(std::string config) {
    Deps d;
    d.configDir = std::move(config);
    return d;
  }

  void SetUp() override { ASSERT_TRUE(base::MkdirAll(project, 0755)); }
};

TEST_F(ListingTest, AppleRoundTripWithDefaultLocale) {
  v1::PublishMetadata md;
  md.set_name("Quenlor Notes");
  md.set_subtitle("");
  md.set_description("Line one\nline two");
  md.set_keywords("notes,ideas");
  md.set_promotional_text("Now with ✨");
  md.set_whats_new("Fixes.");
  md.set_support_url("https://example.com/help");
  md.set_marketing_url("");
  md.set_title("not for Apple");
  ASSERT_TRUE(m.WriteMetadata(project, v1::PUBLISH_PROVIDER_APPLE, &md));

  const std::string dir = project + "/fastlane/metadata/en-US";
  EXPECT_EQ(names(dir), (std::vector<std::string>{"description.txt", "keywords.txt", "marketing_url.txt", "name.txt",
                                                  "promotional_text.txt", "release_notes.txt", "subtitle.txt",
                                                  "support_url.txt"}));
  EXPECT_EQ(slurp(dir + "/subtitle.txt"), "");
  EXPECT_EQ(slurp(dir + "/description.txt"), "Line one\nline two");  // no line end added
  EXPECT_EQ(slurp(dir + "/release_notes.txt"), "Fixes.");
  struct stat st;
  ASSERT_EQ(stat((dir + "/name.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777 & ~0022u, 0644u & ~0022u);

  auto got = m.ReadMetadata(project, v1::PUBLISH_PROVIDER_APPLE, "");
  ASSERT_TRUE(got) << got.error().message();
  v1::PublishMetadata want = md;
  want.set_locale("en-US");
  want.clear_title();
  EXPECT_EQ(got->DebugString(), want.DebugString());
}

TEST_F(ListingTest, ReadStripsOnlyTrailingLineFeeds) {
  struct Case {
    const char* content;
    const char* want;
  } cases[] = {
      {"Keep writing\n\n\n", "Keep writing"},
      {"Windows file\r\n", "Windows file\r"},
      {"inner\n\nlines", "inner\n\nlines"},
      {"\n", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.content)));
    tmp.Write("app/fastlane/metadata/fr-FR/description.txt", c.content);
    auto got = m.ReadMetadata(project, v1::PUBLISH_PROVIDER_APPLE, "fr-FR");
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->description(), c.want);
    EXPECT_EQ(got->locale(), "fr-FR");
    EXPECT_EQ(got->name(), "");  // a missing file is an empty field
  }
}

TEST_F(ListingTest, GoogleWriteIgnoresAppleFieldsAndProviderZeroIsApple) {
  v1::PublishMetadata md;
  md.set_locale("de-DE");
  md.set_name("Apple name");
  md.set_keywords("apple,only");
  md.set_title("Titel");
  md.set_short_description("Kurz");
  md.set_full_description("Lang\n");
  md.set_video_url("");
  ASSERT_TRUE(m.WriteMetadata(project, v1::PUBLISH_PROVIDER_GOOGLE, &md));
  EXPECT_EQ(names(project + "/fastlane/metadata/android/de-DE"),
            (std::vector<std::string>{"full_description.txt", "short_description.txt", "title.txt", "video.txt"}));
  EXPECT_FALSE(base::FileExists(project + "/fastlane/metadata/de-DE"));
  auto google = m.ReadMetadata(project, v1::PUBLISH_PROVIDER_GOOGLE, "de-DE");
  ASSERT_TRUE(google);
  EXPECT_EQ(google->title(), "Titel");
  EXPECT_EQ(google->full_description(), "Lang");  // the trailing line feed goes on reading
  EXPECT_EQ(google->name(), "");

  ASSERT_TRUE(m.WriteMetadata(project, v1::PUBLISH_PROVIDER_UNSPECIFIED, &md));
  EXPECT_EQ(slurp(project + "/fastlane/metadata/de-DE/name.txt"), "Apple name");
  EXPECT_EQ(names(project + "/fastlane/metadata/de-DE").size(), 8u);
  auto apple = m.ReadMetadata(project, v1::PUBLISH_PROVIDER_UNSPECIFIED, "de-DE");
  ASSERT_TRUE(apple);
  EXPECT_EQ(apple->keywords(), "apple,only");
  EXPECT_EQ(apple->title(), "");
}

TEST_F(ListingTest, RefusesBadArguments) {
  for (const char* bad : {"../etc", "en US", "en_US", "en-", "-en", "1en", "en--US", "en/US", "abcdefghi", "en-US\n",
                          "."}) {
    SCOPED_TRACE(bad);
    const std::string want = std::string("that isn't a language code: ") + base::Quote(bad);
    auto r = m.ReadMetadata(project, v1::PUBLISH_PROVIDER_APPLE, bad);
    ASSERT_FALSE(r);
    EXPECT_TRUE(IsInvalidArg(r.error()));
    EXPECT_EQ(r.error().message(), want);
    v1::PublishMetadata md;
    md.set_locale(bad);
    auto w = m.WriteMetadata(project, v1::PUBLISH_PROVIDER_GOOGLE, &md);
    ASSERT_FALSE(w);
    EXPECT_TRUE(IsInvalidArg(w.error()));
    EXPECT_EQ(w.error().message(), want);
  }
  EXPECT_FALSE(fs::exists(tmp.Join("etc")));
  for (const char* good : {"en-US", "de", "zh-Hans-CN", "es-419"}) {
    SCOPED_TRACE(good);
    auto r = m.ReadMetadata(project, v1::PUBLISH_PROVIDER_APPLE, good);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->locale(), good);
  }

  v1::PublishMetadata md;
  for (auto st : {m.ReadMetadata("", v1::PUBLISH_PROVIDER_APPLE, "").error(), m.WriteMetadata("", {}, &md).error(),
                  m.CheckIcon("", v1::PUBLISH_PROVIDER_GOOGLE).error()}) {
    EXPECT_TRUE(IsInvalidArg(st));
    EXPECT_EQ(st.message(), "project path is required");
  }
  tmp.Write("file", "not a folder");
  auto file = m.WriteMetadata(tmp.Join("file"), v1::PUBLISH_PROVIDER_APPLE, &md);
  ASSERT_FALSE(file);
  EXPECT_FALSE(IsInvalidArg(file.error()));
  EXPECT_EQ(file.error().message(), "mkdir " + tmp.Join("file") + ": not a directory");
  // A project folder that does not exist yet is made.
  ASSERT_TRUE(m.WriteMetadata(tmp.Join("new/app"), v1::PUBLISH_PROVIDER_APPLE, &md));
  EXPECT_TRUE(base::FileExists(tmp.Join("new/app/fastlane/metadata/en-US/name.txt")));

  auto none = m.WriteMetadata(project, v1::PUBLISH_PROVIDER_APPLE, nullptr);
  ASSERT_FALSE(none);
  EXPECT_TRUE(IsInvalidArg(none.error()));
  EXPECT_EQ(none.error().message(), "metadata is required");
}

TEST_F(ListingTest, LinksLeadingOutOfTheProjectAreRefused) {
  const std::string outside = tmp.Join("elsewhere");
  ASSERT_TRUE(base::MkdirAll(outside + "/metadata/en-US", 0755));
  tmp.Write("elsewhere/metadata/en-US/name.txt", "secret name");
  ASSERT_EQ(symlink(outside.c_str(), (project + "/fastlane").c_str()), 0);

  v1::PublishMetadata md;
  md.set_name("overwritten?");
  md.set_locale("de-DE");
  auto w = m.WriteMetadata(project, v1::PUBLISH_PROVIDER_APPLE, &md);
  ASSERT_FALSE(w);
  EXPECT_TRUE(IsInvalidArg(w.error()));
  EXPECT_EQ(w.error().message(), "fastlane/metadata/de-DE leads outside the project folder");
  EXPECT_FALSE(fs::exists(outside + "/metadata/de-DE"));  // no folder made where the link leads

  auto r = m.ReadMetadata(project, v1::PUBLISH_PROVIDER_APPLE, "en-US");
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsInvalidArg(r.error()));
  EXPECT_EQ(r.error().message(), "fastlane/metadata/en-US leads outside the project folder");

  // A link that stays inside the project is followed; one file linked out is refused.
  ASSERT_EQ(unlink((project + "/fastlane").c_str()), 0);
  ASSERT_TRUE(base::MkdirAll(project + "/store/metadata/en-US", 0755));
  ASSERT_EQ(symlink("store", (project + "/fastlane").c_str()), 0);
  md.set_locale("en-US");
  ASSERT_TRUE(m.WriteMetadata(project, v1::PUBLISH_PROVIDER_APPLE, &md));
  EXPECT_EQ(slurp(project + "/store/metadata/en-US/name.txt"), "overwritten?");
  ASSERT_EQ(unlink((project + "/store/metadata/en-US/keywords.txt").c_str()), 0);
  ASSERT_EQ(symlink((outside + "/metadata/en-US/name.txt").c_str(),
                    (project + "/store/metadata/en-US/keywords.txt").c_str()),
            0);
  r = m.ReadMetadata(project, v1::PUBLISH_PROVIDER_APPLE, "en-US");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "fastlane/metadata/en-US/keywords.txt leads outside the project folder");
  w = m.WriteMetadata(project, v1::PUBLISH_PROVIDER_APPLE, &md);
  ASSERT_FALSE(w);
  EXPECT_TRUE(IsInvalidArg(w.error()));
  EXPECT_EQ(slurp(outside + "/metadata/en-US/name.txt"), "secret name");
}

// ---- the icon ----

struct IconCase {
  const char* name;
  const char* appJSON;  // nullptr: no app.json
  const char* file;     // the image written, relative to the project ("" for none)
  uint32_t width, height;
  int colourType;  // PNG colour type, or -1 for a JPEG
  bool transparent;
  v1::PublishProvider provider;
  bool found, valid, alpha;
  const char* detail;
};

void PrintTo(const IconCase& c, std::ostream* os) { *os << c.name; }

const char kNotLocated[] =
    "Could not locate an app icon automatically (looked in the Expo app.json). Set one there, or add "
    "screenshots/icons under fastlane/metadata.";
constexpr auto kApple = v1::PUBLISH_PROVIDER_APPLE;
constexpr auto kGoogle = v1::PUBLISH_PROVIDER_GOOGLE;
constexpr auto kNone = v1::PUBLISH_PROVIDER_UNSPECIFIED;
const char kExpoIcon[] = R"({"expo": {"icon": "./assets/icon.png"}})";

const IconCase kIconCases[] = {
    {"rgba1024", kExpoIcon, "assets/icon.png", 1024, 1024, 6, true, kApple, true, false, true,
     "App Store icons must not contain an alpha channel."},
    {"rgba1000", kExpoIcon, "assets/icon.png", 1000, 1000, 6, true, kApple, true, false, true,
     "App Store needs a 1024×1024 icon; this is 1000×1000."},
    {"rgb1024", kExpoIcon, "assets/icon.png", 1024, 1024, 2, false, kApple, true, true, false,
     "1024×1024 icon looks good."},
    {"paletteWithTrns", kExpoIcon, "assets/icon.png", 1024, 1024, 3, true, kApple, true, true, false,
     "1024×1024 icon looks good."},
    {"greyAlpha", kExpoIcon, "assets/icon.png", 1024, 1024, 4, true, kNone, true, false, true,
     "App Store icons must not contain an alpha channel."},
    {"providerZeroAppleRules", kExpoIcon, "assets/icon.png", 512, 512, 2, false, kNone, true, false, false,
     "App Store needs a 1024×1024 icon; this is 512×512."},
    {"google512", kExpoIcon, "assets/icon.png", 512, 512, 6, true, kGoogle, true, true, true,
     "512×512 icon looks good."},
    {"google600x512", kExpoIcon, "assets/icon.png", 600, 512, 2, false, kGoogle, true, false, false,
     "Play needs a square icon ≥512px; this is 600×512."},
    {"google511", kExpoIcon, "assets/icon.png", 511, 511, 2, false, kGoogle, true, false, false,
     "Play needs a square icon ≥512px; this is 511×511."},
    {"jpeg", kExpoIcon, "assets/icon.png", 0, 0, -1, false, kApple, true, false, false,
     "Found an icon but couldn't read it as PNG: not a PNG"},
    {"topLevelWithoutExpo", R"({"name": "x", "icon": "top.png"})", "top.png", 1024, 1024, 2, false, kApple, true,
     true, false, "1024×1024 icon looks good."},
    {"missingIosIconFallsBack", R"({"expo": {"ios": {"icon": "./nope.png"}, "icon": "./assets/icon.png"}})",
     "assets/icon.png", 1024, 1024, 2, false, kApple, true, true, false, "1024×1024 icon looks good."},
    {"androidIconForGoogle", R"({"expo": {"android": {"icon": "a.png"}, "icon": "./assets/icon.png"}})", "a.png",
     512, 512, 2, false, kGoogle, true, true, false, "512×512 icon looks good."},
    {"expoNotAnObject", R"({"expo": "x", "icon": "top.png"})", "top.png", 1024, 1024, 2, false, kApple, true, true,
     false, "1024×1024 icon looks good."},
    {"noAppJSON", nullptr, "assets/icon.png", 1024, 1024, 2, false, kApple, false, false, false, kNotLocated},
    {"appJSONNotJSON", "{icon:", "assets/icon.png", 1024, 1024, 2, false, kApple, false, false, false, kNotLocated},
    {"iconNotAString", R"({"expo": {"icon": 7}})", "assets/icon.png", 1024, 1024, 2, false, kApple, false, false,
     false, kNotLocated},
    {"climbsOut", R"({"expo": {"icon": "../outside.png"}})", "", 0, 0, 0, false, kApple, false, false, false,
     "The icon app.json names (../outside.png) lies outside the project folder, so it wasn’t checked."},
};

class IconTest : public ListingTest, public ::testing::WithParamInterface<IconCase> {};

TEST_P(IconTest, Checks) {
  const IconCase& c = GetParam();
  if (c.appJSON) tmp.Write("app/app.json", c.appJSON);
  if (*c.file) {
    const std::string path = project + "/" + c.file;
    ASSERT_TRUE(base::MkdirAll(base::DirName(path), 0755));
    if (c.colourType < 0) {
      static const char kJPEG[] = "\xFF\xD8\xFF\xE0\x00\x10JFIF\x00\x01\x01\x00";
      tmp.Write(std::string("app/") + c.file, std::string(kJPEG, sizeof kJPEG - 1));
    } else {
      testsupport::WritePNG(path, c.width, c.height, c.colourType, c.transparent);
    }
  }
  testsupport::WritePNG(tmp.Join("outside.png"), 1024, 1024, 2, false);

  auto r = m.CheckIcon(project, c.provider);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->found(), c.found);
  EXPECT_EQ(r->valid(), c.valid);
  EXPECT_EQ(r->has_alpha(), c.alpha);
  EXPECT_EQ(r->detail(), c.detail);
  if (c.found) {
    EXPECT_EQ(fs::weakly_canonical(r->path()), fs::weakly_canonical(project + "/" + c.file));
    if (c.colourType >= 0) {
      EXPECT_EQ(r->width(), static_cast<int32_t>(c.width));
      EXPECT_EQ(r->height(), static_cast<int32_t>(c.height));
    }
  } else {
    EXPECT_EQ(r->path(), "");
  }
}

INSTANTIATE_TEST_SUITE_P(Icons, IconTest, ::testing::ValuesIn(kIconCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ListingTest, IconLinkedOutOfTheProjectIsNotRead) {
  testsupport::WritePNG(tmp.Join("outside.png"), 1024, 1024, 2, false);
  ASSERT_EQ(symlink(tmp.Join("outside.png").c_str(), (project + "/icon.png").c_str()), 0);
  testsupport::WritePNG(project + "/fallback.png", 600, 600, 2, false);
  tmp.Write("app/app.json", R"({"expo": {"ios": {"icon": "icon.png"}, "icon": "fallback.png"}})");
  auto r = m.CheckIcon(project, kApple);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->found());  // the next candidate is taken
  EXPECT_EQ(r->width(), 600);

  tmp.Write("app/app.json", R"({"expo": {"icon": "icon.png"}})");
  r = m.CheckIcon(project, kApple);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->found());
  EXPECT_EQ(r->detail(), "The icon app.json names (icon.png) lies outside the project folder, so it wasn’t checked.");
}

}  // namespace
}  // namespace quenlor::publish
