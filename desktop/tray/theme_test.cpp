#include "desktop/tray/theme.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <stdexcept>

#include "pkg/base/file.h"
#include "pkg/base/platform.h"
#include "pkg/base/process.h"
#include "testsupport/tempdir.h"

extern char** environ;

namespace quenlor::desktop::tray {
namespace {

constexpr const char* kChild = "QUENLOR_THEME_CHILD";

// Run by ThemeFlag below in a process of its own: GLib picks its schemas and
// settings backend once per process.
TEST(ThemeChild, PrintsTheFlag) {
  if (!std::getenv(kChild)) GTEST_SKIP() << "run by ThemeFlag with a schema folder of its own";
  const auto scheme = ReadColorScheme();
  std::cout << "scheme=" << scheme.value_or("(none)") << " light=" << SystemUsesLightTheme() << "\n";
}

std::string Schema(const std::string& key) {
  return "<schemalist>\n"
         "  <enum id='dev.quenlor.test.ColorScheme'>\n"
         "    <value nick='default' value='0'/><value nick='prefer-dark' value='1'/>"
         "<value nick='prefer-light' value='2'/>\n"
         "  </enum>\n"
         "  <schema id='org.gnome.desktop.interface' path='/org/gnome/desktop/interface/'>\n" +
         key + "\n  </schema>\n</schemalist>\n";
}

TEST(ThemeFlag, LightOnlyForPreferLightAndNeverFailsOnAMissingSchemaOrKey) {
  const std::string enum_key = "<key name='color-scheme' enum='dev.quenlor.test.ColorScheme'><default>'default'</default></key>";
  const struct {
    const char* name;
    std::string schema;  // empty: none installed
    const char* stored;  // nullptr: the default
    const char* printed;
  } cases[] = {
      {"no schema", "", nullptr, "scheme=(none) light=0"},
      {"default", Schema(enum_key), nullptr, "scheme=default light=0"},
      {"prefer-light", Schema(enum_key), "'prefer-light'", "scheme=prefer-light light=1"},
      {"prefer-dark", Schema(enum_key), "'prefer-dark'", "scheme=prefer-dark light=0"},
      {"schema without the key", Schema("<key name='gtk-theme' type='s'><default>'Adwaita'</default></key>"), nullptr,
       "scheme=(none) light=0"},
      {"key that holds no text", Schema("<key name='color-scheme' type='i'><default>2</default></key>"), nullptr,
       "scheme=(none) light=0"},
  };
  auto self = base::ExecutablePath();
  ASSERT_TRUE(self);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    const std::string data = dir.Join("data"), schemas = data + "/glib-2.0/schemas";
    if (!c.schema.empty()) {
      dir.Write("data/glib-2.0/schemas/org.gnome.desktop.interface.gschema.xml", c.schema);
      base::Command compile;
      compile.program = "glib-compile-schemas";
      compile.args = {schemas};
      auto compiled = base::RunCapture(std::move(compile), std::chrono::seconds(60));
      ASSERT_TRUE(compiled && compiled->status.ok()) << (compiled ? compiled->err : compiled.error().message());
    } else {
      dir.Write("data/empty", "");
    }
    if (c.stored) {
      dir.Write("config/glib-2.0/settings/keyfile",
                std::string("[org/gnome/desktop/interface]\ncolor-scheme=") + c.stored + "\n");
    }
    std::vector<std::string> env;
    for (char** e = environ; *e; e++) {
      std::string_view v(*e);
      if (!v.starts_with("XDG_DATA_DIRS=") && !v.starts_with("XDG_CONFIG_HOME=") &&
          !v.starts_with("GSETTINGS_") && !v.starts_with("G_DEBUG=")) {
        env.emplace_back(v);
      }
    }
    env.insert(env.end(), {std::string(kChild) + "=1", "XDG_DATA_DIRS=" + data, "XDG_CONFIG_HOME=" + dir.Join("config"),
                           "GSETTINGS_BACKEND=keyfile", "G_DEBUG=fatal-criticals"});
    base::Command cmd;
    cmd.program = *self;
    cmd.args = {"--gtest_filter=ThemeChild.PrintsTheFlag"};
    cmd.env = env;
    auto run = base::RunCapture(std::move(cmd), std::chrono::seconds(120));
    ASSERT_TRUE(run) << run.error().message();
    EXPECT_TRUE(run->status.ok()) << run->status.ToString() << "\n" << run->out << run->err;
    EXPECT_NE(run->out.find(std::string(c.printed) + "\n"), std::string::npos) << run->out << run->err;
  }
}

TEST(ThemeWatcher, ReportsEachChangeOnceWithAFreshReading) {
  std::atomic<bool> light = false;
  std::atomic<int> reads = 0;
  std::mutex mu;
  std::vector<bool> seen;
  auto seen_now = [&] {
    std::lock_guard lock(mu);
    return seen;
  };
  ThemeWatcher watcher({.read = [&] { return ++reads, light.load(); },
                        .on_change =
                            [&](bool now) {
                              std::lock_guard lock(mu);
                              seen.push_back(now);
                            },
                        .interval = std::chrono::milliseconds(5)});
  ASSERT_TRUE(testsupport::WaitUntil([&] { return reads.load() >= 1; })) << "the watcher reads the flag when it starts";
  light = true;
  ASSERT_TRUE(testsupport::WaitUntil([&] { return seen_now().size() >= 1; }));
  light = false;
  ASSERT_TRUE(testsupport::WaitUntil([&] { return seen_now().size() >= 2; }));
  watcher.Stop();
  EXPECT_EQ(seen_now(), (std::vector<bool>{true, false}));
}

// The watcher's thread, once it sleeps in its wait.
bool WatcherAsleep() {
  std::error_code ec;
  for (const auto& t : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    auto comm = base::ReadFile(t.path().string() + "/comm");
    auto stat = base::ReadFile(t.path().string() + "/stat");
    if (!comm || *comm != "tray-theme\n" || !stat) continue;
    const size_t end = stat->rfind(')');
    return end != std::string::npos && end + 2 < stat->size() && (*stat)[end + 2] == 'S';
  }
  return false;
}

TEST(ThemeWatcher, StopWakesTheSleepingWatcher) {
  std::atomic<int> reads = 0;
  ThemeWatcher watcher({.read = [&] { return ++reads, false; }, .on_change = nullptr, .interval = std::chrono::hours(1)});
  ASSERT_TRUE(testsupport::WaitUntil(WatcherAsleep));
  watcher.Stop();  // would hang for an hour if the sleep could not be woken
  EXPECT_EQ(reads.load(), 0) << "the first reading comes after the first interval";
}

TEST(ThemeWatcher, AReadingThatThrowsEndsTheWatcherWithAReport) {
  std::atomic<int> reads = 0, reported = 0;
  ThemeWatcher watcher({.read =
                            [&] {
                              if (++reads == 2) throw std::runtime_error("settings broke");
                              return false;
                            },
                        .on_change = nullptr,
                        .interval = std::chrono::milliseconds(5),
                        .on_exception = [&](const std::source_location&) { ++reported; }});
  ASSERT_TRUE(testsupport::WaitUntil([&] { return reported.load() == 1; }));
  watcher.Stop();
  EXPECT_EQ(reads.load(), 2);
}

}  // namespace
}  // namespace quenlor::desktop::tray
