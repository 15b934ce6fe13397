// Offline exports run against a fake npx on PATH that writes what the Expo
// and React Native tools write; the archives are read back with libarchive.
#include "agent/internal/offlineexport/offlineexport.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <filesystem>
#include <map>

#include "pkg/base/file.h"
#include "testsupport/tempdir.h"

namespace quenlor::offlineexport {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::TempDir;
using testsupport::WaitUntil;

// The fake tool: its behaviour is chosen by files in the project folder.
// "fail" makes it print 15 lines and exit 1; "long" makes it print a line
// of 70,000 bytes and exit 3; "fifo" puts a pipe among the Expo assets;
// "hold" makes it wait until
// "release" appears; "tree" makes it start a helper that ignores SIGTERM,
// note the helper's pid in "helper.pid" and wait; "meta" is copied to
// metadata.json in the export folder.
constexpr const char* kFakeNpx = R"(#!/bin/sh
echo "npx $*"
echo "CI=$CI FORCE_COLOR=$FORCE_COLOR"
if [ -e fail ]; then i=1; while [ $i -le 15 ]; do echo "line $i"; i=$((i+1)); done; exit 1; fi
if [ -e long ]; then echo start; head -c 70000 /dev/zero | tr '\0' x; echo; exit 3; fi
if [ -e tree ]; then
  sh -c 'trap "" TERM; echo $$ > helper.pid.tmp; mv helper.pid.tmp helper.pid; while :; do sleep 1; done' &
  wait
fi
if [ -e hold ]; then while [ ! -e release ]; do sleep 0.02; done; fi
if [ "$1" = expo ]; then
  mkdir -p .quenlor-export/_expo/static/js/ios .quenlor-export/_expo/static/js/android .quenlor-export/assets
  echo "ios bundle" > .quenlor-export/_expo/static/js/ios/index.js
  echo "android bundle" > .quenlor-export/_expo/static/js/android/index.js
  echo "png" > .quenlor-export/assets/abc
  echo "not listed" > .quenlor-export/assetmap.json
  if [ -e fifo ]; then mkfifo .quenlor-export/assets/pipe; fi
  if [ -e meta ]; then cp meta .quenlor-export/metadata.json; else
  echo '{"version":0,"fileMetadata":{"android":{"bundle":"_expo/static/js/android/index.js","assets":[{"path":"assets/abc","ext":"png"}]},"ios":{"bundle":"_expo/static/js/ios/index.js","assets":[{"path":"assets/abc","ext":"png"}]}}}' > .quenlor-export/metadata.json
  fi
  exit 0
fi
# react-native bundle --platform P --dev false --entry-file E --bundle-output O --assets-dest D
while [ $# -gt 0 ]; do case "$1" in --bundle-output) out=$2; shift;; --assets-dest) dest=$2; shift;; esac; shift; done
echo "bundle" > "$out"
mkdir -p "$dest/drawable" && echo "img" > "$dest/drawable/icon.png"
)";

struct Fixture {
  TempDir tmp;
  std::string bin, project, home;
  Manager m;
  Fixture() {
    bin = tmp.Join("bin");
    home = tmp.Join("home");
    fs::create_directories(home);
    project = tmp.Join("app");
    tmp.Write("bin/npx", kFakeNpx);
    fs::permissions(bin + "/npx", fs::perms::owner_all);
    fs::create_directories(project);
    m.Env = [bin = bin, home = home] {
      return std::vector<std::string>{"PATH=" + bin + ":/usr/bin:/bin", "CI=0", "HOME=" + home};
    };
  }
  Status wait(const std::string& id) {
    EXPECT_TRUE(WaitUntil([&] { return m.Status(id) && m.Status(id)->State != kRunning; }, 30s));
    return m.Status(id).value_or(Status{});
  }
};

std::map<std::string, std::pair<std::string, int>> readTar(const std::string& path) {
  std::map<std::string, std::pair<std::string, int>> out;
  struct archive* a = archive_read_new();
  archive_read_support_format_tar(a);
  if (archive_read_open_filename(a, path.c_str(), 16384) != ARCHIVE_OK) {
    archive_read_free(a);
    return out;
  }
  archive_entry* e;
  while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
    std::string data(static_cast<size_t>(archive_entry_size(e)), '\0');
    archive_read_data(a, data.data(), data.size());
    out[archive_entry_pathname(e)] = {data, static_cast<int>(archive_entry_mode(e))};
  }
  archive_read_free(a);
  return out;
}

