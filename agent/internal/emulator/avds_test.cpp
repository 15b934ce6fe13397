#include <gtest/gtest.h>

#include <thread>

#include "agent/internal/emulator/emulator.h"
#include "agent/internal/emulator/images_sdk_test.h"

namespace quenlor::emulator {
namespace {

using testing::ImagesSdk;

std::string Config(const std::string& sysdir) {
  return "avd.ini.encoding=UTF-8\nhw.lcd.density=420\nimage.sysdir.1=system-"
         "images/" +
         sysdir + "/google_apis/x86_64/\n";
}

TEST(ListAvds, NamesLevelsAndOrder) {
  ImagesSdk sdk;
  // Notices (with blanks) and standard error are no device names.
  sdk.Emulator(
      "echo 'INFO    | Storing crashdata in: /tmp'\necho stderr_name >&2\n"
      "printf 'NoConfig_API_30\\nNexus_5_API_23\\n\\n  quenlor-avd  "
      "\\nPixel_9_Pro_API_35\\nquenlor-android-35\\n"
      "Medium_Phone\\nTab_api36\\n'");
  sdk.dir.Write("avd/Pixel_9_Pro_API_35.avd/config.ini", Config("android-35"));
  sdk.dir.Write("avd/Medium_Phone.avd/config.ini", Config("android-36.1"));
  sdk.dir.Write("avd/Nexus_5_API_23.avd/config.ini", Config("android-23"));
  sdk.dir.Write("avd/quenlor-android-35.avd/config.ini", Config("android-35"));
  // ANDROID_AVD_HOME is read before ~/.android/avd.
  sdk.dir.Write("avd/quenlor-avd.avd/config.ini", Config("android-34"));
  sdk.dir.Write("home/.android/avd/quenlor-avd.avd/config.ini", Config("android-30"));
  sdk.dir.Write("home/.android/avd/Tab_api36.avd/config.ini", Config("android-36"));
  sdk.dir.Write("avd/NoConfig_API_30.avd/hardware.ini", "hw.ramSize=2048\n");

  Manager m({}, base::Logger());
  struct Want {
    std::string id, name, os;
  };
  const std::vector<Want> want = {
      {"Medium_Phone", "Medium Phone \u00B7 Android 16", "36.1"},
      {"Tab_api36", "Tab \u00B7 Android 16", "36"},
      {"Pixel_9_Pro_API_35", "Pixel 9 Pro \u00B7 Android 15", "35"},
      {"quenlor-android-35", "Pixel \u00B7 Android 15", "35"},
      {"quenlor-avd", "Pixel \u00B7 Android 14", "34"},
      {"Nexus_5_API_23", "Nexus 5 \u00B7 Android API 23", "23"},
      {"NoConfig_API_30", "NoConfig", ""},
  };
  auto got = m.ListAvds();
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].id);
    EXPECT_EQ(got[i].ID, want[i].id);
    EXPECT_EQ(got[i].Name, want[i].name);
    EXPECT_EQ(got[i].Os, want[i].os);
    EXPECT_EQ(got[i].Platform, "android");
  }
  EXPECT_EQ(sdk.Calls("emulator"), std::vector<std::string>{"emulator|-list-avds"});
}

TEST(ListAvds, EmptyWhenTheEmulatorFailsOrIsMissing) {
  for (bool missing : {false, true}) {
    SCOPED_TRACE(missing ? "missing" : "failing");
    ImagesSdk sdk;
    testsupport::ScopedEnv path("PATH", "/usr/bin:/bin");
    if (!missing) sdk.Emulator("echo Pixel_9\nexit 1");
    Manager m({}, base::Logger());
    EXPECT_TRUE(m.ListAvds().empty());
  }
}

