#include "agent/internal/framework/framework.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <thread>

#include "agent/internal/framework/guide_texts.h"
#include "pkg/base/file.h"
#include "pkg/base/process.h"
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
  const Guides guides({});
  auto [platform, app] = guides.Write();
  EXPECT_EQ(platform, "");
  EXPECT_EQ(app, "");
  EXPECT_TRUE(guides.Env().empty());
}

TEST(Guides, WritesBothAndGivesTheEnvironment) {
  TempDir tmp;
  std::string dir = tmp.Join("cfg/guides");
  const Guides guides({.Dir = dir});
  auto [platform, app] = guides.Write();
  EXPECT_EQ(platform, dir + "/QUENLOR.md");
  EXPECT_EQ(app, dir + "/QUENLOR-APP-GUIDE.md");
  EXPECT_EQ(read(platform), EmbeddedPlatformGuide());
  EXPECT_EQ(read(app), EmbeddedAppGuide());
  EXPECT_EQ(statOf(dir).st_mode & 0777, 0755u);
  EXPECT_EQ(statOf(platform).st_mode & 0777, 0644u);
  EXPECT_EQ(statOf(app).st_mode & 0777, 0644u);
  EXPECT_FALSE(fs::exists(platform + ".tmp"));
  EXPECT_EQ(guides.Env(), (std::vector<std::string>{"QUENLOR_GUIDE=" + platform, "QUENLOR_APP_GUIDE=" + app}));
}

TEST(Guides, RewritesAnEditedFileAndLeavesAnUnchangedOneAlone) {
  TempDir tmp;
  const Guides guides({.Dir = tmp.path()});
  auto [platform, app] = guides.Write();
  ASSERT_FALSE(platform.empty());
  ASSERT_FALSE(app.empty());
  struct stat appBefore = statOf(app);

  ASSERT_TRUE(base::WriteFileAtomic(platform, "edited by hand\n", 0644));
  struct stat editedBefore = statOf(platform);
  auto again = guides.Write();
  EXPECT_EQ(again.first, platform);
  EXPECT_EQ(read(platform), EmbeddedPlatformGuide());
  EXPECT_NE(statOf(platform).st_ino, editedBefore.st_ino);  // replaced by rename

  struct stat appAfter = statOf(app);
  EXPECT_EQ(appAfter.st_ino, appBefore.st_ino);
  EXPECT_EQ(appAfter.st_mtim.tv_sec, appBefore.st_mtim.tv_sec);
  EXPECT_EQ(appAfter.st_mtim.tv_nsec, appBefore.st_mtim.tv_nsec);

  // A program whose text changed replaces the file on its next call.
  const Guides newer({.Dir = tmp.path(), .AppGuide = "<!-- managed by Quenlor; do not edit by hand -->\r\n# New\r\n"});
  EXPECT_EQ(newer.Write().second, app);
  EXPECT_EQ(read(app), "<!-- managed by Quenlor; do not edit by hand -->\r\n# New\r\n");
}

TEST(Guides, OneFileFailingLeavesTheOther) {
  TempDir tmp;
  const Guides guides({.Dir = tmp.path()});
  // A folder where the app guide should be cannot be replaced by a file.
  fs::create_directories(tmp.Join("QUENLOR-APP-GUIDE.md/inside"));
  auto [platform, app] = guides.Write();
  EXPECT_EQ(platform, tmp.Join("QUENLOR.md"));
  EXPECT_EQ(app, "");
  EXPECT_FALSE(fs::exists(tmp.Join("QUENLOR-APP-GUIDE.md.tmp")));
  EXPECT_EQ(guides.Env(), (std::vector<std::string>{"QUENLOR_GUIDE=" + platform}));
}

TEST(Guides, FolderThatCannotBeMadeGivesNothing) {
  TempDir tmp;
  tmp.Write("file", "x");
  const Guides guides({.Dir = tmp.Join("file/guides")});
  auto [platform, app] = guides.Write();
  EXPECT_EQ(platform, "");
  EXPECT_EQ(app, "");
}

