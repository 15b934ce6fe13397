#include "agent/internal/tasks/preview_assets.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "agent/internal/tasks/preview_assets_table.h"
#include "pkg/base/file.h"
#include "pkg/base/process.h"
#include "testsupport/scoped_env.h"
#include "testsupport/tempdir.h"

namespace quenlor::tasks {
namespace {

using testsupport::ScopedEnv;
using testsupport::TempDir;

std::string Read(const std::string& path) {
  auto r = base::ReadFile(path);
  return r ? *r : "<missing " + path + ">";
}

mode_t ModeOf(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

ino_t InodeOf(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return 0;
  return st.st_ino;
}

std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

const AssetMap kSmall = {
    {"fakes/metro.config.cjs", "module.exports = {};"},
    {"fakes/web/prelude.js", "x\n"},
    {"top.js", ""},
};

TEST(PreviewAssets, CarriedGuestAndPlayerFiles) {
  auto guest = assetFiles("guest");
  ASSERT_TRUE(guest) << guest.error().message();
  for (const char* name : {"quenlor-frame-shim.js", "fakes/metro.config.cjs", "fakes/web/prelude.js"}) {
    ASSERT_TRUE(guest->contains(name)) << name;
    EXPECT_EQ(guest->at(name).find('\r'), std::string::npos) << name;
  }
  auto player = assetFiles("mac-player");
  ASSERT_TRUE(player) << player.error().message();
  EXPECT_TRUE(player->contains("qnl-launch.c"));
  EXPECT_FALSE(player->contains("quenlor-frame-shim.js"));

  for (const char* sub : {"nothing-here", "", "gues"}) {
    auto none = assetFiles(sub);
    ASSERT_FALSE(none) << sub;
    EXPECT_EQ(none.error().message(), std::string("no ") + sub + " files in this build");
  }
}

TEST(PreviewAssets, TableToMap) {
  const unsigned char crlf[] = "a\r\nb\r\n\r\nc\r";
  const unsigned char lf[] = "a\nb\n\nc\r";
  const unsigned char other[] = "z";
  const assets::Entry with_crlf[] = {
      {"guest/x/one.js", crlf, sizeof crlf - 1},
      {"guest/two.js", other, 1},
      {"guestother/three.js", other, 1},
      {"mac-player/four.c", other, 1},
  };
  const assets::Entry with_lf[] = {
      {"guest/x/one.js", lf, sizeof lf - 1},
      {"guest/two.js", other, 1},
  };
  auto a = assets::MapOf(with_crlf, std::size(with_crlf), "guest");
  auto b = assets::MapOf(with_lf, std::size(with_lf), "guest");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, (AssetMap{{"x/one.js", "a\nb\n\nc\r"}, {"two.js", "z"}}));
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(filesHash(*a), filesHash(*b));
  EXPECT_FALSE(assets::MapOf(with_crlf, 0, "guest"));
}

TEST(PreviewAssets, HashOfUTF16Units) {
  // Expected values computed over JavaScript strings (charCodeAt units).
  struct Case {
    AssetMap files;
    const char* hash;
  } cases[] = {
      {{}, "811c9dc5"},
      {{{"a.js", "x\n"}}, "d48dd397"},
      {{{"b/\u00e9\U0001F600.js", "\u00fc\U0001F600\n"}, {"a.js", "x\n"}, {"Z", ""}}, "70ae0ff4"},
      {{{"\U0010FFFF", "\u4e2d"}}, "1cf42bd4"},
      // Names sorted by their bytes: U+FF61 before U+1F600, though its
      // UTF-16 unit is the larger one.
      {{{"\uFF61", "1"}, {"\U0001F600", "2"}}, "c08272c2"},
  };
  for (const auto& c : cases) EXPECT_EQ(filesHash(c.files), c.hash);
  EXPECT_NE(filesHash({{"a", "bc"}}), filesHash({{"ab", "c"}}));
}

TEST(PreviewAssets, WritesOnceWithModesAndNewlines) {
  TempDir tmp;
  std::string target = tmp.Join("cache/h1");
  ASSERT_TRUE(writeFilesOnce(target, kSmall));
  EXPECT_EQ(Read(target + "/fakes/metro.config.cjs"), "module.exports = {};\n");
  EXPECT_EQ(Read(target + "/fakes/web/prelude.js"), "x\n");
  EXPECT_EQ(Read(target + "/top.js"), "\n");
  EXPECT_EQ(Read(target + "/.complete"), "");
  EXPECT_EQ(ModeOf(target + "/top.js"), 0644u);
  EXPECT_EQ(ModeOf(target + "/.complete"), 0644u);
  EXPECT_EQ(ModeOf(target + "/fakes/web") & 022, 0u);
  EXPECT_EQ(ModeOf(target) & 077, 0u);

  // A complete folder is left alone: nothing is rewritten.
  ino_t before = InodeOf(target + "/top.js");
  ASSERT_TRUE(writeFilesOnce(target, {{"other.js", "changed"}}));
  EXPECT_EQ(InodeOf(target + "/top.js"), before);
  EXPECT_FALSE(base::FileExists(target + "/other.js"));
  EXPECT_EQ(Entries(tmp.Join("cache")), (std::vector<std::string>{".h1.lock", "h1"}));
}

TEST(PreviewAssets, InterruptedFolderIsReplaced) {
  TempDir tmp;
  std::string target = tmp.Join("h2");
  tmp.Write("h2/stale.js", "old");
  tmp.Write("h2/fakes/web/prelude.js", "half");
  ASSERT_TRUE(writeFilesOnce(target, kSmall));
  EXPECT_FALSE(base::FileExists(target + "/stale.js"));
  EXPECT_EQ(Read(target + "/fakes/web/prelude.js"), "x\n");
  EXPECT_TRUE(base::FileExists(target + "/.complete"));
  EXPECT_EQ(Entries(tmp.path()), (std::vector<std::string>{".h2.lock", "h2"}));
}

TEST(PreviewAssets, UnsafeNamesAreRefused) {
  using namespace std::string_literals;
  // An absolute name aims at a file of the test's own, which must stay as it was.
  TempDir outside;
  const std::string sentinel = outside.Write("keep", "kept");
  for (std::string name : {""s, sentinel, ".."s, "../x.js"s, "a/../../x.js"s, "a/.."s, "fakes/../../x"s, "x.js\0.."s}) {
    TempDir tmp;
    AssetMap files = kSmall;
    files[name] = "evil";
    auto st = writeFilesOnce(tmp.Join("h3"), files);
    ASSERT_FALSE(st) << name;
    EXPECT_TRUE(st.error().message().starts_with("unsafe file name \"")) << st.error().message();
    if (name.find('\0') == std::string::npos) {
      EXPECT_EQ(st.error().message(), "unsafe file name \"" + name + "\"");
    }
    EXPECT_TRUE(Entries(tmp.path()).empty()) << name;
    EXPECT_EQ(Read(sentinel), "kept") << name;
    EXPECT_FALSE(base::FileExists(tmp.Join("x.js")));
  }
  // Names that merely contain dots are fine.
  TempDir tmp;
  ASSERT_TRUE(writeFilesOnce(tmp.Join("h4"), {{"a..b/..c.js", "1"}, {".x/y", "2"}}));
  EXPECT_EQ(Read(tmp.Join("h4/a..b/..c.js")), "1\n");
}

TEST(PreviewAssets, FailedWriteLeavesNoFolder) {
  TempDir tmp;
  // "a" is written as a file, so "a/b" cannot get its folder.
  auto st = writeFilesOnce(tmp.Join("h5"), {{"a", "1"}, {"a/b", "2"}});
  ASSERT_FALSE(st);
  EXPECT_TRUE(Entries(tmp.path()).empty());

  tmp.Write("blocker", "");
  auto under_file = writeFilesOnce(tmp.Join("blocker/h6"), kSmall);
  EXPECT_FALSE(under_file);
}

TEST(PreviewAssets, ConcurrentWritersShareOneFolder) {
  for (int round = 0; round < 5; ++round) {
    TempDir tmp;
    std::string target = tmp.Join("h7");
    // An interrupted older write is there too, so the writers race to clear it.
    tmp.Write("h7/stale.js", "old");
    constexpr int kWriters = 6;
    std::vector<base::Status> results(kWriters);
    std::vector<std::thread> threads;
    for (int i = 0; i < kWriters; ++i) {
      threads.emplace_back([&, i] { results[i] = writeFilesOnce(target, kSmall); });
    }
    for (auto& t : threads) t.join();
    for (const auto& r : results) EXPECT_TRUE(r) << r.error().message();
    EXPECT_EQ(Entries(tmp.path()), (std::vector<std::string>{".h7.lock", "h7"}));
    EXPECT_EQ(Entries(target), (std::vector<std::string>{".complete", "fakes", "top.js"}));
    EXPECT_EQ(Read(target + "/fakes/metro.config.cjs"), "module.exports = {};\n");
  }
}

TEST(PreviewAssets, CompleteFolderOthersCouldWriteIsNotTrusted) {
  struct Case {
    const char* what;
    void (*spoil)(const std::string& target);
  } cases[] = {
      {"folder open to all", [](const std::string& t) { chmod(t.c_str(), 0777); }},
      {"sub-folder writable by the group", [](const std::string& t) { chmod((t + "/fakes").c_str(), 0775); }},
      {"file writable by others", [](const std::string& t) { chmod((t + "/top.js").c_str(), 0646); }},
      // The link aims beside the folder, at a file of the test's own that
      // a write through the link would change.
      {"symbolic link planted",
       [](const std::string& t) {
         unlink((t + "/fakes/metro.config.cjs").c_str());
         ASSERT_EQ(symlink((t + "/../sentinel").c_str(), (t + "/fakes/metro.config.cjs").c_str()), 0);
       }},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    const std::string sentinel = tmp.Write("sentinel", "kept");
    std::string target = tmp.Join("h8");
    ASSERT_TRUE(writeFilesOnce(target, kSmall));
    tmp.Write("h8/planted.js", "evil");
    c.spoil(target);
    ASSERT_TRUE(writeFilesOnce(target, kSmall)) << c.what;
    EXPECT_FALSE(base::FileExists(target + "/planted.js")) << c.what;
    EXPECT_EQ(Read(target + "/fakes/metro.config.cjs"), "module.exports = {};\n") << c.what;
    EXPECT_EQ(ModeOf(target) & 077, 0u) << c.what;
    EXPECT_EQ(ModeOf(target + "/top.js"), 0644u) << c.what;
    EXPECT_EQ(Read(sentinel), "kept") << c.what;
  }
}

TEST(PreviewAssets, InstallsGuestFilesInThePrivateFolder) {
  TempDir tmp;
  ScopedEnv runtime("XDG_RUNTIME_DIR", tmp.path());
  auto guest = assetFiles("guest");
  ASSERT_TRUE(guest);
  std::string folder = tmp.Join("quenlor/quenlor-frame-fakes/" + filesHash(*guest));

  auto first = installPreviewFakes();
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(*first, folder + "/fakes/metro.config.cjs");
  EXPECT_EQ(Read(*first), guest->at("fakes/metro.config.cjs") +
                              (guest->at("fakes/metro.config.cjs").ends_with("\n") ? "" : "\n"));
  EXPECT_EQ(ModeOf(tmp.Join("quenlor/quenlor-frame-fakes")), 0700u);
  EXPECT_TRUE(base::FileExists(folder + "/.complete"));

  ino_t before = InodeOf(*first);
  auto second = installPreviewFakes();
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(InodeOf(*second), before);

  // A folder of fakes opened to others is closed again before use.
  ASSERT_EQ(chmod(tmp.Join("quenlor/quenlor-frame-fakes").c_str(), 0777), 0);
  ASSERT_TRUE(installPreviewFakes());
  EXPECT_EQ(ModeOf(tmp.Join("quenlor/quenlor-frame-fakes")), 0700u);
}

// The installed copy stands on its own: node loads its Metro config for a
// project and the config points at the installed prelude and folder.
TEST(PreviewAssets, InstalledMetroConfigRunsUnderNode) {
  if (!base::FileExists("/usr/bin/node")) GTEST_SKIP() << "node is not installed";
  TempDir tmp;
  ScopedEnv runtime("XDG_RUNTIME_DIR", tmp.path());
  auto config = installPreviewFakes();
  ASSERT_TRUE(config) << config.error().message();
  std::string folder = base::DirName(base::DirName(*config));

  std::string project = tmp.Join("my project");
  tmp.Write("my project/node_modules/expo/metro-config.js",
            "module.exports = { getDefaultConfig: (root) => ({ projectRoot: root, resolver: {} }) };\n");
  tmp.Write("my project/node_modules/expo/build/Expo.fx.js", "require('./winter');\n");
  std::string script = tmp.Write("probe.cjs", R"(
const path = require('path');
require(process.argv[2]).then((c) => {
  const fx = path.join(c.projectRoot, 'node_modules/expo/build/Expo.fx.js');
  const r = c.resolver.resolveRequest({ originModulePath: fx, resolveRequest() { throw new Error('no'); } }, './winter', 'web');
  console.log(JSON.stringify({ root: c.projectRoot, prelude: r.filePath, watch: c.watchFolders }));
}, (e) => { console.error(e); process.exit(1); });
)");
  base::Command cmd;
  cmd.program = "/usr/bin/node";
  cmd.args = {script, *config};
  cmd.env = std::vector<std::string>{"QUENLOR_FRAME_PROJECT_ROOT=" + project, "PATH=/usr/bin:/bin"};
  auto out = base::RunCapture(cmd, std::chrono::seconds(60));
  ASSERT_TRUE(out) << out.error().message();
  ASSERT_EQ(out->status.code, 0) << out->err;
  EXPECT_EQ(out->out, "{\"root\":\"" + project + "\",\"prelude\":\"" + folder + "/fakes/web/prelude.js\",\"watch\":[\"" +
                          folder + "\"]}\n");
}

TEST(PreviewAssets, InstallFailureIsWorded) {
  TempDir tmp;
  ScopedEnv runtime("XDG_RUNTIME_DIR", tmp.path());
  tmp.Write("quenlor/quenlor-frame-fakes", "not a folder");
  ASSERT_EQ(chmod(tmp.Join("quenlor").c_str(), 0700), 0);
  auto r = installPreviewFakes();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("couldn't install the Run App fakes: ")) << r.error().message();
}

}  // namespace
}  // namespace quenlor::tasks
