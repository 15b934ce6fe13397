#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "agent/internal/workspaces/workspaces.h"
#include "agent/internal/workspaces/workspaces_test_support.h"
#include "pkg/base/strings.h"
#include "testsupport/tempdir.h"

namespace quenlor::workspaces {
namespace {

namespace fs = std::filesystem;
using git::testing::Git;
using git::testing::WriteFile;
using testing::WorkspacesTest;

constexpr int64_t kDay = 86'400'000;

class WorkspacesScan : public WorkspacesTest {
 protected:
  const Workspace* Find(const std::vector<Workspace>& ws, const std::string& abs) {
    for (const auto& w : ws)
      if (w.abs == abs) return &w;
    ADD_FAILURE() << "no workspace " << abs;
    return nullptr;
  }
  Workspace One(const std::string& abs, bool measure = false) {
    auto all = ws_->Scan(base::Stop(), measure);
    const Workspace* w = Find(all, abs);
    return w ? *w : Workspace{};
  }
  void Commit(const std::string& dir, const std::string& file) {
    WriteFile(dir + "/" + file, file + "\n");
    Git(dir, {"add", file});
    Git(dir, {"commit", "-q", "-m", file});
  }
};

TEST_F(WorkspacesScan, MergedOnlyWhenTheLastMergeIsTheHeadAndNothingIsUncommitted) {
  Folder("p", true);
  const std::string wt = Chat("p", "c1");
  Commit(wt, "a.txt");
  Git(wt, {"update-ref", "refs/quenlor/last-merged/c1", "HEAD"});
  Workspace w = One(wt);
  EXPECT_EQ(w.Path, "/.quenlor/worktrees/p/c1");
  EXPECT_EQ(w.Project, "p");
  EXPECT_EQ(w.Branch, "c1");
  EXPECT_TRUE(w.Merged);
  EXPECT_EQ(w.Uncommitted, 0);
  EXPECT_EQ(w.Unmerged, 0);

  WriteFile(wt + "/new.txt", "x\n");
  w = One(wt);
  EXPECT_FALSE(w.Merged);
  EXPECT_EQ(w.Uncommitted, 1);

  // A commit after the merge: unmerged again, counted from the merge.
  Commit(wt, "new.txt");
  Commit(wt, "b.txt");
  w = One(wt);
  EXPECT_FALSE(w.Merged);
  EXPECT_EQ(w.Unmerged, 2);
}

TEST_F(WorkspacesScan, UnmergedCountsFromTheMergeBaseWithMainElseMasterElseNone) {
  const std::string repo = Folder("p", true);
  const std::string wt = Chat("p", "c1");
  Commit(wt, "a.txt");
  Commit(wt, "b.txt");
  Commit(wt, "c.txt");
  EXPECT_EQ(One(wt).Unmerged, 3);
  Git(repo, {"branch", "-m", "main", "master"});
  EXPECT_EQ(One(wt).Unmerged, 3);
  Git(repo, {"branch", "-m", "master", "trunk"});
  EXPECT_EQ(ws_->baseOf(wt), "HEAD");
  EXPECT_EQ(One(wt).Unmerged, 0);
}

TEST_F(WorkspacesScan, DetachedWorkspaceHasNoBranch) {
  Folder("p", true);
  const std::string wt = Chat("p", "c1");
  Commit(wt, "a.txt");
  Git(wt, {"update-ref", "refs/quenlor/last-merged/c1", "HEAD"});
  Git(wt, {"checkout", "-q", "--detach"});
  Workspace w = One(wt);
  EXPECT_EQ(w.Branch, "");
  EXPECT_FALSE(w.Merged);
  EXPECT_EQ(w.Unmerged, 0);
}

TEST_F(WorkspacesScan, ClassifyTable) {
  const std::pair<const char*, int> cases[] = {
      {".env", 0},           {"node_modules", 1},   {"apps/web/.next", 1}, {"recordings", 2},
      {".claude/settings.local.json", 2}, {"CLAUDE.md", 2}, {"docs/CLAUDE.md", 0}, {"tsconfig.tsbuildinfo", 1},
      {"next-env.d.ts", 1},  {"src/.DS_Store", 1},  {".quenlor/x", 2},     {"data", 0},
      {"build/recordings/a", 2},
  };
  for (const auto& [rel, want] : cases) EXPECT_EQ(classify(rel), want) << rel;
}

TEST_F(WorkspacesScan, IgnoredFilesSplitIntoBuildOutputAndOtherFiles) {
  Folder("p", true);
  const std::string wt = Chat("p", "c1");
  // Tracked files in apps/web and docs, so that git names the ignored entries inside them.
  WriteFile(wt + "/apps/web/package.json", "{}\n");
  WriteFile(wt + "/docs/guide.md", "guide\n");
  Git(wt, {"add", "apps", "docs"});
  WriteFile(wt + "/.gitignore",
            ".env\nnode_modules/\n.next/\nrecordings/\n.claude/settings.local.json\n/CLAUDE.md\ndocs/CLAUDE.md\n"
            "*.tsbuildinfo\ndata/\n");
  Git(wt, {"add", ".gitignore"});
  Git(wt, {"commit", "-q", "-m", "ignore"});
  for (const char* f : {".env", "node_modules/left-pad/index.js", "apps/web/.next/cache/x", "recordings/take1.mov",
                        ".claude/settings.local.json", "CLAUDE.md", "docs/CLAUDE.md", "tsconfig.tsbuildinfo",
                        "data/web/node_modules/pkg/i.js", "data/bin/tool", "data/a/b/c/dist/out.js",
                        "data/a/b/c/d/dist/too-deep.js"})
    WriteFile(wt + "/" + f, "content\n");

  IgnoredFiles ig = ws_->ignoredFiles(wt);
  std::sort(ig.build.begin(), ig.build.end());
  std::sort(ig.other.begin(), ig.other.end());
  EXPECT_TRUE(ig.listed);
  EXPECT_EQ(ig.build, (std::vector<std::string>{"apps/web/.next", "data/a/b/c/dist", "data/web/node_modules",
                                                "node_modules", "tsconfig.tsbuildinfo"}));
  EXPECT_EQ(ig.other, (std::vector<std::string>{".env", "data", "docs/CLAUDE.md"}));

  Workspace w = One(wt);
  EXPECT_TRUE(w.hasOther);
  EXPECT_EQ(w.OtherFiles.size(), 3u);
  EXPECT_EQ(w.buildDirs.size(), 5u);
}

TEST_F(WorkspacesScan, OtherFilesShowFiveButRemovalSeesAll) {
  Folder("p", true);
  const std::string wt = Chat("p", "c1");
  WriteFile(wt + "/.gitignore", "*.local\n");
  Git(wt, {"add", ".gitignore"});
  Git(wt, {"commit", "-q", "-m", "ignore"});
  for (int i = 0; i < 7; ++i) WriteFile(wt + "/f" + std::to_string(i) + ".local", "x");
  Workspace w = One(wt);
  EXPECT_EQ(w.OtherFiles.size(), 5u);
  EXPECT_TRUE(w.hasOther);
}

TEST_F(WorkspacesScan, AFolderGitCannotListCountsAsHoldingOtherFiles) {
  testsupport::TempDir plain;
  IgnoredFiles ig = ws_->ignoredFiles(plain.path());
  EXPECT_FALSE(ig.listed);
  Workspace w = ws_->inspect(base::Stop(), plain.path(), plain.path(), 0, false);
  EXPECT_TRUE(w.hasOther);
  EXPECT_EQ(w.Branch, "");
}

TEST_F(WorkspacesScan, OrphansAreLongUnclaimedAndLongUnused) {
  Folder("p", true);
  const std::string never = Chat("p", "never");
  const std::string old_claim = Chat("p", "oldclaim");
  const std::string fresh_claim = Chat("p", "freshclaim");
  const std::string recent = Chat("p", "recent");
  // The file times of the worktrees say nothing: the clock is moved ahead of them.
  const int64_t now = nowMs_ + 400 * kDay;
  nowMs_ = now;
  {
    std::lock_guard l(ws_->mu);
    State& st = ws_->load();
    st.claimAt = now - 1 * kDay;
    st.claims[old_claim] = now - 9 * kDay;
    st.claims[fresh_claim] = now - 3 * kDay;
    st.used[recent] = now - 2 * kDay;
  }
  auto all = ws_->Scan(base::Stop(), false);
  EXPECT_TRUE(Find(all, never)->Orphan);
  EXPECT_TRUE(Find(all, old_claim)->Orphan);
  EXPECT_FALSE(Find(all, fresh_claim)->Orphan);
  EXPECT_FALSE(Find(all, recent)->Orphan);
  EXPECT_EQ(Find(all, recent)->LastUsed, now - 2 * kDay);

  {
    std::lock_guard l(ws_->mu);
    ws_->load().claimAt = now - 8 * kDay;
  }
  for (const auto& w : ws_->Scan(base::Stop(), false)) EXPECT_FALSE(w.Orphan) << w.Path;
}

TEST_F(WorkspacesScan, SizesAreMeasuredCachedAndRenewedOnChange) {
  Folder("p", true);
  const std::string small = Chat("p", "small");
  const std::string big = Chat("p", "big");
  WriteFile(big + "/.gitignore", "node_modules/\n");
  Git(big, {"add", ".gitignore"});
  Git(big, {"commit", "-q", "-m", "ignore"});
  WriteFile(big + "/node_modules/pkg/index.js", std::string(5000, 'x'));
  WriteFile(big + "/src/app.js", std::string(300, 'y'));

  // Never measured: unknown sizes.
  for (const auto& w : ws_->Scan(base::Stop(), false)) {
    EXPECT_FALSE(w.Measured);
    EXPECT_EQ(w.OwnBytes, 0u);
  }
  auto all = ws_->Scan(base::Stop(), true);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].abs, big);  // largest first
  const uint64_t readme = fs::file_size(big + "/README.md");
  const uint64_t ignore = fs::file_size(big + "/.gitignore");
  // The worktree's ".git" file counts; only a ".git" folder is left out.
  const uint64_t gitfile = fs::file_size(big + "/.git");
  EXPECT_EQ(all[0].OwnBytes, 5000 + 300 + readme + ignore + gitfile);
  EXPECT_EQ(all[0].BuildBytes, 5000u);
  EXPECT_TRUE(all[0].Measured);
  EXPECT_FALSE(all[0].Partial);
  EXPECT_EQ(all[1].OwnBytes, fs::file_size(small + "/README.md") + fs::file_size(small + "/.git"));

