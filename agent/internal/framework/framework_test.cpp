#include "agent/internal/framework/framework.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <thread>

#include "agent/internal/framework/guide_texts.h"
#include "pkg/base/file.h"
#include "testsupport/log_records.h"
#include "testsupport/tempdir.h"

namespace quenlor::framework {
namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;

std::string read(const std::string& path) {
  auto r = base::ReadFile(path);
  return r ? *r : std::string("<missing>");
}

// Sets the guides folder for one test and clears it afterwards, so tests
// that need no folder see none.
class GuidesDirScope {
 public:
  explicit GuidesDirScope(std::string dir) { SetGuidesDir(std::move(dir)); }
  ~GuidesDirScope() {
    SetGuidesDir("");
    SetAppGuideForTest("");
  }
};

struct stat statOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st;
}

TEST(GuideTexts, MarkersAndLineEnds) {
  std::string_view platform = EmbeddedPlatformGuide(), app = EmbeddedAppGuide();
  EXPECT_TRUE(platform.starts_with(
      "<!-- quenlor-framework v6 \u2014 managed by Quenlor; do not edit by hand -->\n"
      "# Quenlor \u2014 platform capabilities for AI agents\n"));
  EXPECT_EQ(platform.find('\r'), std::string_view::npos);
  EXPECT_TRUE(platform.ends_with("\n"));

  EXPECT_TRUE(app.starts_with("<!-- managed by Quenlor; do not edit by hand -->\r\n# "));
  EXPECT_TRUE(app.ends_with("\r\n"));
  // Every line feed of the app guide follows a carriage return, and no
  // carriage return stands alone.
  for (size_t i = 0; i < app.size(); ++i) {
    if (app[i] == '\n') {
      ASSERT_TRUE(i > 0 && app[i - 1] == '\r') << "bare LF at " << i;
    }
    if (app[i] == '\r') {
      ASSERT_TRUE(i + 1 < app.size() && app[i + 1] == '\n') << "bare CR at " << i;
    }
  }
}

TEST(Guides, NoFolderGivesNothing) {
  SetGuidesDir("");
  auto [platform, app] = Guides();
  EXPECT_EQ(platform, "");
  EXPECT_EQ(app, "");
  EXPECT_TRUE(GuideEnv().empty());
}

TEST(Guides, WritesBothAndGivesTheEnvironment) {
  TempDir tmp;
  std::string dir = tmp.Join("cfg/guides");
  GuidesDirScope scope(dir);
  auto [platform, app] = Guides();
  EXPECT_EQ(platform, dir + "/QUENLOR.md");
  EXPECT_EQ(app, dir + "/QUENLOR-APP-GUIDE.md");
  EXPECT_EQ(read(platform), EmbeddedPlatformGuide());
  EXPECT_EQ(read(app), EmbeddedAppGuide());
  EXPECT_EQ(statOf(dir).st_mode & 0777, 0755u);
  EXPECT_EQ(statOf(platform).st_mode & 0777, 0644u);
  EXPECT_EQ(statOf(app).st_mode & 0777, 0644u);
  EXPECT_FALSE(fs::exists(platform + ".tmp"));
  EXPECT_EQ(GuideEnv(), (std::vector<std::string>{"QUENLOR_GUIDE=" + platform, "QUENLOR_APP_GUIDE=" + app}));
}

