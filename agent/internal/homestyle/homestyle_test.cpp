#include "agent/internal/homestyle/homestyle.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "pkg/base/file.h"
#include "testsupport/tempdir.h"

namespace quenlor::homestyle {
namespace {

TEST(HomeStyle, SavedSettingLoadsBackWithItsTimeStamp) {
  testsupport::TempDir tmp;
  const std::string dir = tmp.Join("config/nested");
  for (int64_t at : {int64_t{0}, int64_t{-42}, int64_t{1766800000000}}) {
    ASSERT_TRUE(Save(dir, {"advanced", at}));
    auto got = Load(dir);
    EXPECT_TRUE(got.ok);
    EXPECT_EQ(got.style, "advanced");
    EXPECT_EQ(got.at, at);
  }
  EXPECT_EQ(*base::ReadFile(dir + "/home-style.json"), R"({"style":"advanced","at":1766800000000})");
  struct stat st{};
  ASSERT_EQ(stat((dir + "/home-style.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_FALSE(base::FileExists(dir + "/home-style.json.tmp"));
}

TEST(HomeStyle, BadFilesLoadAsNoSetting) {
  testsupport::TempDir tmp;
  const std::pair<const char*, const char*> cases[] = {
      {"wrong case", R"({"style":"Simple","at":5})"},
      {"not JSON", "{\"style\":\"simple\""},
      {"not an object", R"(["simple"])"},
      {"style not a string", R"({"style":1,"at":5})"},
      {"empty", ""},
  };
  for (const auto& [name, content] : cases) {
    SCOPED_TRACE(name);
    tmp.Write("home-style.json", content);
    auto got = Load(tmp.path());
    EXPECT_FALSE(got.ok);
    EXPECT_EQ(got.style, "");
    EXPECT_EQ(got.at, 0);
  }
  EXPECT_FALSE(Load(tmp.Join("missing")).ok);
  EXPECT_FALSE(Load("").ok);
}

TEST(HomeStyle, SaveRefusals) {
  testsupport::TempDir tmp;
  auto empty = Save("", {"bogus", 1});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "no config directory");

  ASSERT_TRUE(Save(tmp.path(), {"simple", 7}));
  auto bad = Save(tmp.path(), {"Simple", 8});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "style must be simple or advanced");
  auto kept = Load(tmp.path());
  EXPECT_EQ(kept.style, "simple");
  EXPECT_EQ(kept.at, 7);
}

TEST(HomeStyle, FailedWriteKeepsTheOldFile) {
  testsupport::TempDir tmp;
  ASSERT_TRUE(Save(tmp.path(), {"simple", 1}));
  // A folder where the temporary file would go makes the write fail.
  ASSERT_TRUE(base::MkdirAll(tmp.Join("home-style.json.tmp")));
  EXPECT_FALSE(Save(tmp.path(), {"advanced", 2}));
  auto kept = Load(tmp.path());
  EXPECT_EQ(kept.style, "simple");
  EXPECT_EQ(kept.at, 1);
}

}  // namespace
}  // namespace quenlor::homestyle