TEST(ListOs, ImagesInstalledOnlyWithTheirTagAndAbi) {
  ImagesSdk sdk;
  testsupport::TempDir other;
  testsupport::ScopedEnv sdkRoot("ANDROID_SDK_ROOT", other.path());
  sdk.Emulator("true");
  sdk.AvdManager("exit 1");
  sdk.Image("android-34.2", "google_apis", "x86_64");  // a minor release counts
  sdk.Image("android-35", "google_apis", "x86_64",
            other.path());                                                                   // any SDK root
  sdk.Image("android-33", "google_apis_playstore", "x86_64");                                // another tag
  sdk.Image("android-32", "google_apis", "arm64-v8a");                                       // another ABI
  sdk.Image("android-360", "google_apis", "x86_64");                                         // not level 36
  ASSERT_TRUE(base::MkdirAll(sdk.Root() + "/system-images/android-31/google_apis/x86_64"));  // no image

  Manager m({}, base::Logger());
  auto os = m.ListOs();
  struct Want {
    std::string api, label;
    bool installed;
  };
  const std::vector<Want> want = {
      {"36", "Android 16 (API 36)", false}, {"35", "Android 15 (API 35)", true},   {"34", "Android 14 (API 34)", true},
      {"33", "Android 13 (API 33)", false}, {"32", "Android 12L (API 32)", false}, {"31", "Android 12 (API 31)", false},
      {"30", "Android 11 (API 30)", false}, {"29", "Android 10 (API 29)", false},
  };
  ASSERT_GE(os.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].label);
    EXPECT_EQ(os[i].ID, "system-images;android-" + want[i].api + ";google_apis;x86_64");
    EXPECT_EQ(os[i].Label, want[i].label);
    EXPECT_EQ(os[i].Platform, "android");
    EXPECT_EQ(os[i].Installed, want[i].installed);
  }
}

TEST(ListOs, PhoneProfilesFilteredByTheSdkAndAskedOnce) {
  const std::vector<std::string> all = {
      "pixel_9_pro", "pixel_9",      "pixel_8_pro",      "pixel_8",        "pixel_7_pro",  "pixel_7",      "pixel_6a",
      "small_phone", "medium_phone", "pixel_9_pro_fold", "6.7in Foldable", "pixel_tablet", "medium_tablet"};
  struct Case {
    const char* name;
    std::string avdmanager;  // the body of "avdmanager list device -c"
    std::vector<std::string> offered;
  };
  std::vector<std::string> noPixel6a = all;
  std::erase(noPixel6a, "pixel_6a");
  const std::vector<Case> cases = {
      {"the SDK lacks pixel_6a",
       "echo 'Warning: ignored' >&2\nfor p in pixel_9_pro pixel_9 pixel_8_pro "
       "pixel_8 pixel_7_pro pixel_7 small_phone "
       "medium_phone pixel_9_pro_fold '6.7in Foldable' pixel_tablet "
       "medium_tablet automotive_1024p; do echo \"  $p\"; "
       "done",
       noPixel6a},
      {"the AVD manager fails", "echo pixel_9\nexit 1", all},
      {"the AVD manager lists nothing", "echo", all},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ImagesSdk sdk;
    sdk.Emulator("printf 'Pixel_9\\nFoldable\\nPixel_8_API_34\\n'");
    sdk.AvdManager(c.avdmanager);
    Manager m({}, base::Logger());

    // Two first calls at once share one run of the AVD manager, and later
    // calls reuse its answer.
    std::vector<OsVersion> first, second;
    std::thread t([&] { first = m.ListOs(); });
    second = m.ListOs();
    t.join();
    auto third = m.ListOs();
    EXPECT_EQ(sdk.Calls("avdmanager"), std::vector<std::string>{"avdmanager|list|device|-c"});

    for (const auto* os : {&first, &second, &third}) {
      ASSERT_EQ(os->size(), 8 + c.offered.size());
      for (size_t i = 0; i < c.offered.size(); ++i) {
        const auto& o = (*os)[8 + i];
        SCOPED_TRACE(o.ID);
        EXPECT_EQ(o.ID, "device:" + c.offered[i]);
        EXPECT_EQ(o.Platform, "android-device");
        // Pixel_8_API_34 is no device of the profile "pixel_8".
        EXPECT_EQ(o.Installed, c.offered[i] == "pixel_9" || c.offered[i] == "6.7in Foldable");
      }
    }
    EXPECT_EQ(first[8].Label, "Pixel 9 Pro");
    EXPECT_EQ(first.back().Label, "Medium Tablet");
  }
}

}  // namespace
}  // namespace quenlor::emulator