TEST(Guides, ConcurrentCallersNeverSeeAPartialFile) {
  TempDir tmp;
  const Guides guides({.Dir = tmp.path()});
  ASSERT_FALSE(guides.Write().first.empty());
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
        auto [platform, app] = guides.Write();
        if (platform.empty() || app.empty()) bad = true;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(bad);
  guides.Write();
  EXPECT_EQ(read(tmp.Join("QUENLOR.md")), EmbeddedPlatformGuide());
  EXPECT_EQ(read(tmp.Join("QUENLOR-APP-GUIDE.md")), EmbeddedAppGuide());
  EXPECT_FALSE(fs::exists(tmp.Join("QUENLOR.md.tmp")));
}

TEST(Guides, ProcessesWritingTheSameFolderTakeTurns) {
  TempDir tmp;
  const Guides guides({.Dir = tmp.path()});
  ASSERT_FALSE(guides.Write().first.empty());
  const std::string platform = tmp.Join("QUENLOR.md");
  const std::string spoiled = "spoiled\n";
  std::vector<pid_t> children;
  for (int c = 0; c < 4; ++c) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Each process spoils the file the way an editor does, then puts it
      // back; every call must give both paths.
      const std::string own = tmp.Join("edit-" + std::to_string(c));
      for (int i = 0; i < 60; ++i) {
        if (!base::WriteFileAtomic(own, spoiled, 0644) || ::rename(own.c_str(), platform.c_str()) != 0) _exit(2);
        auto [p, a] = guides.Write();
        if (p.empty() || a.empty()) _exit(1);
      }
      _exit(0);
    }
    children.push_back(pid);
  }
  // Meanwhile the file is only ever whole: the guide or the spoiled text.
  int seenBad = 0;
  std::string bad;
  size_t running = children.size();
  while (running > 0) {
    auto text = base::ReadFile(platform);
    if (text && *text != EmbeddedPlatformGuide() && *text != spoiled) {
      ++seenBad;
      bad = text->substr(0, 80);
    }
    for (auto& pid : children) {
      if (pid <= 0) continue;
      int status = 0;
      pid_t r = ::waitpid(pid, &status, WNOHANG);
      if (r == pid) {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
        pid = -1;
        --running;
      }
    }
  }
  EXPECT_EQ(seenBad, 0) << bad;
  guides.Write();
  EXPECT_EQ(read(platform), EmbeddedPlatformGuide());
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

constexpr const char* kStoreHeader = "# Quenlor project store: ignore transient state, keep the shared files tracked";
constexpr const char* kOutputHeader = "# Quenlor tool output (sim recordings, screenshots)";
constexpr const char* kBuildHeader = "# Quenlor build output and markers (auto-generated)";
constexpr const char* kDocsHeader = "# Quenlor-managed docs (auto-generated; safe to ignore)";
constexpr const char* kOpenCodeHeader = "# Quenlor OpenCode adapter (auto-generated per session; not your work)";
const std::string kStoreEntries =
    "!.quenlor/docs/\n!.quenlor/tasks.json\n!.quenlor/mcp.json\n!.quenlor/memory/\n!.quenlor/skills/\n";
const std::string kDocsBlock = std::string(kDocsHeader) + "\nQUENLOR.md\nQUENLOR-APP-GUIDE.md\nAGENTS.md\nCLAUDE.md\n";
const std::string kBlockBegin = "<!-- quenlor:begin (managed by Quenlor \u2014 do not edit) -->";
const std::string kBlockEnd = "<!-- quenlor:end -->";

// What a project without a .gitignore gets.
std::string freshGitignore(bool recordings = true) {
  std::string s = std::string(kStoreHeader) + "\n.quenlor/*\n" + kStoreEntries;
  if (recordings) s += std::string("\n") + kOutputHeader + "\n/recordings/\n";
  s += std::string("\n") + kBuildHeader + "\n/.quenlor-*\n";
  return s;
}

