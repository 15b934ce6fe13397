#include "agent/internal/headless/headless.h"

#include <sys/stat.h>
#include <utime.h>

#include <gtest/gtest.h>

#include <ctime>

#include "agent/internal/headless/awake.h"
#include "agent/internal/headless/internal.h"
#include "pkg/base/file.h"
#include "pkg/base/strings.h"
#include "testsupport/scoped_env.h"
#include "testsupport/tempdir.h"

namespace quenlor::headless {
namespace {

using testsupport::ScopedEnv;
using testsupport::TempDir;

core::EmulatorEntry Entry(std::string name, std::string start) {
  return core::EmulatorEntry{.Name = std::move(name),
                             .Platform = "android",
                             .StreamPort = 8000,
                             .StreamKind = "ws-scrcpy",
                             .Start = std::move(start),
                             .Stop = "true"};
}

void Age(const std::string& path, time_t seconds) {
  const time_t t = std::time(nullptr) - seconds;
  struct utimbuf times {t, t};
  ASSERT_EQ(::utime(path.c_str(), &times), 0);
}

TEST(Entries, UpsertReplacesBySameNameAndAppendsLast) {
  std::vector<core::EmulatorEntry> list{Entry("Android Emulator", "old"), Entry("Pixel", "p"), Entry("Other", "o")};
  auto fresh = Entry("Android Emulator", "new");
  EXPECT_FALSE(HasEntry(list, fresh));
  auto out = UpsertEntry(list, fresh);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].Name, "Pixel");
  EXPECT_EQ(out[1].Name, "Other");
  EXPECT_EQ(out[2].Start, "new");
  EXPECT_TRUE(HasEntry(out, fresh));
  auto other_port = fresh;
  other_port.StreamPort = 8001;
  EXPECT_FALSE(HasEntry(out, other_port));
}

TEST(Entries, CommandsQuotePathsAndLogOutsideTmp) {
  const std::string odd = "/home/o'neil/tool chain";
  auto a = AndroidEntry(odd + "/emulator", odd + "/adb", odd + "/ws-scrcpy", "quenlor-avd", 8000, odd + "/cfg");
  EXPECT_EQ(a.Name, "Android Emulator");
  EXPECT_EQ(a.StreamKind, "ws-scrcpy");
  EXPECT_EQ(a.StreamPort, 8000);
  EXPECT_NE(a.Start.find(base::ShellQuote(odd + "/adb") + " -e wait-for-device"), std::string::npos) << a.Start;
  EXPECT_NE(a.Start.find("[ ! -f " + base::ShellQuote(odd + "/cfg/emulator-declutter-off") + " ]"), std::string::npos);
  EXPECT_NE(a.Start.find("\"${QUENLOR_AVD:-quenlor-avd}\""), std::string::npos);
  EXPECT_NE(a.Start.find("WS_SCRCPY_PORT=8000 nohup npm start"), std::string::npos);
  EXPECT_NE(a.Stop.find("lsof -ti tcp:8000 -sTCP:LISTEN"), std::string::npos);
  auto i = IOSEntry(odd + "/iossim", "iPhone 15", 8100);
  EXPECT_EQ(i.StreamKind, "simple");
  EXPECT_NE(i.Start.find("DEV=\"${QUENLOR_AVD:-iPhone 15}\""), std::string::npos);
  EXPECT_NE(i.Start.find("nohup " + base::ShellQuote(odd + "/iossim") + " --listen :8100"), std::string::npos);
  for (const auto* e : {&a, &i}) EXPECT_EQ(e->Start.find(" >/tmp/"), std::string::npos) << e->Start;
}

TEST(Progress, RecordsRoundTripAndStaleFilesDoNotCount) {
  TempDir dir;
  const std::string path = ProgressPath(dir.path(), "android");
  EXPECT_EQ(path, dir.path() + "/android-setup.json");
  WriteProgress(path, true, "Starting…", "");
  auto text = base::ReadFile(path);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "{\"running\":true,\"message\":\"Starting…\"}");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(ComponentRunning(dir.path(), "android"));
  EXPECT_TRUE(SetupRunning(dir.path()));

  struct {
    time_t age;
    bool running;
  } ages[] = {{59 * 60 + 3600, true}, {7201, false}};
  for (const auto& c : ages) {
    SCOPED_TRACE(c.age);
    Age(path, c.age);
    EXPECT_EQ(ComponentRunning(dir.path(), "android"), c.running);
  }

  // The desktop application writes null for no error, and extra keys.
  dir.Write("ios-setup.json", R"({"running":false,"message":"m","error":null,"canInstall":false})");
  auto p = ReadProgress(dir.Join("ios-setup.json"));
  EXPECT_FALSE(p.running);
  EXPECT_EQ(p.message, "m");
  EXPECT_EQ(p.error, "");
  dir.Write("ios-setup.json", "{not json");
  EXPECT_FALSE(ComponentRunning(dir.path(), "ios"));
  EXPECT_FALSE(ComponentRunning(dir.path(), "nothing"));
}

TEST(Toolchain, FoldersAndAndroidEnvironment) {
  TempDir home;
  ScopedEnv h("HOME", home.path());
  {
    ScopedEnv x("XDG_DATA_HOME", "");
    EXPECT_EQ(ToolchainDir(), home.path() + "/.local/share/quenlor/toolchain");
  }
  ScopedEnv x("XDG_DATA_HOME", home.Join("data"));
  const std::string tc = home.Join("data/quenlor/toolchain");
  EXPECT_EQ(ToolchainDir(), tc);

  ScopedEnv user("ANDROID_USER_HOME", "/elsewhere");
  ScopedEnv avd("ANDROID_AVD_HOME", nullptr);
  ApplyAndroidEnv();  // no SDK yet: nothing changes
  EXPECT_EQ(base::Getenv("ANDROID_AVD_HOME"), "");
  ASSERT_TRUE(base::MkdirAll(tc + "/android-sdk"));
  ApplyAndroidEnv();
  EXPECT_EQ(base::Getenv("ANDROID_USER_HOME"), "/elsewhere");
  EXPECT_EQ(base::Getenv("ANDROID_AVD_HOME"), tc + "/android-user/avd");
}

TEST(AwakeMode, OnlyTheThreeModesAreStored) {
  KeepAwake awake;
  for (const char* bad : {"Always", "", "sometimes", "off "}) {
    EXPECT_FALSE(ValidAwakeMode(bad)) << bad;
    awake.SetMode(bad);
  }
  EXPECT_EQ(awake.Mode(), "");
  awake.SetMode("working");
  EXPECT_EQ(awake.Mode(), "working");
  awake.SetMode("bogus");
  EXPECT_EQ(awake.Mode(), "working");
}

TEST(StartSetup, RefusedWithoutAnInstallFolder) {
  TempDir cfg;
  auto st = StartSetup(cfg.Join("config.toml"), "android");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "this computer has no Quenlor installer to add tools with");
  EXPECT_FALSE(base::FileExists(ProgressPath(cfg.path(), "android")));
}

TEST(TailBuffer, KeepsTheLastBytes) {
  TailBuffer t(5);
  t.Write("abc");
  t.Write("defg");
  EXPECT_EQ(t.text(), "cdefg");
}

}  // namespace
}  // namespace quenlor::headless