TEST(Commands, LinesAndRefusals) {
  struct Case {
    Options opts;
    std::vector<std::string> want;
    std::string err;
  } cases[] = {
      {{"expo", {}, ""}, {"npx expo export --no-bytecode --output-dir .quenlor-export --platform all"}, ""},
      {{"expo", {"android"}, ""}, {"npx expo export --no-bytecode --output-dir .quenlor-export --platform android"}, ""},
      {{"expo", {"ios", "android"}, ""}, {"npx expo export --no-bytecode --output-dir .quenlor-export --platform all"}, ""},
      {{"react-native", {"ios", "ios", "android"}, ""},
       {"npx react-native bundle --platform ios --dev false --entry-file index.js --bundle-output "
        ".quenlor-export/ios/index.bundle --assets-dest .quenlor-export/ios",
        "npx react-native bundle --platform android --dev false --entry-file index.js --bundle-output "
        ".quenlor-export/android/index.bundle --assets-dest .quenlor-export/android"},
       ""},
      {{"react-native", {"android"}, "src/main-app_1.tsx"},
       {"npx react-native bundle --platform android --dev false --entry-file src/main-app_1.tsx --bundle-output "
        ".quenlor-export/android/index.bundle --assets-dest .quenlor-export/android"},
       ""},
      {{"react-native", {}, "/etc/passwd"}, {}, "bad entry file \"/etc/passwd\""},
      {{"react-native", {}, "a/../b.js"}, {}, "bad entry file \"a/../b.js\""},
      {{"react-native", {}, "my app.js"}, {}, "bad entry file \"my app.js\""},
      {{"react-native", {}, "x;rm -rf ~"}, {}, "bad entry file \"x;rm -rf ~\""},
      {{"Expo", {}, ""}, {}, "unsupported project type \"Expo\""},
      {{"expo", {"web"}, ""}, {}, "unknown platform \"web\""},
      // The platforms are checked before the type.
      {{"flutter", {"IOS"}, ""}, {}, "unknown platform \"IOS\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.opts.Type + " " + c.opts.EntryFile);
    auto got = Commands(c.opts);
    if (!c.err.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.err);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(Manager, StartRefusesBeforeAnyJobExists) {
  Fixture f;
  f.tmp.Write("file.txt", "x");
  auto bad = f.m.Start(f.project, {"react-native", {}, "../x.js"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "bad entry file \"../x.js\"");
  auto notDir = f.m.Start(f.tmp.Join("file.txt"), {"expo", {}, ""});
  ASSERT_FALSE(notDir);
  EXPECT_EQ(notDir.error().message(), "not a folder: " + f.tmp.Join("file.txt"));
  EXPECT_FALSE(f.m.Status("0123456789abcdef"));
  EXPECT_FALSE(fs::exists(f.project + "/.quenlor"));
}

TEST(Manager, ExpoExportPacksTheBundleAndAssetsAndMarksTheProject) {
  Fixture f;
  // Leftovers of an earlier export go first.
  f.tmp.Write("app/.quenlor-export/stale.txt", "old");
  f.tmp.Write("app/.quenlor/offline-export.log", "old log\n");
  // Only iOS is asked for; the bundles come from what the metadata lists.
  auto id = f.m.Start(f.project, {"expo", {"ios"}, ""});
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(id->size(), 16u);
  Status s = f.wait(*id);
  ASSERT_EQ(s.State, kDone) << s.Error;
  EXPECT_EQ(s.ID, *id);
  EXPECT_EQ(s.ExitCode, 0);
  EXPECT_EQ(s.Archive, f.project + "/.quenlor/offline-export.tar");
  EXPECT_EQ(s.ArchiveSize, fs::file_size(s.Archive));
  EXPECT_EQ(s.BundleIOS, "_expo/static/js/ios/index.js");
  EXPECT_EQ(s.BundleAndroid, "_expo/static/js/android/index.js");
  // The command's environment: CI and FORCE_COLOR set last win over the
  // hook's; the old log is gone.
  EXPECT_EQ(s.LogTail,
            "npx expo export --no-bytecode --output-dir .quenlor-export --platform ios\nCI=1 FORCE_COLOR=0");
  // The listed files once each (the asset is listed for both platforms),
  // nothing the metadata does not name.
  auto tar = readTar(s.Archive);
  std::vector<std::string> names;
  for (const auto& [n, _] : tar) names.push_back(n);
  EXPECT_EQ(names, (std::vector<std::string>{"_expo/static/js/android/index.js", "_expo/static/js/ios/index.js",
                                             "assets/abc", "metadata.json"}));
  EXPECT_EQ(tar["_expo/static/js/ios/index.js"].first, "ios bundle\n");
  EXPECT_EQ(tar["assets/abc"].first, "png\n");
  EXPECT_EQ(tar["_expo/static/js/ios/index.js"].second, 0100644);
  EXPECT_FALSE(fs::exists(s.Archive + ".part"));
  EXPECT_TRUE(fs::exists(f.project + "/.quenlor-offline.marker"));
  EXPECT_FALSE(fs::exists(f.project + "/.quenlor-export/stale.txt"));
}

TEST(Manager, ReactNativeExportOfOnePlatform) {
  Fixture f;
  auto id = f.m.Start(f.project, {"react-native", {"ios"}, ""});
  ASSERT_TRUE(id);
  Status s = f.wait(*id);
  ASSERT_EQ(s.State, kDone) << s.Error;
  EXPECT_EQ(s.BundleIOS, "ios/index.bundle");
  EXPECT_EQ(s.BundleAndroid, "");
  auto tar = readTar(s.Archive);
  std::vector<std::string> names;
  for (const auto& [n, _] : tar) names.push_back(n);
  EXPECT_EQ(names, (std::vector<std::string>{"ios/drawable/icon.png", "ios/index.bundle"}));
}

TEST(Manager, FailuresEndTheJobWithTheirSentence) {
  const std::string bundle = R"({"fileMetadata":{"ios":{"bundle":"_expo/static/js/ios/index.js","assets":[{"path":)";
  struct Case {
    std::string name, meta, flag;  // flag: a file that tells the fake tool what to do
    std::string error;
    int code;
  } cases[] = {
      {"exit status", "", "fail", "Build failed (exit 1).", 1},
      {"outside the export folder", bundle + R"("assets/../../x"}]}}})", "",
       "export lists a file outside the export folder: assets/../../x", 0},
      {"absolute asset", bundle + R"("/etc/hostname"}]}}})", "",
       "export lists a file outside the export folder: /etc/hostname", 0},
      {"asset without a path", bundle + R"(null}]}}})", "", "export lists a file outside the export folder: ", 0},
      // A name with dots that is no parent step stays inside.
      {"dots in a name", bundle + R"("assets/..abc"}]}}})", "", "export is missing assets/..abc", 0},
      {"mistyped asset path", bundle + R"(7}]}}})", "",
       "Could not read the export's metadata.json: fileMetadata.ios.assets[].path is a number, not a string", 0},
      {"not an object", "[]", "", "Could not read the export's metadata.json: the metadata is an array, not an object",
       0},
      {"missing file", R"({"fileMetadata":{"android":{"bundle":"android.hbc"}}})", "", "export is missing android.hbc",
       0},
      {"no bundle", R"({"fileMetadata":{"web":{"bundle":"web.js"}}})", "", "export produced no ios or android bundle",
       0},
      {"bad metadata", "{not json", "", "Could not read the export's metadata.json: invalid JSON", 0},
      {"a listed pipe", bundle + R"("assets/pipe"}]}}})", "fifo", "Could not package the bundle: ", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    if (!c.flag.empty()) f.tmp.Write("app/" + c.flag, "");
    if (!c.meta.empty()) f.tmp.Write("app/meta", c.meta);
    // An archive of an earlier export goes first.
    f.tmp.Write("app/.quenlor/offline-export.tar", "old archive");
    auto id = f.m.Start(f.project, {"expo", {}, ""});
    ASSERT_TRUE(id);
    Status s = f.wait(*id);
    EXPECT_EQ(s.State, kFailed);
    EXPECT_EQ(s.ExitCode, c.code);
    EXPECT_TRUE(s.Error.starts_with(c.error)) << s.Error;
    EXPECT_EQ(s.Error.find("\n\n"), s.Error.find("\n\n" + s.LogTail)) << s.Error;
    EXPECT_TRUE(s.Archive.empty());
    EXPECT_FALSE(fs::exists(f.project + "/.quenlor/offline-export.tar"));
    EXPECT_FALSE(fs::exists(f.project + "/.quenlor/offline-export.tar.part"));
    EXPECT_FALSE(fs::exists(f.project + "/.quenlor-offline.marker"));
  }

  // The error ends with the log's last 12 lines, and the tail comes from the
  // log's last 64 KiB only.
  Fixture f;
  f.tmp.Write("app/fail", "");
  Status s = f.wait(*f.m.Start(f.project, {"expo", {}, ""}));
  EXPECT_EQ(s.Error, "Build failed (exit 1).\n\nline 4\nline 5\nline 6\nline 7\nline 8\nline 9\nline 10\n"
                     "line 11\nline 12\nline 13\nline 14\nline 15");
  EXPECT_EQ(s.LogTail, s.Error.substr(s.Error.find("\n\n") + 2));
  Fixture g;
  g.tmp.Write("app/long", "");
  s = g.wait(*g.m.Start(g.project, {"react-native", {"android"}, ""}));
  EXPECT_EQ(s.ExitCode, 3);
  EXPECT_EQ(s.LogTail, std::string(64 * 1024 - 1, 'x'));
}

TEST(Manager, AFolderRunsOneJobAtATime) {
  Fixture f;
  f.tmp.Write("app/hold", "");
  auto a = f.m.Start(f.project, {"expo", {}, ""});
  auto b = f.m.Start(f.project, {"react-native", {"android"}, ""});
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(f.m.Status(*a)->State, kRunning);
  f.tmp.Write("app/release", "");
  ASSERT_EQ(f.wait(*a).State, kDone);
  auto c = f.m.Start(f.project, {"expo", {}, ""});
  ASSERT_TRUE(c);
  EXPECT_NE(*c, *a);
  f.wait(*c);
}

// Whether the process has ended (gone, or a zombie nobody reaped yet).
bool ended(pid_t pid) {
  auto stat = base::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  auto close = stat->rfind(')');
  return close != std::string::npos && stat->size() > close + 2 && (*stat)[close + 2] == 'Z';
}

TEST(Manager, TheLimitAndTheAgentsStopEndTheCommandsWholeTree) {
  // The limit passes while the command runs: the command and what it started
  // are stopped, also a helper that ignores SIGTERM, and the command's own
  // status does not count.
  Fixture g;
  g.tmp.Write("app/tree", "");
  g.m.Limit = 2s;
  auto t = g.m.Start(g.project, {"expo", {}, ""});
  ASSERT_TRUE(t);
  Status s = g.wait(*t);
  EXPECT_EQ(s.State, kFailed);
  EXPECT_EQ(s.ExitCode, -1);
  EXPECT_TRUE(s.Error.starts_with("Build timed out after 10 min.\n\n")) << s.Error;
  auto pid = base::ReadFile(g.project + "/helper.pid");
  ASSERT_TRUE(pid) << "the helper did not start within the limit";
  EXPECT_TRUE(WaitUntil([&] { return ended(std::stoi(*pid)); })) << "helper " << *pid << " outlived the build";

  // The agent's stop ends a running build; after Wait no export starts.
  Fixture h;
  h.tmp.Write("app/tree", "");
  auto r = h.m.Start(h.project, {"expo", {}, ""});
  ASSERT_TRUE(r);
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(h.project + "/helper.pid"); }));
  h.m.Stop.Raise();
  h.m.Wait();
  s = h.m.Status(*r).value_or(Status{});
  EXPECT_EQ(s.State, kFailed);
  EXPECT_EQ(s.ExitCode, -1);
  EXPECT_TRUE(s.Error.starts_with("The agent stopped before the build finished.")) << s.Error;
  pid = base::ReadFile(h.project + "/helper.pid");
  ASSERT_TRUE(pid);
  EXPECT_TRUE(WaitUntil([&] { return ended(std::stoi(*pid)); })) << "helper " << *pid << " outlived the agent's stop";
  auto again = h.m.Start(h.project, {"expo", {}, ""});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "the agent is stopping");
}

TEST(Manager, AFinishedJobIsDroppedAnHourLaterByTheNextStart) {
  Fixture f;
  auto now = std::chrono::system_clock::now();
  f.m.Now = [&] { return now; };
  f.tmp.Write("app/fail", "");
  auto id = f.m.Start(f.project, {"expo", {}, ""});
  ASSERT_TRUE(id);
  f.wait(*id);
  now += 59min;
  fs::create_directories(f.tmp.Join("other"));
  auto other = f.m.Start(f.tmp.Join("other"), {"expo", {}, ""});
  ASSERT_TRUE(other);
  EXPECT_TRUE(f.m.Status(*id));
  f.wait(*other);
  now += 2min;
  ASSERT_TRUE(f.m.Start(f.tmp.Join("other"), {"expo", {}, ""}));
  EXPECT_FALSE(f.m.Status(*id));
}

void setMtime(const std::string& path, std::chrono::seconds ago) {
  auto t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() - ago);
  struct utimbuf u{t, t};
  ASSERT_EQ(::utime(path.c_str(), &u), 0) << path;
}

