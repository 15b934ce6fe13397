#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "agent/internal/workspaces/workspaces.h"
#include "agent/internal/workspaces/workspaces_test_support.h"
#include "pkg/base/file.h"
#include "pkg/base/json.h"
#include "testsupport/log_records.h"

namespace quenlor::workspaces {
namespace {

namespace fs = std::filesystem;
using git::testing::Git;
using git::testing::WriteFile;
using testing::WorkspacesTest;

constexpr int64_t kMin = 60'000;

State Saved(const std::string& path) {
  auto text = base::ReadFile(path);
  EXPECT_TRUE(text);
  auto st = DecodeState(text ? *text : "");
  EXPECT_TRUE(st);
  return st ? *st : State{};
}

TEST_F(WorkspacesTest, MissingFileMeansAutoOnAndEmptyTables) {
  EXPECT_TRUE(ws_->AutoEnabled());
  {
    std::lock_guard l(ws_->mu);
    State& st = ws_->load();
    EXPECT_TRUE(st.used.empty());
    EXPECT_TRUE(st.removed.empty());
    EXPECT_EQ(st.claimAt, 0);
  }
  EXPECT_FALSE(base::FileExists(statePath_));
  ws_->SetAuto(false);
  auto j = base::ParseOrderedJSON(*base::ReadFile(statePath_));
  ASSERT_TRUE(j);
  EXPECT_EQ((*j)["auto"], false);
  struct stat st{};
  ASSERT_EQ(stat(statePath_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(base::FileExists(statePath_ + ".tmp"));
  // A new service reads what the first one wrote.
  EXPECT_FALSE(MakeService()->AutoEnabled());
}

TEST_F(WorkspacesTest, FileHoldsIndentedJSONInItsKeyOrder) {
  State st;
  st.autoClean = true;
  st.used["/a"] = 1;
  st.claimAt = 2;
  st.removed["/r"] = {"/repo", "chat", 3};
  st.sizes["/s"] = {.own = 10, .partial = true, .at = 4, .sig = ""};
  EXPECT_EQ(EncodeState(st),
            "{\n"
            "  \"auto\": true,\n"
            "  \"used\": {\n    \"/a\": 1\n  },\n"
            "  \"claims\": {},\n"
            "  \"claimAt\": 2,\n"
            "  \"removed\": {\n    \"/r\": {\n      \"repo\": \"/repo\",\n      \"branch\": \"chat\",\n"
            "      \"at\": 3\n    }\n  },\n"
            "  \"lastAuto\": 0,\n"
            "  \"projects\": {},\n"
            "  \"sizes\": {\n    \"/s\": {\n      \"own\": 10,\n      \"partial\": true,\n      \"at\": 4\n    }\n  }\n"
            "}");
  auto back = DecodeState(EncodeState(st));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->removed["/r"].branch, "chat");
  EXPECT_EQ(back->sizes["/s"].own, 10u);
  EXPECT_TRUE(back->sizes["/s"].partial);
  EXPECT_EQ(EncodeState(*back), EncodeState(st));
}

TEST_F(WorkspacesTest, BadStateFileStartsEmptyAndIsKeptAside) {
  const std::pair<const char*, const char*> cases[] = {
      {"truncated", "{\n  \"auto\": false,\n  \"used\": {\n    \"/x\": 12"},
      {"not JSON", "garbage\x01"},
      {"not an object", "[1, 2, 3]"},
      {"empty", ""},
  };
  for (const auto& [name, content] : cases) {
    SCOPED_TRACE(name);
    fs::remove(statePath_ + ".bad");
    WriteFile(statePath_, content);
    auto logs = std::make_shared<testsupport::LogRecords>();
    deps_.Log = base::Logger(logs);
    auto ws = MakeService();
    EXPECT_TRUE(ws->AutoEnabled());
    EXPECT_TRUE(logs->Has(base::Level::Warn, "workspaces state unreadable, starting empty"));
    EXPECT_EQ(*base::ReadFile(statePath_ + ".bad"), content);
    EXPECT_FALSE(base::FileExists(statePath_));
    // The next save writes a sound file and leaves the bad one alone.
    ws->SetAuto(false);
    EXPECT_EQ(Saved(statePath_).autoClean, std::optional<bool>(false));
    EXPECT_EQ(*base::ReadFile(statePath_ + ".bad"), content);
  }
}

TEST_F(WorkspacesTest, MembersOfTheWrongTypeAreSkippedTheRestKept) {
  WriteFile(statePath_, R"({"auto": "no", "used": {"/a": 5, "/b": "x"}, "claims": [1], "claimAt": 9,
                            "removed": {"/r": {"repo": "/p", "branch": "c", "at": 1}, "/q": 3},
                            "sizes": {"/s": {"own": -4, "build": 7, "at": 2}}})");
  auto ws = MakeService();
  std::lock_guard l(ws->mu);
  State& st = ws->load();
  EXPECT_FALSE(st.autoClean);
  EXPECT_EQ(st.used, (std::map<std::string, int64_t>{{"/a", 5}}));
  EXPECT_TRUE(st.claims.empty());
  EXPECT_EQ(st.claimAt, 9);
  EXPECT_EQ(st.removed.size(), 1u);
  EXPECT_EQ(st.sizes["/s"].own, 0u);
  EXPECT_EQ(st.sizes["/s"].build, 7u);
  EXPECT_FALSE(base::FileExists(statePath_ + ".bad"));
}

TEST_F(WorkspacesTest, PathFunctions) {
  const std::string store = root_ + "/.quenlor/worktrees";
  fs::create_directories(store + "/solo/.git");
  fs::create_directories(store + "/p/chat/deep");
  struct Case {
    std::string view, abs;
  } abs_cases[] = {
      {"/.quenlor/worktrees/p/chat", store + "/p/chat"},
      {".quenlor/worktrees/p/chat/", store + "/p/chat"},
      {"/.quenlor/worktrees", ""},
      {"/.quenlor/worktrees/../worktrees-other", ""},
      {"/.quenlor/worktrees/p/../../../etc", ""},
      {"/p", ""},
      {"/", ""},
      {"", ""},
  };
  for (const auto& c : abs_cases) EXPECT_EQ(ws_->Abs(c.view), c.abs) << c.view;

  EXPECT_EQ(ws_->jailPath(store + "/p/chat"), "/.quenlor/worktrees/p/chat");
  EXPECT_EQ(ws_->jailPath(root_), "/");
  EXPECT_EQ(ws_->jailPath("/elsewhere/x"), "/elsewhere/x");

  EXPECT_EQ(ws_->workspaceOf(store + "/solo/src/a.txt"), store + "/solo");
  EXPECT_EQ(ws_->workspaceOf(store + "/p/chat/deep/file"), store + "/p/chat");
  EXPECT_EQ(ws_->workspaceOf(store + "/p"), "");
  EXPECT_EQ(ws_->workspaceOf(store), "");
  EXPECT_EQ(ws_->workspaceOf(root_ + "/p/x"), "");

  Folder("proj", true);
  Folder(".hidden", true);
  Folder("plain");
  EXPECT_EQ(ws_->projectOf(root_ + "/proj/src/x.ts"), root_ + "/proj");
  EXPECT_EQ(ws_->projectOf(root_ + "/proj"), root_ + "/proj");
  EXPECT_EQ(ws_->projectOf(root_ + "/.hidden/x"), "");
  EXPECT_EQ(ws_->projectOf(root_ + "/plain/x"), "");
  EXPECT_EQ(ws_->projectOf(root_), "");
  EXPECT_EQ(ws_->projectOf(root_ + "/../outside"), "");
}

TEST_F(WorkspacesTest, TheFoldersToShareAreTheProjectsAndTheChatsWithOrWithoutTheService) {
  Folder("b", true);
  Folder("a", true);
  Folder(".hidden", true);
  Folder("plain");
  const std::string wt = Chat("a", "c1");
  const std::vector<std::string> projects = {root_ + "/a", root_ + "/b"};
  const std::vector<std::string> all = {wt, root_ + "/a", root_ + "/b"};
  // A lister that names the chat twice, once with a trailing slash.
  auto twice = [&](const std::string& root) {
    auto m = testing::ListStore(root);
    m[wt + "/"] = root_ + "/a";
    return m;
  };
  EXPECT_EQ(ProjectAndChatDirs(root_, twice), all);
  EXPECT_EQ(ProjectAndChatDirs(root_, nullptr), projects);
  EXPECT_EQ(ws_->Dirs(), all);
}

TEST_F(WorkspacesTest, TouchRecordsAtMostOncePerMinute) {
  Folder("p", true);
  const std::string wt = Chat("p", "c1");
  const int64_t t0 = nowMs_;
  ws_->Touch(wt + "/README.md");
  nowMs_ += 30'000;
  ws_->Touch(wt);
  EXPECT_EQ(Saved(statePath_).used.at(wt), t0);
  nowMs_ = t0 + kMin;
  ws_->Touch(wt + "/sub/file");
  EXPECT_EQ(Saved(statePath_).used.at(wt), t0 + kMin);

  ws_->Touch(root_ + "/p/src/app.ts");
  EXPECT_EQ(Saved(statePath_).projects.at(root_ + "/p"), t0 + kMin);
  ws_->Touch("/elsewhere/file");
  ws_->Touch(root_ + "/loose.txt");
  State st = Saved(statePath_);
  EXPECT_EQ(st.used.size(), 1u);
  EXPECT_EQ(st.projects.size(), 1u);
}

TEST_F(WorkspacesTest, TouchAfterAClearingReportsARegretWithinSixHours) {
  Folder("p", true);
  const std::string wt = Chat("p", "c1");
  std::vector<std::chrono::milliseconds> regrets;
  deps_.OnRegret = [&](std::chrono::milliseconds d) { regrets.push_back(d); };
  Remake();
  {
    std::lock_guard l(ws_->mu);
    ws_->load().cleared[wt] = nowMs_ - 120 * kMin;
    ws_->load().cleared[root_ + "/p"] = nowMs_ - 7 * 60 * kMin;
  }
  ws_->Touch(wt);
  ASSERT_EQ(regrets.size(), 1u);
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::minutes>(regrets[0]).count(), 120);
  ws_->Touch(root_ + "/p/README.md");
  EXPECT_EQ(regrets.size(), 1u);
  EXPECT_TRUE(Saved(statePath_).cleared.empty());
}

TEST_F(WorkspacesTest, ClaimKeepsOnlyStorePaths) {
  Folder("p", true);
  const std::string wt = Chat("p", "c1");
  ws_->Claim({"/p", "/../etc", "/.quenlor/worktrees"});
  State st = Saved(statePath_);
  EXPECT_TRUE(st.claims.empty());
  EXPECT_EQ(st.claimAt, nowMs_);
  nowMs_ += 5;
  ws_->Claim({"/.quenlor/worktrees/p/c1"});
  st = Saved(statePath_);
  EXPECT_EQ(st.claims, (std::map<std::string, int64_t>{{wt, nowMs_.load()}}));
  EXPECT_EQ(st.claimAt, nowMs_);
}

TEST_F(WorkspacesTest, RestoreBringsBackARemovedWorkspace) {
  std::vector<std::string> restored;
  deps_.OnRestored = [&](const std::string& r, const std::string& p) { restored.push_back(r + "|" + p); };
  auto logs = std::make_shared<testsupport::LogRecords>();
  deps_.Log = base::Logger(logs);
  Remake();
  const std::string repo = Folder("p", true);
  const std::string wt = Chat("p", "c1");
  WriteFile(wt + "/work.txt", "chat work\n");
  Git(wt, {"add", "work.txt"});
  Git(wt, {"commit", "-q", "-m", "chat work"});

  // Present, or never removed: nothing to restore.
  {
    std::lock_guard l(ws_->mu);
    ws_->load().removed[wt] = {repo, "c1", nowMs_};
  }
  EXPECT_FALSE(ws_->Restore(wt));
  Git(repo, {"worktree", "remove", "--force", wt});
  EXPECT_FALSE(ws_->Restore(root_ + "/.quenlor/worktrees/p/never"));
  EXPECT_FALSE(ws_->Restore(root_ + "/p/outside-store"));

  EXPECT_TRUE(ws_->Restore(wt + "/"));
  EXPECT_EQ(*base::ReadFile(wt + "/work.txt"), "chat work\n");
  EXPECT_EQ(restored, std::vector<std::string>{repo + "|" + wt});
  EXPECT_TRUE(logs->Has(base::Level::Info, "workspace restored"));
  EXPECT_TRUE(Saved(statePath_).removed.empty());
}

TEST_F(WorkspacesTest, FailedRestoreForgetsTheEntryOnlyWhenTheBranchIsGone) {
  auto logs = std::make_shared<testsupport::LogRecords>();
  deps_.Log = base::Logger(logs);
  Remake();
  const std::string repo = Folder("p", true);
  const std::string wt = Chat("p", "c1");
  Git(repo, {"worktree", "remove", "--force", wt});
  // The branch is checked out elsewhere, so the add fails but the entry stays.
  Git(repo, {"checkout", "-q", "c1"});
  {
    std::lock_guard l(ws_->mu);
    ws_->load().removed[wt] = {repo, "c1", nowMs_};
  }
  EXPECT_FALSE(ws_->Restore(wt));
  EXPECT_TRUE(logs->Has(base::Level::Warn, "workspace restore failed"));
  {
    std::lock_guard l(ws_->mu);
    EXPECT_EQ(ws_->load().removed.count(wt), 1u);
  }
  Git(repo, {"checkout", "-q", "main"});
  Git(repo, {"branch", "-D", "c1"});
  EXPECT_FALSE(ws_->Restore(wt));
  EXPECT_TRUE(Saved(statePath_).removed.empty());
  EXPECT_FALSE(fs::exists(wt));
}

TEST_F(WorkspacesTest, CachedSizeFreshness) {
  ws_->storeSize("/w", {.own = 7, .sig = "abc"});
  const int64_t stored = nowMs_;
  struct Case {
    int64_t age;
    std::string sig;
    bool fresh, usable;
  } cases[] = {
      {14 * kMin, "abc", true, true},  {16 * kMin, "abc", true, false}, {14 * kMin, "other", true, false},
      {16 * kMin, "other", false, true}, {14 * kMin, "abc", false, true},
  };
  for (const auto& c : cases) {
    nowMs_ = stored + c.age;
    auto [s, ok] = ws_->cachedSize("/w", c.fresh, c.sig);
    EXPECT_EQ(ok, c.usable) << c.age << " " << c.sig << " " << c.fresh;
    EXPECT_EQ(s.own, 7u);
    EXPECT_EQ(s.at, stored);
  }
  EXPECT_FALSE(ws_->cachedSize("/none", false, "").second);
  ws_->dropSize("/w");
  EXPECT_FALSE(ws_->cachedSize("/w", false, "").second);
  EXPECT_TRUE(Saved(statePath_).sizes.empty());
}

TEST_F(WorkspacesTest, GitRunnerWordsFailuresWithTheFirstArgument) {
  const std::string plain = Folder("plain");
  auto r = ws_->git(plain, {"rev-parse", "HEAD"});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(base::HasPrefix(r.status.error().message(), "git rev-parse: fatal: not a git repository"))
      << r.status.error().message();
  const std::string repo = Folder("p", true);
  auto ok = ws_->git(repo, {"branch", "--show-current"});
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok.out, "main");
  EXPECT_EQ(ws_->gitRaw(repo, {"branch", "--show-current"}).out, "main\n");
  EXPECT_FALSE(ws_->git(root_ + "/missing", {"status"}).ok());
  auto nofolder = ws_->git("", {"status"});
  ASSERT_FALSE(nofolder.ok());
  EXPECT_EQ(nofolder.status.error().message(), "git status: no folder given");
}

TEST_F(WorkspacesTest, RestoreForgetsEntriesWithoutARepository) {
  const std::string gone = root_ + "/.quenlor/worktrees/p/c1";
  {
    std::lock_guard l(ws_->mu);
    ws_->load().removed[gone] = {"", "c1", nowMs_};
    ws_->load().removed[gone + "b"] = {"relative/repo", "c1", nowMs_};
  }
  EXPECT_FALSE(ws_->Restore(gone));
  EXPECT_FALSE(ws_->Restore(gone + "b"));
  EXPECT_TRUE(Saved(statePath_).removed.empty());
}

}  // namespace
}  // namespace quenlor::workspaces