TEST(PrepareProject, KeepsTheGitignoreCurrent) {
  struct Case {
    const char* name;
    std::optional<std::string> before;  // none: no .gitignore
    bool recordingsDir;
    bool opencode;
    std::string after;  // empty: as before
    bool changed;
  };
  const std::string current = freshGitignore();
  const Case cases[] = {
      {"new file", std::nullopt, false, false, current, true},
      {"recordings folder gives no output block", std::nullopt, true, false, freshGitignore(false), true},
      {"already current", current, false, false, current, false},
      {"recordings already ignored", "node_modules/\nrecordings\n", false, false,
       "node_modules/\nrecordings\n\n" + std::string(kStoreHeader) + "\n.quenlor/*\n" + kStoreEntries + "\n" +
           kBuildHeader + "\n/.quenlor-*\n",
       true},
      {"rooted recordings and build lines count as present", "/recordings/\n/.quenlor-*\n/.quenlor/*\n" + kStoreEntries,
       false, false, "", false},
      {"no final line feed", "dist", false, false, "dist\n\n" + current, true},
      {"/.quenlor/ becomes /.quenlor/* with a new header",
       "node_modules/\n  /.quenlor/  \n", false, false,
       "node_modules/\n/.quenlor/*\n\n" + std::string(kStoreHeader) + "\n" + kStoreEntries + "\n" + kOutputHeader +
           "\n/recordings/\n\n" + kBuildHeader + "\n/.quenlor-*\n",
       true},
      {"missing entries go to the end when the header is there",
       std::string(kStoreHeader) + "\n.quenlor/\n\n" + kOutputHeader + "\n/recordings/\n\n" + kBuildHeader +
           "\n/.quenlor-*\n",
       false, false,
       std::string(kStoreHeader) + "\n.quenlor/*\n\n" + kOutputHeader + "\n/recordings/\n\n" + kBuildHeader +
           "\n/.quenlor-*\n" + kStoreEntries,
       true},
      {"docs block is taken out", "dist/\n\n" + kDocsBlock + current, false, false, "dist/\n" + current, true},
      {"OpenCode block stays with opencode.json",
       current + "\n" + kOpenCodeHeader + "\nopencode.json\n", false, true, "", false},
      {"OpenCode block goes without opencode.json", current + "\n" + kOpenCodeHeader + "\nopencode.json\n", false,
       false, current, true},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    std::string gi = tmp.Join(".gitignore");
    if (c.before) tmp.Write(".gitignore", *c.before);
    if (c.recordingsDir) fs::create_directories(tmp.Join("recordings"));
    if (c.opencode) tmp.Write("opencode.json", "{}");
    if (c.before) {
      ASSERT_EQ(::chmod(gi.c_str(), 0644), 0);
    }
    ino_t before = c.before ? statOf(gi).st_ino : 0;

    auto r = PrepareProject(tmp.path(), nullptr);
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    EXPECT_EQ(*r, c.changed) << c.name;
    std::string want = c.after.empty() ? c.before.value_or("") : c.after;
    EXPECT_EQ(read(gi), want) << c.name;
    if (!c.changed) {
      EXPECT_EQ(statOf(gi).st_ino, before) << c.name << ": the file was written";
    }
    EXPECT_EQ(statOf(gi).st_mode & 0777, 0644u) << c.name;
    EXPECT_FALSE(fs::exists(gi + ".tmp")) << c.name;
    // A second call finds everything current.
    auto again = PrepareProject(tmp.path(), nullptr);
    ASSERT_TRUE(again) << c.name;
    EXPECT_FALSE(*again) << c.name << ": " << read(gi);
  }
}

// Whether git, reading the project's .gitignore, ignores the path.
bool gitIgnores(const std::string& repo, const std::string& path) {
  if (!fs::exists(repo + "/.git")) {
    base::Command init;
    init.program = "git";
    init.args = {"init", "-q", repo};
    auto done = base::RunCapture(init, std::chrono::seconds(30));
    EXPECT_TRUE(done && done->status.ok());
  }
  base::Command cmd;
  cmd.program = "git";
  cmd.args = {"-C", repo, "check-ignore", "-q", "--no-index", path};
  auto out = base::RunCapture(cmd, std::chrono::seconds(30));
  EXPECT_TRUE(out && (out->status.code == 0 || out->status.code == 1)) << path;
  return out && out->status.code == 0;
}

