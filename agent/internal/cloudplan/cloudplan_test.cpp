#include "agent/internal/cloudplan/cloudplan.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "pkg/base/file.h"
#include "testsupport/scoped_env.h"
#include "testsupport/tempdir.h"

namespace quenlor::cloudplan {
namespace {

using testsupport::ScopedEnv;
using testsupport::TempDir;

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

TEST(CloudPlanStore, KeepsTheSizeInItsFile) {
  TempDir tmp;
  const std::string file = tmp.Join(".quenlor/cloud-plan.json");
  {
    Store s(file);
    EXPECT_EQ(s.Current().storage_gb, 0);
    s.Set(0);
    s.Set(-5);
    EXPECT_FALSE(base::FileExists(file)) << "an answer without a size writes nothing";
    s.Set(64);
    EXPECT_EQ(s.Current().storage_gb, 64);
  }
  EXPECT_EQ(*base::ReadFile(file), R"({"storage_gb":64})");
  EXPECT_EQ(ModeOf(tmp.Join(".quenlor")), 0755u);
  EXPECT_EQ(ModeOf(file), 0644u);

  // A later process reads it back; a size of 0 keeps it, an equal one
  // leaves the file as it is.
  tmp.Write(".quenlor/cloud-plan.json", "{ \"storage_gb\": 64 }\n");
  Store again(file);
  again.Set(0);
  again.Set(64);
  EXPECT_EQ(again.Current().storage_gb, 64);
  EXPECT_EQ(*base::ReadFile(file), "{ \"storage_gb\": 64 }\n");
  again.Set(128);
  EXPECT_EQ(*base::ReadFile(file), R"({"storage_gb":128})");
}

TEST(CloudPlanStore, AnUnreadableRecordIsEmptyAndAFailedWriteKeepsMemory) {
  TempDir tmp;
  for (const char* text : {"not json", R"({"storage_gb":"64"})", R"({"storage_gb":1.5})", "[]"}) {
    SCOPED_TRACE(text);
    Store s(tmp.Write("plan.json", text));
    EXPECT_EQ(s.Current().storage_gb, 0);
  }
  // The record's folder cannot be made below a plain file.
  Store blocked(tmp.Write("file", "x") + "/sub/cloud-plan.json");
  blocked.Set(5);
  EXPECT_EQ(blocked.Current().storage_gb, 5);
}

// A home folder with the chosen tools and caches in place.
struct Home {
  bool tools = false, ndk = false, gradle = false;
};

void Fill(const TempDir& home, const Home& h) {
  if (h.tools) {
    home.Write(".quenlor/jdk-17/bin/javac", "");
    home.Write(".android-sdk/platform-tools/adb", "");
  }
  base::MkdirAll(home.Join(".android-sdk/ndk"));
  if (h.ndk) base::MkdirAll(home.Join(".android-sdk/ndk/26.1.10909125"));
  if (h.gradle) base::MkdirAll(home.Join(".gradle/caches/modules-2"));
}

DiskFunc FixedDisk(uint64_t total, uint64_t used) {
  return [=](const std::string&) -> base::Result<Usage> { return Usage{total, used}; };
}

TEST(CloudPlanCheck, EstimatesAndRefusesAsTheDiskAllows) {
  ScopedEnv no_java("JAVA_HOME", nullptr);
  constexpr uint64_t GB = 1000000000;
  struct Case {
    const char* name;
    Home home;
    bool built, release;
    int64_t storage_gb;
    DiskFunc disk;
    int64_t need;
    std::string note, error;
  };
  const std::string tail2 = " The first one also downloads about 2 GB of Android tools and can take 25 to 40 minutes.";
  const std::string tail25 =
      " The first one also downloads about 2.5 GB of Android tools and can take 25 to 40 minutes.";
  const std::vector<Case> cases = {
      {"a fresh computer's first release build",
       {},
       false,
       true,
       0,
       FixedDisk(20 * GB, 10 * GB),
       14710262988,
       "",
       "This Android build needs about 16 GB of space, and your cloud computer has 10 GB free of 20 GB. Free up space "
       "or add storage (Devices \u22ee \u2192 Manage cloud computer), then try again."},
      {"the same build on a roomy disk",
       {},
       false,
       true,
       0,
       FixedDisk(100 * GB, 10 * GB),
       14710262988,
       "Note: this Android build uses about 15 GB of your cloud computer's space (90 GB free of 100 GB)." + tail25,
       ""},
      {"everything in place, a debug build", {true, true, true}, true, false, 0, FixedDisk(1, 1), 0, "", ""},
      {"the record's size outweighs the volume's",
       {true, true, true},
       true,
       true,
       50,
       FixedDisk(40 * GB, 30 * GB),
       3221225472,
       "Note: this Android build uses about 3.2 GB of your cloud computer's space (20 GB free of 50 GB).",
       ""},
      {"more used than the volume holds",
       {true, true, true},
       false,
       false,
       0,
       FixedDisk(40 * GB, 45 * GB),
       3758096384,
       "",
       "This Android build needs about 4.8 GB of space, and your cloud computer has 0.0 GB free of 40 GB. Free up "
       "space or add storage (Devices \u22ee \u2192 Manage cloud computer), then try again."},
      {"the margin is kept exactly",
       {true, true, true},
       true,
       true,
       0,
       FixedDisk(3221225472 + 1073741824, 0),
       3221225472,
       "Note: this Android build uses about 3.2 GB of your cloud computer's space (4.3 GB free of 4.3 GB).",
       ""},
      {"one byte short of the margin",
       {true, true, true},
       true,
       true,
       0,
       FixedDisk(3221225472 + 1073741823, 0),
       3221225472,
       "",
       "This Android build needs about 4.3 GB of space, and your cloud computer has 4.3 GB free of 4.3 GB. Free up "
       "space or add storage (Devices \u22ee \u2192 Manage cloud computer), then try again."},
      {"no NDK yet, tools ready",
       {true, false, true},
       true,
       false,
       0,
       FixedDisk(100 * GB, 0),
       2362232012,
       "Note: this Android build uses about 2.4 GB of your cloud computer's space (100 GB free of 100 GB)." + tail2,
       ""},
      {"a volume that cannot be asked",
       {},
       false,
       true,
       0,
       [](const std::string&) -> base::Result<Usage> { return base::Fail("statvfs: no"); },
       14710262988,
       "",
       ""},
      {"a huge recorded size",
       {true, true, true},
       true,
       true,
       int64_t(1) << 62,
       FixedDisk(10 * GB, 0),
       3221225472,
       "Note: this Android build uses about 3.2 GB of your cloud computer's space (9223372037 GB free of 9223372037 "
       "GB).",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home, project;
    Fill(home, c.home);
    if (c.built) base::MkdirAll(project.Join("android/app/build"));
    EXPECT_EQ(Need(home.path(), project.path(), c.release), c.need);
    auto got = Check({c.storage_gb}, home.path(), project.path(), c.release, c.disk);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.error);
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, c.note);
    }
  }
}

