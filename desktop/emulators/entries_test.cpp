#include "desktop/emulators/entries.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <toml++/toml.h>

#include <filesystem>
#include <fstream>

#include "desktop/config/config.h"
#include "pkg/base/file.h"

namespace quenlor::desktop::emulators {
namespace {

namespace fs = std::filesystem;

void WriteConfigText(const std::string& text) {
  fs::create_directories(config::ConfigDir());
  std::ofstream(config::ConfigPath(), std::ios::binary | std::ios::trunc) << text;
}

std::string ConfigText() {
  auto text = base::ReadFile(config::ConfigPath());
  return text ? *text : "";
}

toml::table Parsed() { return toml::parse(ConfigText()); }

std::vector<std::string> Names(const toml::table& t) {
  std::vector<std::string> out;
  if (const toml::array* list = t.get_as<toml::array>("emulators")) {
    for (const auto& n : *list) out.push_back(n.as_table()->get("name")->value_or(std::string("?")));
  }
  return out;
}

const toml::table& Emulator(const toml::table& t, size_t i) {
  return *(*t.get_as<toml::array>("emulators"))[i].as_table();
}

std::string Str(const toml::table& t, const char* key) { return t.get(key)->value_or(std::string()); }

ScriptPlaces Places() {
  return {"/sdk/emulator/emulator", "/sdk/platform-tools/adb", "/tc/ws-scrcpy", "/tc/node/bin/node", "/cfg", "/logs"};
}

TEST(EmulatorEntryTable, HoldsTheSixKeys) {
  EmulatorEntry e{"Android Emulator", "android", "ws-scrcpy", "start it", "stop it", 8000};
  toml::table t = EmulatorEntryTable(e);
  EXPECT_EQ(t.size(), 6u);
  EXPECT_EQ(Str(t, "name"), "Android Emulator");
  EXPECT_EQ(Str(t, "platform"), "android");
  EXPECT_EQ(Str(t, "stream_kind"), "ws-scrcpy");
  EXPECT_EQ(Str(t, "start"), "start it");
  EXPECT_EQ(Str(t, "stop"), "stop it");
  ASSERT_TRUE(t.get("stream_port")->is_integer());
  EXPECT_EQ(t.get("stream_port")->value_or(int64_t{0}), 8000);
}

TEST(SaveEmulatorEntry, ReplacesEntriesOfTheNameAndKeepsTheRest) {
  WriteConfigText(R"(api_url = "https://example.test"
device_token = "tok"

[[emulators]]
name = "Android Emulator"
platform = "android"
start = "old one"

[[emulators]]
name = "iPhone"
platform = "ios"

[[emulators]]
name = "Android Emulator"
platform = "android"
start = "old two"
)");
  int restarts = 0;
  EmulatorEntry e = EmulatorScripts(Places(), kAvdName, kStreamPort);
  ASSERT_TRUE(SaveEmulatorEntry(e, [&] { ++restarts; }));
  EXPECT_EQ(restarts, 1);
  toml::table t = Parsed();
  EXPECT_EQ(Names(t), (std::vector<std::string>{"iPhone", "Android Emulator"}));
  EXPECT_EQ(Str(Emulator(t, 1), "start"), e.start);
  EXPECT_EQ(Str(Emulator(t, 1), "stop"), e.stop);
  EXPECT_EQ(Str(t, "api_url"), "https://example.test");
  EXPECT_EQ(Str(t, "device_token"), "tok");
}

TEST(SaveEmulatorEntry, MakesTheListWhenItIsMissingOrNoList) {
  for (const char* text : {"", "emulators = \"not a list\"\nother = 1\n"}) {
    WriteConfigText(text);
    ASSERT_TRUE(SaveEmulatorEntry(EmulatorScripts(Places(), kAvdName, kStreamPort), nullptr));
    EXPECT_EQ(Names(Parsed()), std::vector<std::string>{"Android Emulator"}) << text;
  }
  EXPECT_EQ(Parsed().get("other")->value_or(int64_t{0}), 1);
  fs::remove(config::ConfigPath());
  ASSERT_TRUE(SaveEmulatorEntry(EmulatorScripts(Places(), kAvdName, kStreamPort), nullptr));
  EXPECT_EQ(Names(Parsed()), std::vector<std::string>{"Android Emulator"});
}

TEST(SaveEmulatorEntry, AFileThatCantBeReadIsLeftAsItIs) {
  const std::string broken = "api_url = \"https://example.test\"\nthis is = = not toml\n";
  WriteConfigText(broken);
  int restarts = 0;
  auto st = SaveEmulatorEntry(EmulatorScripts(Places(), kAvdName, kStreamPort), [&] { ++restarts; });
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("write config.toml: config.toml can't be read: "))
      << st.error().message();
  EXPECT_EQ(ConfigText(), broken);
  EXPECT_EQ(restarts, 0);
}

TEST(ConfiguredEmulatorPlatforms, EachPlatformOnceInOrder) {
  auto of = [](const char* text) { return ConfiguredEmulatorPlatforms(toml::parse(text)); };
  EXPECT_EQ(of(R"(emulators = [{platform = "android"}, {platform = "ios"}, "text", {platform = 3}, {name = "x"},
{platform = "android"}])"),
            (std::vector<std::string>{"android", "ios"}));
  EXPECT_EQ(of(""), std::vector<std::string>{});
  EXPECT_EQ(of("emulators = 5"), std::vector<std::string>{});
}

// Runs the refresh and answers what it wrote on standard error.
std::string Refresh() {
  ::testing::internal::CaptureStderr();
  RefreshAndroidEmulatorEntry(Places());
  return ::testing::internal::GetCapturedStderr();
}