TEST(PrepareProject, TheStoreBlockNeverUnignoresTokensOrWhatTheProjectIgnores) {
  const std::string withToken =
      R"({"servers":{"db":{"transport":"stdio","command":["db-mcp"],"env":{"DB_TOKEN":"sk-live-123"}}}})";
  const std::string withRefs =
      R"({"servers":{"db":{"transport":"stdio","command":["db-mcp","${secret:DB}"],)"
      R"("env":{"DB_TOKEN":"${secret:DB_TOKEN}","HOME":"${HOME}"}}},"enabledIntegrations":["github"]})";
  const std::string headerToken = R"({"servers":{"api":{"headers":{"Authorization":"Bearer abc"}}}})";
  struct Case {
    const char* name;
    std::optional<std::string> mcp;
    std::string before;
    std::vector<std::string> ignored, tracked;  // paths git must ignore / must not
  } cases[] = {
      {"no server list", std::nullopt, "", {".quenlor/state.json"}, {".quenlor/mcp.json", ".quenlor/tasks.json"}},
      {"references only", withRefs, "", {".quenlor/agents/env.json"}, {".quenlor/mcp.json", ".quenlor/docs/a.md"}},
      {"a token in an environment value", withToken, "", {".quenlor/mcp.json"}, {".quenlor/tasks.json"}},
      {"a token in a header", headerToken, "", {".quenlor/mcp.json"}, {".quenlor/skills/s/SKILL.md"}},
      {"a list that cannot be read", "{not json", "", {".quenlor/mcp.json"}, {".quenlor/tasks.json"}},
      {"an older block that un-ignores the token", withToken, freshGitignore(), {".quenlor/mcp.json"},
       {".quenlor/tasks.json"}},
      {"the project ignores its memory", std::nullopt, "node_modules/\n.quenlor/memory/\n",
       {".quenlor/memory/PROJECT.md"}, {".quenlor/tasks.json", ".quenlor/mcp.json"}},
      {"the project ignores every mcp.json", std::nullopt, "mcp.json\n", {".quenlor/mcp.json"},
       {".quenlor/memory/PROJECT.md"}},
      {"the project's pattern over the store", std::nullopt, "/.quenlor/*.json\n",
       {".quenlor/tasks.json", ".quenlor/mcp.json"}, {".quenlor/docs/a.md"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    if (c.mcp) tmp.Write(".quenlor/mcp.json", *c.mcp);
    if (!c.before.empty()) tmp.Write(".gitignore", c.before);
    auto r = PrepareProject(tmp.path(), nullptr);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(*r);
    const std::string gi = read(tmp.Join(".gitignore"));
    EXPECT_NE(gi.find(kStoreHeader), std::string::npos) << gi;
    EXPECT_NE(gi.find("\n.quenlor/*\n"), std::string::npos) << gi;
    for (const auto& p : c.ignored) EXPECT_TRUE(gitIgnores(tmp.path(), p)) << p << "\n" << gi;
    for (const auto& p : c.tracked) EXPECT_FALSE(gitIgnores(tmp.path(), p)) << p << "\n" << gi;
    // The project's own lines stay as they were.
    EXPECT_TRUE(gi.starts_with(c.before == freshGitignore() ? std::string() : c.before)) << gi;
    auto again = PrepareProject(tmp.path(), nullptr);
    ASSERT_TRUE(again);
    EXPECT_FALSE(*again) << gi << "\n----\n" << read(tmp.Join(".gitignore"));
  }

  // Once the token is gone, the list is shared again.
  TempDir tmp;
  tmp.Write(".quenlor/mcp.json", withToken);
  ASSERT_TRUE(PrepareProject(tmp.path(), nullptr));
  tmp.Write(".quenlor/mcp.json", withRefs);
  ASSERT_TRUE(PrepareProject(tmp.path(), nullptr));
  EXPECT_FALSE(gitIgnores(tmp.path(), ".quenlor/mcp.json")) << read(tmp.Join(".gitignore"));
}

TEST(PrepareProject, EmptyFolderDoesNothing) {
  auto r = PrepareProject("", nullptr);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
}

TEST(PrepareProject, FailedWriteIsReportedAndLogged) {
  TempDir tmp;
  // A folder named .gitignore.tmp keeps the replacement from being written.
  fs::create_directories(tmp.Join(".gitignore.tmp/x"));
  auto records = std::make_shared<testsupport::LogRecords>();
  base::Logger log(records);
  auto r = PrepareProject(tmp.path(), &log);
  ASSERT_FALSE(r);
  auto warned = records->Attrs("framework: update .gitignore");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0]["dir"], tmp.path());
  EXPECT_FALSE(warned[0]["err"].empty());
  EXPECT_TRUE(records->Has(base::Level::Warn, "framework: update .gitignore"));
}