  // Without measuring, the cached sizes show.
  EXPECT_EQ(One(big).OwnBytes, all[0].OwnBytes);
  // A change in a build folder renews the signature, so a measuring scan walks again.
  WriteFile(big + "/node_modules/extra.js", std::string(100, 'z'));
  EXPECT_EQ(One(big).BuildBytes, 5000u);
  EXPECT_EQ(One(big, true).BuildBytes, 5100u);
  // So does a new untracked file.
  WriteFile(big + "/notes.txt", std::string(10, 'n'));
  EXPECT_EQ(One(big, true).OwnBytes, all[0].OwnBytes + 110);
}

TEST_F(WorkspacesScan, ChangeSignatureFollowsHeadStatusAndBuildEntries) {
  Folder("p", true);
  const std::string wt = Chat("p", "c1");
  fs::create_directories(wt + "/node_modules/a");
  const std::string head = "abc";
  auto sig = [&](std::string_view status) { return changeSig(wt, head, status, {"node_modules"}); };
  const std::string base = sig("");
  EXPECT_EQ(base.size(), 24u);
  EXPECT_EQ(base.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(sig(""), base);
  EXPECT_NE(changeSig(wt, "abd", "", {"node_modules"}), base);
  WriteFile(wt + "/node_modules/b", "1");
  const std::string withB = sig("");
  EXPECT_NE(withB, base);
  WriteFile(wt + "/edited.txt", "one");
  const std::string st1 = sig("?? edited.txt");
  WriteFile(wt + "/edited.txt", "three");
  EXPECT_NE(sig("?? edited.txt"), st1);
  // A rename stats the new name only; quotes around a path are dropped.
  const std::string renamed = sig("R  old.txt -> edited.txt");
  const std::string quoted = sig("?? \"edited.txt\"");
  WriteFile(wt + "/old.txt", "anything");
  EXPECT_EQ(sig("R  old.txt -> edited.txt"), renamed);
  WriteFile(wt + "/edited.txt", "changed again");
  EXPECT_NE(sig("R  old.txt -> edited.txt"), renamed);
  EXPECT_NE(sig("?? \"edited.txt\""), quoted);
}

TEST_F(WorkspacesScan, InUseFollowsTheOpenCheck) {
  Folder("p", true);
  const std::string a = Chat("p", "a");
  const std::string b = Chat("p", "b");
  fs::create_directory_symlink(root_ + "/.quenlor/worktrees/p", tmp_.Join("linked"));

  auto all = ws_->Scan(base::Stop(), false);
  for (const auto& w : all) EXPECT_EQ(w.InUse, kInUseUnknown);

  std::vector<std::string> asked;
  deps_.OpenUnder = [&](const std::vector<std::string>& folders) {
    asked = folders;
    return OpenAnswer{{tmp_.Join("linked/a")}, true};
  };
  deps_.LeftoversIn = [&](const std::vector<std::string>&) {
    return std::map<std::string, std::vector<std::string>>{{b, {"dev server"}}};
  };
  Remake();
  all = ws_->Scan(base::Stop(), false);
  EXPECT_EQ(asked, std::vector<std::string>{root_ + "/.quenlor/worktrees/p"});
  EXPECT_EQ(Find(all, a)->InUse, kInUseProgram);
  EXPECT_EQ(Find(all, b)->InUse, "");
  EXPECT_EQ(Find(all, b)->Leftovers, std::vector<std::string>{"dev server"});
  EXPECT_TRUE(Find(all, a)->Leftovers.empty());

  deps_.OpenUnder = [](const std::vector<std::string>&) { return OpenAnswer{{}, false}; };
  Remake();
  for (const auto& w : ws_->Scan(base::Stop(), false)) EXPECT_EQ(w.InUse, kInUseUnknown);
}

TEST_F(WorkspacesScan, ScanDropsRemovedEntriesThatExistAgain) {
  Folder("p", true);
  const std::string wt = Chat("p", "c1");
  {
    std::lock_guard l(ws_->mu);
    ws_->load().removed[wt] = {root_ + "/p", "c1", 1};
    ws_->load().removed[wt + "-gone"] = {root_ + "/p", "gone", 1};
  }
  ws_->Scan(base::Stop(), false);
  std::lock_guard l(ws_->mu);
  EXPECT_EQ(ws_->load().removed.count(wt), 0u);
  EXPECT_EQ(ws_->load().removed.count(wt + "-gone"), 1u);
}

TEST_F(WorkspacesScan, FindMeasuresOneWorkspaceAfresh) {
  Folder("p", true);
  const std::string wt = Chat("p", "c1");
  ws_->storeSize(wt, {.own = 1, .sig = "stale"});
  auto w = ws_->find(base::Stop(), "/.quenlor/worktrees/p/c1");
  ASSERT_TRUE(w) << w.error().message();
  EXPECT_TRUE(w->Measured);
  EXPECT_EQ(w->OwnBytes, fs::file_size(wt + "/README.md") + fs::file_size(wt + "/.git"));
  EXPECT_EQ(w->InUse, kInUseUnknown);

  const std::pair<const char*, const char*> bad[] = {
      {"/p", "not a chat workspace"},
      {"/../etc", "not a chat workspace"},
      {"", "not a chat workspace"},
      {"/.quenlor/worktrees/p/gone", "that workspace no longer exists"},
  };
  for (const auto& [view, msg] : bad) {
    auto r = ws_->find(base::Stop(), view);
    ASSERT_FALSE(r) << view;
    EXPECT_EQ(r.error().message(), msg);
  }
}

TEST_F(WorkspacesScan, ASecondMeasurerTakesTheFirstOnesSize) {
  Folder("p", true);
  const std::string wt = Chat("p", "c1");
  std::atomic<int> clock_reads{0};
  const auto test_thread = std::this_thread::get_id();
  deps_.Now = [&] {
    if (std::this_thread::get_id() != test_thread) ++clock_reads;
    return std::chrono::system_clock::time_point(std::chrono::milliseconds(nowMs_.load()));
  };
  Remake();
  // An old entry, so that the scan's first cache look reads the clock.
  ws_->storeSize(wt, {.own = 1, .sig = "old"});
  const std::string head(base::TrimSpace(Git(wt, {"rev-parse", "HEAD"})));
  const std::string sig = changeSig(wt, head, "", {});
  std::vector<Workspace> got;
  {
    auto lock = ws_->measureLock(wt);
    std::jthread scan([&] { got = ws_->Scan(base::Stop(), true); });
    // The scan's start and its first cache look.
    EXPECT_TRUE(testsupport::WaitUntil([&] { return clock_reads >= 2; }, std::chrono::seconds(30)));
    ws_->storeSize(wt, {.own = 12345, .sig = sig});
    lock.unlock();
  }
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].OwnBytes, 12345u);
}

