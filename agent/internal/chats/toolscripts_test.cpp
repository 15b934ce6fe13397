#include "agent/internal/chats/toolscripts.h"

#include <cstdio>
#include <filesystem>
#include <memory>

#include <gtest/gtest.h>

#include "agent/internal/tasks/tasks.h"
#include "pkg/base/file.h"
#include "testsupport/log_records.h"
#include "testsupport/scoped_env.h"
#include "testsupport/tempdir.h"

namespace quenlor::chats {
namespace {

namespace fs = std::filesystem;
using testsupport::LogRecords;
using testsupport::ScopedEnv;
using testsupport::TempDir;

using Locator = std::string (*)(const base::Logger&, const base::Result<std::string>&);

struct Row {
  Locator fn;
  const char* env;
  const char* folder;
  const char* file;
  bool bridge;            // the bridge folder's three: extra candidate, label
  const char* label;
  const char* not_found;  // nullptr: silent
};

const Row kRows[] = {
    {ClaudeBridgePath, "QUENLOR_CLAUDE_BRIDGE", "claude-bridge", "bridge.mjs", true, "claude bridge",
     "claude bridge not found — set QUENLOR_CLAUDE_BRIDGE or bundle it"},
    {PiAdapterPath, "QUENLOR_PI_ADAPTER", "claude-bridge", "pi-adapter.cjs", true, "pi adapter",
     "pi adapter not found — set QUENLOR_PI_ADAPTER or bundle it"},
    {PiLoginPath, "QUENLOR_PI_LOGIN", "claude-bridge", "pi-login.mjs", true, "pi login",
     "pi login helper not found — set QUENLOR_PI_LOGIN or bundle it"},
    {QuenlorVerifyPath, "QUENLOR_VERIFY", "quenlor-verify", "verify.mjs", false, nullptr,
     "quenlor-verify not found — set QUENLOR_VERIFY or bundle it"},
    {QuenlorDriveAndRecordPath, "QUENLOR_DRIVE_AND_RECORD", "quenlor-drive-and-record", "drive-and-record.mjs", false,
     nullptr, nullptr},
    {QuenlorSecCheckPath, "QUENLOR_SECCHECK", "quenlor-seccheck", "seccheck.mjs", false, nullptr,
     "quenlor-seccheck not found — set QUENLOR_SECCHECK or bundle it"},
    {QuenlorDocsPath, "QUENLOR_DOCS", "quenlor-docs", "docs.mjs", false, nullptr,
     "quenlor-docs not found — set QUENLOR_DOCS or bundle it"},
    {QuenlorMemoryPath, "QUENLOR_MEMORY", "quenlor-memory", "memory.mjs", false, nullptr,
     "quenlor-memory not found — set QUENLOR_MEMORY or bundle it"},
    {QuenlorSkillsPath, "QUENLOR_SKILLS", "quenlor-skills", "skills.mjs", false, nullptr,
     "quenlor-skills not found — set QUENLOR_SKILLS or bundle it"},
    {QuenlorTasksPath, "QUENLOR_TASKS", "quenlor-tasks", "tasks.mjs", false, nullptr,
     "quenlor-tasks not found — set QUENLOR_TASKS or bundle it"},
    {QuenlorBgPath, "QUENLOR_BG", "quenlor-bg", "bg.mjs", false, nullptr,
     "quenlor-bg not found — set QUENLOR_BG or bundle it"},
    {QuenlorScaffoldPath, "QUENLOR_SCAFFOLD", "quenlor-scaffold", "scaffold.mjs", false, nullptr,
     "quenlor-scaffold not found — set QUENLOR_SCAFFOLD or bundle it"},
};

std::string Clean(const std::string& p) { return fs::path(p).lexically_normal().string(); }

// An installed program at <tmp>/app/bin/quenlor-agent (the file itself is
// never needed: its path is handed in) and a resources folder beside it.
struct Layout {
  TempDir tmp;
  std::string app = Clean(tmp.Join("app"));
  std::string exe = app + "/bin/quenlor-agent";
  std::string res = Clean(tmp.Join("res"));
  std::shared_ptr<LogRecords> records = std::make_shared<LogRecords>();
  base::Logger log{records};