TEST(PrepareProject, RemovesLegacyDocuments) {
  struct Case {
    const char* name;
    const char* file;
    std::string before;
    std::optional<std::string> after;  // none: deleted
  };
  const Case cases[] = {
      {"AGENTS.md with only the heading and the block", "AGENTS.md",
       "# AGENTS\n\n" + kBlockBegin + "\nRead QUENLOR.md.\n" + kBlockEnd + "\n", std::nullopt},
      {"AGENTS.md keeps the rest", "AGENTS.md",
       "# AGENTS\n\nOur rules.\n\n" + kBlockBegin + "\nRead QUENLOR.md.\n" + kBlockEnd + "\nMore rules.\n",
       "# AGENTS\n\nOur rules.\nMore rules.\n"},
      {"CLAUDE.md with only the block", "CLAUDE.md", kBlockBegin + "\nx\n" + kBlockEnd, std::nullopt},
      {"CLAUDE.md keeps the rest", "CLAUDE.md", "Use tabs.\n" + kBlockBegin + "\nx\n" + kBlockEnd + "\n",
       "Use tabs.\n"},
      {"a begin marker without its end stays as it is", "CLAUDE.md", "Use tabs.\n" + kBlockBegin + "\n",
       "Use tabs.\n<!-- quenlor:begin (managed by Quenlor \u2014 do not edit) -->\n"},
      {"an end marker before the begin marker", "AGENTS.md",
       "# AGENTS\n" + kBlockEnd + "\n" + kBlockBegin + "\n", "# AGENTS\n" + kBlockEnd + "\n" + kBlockBegin + "\n"},
      {"our platform guide", "QUENLOR.md", "<!-- quenlor-framework v3 -->\n# Old\n", std::nullopt},
      {"our app guide", "QUENLOR-APP-GUIDE.md", "<!-- managed by Quenlor; do not edit by hand -->\r\n# Old\r\n",
       std::nullopt},
      {"the marker only on the first line counts", "QUENLOR.md", "# Our notes\nmanaged by Quenlor\n",
       "# Our notes\nmanaged by Quenlor\n"},
      {"a user's own QUENLOR.md stays", "QUENLOR.md", "# Quenlor notes\n", "# Quenlor notes\n"},
  };
  const std::string gitignore = freshGitignore();
  for (const auto& c : cases) {
    TempDir tmp;
    tmp.Write(".gitignore", gitignore);
    std::string path = tmp.Write(c.file, c.before);
    auto records = std::make_shared<testsupport::LogRecords>();
    base::Logger log(records);
    auto r = PrepareProject(tmp.path(), &log);
    ASSERT_TRUE(r) << c.name;
    bool changed = !c.after || c.before != *c.after;
    EXPECT_EQ(*r, changed) << c.name;
    if (c.after) {
      EXPECT_EQ(read(path), *c.after) << c.name;
    } else {
      EXPECT_FALSE(fs::exists(path)) << c.name;
    }
    using AttrList = std::vector<std::map<std::string, std::string>>;
    AttrList logged = changed ? AttrList{{{"dir", tmp.path()}}} : AttrList{};
    EXPECT_EQ(records->Attrs("framework: removed Quenlor's docs from a project"), logged) << c.name;
    EXPECT_EQ(read(tmp.Join(".gitignore")), gitignore) << c.name;
  }
}