TEST_F(WorkspacesScan, ConcurrentScansAgree) {
  Folder("p", true);
  std::vector<std::string> wts;
  for (int i = 0; i < 6; ++i) {
    wts.push_back(Chat("p", std::string("c").append(std::to_string(i))));
    WriteFile(wts.back() + "/data.bin", std::string(1000 * (i + 1), 'd'));
  }
  std::vector<Workspace> a, b;
  {
    std::jthread t1([&] { a = ws_->Scan(base::Stop(), true); });
    std::jthread t2([&] { b = ws_->Scan(base::Stop(), true); });
  }
  ASSERT_EQ(a.size(), 6u);
  ASSERT_EQ(b.size(), 6u);
  for (size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].abs, b[i].abs);
    EXPECT_EQ(a[i].OwnBytes, b[i].OwnBytes);
  }
  EXPECT_EQ(a[0].abs, wts[5]);
}

TEST_F(WorkspacesScan, CancelledWalksAreMarkedPartial) {
  Folder("p", true);
  const std::string wt = Chat("p", "c1");
  base::Stop stop;
  stop.Raise();
  TreeSize t = TreeBytes(stop, wt);
  EXPECT_TRUE(t.partial);
  auto all = ws_->Scan(stop, true);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_TRUE(all[0].Partial);
  EXPECT_TRUE(all[0].Measured);
  // Partial sizes are cached like complete ones.
  auto [s, ok] = ws_->cachedSize(wt, false, "");
  EXPECT_TRUE(ok);
  EXPECT_TRUE(s.partial);

  TreeSize whole = TreeBytes(base::Stop(), wt);
  EXPECT_FALSE(whole.partial);
  EXPECT_EQ(whole.bytes, fs::file_size(wt + "/README.md") + fs::file_size(wt + "/.git"));
}

TEST_F(WorkspacesScan, WorkspaceJSON) {
  Workspace w;
  w.Path = "/.quenlor/worktrees/p/c";
  EXPECT_EQ(ToJSON(w).dump(),
            R"({"path":"/.quenlor/worktrees/p/c","project":"","branch":"","ownBytes":0,"buildBytes":0,)"
            R"("lastUsed":0,"merged":false,"uncommitted":0,"unmerged":0,"otherFiles":null,"orphan":false,)"
            R"("inUse":"","partial":false,"measured":false})");
  w.Leftovers = {"x"};
  w.OtherFiles = {".env"};
  auto j = ToJSON(w);
  EXPECT_EQ(j["leftovers"], nlohmann::ordered_json::array({"x"}));
  EXPECT_EQ(j["otherFiles"], nlohmann::ordered_json::array({".env"}));
}

}  // namespace
}  // namespace quenlor::workspaces