  /// Creates the script (a file) at the path below the temp folder; returns its path.
  std::string Put(const std::string& path) const {
    fs::create_directories(fs::path(path).parent_path());
    std::FILE* f = std::fopen(path.c_str(), "w");
    std::fclose(f);
    return path;
  }
  /// The candidates in search order, the extra one only for the bridge's scripts.
  std::vector<std::string> Candidates(const Row& r) const {
    const std::string rel = std::string(r.folder) + "/" + r.file;
    std::vector<std::string> c = {app + "/bin/" + rel, app + "/Resources/resources/" + rel, app + "/Resources/" + rel,
                                  app + "/resources/" + rel};
    if (r.bridge) c.push_back(app + "/desktop/" + rel);
    c.push_back(app + "/desktop/quenlor/resources/" + rel);
    c.push_back(res + "/" + rel);
    c.push_back(app + "/lib/Quenlor/" + rel);
    return c;
  }
};

// No override or resources folder of the machine running the tests may leak in.
struct CleanEnv {
  std::vector<std::unique_ptr<ScopedEnv>> vars;
  CleanEnv() {
    vars.push_back(std::make_unique<ScopedEnv>("QUENLOR_RESOURCES", nullptr));
    for (const auto& r : kRows) vars.push_back(std::make_unique<ScopedEnv>(r.env, nullptr));
  }
};

TEST(ToolScripts, EachLocatorSearchesItsCandidatesInOrder) {
  CleanEnv env;
  for (const auto& r : kRows) {
    SCOPED_TRACE(r.env);
    Layout l;
    ScopedEnv res("QUENLOR_RESOURCES", l.res);
    const auto candidates = l.Candidates(r);
    ASSERT_EQ(candidates.size(), r.bridge ? 8u : 7u);
    for (const auto& c : candidates) l.Put(c);
    // Take the winner away each time: the next candidate wins.
    for (const auto& c : candidates) {
      EXPECT_EQ(r.fn(l.log, l.exe), c);
      fs::remove(c);
    }
    EXPECT_EQ(r.fn(l.log, l.exe), "");
  }
}

TEST(ToolScripts, NothingFoundWarnsAsEachRowSays) {
  CleanEnv env;
  for (const auto& r : kRows) {
    SCOPED_TRACE(r.env);
    Layout l;
    EXPECT_EQ(r.fn(l.log, l.exe), "");
    const auto entries = l.records->Entries();
    if (!r.not_found) {
      EXPECT_TRUE(entries.empty());
      continue;
    }
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].level, base::Level::Warn);
    EXPECT_EQ(entries[0].msg, r.not_found);
    EXPECT_EQ(entries[0].attrs.at("exeDir"), l.app + "/bin");
    if (r.bridge) {
      // Without QUENLOR_RESOURCES its candidate is not tried.
      auto all = l.Candidates(r);
      std::erase(all, l.res + "/" + r.folder + "/" + r.file);
      std::string want = "[";
      for (size_t i = 0; i < all.size(); ++i) want += (i ? " " : "") + all[i];
      EXPECT_EQ(entries[0].attrs.at("checked"), want + "]");
    } else {
      EXPECT_FALSE(entries[0].attrs.contains("checked"));
    }
  }
}

TEST(ToolScripts, Override) {
  CleanEnv env;
  for (const auto& r : kRows) {
    SCOPED_TRACE(r.env);
    Layout l;
    const std::string beside = l.Put(l.Candidates(r)[0]);
    const std::string warning = std::string(r.env) + " is set but the file was not found";

    // A file or a folder at the override is returned as written.
    const std::string file = l.Put(l.tmp.Join("mine/x.mjs"));
    {
      ScopedEnv o(r.env, file);
      EXPECT_EQ(r.fn(l.log, l.exe), file);
    }
    {
      ScopedEnv o(r.env, l.tmp.Join("mine") + "/");
      EXPECT_EQ(r.fn(l.log, l.exe), l.tmp.Join("mine") + "/");
    }
    {
      ScopedEnv o(r.env, "");
      EXPECT_EQ(r.fn(l.log, l.exe), beside);
    }
    EXPECT_TRUE(l.records->Entries().empty());

    // A missing one warns and the search goes on.
    ScopedEnv o(r.env, l.tmp.Join("gone.mjs"));
    EXPECT_EQ(r.fn(l.log, l.exe), beside);
    ASSERT_EQ(l.records->Count(base::Level::Warn, warning), 1);
    EXPECT_EQ(l.records->Attrs(warning)[0].at("path"), l.tmp.Join("gone.mjs"));
  }
}