TEST(Stale, NewerFilesOutsideTheSkippedFolders) {
  struct Case {
    std::string name, newer;
    Staleness want;
  } cases[] = {
      {"nothing newer", "", {false, true}},
      {"a source file", "src/App.tsx", {true, true}},
      {"dependencies", "node_modules/x/index.js", {false, true}},
      {"git", ".git/index", {false, true}},
      {"expo cache", ".expo/state.json", {false, true}},
      {"system store", ".quenlor/tasks.json", {false, true}},
      {"system output", ".quenlor-export/ios/index.bundle", {false, true}},
      {"a file named like the skipped folders", "src/node_modules", {false, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    d.Write("src/App.tsx", "old");
    setMtime(d.Join("src/App.tsx"), 100s);
    d.Write(".quenlor-offline.marker", "");
    setMtime(d.Join(".quenlor-offline.marker"), 50s);
    if (!c.newer.empty()) d.Write(c.newer, "new");
    auto got = Stale(d.path());
    EXPECT_EQ(got.stale, c.want.stale);
    EXPECT_EQ(got.known, c.want.known);
  }
  // Links are not followed: neither a link to a newer file nor one to a
  // folder that holds one counts.
  TempDir elsewhere, linked;
  elsewhere.Write("new.txt", "new");
  linked.Write("src/App.tsx", "old");
  setMtime(linked.Join("src/App.tsx"), 100s);
  linked.Write(".quenlor-offline.marker", "");
  setMtime(linked.Join(".quenlor-offline.marker"), 50s);
  fs::create_symlink(elsewhere.Join("new.txt"), linked.Join("src/new.txt"));
  fs::create_symlink(elsewhere.path(), linked.Join("shared"));
  auto viaLinks = Stale(linked.path());
  EXPECT_FALSE(viaLinks.stale);
  EXPECT_TRUE(viaLinks.known);

  TempDir never;
  never.Write("App.tsx", "x");
  auto got = Stale(never.path());
  EXPECT_FALSE(got.stale);
  EXPECT_FALSE(got.known);
  // A walk over its budget gives up without an answer.
  TempDir slow;
  slow.Write(".quenlor-offline.marker", "");
  slow.Write("a/b.txt", "x");
  setMtime(slow.Join("a/b.txt"), 100s);
  got = StaleWithin(slow.path(), std::chrono::nanoseconds(-1));
  EXPECT_FALSE(got.stale);
  EXPECT_FALSE(got.known);
}

}  // namespace
}  // namespace quenlor::offlineexport