TEST(PrepareProject, GitignoreOfOnlyTheDocsBlockIsMadeAfresh) {
  TempDir tmp;
  tmp.Write(".gitignore", kDocsBlock);
  auto r = PrepareProject(tmp.path(), nullptr);
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  EXPECT_EQ(read(tmp.Join(".gitignore")), freshGitignore());
}

TEST(PrepareProject, GitignoreThatCannotBeReadIsLeftAlone) {
  // A FIFO would block a reader for ever; a folder cannot be read as text.
  for (bool fifo : {true, false}) {
    TempDir tmp;
    std::string gi = tmp.Join(".gitignore");
    if (fifo) {
      ASSERT_EQ(::mkfifo(gi.c_str(), 0644), 0);
    } else {
      fs::create_directories(gi + "/inside");
    }
    auto r = PrepareProject(tmp.path(), nullptr);
    ASSERT_TRUE(r) << fifo;
    EXPECT_FALSE(*r) << fifo;
    struct stat st = statOf(gi);
    EXPECT_TRUE(fifo ? S_ISFIFO(st.st_mode) : S_ISDIR(st.st_mode));
  }
}

TEST(Cleanup, SpecialFilesDoNotStopTheWalk) {
  TempDir tmp;
  for (const char* name : {"a/AGENTS.md", "a/CLAUDE.md", "a/QUENLOR.md", "a/.gitignore"}) {
    fs::create_directories(fs::path(tmp.Join(name)).parent_path());
    ASSERT_EQ(::mkfifo(tmp.Join(name).c_str(), 0644), 0);
  }
  tmp.Write("b/.gitignore", kDocsBlock);
  EXPECT_EQ(Cleanup(tmp.path(), nullptr), 1);
  EXPECT_FALSE(fs::exists(tmp.Join("b/.gitignore")));
  EXPECT_TRUE(fs::exists(tmp.Join("a/AGENTS.md")));
}

TEST(Cleanup, UnusedTreeLosesEveryManagedBlock) {
  TempDir tmp;
  const std::string managed = freshGitignore() + "\n" + kDocsBlock;
  tmp.Write("a/.gitignore", managed);                      // nothing else: deleted
  tmp.Write("b/.gitignore", "node_modules/\n\n" + managed);  // keeps its own line
  tmp.Write("b/deep/.gitignore", managed);
  tmp.Write("c/.gitignore", "dist/\n");  // nothing of ours: untouched
  EXPECT_EQ(Cleanup(tmp.path(), nullptr), 3);
  EXPECT_FALSE(fs::exists(tmp.Join("a/.gitignore")));
  EXPECT_EQ(read(tmp.Join("b/.gitignore")), "node_modules/\n");
  EXPECT_FALSE(fs::exists(tmp.Join("b/deep/.gitignore")));
  EXPECT_EQ(read(tmp.Join("c/.gitignore")), "dist/\n");
  EXPECT_EQ(Cleanup(tmp.path(), nullptr), 0);
}

TEST(Cleanup, UsedProjectsKeepTheirCurrentBlocks) {
  TempDir tmp;
  const std::string managed = freshGitignore() + "\n" + kDocsBlock;
  tmp.Write("app/quenlor.json", "{}");
  tmp.Write("app/.gitignore", managed);
  tmp.Write("app/packages/web/.gitignore", managed);  // inherits the project's decision
  tmp.Write("site/.quenlor/tasks.json", "[]");
  tmp.Write("site/.gitignore", managed);
  tmp.Write("site/AGENTS.md", "# AGENTS\n\n" + kBlockBegin + "\nx\n" + kBlockEnd + "\n");
  tmp.Write("site/QUENLOR.md", "<!-- quenlor-framework v5 -->\n");
  // The root's own marker does not make its top-level folders used.
  tmp.Write("quenlor.json", "{}");
  tmp.Write("other/.gitignore", managed);

  auto records = std::make_shared<testsupport::LogRecords>();
  base::Logger log(records);
  EXPECT_EQ(Cleanup(tmp.path(), &log), 4);
  const std::string kept = freshGitignore();  // the blank line before the docs block went with it
  EXPECT_EQ(read(tmp.Join("app/.gitignore")), kept);
  EXPECT_EQ(read(tmp.Join("app/packages/web/.gitignore")), kept);
  EXPECT_EQ(read(tmp.Join("site/.gitignore")), kept);
  EXPECT_FALSE(fs::exists(tmp.Join("site/AGENTS.md")));
  EXPECT_FALSE(fs::exists(tmp.Join("site/QUENLOR.md")));
  EXPECT_FALSE(fs::exists(tmp.Join("other/.gitignore")));
  EXPECT_EQ(records->With("framework: removed Quenlor's docs from a project").size(), 4u);
}