TEST(Guides, RewritesAnEditedFileAndLeavesAnUnchangedOneAlone) {
  TempDir tmp;
  GuidesDirScope scope(tmp.path());
  auto [platform, app] = Guides();
  ASSERT_FALSE(platform.empty());
  ASSERT_FALSE(app.empty());
  struct stat appBefore = statOf(app);

  ASSERT_TRUE(base::WriteFileAtomic(platform, "edited by hand\n", 0644));
  struct stat editedBefore = statOf(platform);
  auto again = Guides();
  EXPECT_EQ(again.first, platform);
  EXPECT_EQ(read(platform), EmbeddedPlatformGuide());
  EXPECT_NE(statOf(platform).st_ino, editedBefore.st_ino);  // replaced by rename

  struct stat appAfter = statOf(app);
  EXPECT_EQ(appAfter.st_ino, appBefore.st_ino);
  EXPECT_EQ(appAfter.st_mtim.tv_sec, appBefore.st_mtim.tv_sec);
  EXPECT_EQ(appAfter.st_mtim.tv_nsec, appBefore.st_mtim.tv_nsec);

  // A program whose text changed replaces the file on its next call.
  SetAppGuideForTest("<!-- managed by Quenlor; do not edit by hand -->\r\n# New\r\n");
  EXPECT_EQ(Guides().second, app);
  EXPECT_EQ(read(app), "<!-- managed by Quenlor; do not edit by hand -->\r\n# New\r\n");
}

TEST(Guides, OneFileFailingLeavesTheOther) {
  TempDir tmp;
  GuidesDirScope scope(tmp.path());
  // A folder where the app guide should be cannot be replaced by a file.
  fs::create_directories(tmp.Join("QUENLOR-APP-GUIDE.md/inside"));
  auto [platform, app] = Guides();
  EXPECT_EQ(platform, tmp.Join("QUENLOR.md"));
  EXPECT_EQ(app, "");
  EXPECT_FALSE(fs::exists(tmp.Join("QUENLOR-APP-GUIDE.md.tmp")));
  EXPECT_EQ(GuideEnv(), (std::vector<std::string>{"QUENLOR_GUIDE=" + platform}));
}

TEST(Guides, FolderThatCannotBeMadeGivesNothing) {
  TempDir tmp;
  tmp.Write("file", "x");
  GuidesDirScope scope(tmp.Join("file/guides"));
  auto [platform, app] = Guides();
  EXPECT_EQ(platform, "");
  EXPECT_EQ(app, "");
}

TEST(Guides, ConcurrentCallersNeverSeeAPartialFile) {
  TempDir tmp;
  GuidesDirScope scope(tmp.path());
  ASSERT_FALSE(Guides().first.empty());
  std::atomic<bool> bad{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        if (t % 2 == 0) {
          // An editor spoils the file (writing its own temporary file and
          // renaming it over); the callers must put it back whole.
          std::string own = tmp.Join("edit-" + std::to_string(t));
          tmp.Write("edit-" + std::to_string(t), "spoiled " + std::to_string(i));
          fs::rename(own, tmp.Join("QUENLOR.md"));
        }
        auto [platform, app] = Guides();
        if (platform.empty() || app.empty()) bad = true;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(bad);
  Guides();
  EXPECT_EQ(read(tmp.Join("QUENLOR.md")), EmbeddedPlatformGuide());
  EXPECT_EQ(read(tmp.Join("QUENLOR-APP-GUIDE.md")), EmbeddedAppGuide());
  EXPECT_FALSE(fs::exists(tmp.Join("QUENLOR.md.tmp")));
}

TEST(ProjectHasAgentGuide, NeedsTheBlockAndTheFile) {
  const std::string block = "<!-- quenlor-agents:begin -->\n@.quenlor/agents/QUENLOR.md\n<!-- quenlor-agents:end -->\n";
  struct Case {
    const char* name;
    const char* local;  // CLAUDE.local.md, null for none
    bool guideFile;
    bool want;
  };
  const Case cases[] = {
      {"block and file", block.c_str(), true, true},
      {"block without the file", block.c_str(), false, false},
      {"file without CLAUDE.local.md", nullptr, true, false},
      {"import without the begin marker", "@.quenlor/agents/QUENLOR.md\n", true, false},
      {"begin marker without the import", "<!-- quenlor-agents:begin -->\n", true, false},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    if (c.local) tmp.Write("CLAUDE.local.md", c.local);
    if (c.guideFile) tmp.Write(".quenlor/agents/QUENLOR.md", "# agents\n");
    EXPECT_EQ(ProjectHasAgentGuide(tmp.path()), c.want) << c.name;
  }
  EXPECT_FALSE(ProjectHasAgentGuide(""));
}

}  // namespace
}  // namespace quenlor::framework