std::string AndroidEntry(const std::string& name, const std::string& start, const std::string& stop,
                         const std::string& port_line) {
  toml::table t{{"name", name}, {"platform", "android"}, {"stream_kind", "ws-scrcpy"}, {"start", start}};
  if (!stop.empty()) t.insert("stop", stop);
  std::ostringstream out;
  out << "[[emulators]]\n" << toml::toml_formatter(t, toml::format_flags::none) << "\n" << port_line << "\n";
  return out.str();
}

TEST(RefreshAndroidEmulatorEntry, AFreshEntryIsNotWritten) {
  EmulatorEntry e = EmulatorScripts(Places(), "it's mine", 8123);
  WriteConfigText(AndroidEntry("Android Emulator", e.start, e.stop, "stream_port = 8123"));
  const std::string before = ConfigText();
  struct stat st_before, st_after;
  ASSERT_EQ(::stat(config::ConfigPath().c_str(), &st_before), 0);
  EXPECT_EQ(Refresh(), "");
  ASSERT_EQ(::stat(config::ConfigPath().c_str(), &st_after), 0);
  EXPECT_EQ(ConfigText(), before);
  EXPECT_EQ(st_after.st_ino, st_before.st_ino) << "the file was replaced";
}

TEST(RefreshAndroidEmulatorEntry, RewritesAStaleEntryForTheSameDeviceAndPort) {
  const std::string windows =
      EncodePowershellCommand("$dev = if ($env:QUENLOR_AVD) { $env:QUENLOR_AVD } else { 'win''s avd' }");
  struct Case {
    std::string stored_start, port_line, want_avd;
    uint16_t want_port;
  } cases[] = {
      {windows, "stream_port = 8123", "win's avd", 8123},
      {"emulator -avd \"${QUENLOR_AVD:-my-avd}\"", "", "my-avd", 8000},
      {"emulator -avd \"${QUENLOR_AVD:-my-avd}\"", "stream_port = 70000", "my-avd", 4464},
      {"emulator -avd \"${QUENLOR_AVD:-my-avd}\"", "stream_port = \"8123\"", "my-avd", 8000},
  };
  for (const auto& c : cases) {
    WriteConfigText("api_url = \"https://example.test\"\n\n" +
                    AndroidEntry("Android Emulator", c.stored_start, "", c.port_line));
    EXPECT_EQ(Refresh(), "refreshed Android emulator entry\n") << c.stored_start;
    toml::table t = Parsed();
    ASSERT_EQ(Names(t), std::vector<std::string>{"Android Emulator"});
    EmulatorEntry want = EmulatorScripts(Places(), c.want_avd, c.want_port);
    EXPECT_EQ(Str(Emulator(t, 0), "start"), want.start);
    EXPECT_EQ(Str(Emulator(t, 0), "stop"), want.stop);
    EXPECT_EQ(Emulator(t, 0).get("stream_port")->value_or(int64_t{0}), c.want_port);
    EXPECT_EQ(Str(t, "api_url"), "https://example.test");
  }
}

TEST(RefreshAndroidEmulatorEntry, OnlyTheFirstAndroidMirrorEntryCounts) {
  // Another name: it stays where it is and the fresh entry comes after it.
  WriteConfigText(R"([[emulators]]
name = "iPhone"
platform = "ios"
stream_kind = "ws-scrcpy"
start = "${QUENLOR_AVD:-not-this}"
)" + AndroidEntry("My Android", "${QUENLOR_AVD:-mine}", "x", "stream_port = 9000"));
  EXPECT_EQ(Refresh(), "refreshed Android emulator entry\n");
  toml::table t = Parsed();
  EXPECT_EQ(Names(t), (std::vector<std::string>{"iPhone", "My Android", "Android Emulator"}));
  EXPECT_EQ(Str(Emulator(t, 2), "start"), EmulatorScripts(Places(), "mine", 9000).start);

  // The first one holds no device name: nothing changes, later ones are not looked at.
  const std::string unreadable =
      AndroidEntry("Android Emulator", "echo no name", "", "") + AndroidEntry("Second", "${QUENLOR_AVD:-b}", "", "");
  WriteConfigText(unreadable);
  EXPECT_EQ(Refresh(), "");
  EXPECT_EQ(ConfigText(), unreadable);
}

TEST(RefreshAndroidEmulatorEntry, AFileThatCantBeReadIsLeftAlone) {
  const std::string broken = "[[emulators]\nname = \"Android Emulator\"\n";
  WriteConfigText(broken);
  EXPECT_EQ(Refresh(), "");
  EXPECT_EQ(ConfigText(), broken);
  fs::remove(config::ConfigPath());
  EXPECT_EQ(Refresh(), "");
  EXPECT_FALSE(fs::exists(config::ConfigPath()));
}

TEST(RefreshAndroidEmulatorEntry, AWriteThatFailsIsReportedAndTheFileKept) {
  const std::string stale =
      "api_url = \"https://example.test\"\n\n" +
      AndroidEntry("Android Emulator", "emulator -avd \"${QUENLOR_AVD:-my-avd}\"", "", "stream_port = 8000");
  WriteConfigText(stale);
  // The atomic write goes through config.toml.tmp beside the file: a folder
  // of that name makes it fail, for root as well (no permission bit needed).
  const std::string blocker = config::ConfigPath() + ".tmp";
  fs::create_directories(blocker + "/inside");
  const std::string err = Refresh();
  fs::remove_all(blocker);
  EXPECT_TRUE(err.starts_with("refresh android emulator entry: ") && err.ends_with("\n")) << err;
  EXPECT_NE(err.find(blocker), std::string::npos) << err;
  EXPECT_EQ(err.find("refreshed"), std::string::npos) << err;
  EXPECT_EQ(ConfigText(), stale);
}

}  // namespace
}  // namespace quenlor::desktop::emulators
