#include "desktop/autostart/autostart.h"

#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "pkg/base/file.h"
#include "pkg/base/platform.h"
#include "pkg/base/strings.h"
#include "testsupport/tempdir.h"

namespace quenlor::desktop::autostart {
namespace {

std::string Read(const std::string& path) {
  auto text = base::ReadFile(path);
  return text ? *text : std::string();
}

std::string EntryOf(const LaunchAtLogin& f) {
  auto path = f.EntryPath();
  EXPECT_TRUE(path) << path.error().message();
  return path ? *path : std::string();
}

// A desktop session starts the entry through GIO: the program must run from
// its exact path, with no arguments, whatever characters the path holds.
TEST(LaunchAtLogin, TheSessionStartsTheProgramFromItsPathWithNoArguments) {
  const struct {
    const char* name;
    const char* folder;
  } cases[] = {
      {"plain", "plain"},
      {"space", "Program Files"},
      {"quotes, dollar, backtick, backslash", "it's \"odd\" $HOME `x` \\ y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    const std::string marker = dir.Join("ran");
    const std::string program = dir.Write(std::string(c.folder) + "/quenlor",
                                          "#!/bin/sh\nprintf '%s|%s\\n' \"$#\" \"$0\" > '" + marker + ".tmp' && mv '" +
                                              marker + ".tmp' '" + marker + "'\n");
    ASSERT_EQ(chmod(program.c_str(), 0755), 0);
    LaunchAtLogin facility({.config_home = dir.Join("config"), .program = program});
    ASSERT_TRUE(LaunchAtLoginSet(facility, true));
    const std::string entry = EntryOf(facility);
    ASSERT_EQ(entry, dir.Join("config/autostart/quenlor.desktop"));

    GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry.c_str());
    ASSERT_NE(info, nullptr) << Read(entry);
    EXPECT_FALSE(g_desktop_app_info_get_is_hidden(info));
    GError* error = nullptr;
    const bool launched = g_app_info_launch(G_APP_INFO(info), nullptr, nullptr, &error);
    g_object_unref(info);
    ASSERT_TRUE(launched) << (error ? error->message : "") << "\n" << Read(entry);
    ASSERT_TRUE(testsupport::WaitUntil([&] { return base::FileExists(marker); }, std::chrono::seconds(30)))
        << Read(entry);
    EXPECT_EQ(Read(marker), "0|" + program + "\n") << Read(entry);
  }
}

// A percent sign is doubled so that it is no field code (GIO checks the
// program before it expands them, so the launch above cannot show it).
TEST(LaunchAtLogin, ExecValueDoublesPercentSigns) {
  EXPECT_EQ(ExecValue("/opt/100%/quenlor").value_or(""), "/opt/100%%/quenlor");
  EXPECT_EQ(ExecValue("/opt/a b%f/quenlor").value_or(""), "\"/opt/a b%%f/quenlor\"");
}

TEST(LaunchAtLogin, SetAndGetRoundTripInTheUsersAutostartFolder) {
  LaunchAtLogin facility;  // $XDG_CONFIG_HOME (the test's own) and this program
  const std::string entry = base::Getenv("XDG_CONFIG_HOME") + "/autostart/quenlor.desktop";
  ASSERT_EQ(EntryOf(facility), entry);
  EXPECT_FALSE(LaunchAtLoginGet(facility));

  ASSERT_TRUE(LaunchAtLoginSet(facility, true));
  EXPECT_TRUE(LaunchAtLoginGet(facility));
  const auto text = Read(entry);
  EXPECT_TRUE(base::HasPrefix(text, "[Desktop Entry]\n")) << text;
  EXPECT_NE(text.find("\nType=Application\n"), std::string::npos) << text;
  auto exe = base::ExecutablePath();
  ASSERT_TRUE(exe);
  EXPECT_NE(text.find("\nExec=" + *ExecValue(*exe) + "\n"), std::string::npos) << text;
  EXPECT_FALSE(base::FileExists(entry + ".tmp"));

  ASSERT_TRUE(LaunchAtLoginSet(facility, false));
  EXPECT_FALSE(base::FileExists(entry));
  EXPECT_FALSE(LaunchAtLoginGet(facility));
  EXPECT_TRUE(LaunchAtLoginSet(facility, false)) << "removing a missing registration succeeds";
}

// The start-up renewal rewrites only a registration that is there and on.
TEST(LaunchAtLogin, RenewalFollowsTheProgramOnlyWhenRegistered) {
  const std::string stale = "[Desktop Entry]\nType=Application\nName=Quenlor\nExec=/old/place/quenlor\n";
  const struct {
    const char* name;
    const char* before;  // nullptr: no entry
    bool enabled;
    bool renewed;
  } cases[] = {
      {"no entry", nullptr, false, false},
      {"registered at an old place", "", true, true},
      {"switched off with Hidden", "Hidden=true\n", false, false},
      {"switched off for GNOME", "X-GNOME-Autostart-enabled=false\n", false, false},
      {"a Hidden key of another group", "[Desktop Action x]\nHidden=true\n", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    LaunchAtLogin facility({.config_home = dir.path(), .program = "/new/place/quenlor"});
    const std::string entry = EntryOf(facility);
    if (c.before) dir.Write("autostart/quenlor.desktop", stale + c.before);
    EXPECT_EQ(LaunchAtLoginGet(facility), c.enabled);
    ASSERT_TRUE(RenewIfEnabled(facility));
    if (!c.before) {
      EXPECT_FALSE(base::FileExists(entry));
    } else if (c.renewed) {
      EXPECT_NE(Read(entry).find("\nExec=/new/place/quenlor\n"), std::string::npos) << Read(entry);
      EXPECT_TRUE(LaunchAtLoginGet(facility));
    } else {
      EXPECT_EQ(Read(entry), stale + c.before);
    }
  }
}

TEST(LaunchAtLogin, FailuresAnswerFalseAndTheFacilitysText) {
  {
    testsupport::TempDir dir;
    dir.Write("autostart", "a file where the folder should be");
    LaunchAtLogin facility({.config_home = dir.path(), .program = "/usr/bin/quenlor"});
    auto st = LaunchAtLoginSet(facility, true);
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().message().find("register launch at login"), std::string::npos) << st.error().message();
    EXPECT_FALSE(LaunchAtLoginGet(facility));
  }
  {
    testsupport::TempDir dir;
    std::filesystem::create_directories(dir.Join("autostart/quenlor.desktop"));
    LaunchAtLogin facility({.config_home = dir.path(), .program = "/usr/bin/quenlor"});
    EXPECT_FALSE(facility.IsEnabled()) << "an entry that cannot be read is an error";
    EXPECT_FALSE(LaunchAtLoginGet(facility));
    EXPECT_FALSE(RenewIfEnabled(facility));
  }
  for (const char* bad : {"relative/quenlor", "/with\nnewline", "/with\ttab"}) {
    SCOPED_TRACE(bad);
    testsupport::TempDir dir;
    LaunchAtLogin facility({.config_home = dir.path(), .program = bad});
    EXPECT_FALSE(LaunchAtLoginSet(facility, true));
    EXPECT_FALSE(base::FileExists(dir.Join("autostart/quenlor.desktop")));
  }
}

}  // namespace
}  // namespace quenlor::desktop::autostart