TEST(ToolScripts, ResourcesFolder) {
  CleanEnv env;
  const Row& r = kRows[3];  // verify
  Layout l;
  const std::string in_res = l.Put(l.res + "/quenlor-verify/verify.mjs");
  {
    // Empty is as unset.
    ScopedEnv res("QUENLOR_RESOURCES", "");
    EXPECT_EQ(r.fn(l.log, l.exe), "");
    EXPECT_EQ(InResourceDirs(l.app + "/bin", "quenlor-verify", "verify.mjs"),
              std::vector<std::string>{l.app + "/lib/Quenlor/quenlor-verify/verify.mjs"});
  }
  ScopedEnv res("QUENLOR_RESOURCES", l.res);
  EXPECT_EQ(r.fn(l.log, l.exe), in_res);
  // Beside the program wins over the resources folder.
  const std::string beside = l.Put(l.app + "/bin/quenlor-verify/verify.mjs");
  EXPECT_EQ(r.fn(l.log, l.exe), beside);
}

TEST(ToolScripts, DevelopmentDesktopFolderServesOnlyTheBridgeScripts) {
  CleanEnv env;
  for (const auto& r : kRows) {
    SCOPED_TRACE(r.env);
    Layout l;
    const std::string dev = l.Put(l.app + "/desktop/" + r.folder + "/" + r.file);
    EXPECT_EQ(r.fn(l.log, l.exe), r.bridge ? dev : "");
  }
}

TEST(ToolScripts, UnknownExecutable) {
  CleanEnv env;
  for (const auto& r : kRows) {
    SCOPED_TRACE(r.env);
    Layout l;
    EXPECT_EQ(r.fn(l.log, base::Fail("readlink /proc/self/exe: no such file")), "");
    const auto entries = l.records->Entries();
    if (!r.bridge) {
      EXPECT_TRUE(entries.empty());
      continue;
    }
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].level, base::Level::Warn);
    EXPECT_EQ(entries[0].msg, std::string(r.label) + ": cannot resolve executable path");
    EXPECT_EQ(entries[0].attrs.at("err"), "readlink /proc/self/exe: no such file");
  }
}

TEST(ToolScripts, RealExecutable) {
  // The one-argument form looks beside this test program.
  CleanEnv env;
  Layout l;
  const std::string self = fs::canonical("/proc/self/exe").string();
  ScopedEnv res("QUENLOR_RESOURCES", l.res);
  const std::string script = l.Put(l.res + "/quenlor-bg/bg.mjs");
  EXPECT_EQ(QuenlorBgPath(l.log), script);
  EXPECT_EQ(QuenlorBgPath(l.log), QuenlorBgPath(l.log, self));
}

TEST(ToolScripts, TheTaskSettingsHoldTheScriptFolderTheAPIAndTheVerifyLocator) {
  TempDir dir;
  ASSERT_TRUE(base::WriteFileAtomic(dir.Join("pi-adapter.cjs"), "//"));
  ASSERT_TRUE(base::WriteFileAtomic(dir.Join("task-helper.mjs"), "//"));
  ASSERT_TRUE(base::WriteFileAtomic(dir.Join("verify.mjs"), "//"));
  ScopedEnv pi("QUENLOR_PI_ADAPTER", dir.Join("pi-adapter.cjs"));
  ScopedEnv verify("QUENLOR_VERIFY", dir.Join("verify.mjs"));
  const tasks::Settings s = TaskSettings("https://api.example.test", base::Logger());
  auto script = tasks::Script(s, "task-helper.mjs");
  ASSERT_TRUE(script) << script.error().message();
  EXPECT_EQ(*script, dir.Join("task-helper.mjs"));
  EXPECT_EQ(s.ControlAPI, "https://api.example.test");
  ASSERT_TRUE(s.Verify);
  EXPECT_EQ(s.Verify(), dir.Join("verify.mjs"));
}

TEST(SiblingIfExists, FindsOnlyExistingEntriesBesideThePath) {
  Layout l;
  const std::string adapter = l.Put(l.app + "/claude-bridge/pi-adapter.cjs");
  EXPECT_EQ(SiblingIfExists(adapter, "chat-history.mjs"), "");
  const std::string history = l.Put(l.app + "/claude-bridge/chat-history.mjs");
  EXPECT_EQ(SiblingIfExists(adapter, "chat-history.mjs"), history);
  fs::create_directories(l.app + "/claude-bridge/hooks");
  EXPECT_EQ(SiblingIfExists(adapter, "hooks"), l.app + "/claude-bridge/hooks");
  // The path itself need not exist.
  EXPECT_EQ(SiblingIfExists(l.app + "/claude-bridge/nothing.cjs", "chat-history.mjs"), history);
  // An empty path means no script, not the current folder.
  const fs::path here = fs::current_path();
  fs::current_path(l.app + "/claude-bridge");
  EXPECT_EQ(SiblingIfExists("", "chat-history.mjs"), "");
  fs::current_path(here);
}

}  // namespace
}  // namespace quenlor::chats