TEST(CloudPlanCheck, ToolsAndBuildOutputsAreFoundWhereTheBuildPutsThem) {
  TempDir home, jdk, project;
  home.Write(".android-sdk/platform-tools/adb", "");
  {
    ScopedEnv java("JAVA_HOME", jdk.path());
    EXPECT_FALSE(hasTools(home.path()));
    jdk.Write("bin/javac", "");
    EXPECT_TRUE(hasTools(home.path())) << "JAVA_HOME's JDK counts";
  }
  ScopedEnv no_java("JAVA_HOME", nullptr);
  EXPECT_FALSE(hasTools(home.path())) << "no JDK in ~/.quenlor/jdk-17";

  base::MkdirAll(home.Join("ndk/.hidden"));
  home.Write("ndk/file", "");
  EXPECT_FALSE(hasAny(home.Join("ndk")));
  EXPECT_FALSE(hasAny(home.Join("missing")));
  base::MkdirAll(home.Join("ndk/25.2"));
  EXPECT_TRUE(hasAny(home.Join("ndk")));

  const int64_t first = Need(home.path(), project.path(), false);
  base::MkdirAll(project.Join("app/build"));
  EXPECT_EQ(Need(home.path(), project.path(), false), first - 3758096384) << "a native project's own app/build";
}

TEST(CloudPlanCheck, OnlyAManagedComputerIsChecked) {
  int asked = 0;
  const DiskFunc disk = [&](const std::string&) -> base::Result<Usage> {
    ++asked;
    return Usage{1000, 1000};
  };
  TempDir project;
  for (const char* v : {static_cast<const char*>(nullptr), "", "true", "1 ", "0"}) {
    ScopedEnv managed("QUENLOR_MANAGED", v);
    auto got = AndroidCheck({}, project.path(), true, disk);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, "");
  }
  EXPECT_EQ(asked, 0);
  {
    ScopedEnv managed("QUENLOR_MANAGED", "1");
    auto got = AndroidCheck({}, project.path(), true, disk);
    ASSERT_FALSE(got.has_value());
    EXPECT_NE(got.error().message().find("has 0.0 GB free of 0.0 GB"), std::string::npos) << got.error().message();
  }
  EXPECT_EQ(asked, 1);
}

TEST(CloudPlanCheck, TheRealVolumeQuery) {
  TempDir dir;
  auto u = VolumeOf(dir.path());
  ASSERT_TRUE(u.has_value()) << u.error().message();
  EXPECT_GT(u->total, 0u);
  EXPECT_LE(u->used, u->total);
  EXPECT_FALSE(VolumeOf(dir.Join("missing")).has_value());
}

TEST(Human, RoundsToGigabytes) {
  EXPECT_EQ(human(0), "0.0 GB");
  EXPECT_EQ(human(2500000000), "2.5 GB");
  EXPECT_EQ(human(9990000000), "10.0 GB");
  EXPECT_EQ(human(10000000000), "10 GB");
  EXPECT_EQ(human(15784004812), "16 GB");
}

}  // namespace
}  // namespace quenlor::cloudplan
