#include "agent/internal/devices/devices.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "pkg/base/file.h"
#include "testsupport/log_records.h"
#include "testsupport/scoped_env.h"
#include "testsupport/tempdir.h"

namespace quenlor::devices {
namespace {

using testsupport::ScopedEnv;
using testsupport::TempDir;

struct Want {
  std::string id, name, model, state;
};

TEST(ParseADBDevices, TheEdgeCases) {
  struct Case {
    const char *what;
    std::string out;
    std::vector<Want> want;
  };
  const Case cases[] = {
      {"a phone with its model",
       "List of devices attached\nR5CT\tdevice product:p model:Pixel_8 "
       "device:shiba transport_id:1\n\n",
       {{"R5CT", "Pixel 8", "Pixel 8", "device"}}},
      {"an unauthorized phone without a model",
       "ABC123 unauthorized usb:1-1 transport_id:2\n",
       {{"ABC123", "ABC123", "", "unauthorized"}}},
      {"the last model word counts", "X1 device model:One model:Two_B\n", {{"X1", "Two B", "Two B", "device"}}},
      {"emulators are skipped whatever their state",
       "emulator-5554\tdevice product:sdk model:sdk_gphone\nemulator-5556 "
       "offline\n",
       {}},
      {"lines that begin with a star are skipped",
       "* daemon not running; starting now at tcp:5037\n"
       "*X1 device model:Nope\n",
       {}},
      {"a notice whose second word is no state", "adb server version (41) doesn't match this client\n", {}},
      {"a lone word", "R5CT\n", {}},
      {"every state word, white space trimmed",
       "  a offline \r\nb authorizing\nc connecting\nd recovery\ne sideload\nf "
       "bootloader\ng rescue\nh no permissions\n",
       {{"a", "a", "", "offline"},
        {"b", "b", "", "authorizing"},
        {"c", "c", "", "connecting"},
        {"d", "d", "", "recovery"},
        {"e", "e", "", "sideload"},
        {"f", "f", "", "bootloader"},
        {"g", "g", "", "rescue"},
        {"h", "h", "", "no"}}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    auto got = ParseADBDevices(c.out);
    ASSERT_EQ(got.size(), c.want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].ID, c.want[i].id);
      EXPECT_EQ(got[i].Name, c.want[i].name);
      EXPECT_EQ(got[i].Platform, "android");
      EXPECT_EQ(got[i].Model, c.want[i].model);
      EXPECT_EQ(got[i].State, c.want[i].state);
    }
  }
}

// A fake SDK whose adb prints the script's output and records its arguments.
class DevicesList : public ::testing::Test {
 protected:
  void SetUp() override {
    home_.emplace("HOME", dir_.Join("home"));
    sdk_.emplace("ANDROID_HOME", dir_.Join("sdk"));
    sdkRoot_.emplace("ANDROID_SDK_ROOT", nullptr);
    ASSERT_EQ(mkdir(dir_.Join("home").c_str(), 0700), 0);
  }
  void Adb(const std::string &body) {
    std::string path =
        dir_.Write("sdk/platform-tools/adb", "#!/bin/sh\necho \"$@\" >> '" + dir_.Join("argv") + "'\n" + body + "\n");
    ASSERT_EQ(chmod(path.c_str(), 0755), 0);
    // Also on the search path, for an SDK lookup that does not find it.
    path_.emplace("PATH", dir_.Join("sdk/platform-tools") + ":/usr/bin:/bin");
  }
  std::string Argv() {
    auto r = base::ReadFile(dir_.Join("argv"));
    return r ? *r : "";
  }

  TempDir dir_;
  std::optional<ScopedEnv> home_, sdk_, sdkRoot_, path_;
  std::shared_ptr<testsupport::LogRecords> logs_ = std::make_shared<testsupport::LogRecords>();
  Manager m_{base::Logger(logs_)};
};

TEST_F(DevicesList, AsksAdbForTheLongList) {
  Adb("printf 'List of devices attached\\nR5CT\\tdevice product:p "
      "model:Pixel_8\\nemulator-5554\\tdevice\\n\\n'");
  Listing l = m_.List();
  ASSERT_EQ(l.devices.size(), 1u);
  EXPECT_EQ(l.devices[0].ID, "R5CT");
  EXPECT_EQ(l.devices[0].Name, "Pixel 8");
  EXPECT_TRUE(l.ios_team_ids.empty());
  EXPECT_EQ(Argv(), "devices -l\n");
  EXPECT_TRUE(logs_->Entries().empty());
}

TEST_F(DevicesList, AFailingAdbGivesNoPhonesAndAWarning) {
  Adb("echo 'R5CT device'; echo 'cannot connect to daemon' >&2; exit 1");
  Listing l = m_.List();
  EXPECT_TRUE(l.devices.empty());
  auto warns = logs_->Attrs("adb devices failed");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0]["err"], "exit status 1");
  EXPECT_NE(warns[0]["out"].find("cannot connect to daemon"), std::string::npos);
}

TEST_F(DevicesList, NoAdbAnywhereGivesNoPhonesSilently) {
  path_.emplace("PATH", dir_.Join("nothing"));
  Listing l = m_.List();
  EXPECT_TRUE(l.devices.empty());
  EXPECT_TRUE(logs_->Entries().empty());
}

}  // namespace
}  // namespace quenlor::devices