TEST(Cleanup, WalkSkipsAndEnters) {
  TempDir tmp;
  // The docs block goes in used and unused folders alike.
  const std::string managed = kDocsBlock;
  const char* skipped[] = {"p/node_modules/x", "p/.git", "p/.idea", "p/Pods", "p/build", "p/__pycache__",
                           "guides", "p/1/2/3/4/5/6/7/8"};
  const char* entered[] = {"p/.quenlor/sub", "p/.claude", "p/src", "p/1/2/3/4/5/6/7"};
  for (auto d : skipped) tmp.Write(std::string(d) + "/.gitignore", managed);
  for (auto d : entered) tmp.Write(std::string(d) + "/.gitignore", managed);
  // A link to a folder is not followed.
  TempDir outside;
  outside.Write("linked/.gitignore", managed);
  fs::create_directory_symlink(outside.Join("linked"), tmp.Join("p/link"));

  const Guides guides({.Dir = tmp.Join("p/../guides")});
  EXPECT_EQ(guides.Cleanup(tmp.path(), nullptr, base::Stop()), 4);
  for (auto d : skipped) EXPECT_TRUE(fs::exists(tmp.Join(std::string(d) + "/.gitignore"))) << d;
  for (auto d : entered) EXPECT_FALSE(fs::exists(tmp.Join(std::string(d) + "/.gitignore"))) << d;
  EXPECT_TRUE(fs::exists(outside.Join("linked/.gitignore")));
}

TEST(Cleanup, TheProjectSetUpsGuideCopyStays) {
  TempDir tmp;
  const std::string copy = "<!-- quenlor-framework v6 \u2014 managed by Quenlor; do not edit by hand -->\n# guide\n";
  tmp.Write("p/.quenlor/agents/QUENLOR.md", copy);
  tmp.Write("p/QUENLOR.md", copy);
  EXPECT_EQ(Cleanup(tmp.path(), nullptr), 1);
  EXPECT_FALSE(fs::exists(tmp.Join("p/QUENLOR.md")));
  EXPECT_EQ(read(tmp.Join("p/.quenlor/agents/QUENLOR.md")), copy);
}

TEST(Cleanup, GuidesFolderIsFoundThroughALink) {
  TempDir tmp;
  tmp.Write("real/.gitignore", freshGitignore());
  fs::create_directory_symlink(tmp.Join("real"), tmp.Join("alias"));
  const Guides guides({.Dir = tmp.Join("alias")});
  EXPECT_EQ(guides.Cleanup(tmp.path(), nullptr, base::Stop()), 0);
  EXPECT_TRUE(fs::exists(tmp.Join("real/.gitignore")));
}

TEST(Cleanup, RaisedStopEndsTheWalk) {
  TempDir tmp;
  tmp.Write("a/.gitignore", kDocsBlock);
  base::Stop stop;
  stop.Raise();
  const Guides guides({});
  EXPECT_EQ(guides.Cleanup(tmp.path(), nullptr, stop), 0);
  EXPECT_TRUE(fs::exists(tmp.Join("a/.gitignore")));
  EXPECT_EQ(guides.Cleanup(tmp.path(), nullptr, base::Stop()), 1);
  EXPECT_FALSE(fs::exists(tmp.Join("a/.gitignore")));
}

TEST(Cleanup, EmptyOrMissingRoot) {
  EXPECT_EQ(Cleanup("", nullptr), 0);
  TempDir tmp;
  EXPECT_EQ(Cleanup(tmp.Join("missing"), nullptr), 0);
}

}  // namespace
}  // namespace quenlor::framework
