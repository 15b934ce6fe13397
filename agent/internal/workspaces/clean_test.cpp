#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "agent/internal/git/git_test_support.h"
#include "agent/internal/inuse/inuse.h"
#include "agent/internal/workspaces/clean_internal.h"
#include "agent/internal/workspaces/workspaces.h"
#include "pkg/base/file.h"
#include "pkg/base/process.h"
#include "testsupport/tempdir.h"

namespace quenlor::workspaces {
namespace {

namespace fs = std::filesystem;
using git::testing::Git;
using git::testing::WriteFile;

constexpr int64_t kNow = 1'800'000'000'000;
constexpr int64_t kDay = 86'400'000;

class CleanTest : public git::testing::GitTest {
 protected:
  void SetUp() override {
    GitTest::SetUp();
    repo_ = Folder("proj", true);
    deps_.Root = root_;
    deps_.StatePath = tmp_.Join("workspaces.json");
    deps_.Now = [] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(kNow)); };
    Remake();
  }
  /// The service made again from deps_ after a test changed them; what it
  /// stored comes back from its state file.
  void Remake() { svc_ws_ = std::make_unique<Service>(deps_); }

  // A chat worktree of the project made by git, with build folders filled.
  Workspace Chat(const std::string& name, const std::vector<std::string>& build = {}) {
    std::string abs = root_ + "/.quenlor/worktrees/proj/" + name;
    Git(repo_, {"worktree", "add", "-q", "-b", "chat/" + name, abs});
    Workspace w;
    w.Path = "/.quenlor/worktrees/proj/" + name;
    w.Project = "proj";
    w.Branch = "chat/" + name;
    w.repo = repo_;
    w.abs = abs;
    w.Merged = true;
    w.LastUsed = kNow - 30 * kDay;
    for (const auto& b : build) {
      WriteFile(abs + "/" + b + "/blob", std::string(100, 'x'));
      w.buildDirs.push_back(b);
      w.BuildBytes += 100;
    }
    w.OwnBytes = w.BuildBytes + 1000;
    return w;
  }
  static bool Exists(const std::string& p) {
    struct stat st{};
    return lstat(p.c_str(), &st) == 0;
  }

  std::string repo_;
  Deps deps_;
  std::unique_ptr<Service> svc_ws_;
};

TEST_F(CleanTest, Guard) {
  std::string ws = Folder("ws");
  WriteFile(ws + "/plain/file", "x");
  WriteFile(ws + "/file.txt", "x");
  WriteFile(ws + "/nested/.git", "gitdir: elsewhere");
  fs::create_directories(ws + "/repo/.git");
  fs::create_directory_symlink(ws + "/plain", ws + "/link");
  ASSERT_EQ(mkfifo((ws + "/pipe").c_str(), 0600), 0);
  struct Case {
    std::string target, want;  // want empty: allowed; "*" any error that is not a refusal
  } cases[] = {
      {ws + "/plain", ""},
      {ws + "/file.txt", ""},
      {ws + "/./plain/", ""},
      {ws, "refusing to delete " + ws + ": outside the workspace"},
      {ws + "/../other", "refusing to delete " + ws + "/../other: outside the workspace"},
      {root_, "refusing to delete " + root_ + ": outside the workspace"},
      {"relative", "refusing to delete relative: outside the workspace"},
      {ws + "/link", "refusing to delete " + ws + "/link: a symlink"},
      {ws + "/pipe", "refusing to delete " + ws + "/pipe: a symlink"},
      {ws + "/nested", "refusing to delete " + ws + "/nested: holds a git repository"},
      {ws + "/repo", "refusing to delete " + ws + "/repo: holds a git repository"},
      {ws + "/missing", "lstat " + ws + "/missing: no such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto g = svc_ws_->guard(ws, c.target);
    if (c.want.empty()) {
      EXPECT_TRUE(g.has_value()) << g.error().message();
    } else {
      ASSERT_FALSE(g.has_value());
      EXPECT_EQ(g.error().message(), c.want);
    }
  }
}

TEST_F(CleanTest, ClearBuildDeletesEveryEntryAskedByTheUser) {
  Workspace w = Chat("a", {"node_modules", "bin", "app/dist", "venv"});
  WriteFile(w.abs + "/next-env.d.ts", "x");
  w.buildDirs.push_back("next-env.d.ts");
  auto freed = svc_ws_->clearBuild(w);
  ASSERT_TRUE(freed.has_value()) << freed.error().message();
  EXPECT_EQ(*freed, w.BuildBytes);
  for (const auto& d : w.buildDirs) EXPECT_FALSE(Exists(w.abs + "/" + d)) << d;
  EXPECT_TRUE(Exists(w.abs + "/README.md") || Exists(w.abs + "/.git"));
  EXPECT_TRUE(Exists(w.abs + "/app"));
}

TEST_F(CleanTest, ClearBuildStops) {
  struct Case {
    const char* name;
    std::function<void(Workspace&)> spoil;
    std::string want;  // message; "%s" stands for the workspace folder
    std::vector<std::string> gone, kept;
  } cases[] = {
      {"in use", [](Workspace& w) { w.InUse = std::string(kInUseProgram); }, "not cleared: a program is using it",
       {}, {"node_modules", "dist", "target"}},
      {"unchecked", [](Workspace& w) { w.InUse = std::string(kInUseUnknown); },
       "not cleared: couldn't check which programs are using it", {}, {"node_modules", "dist", "target"}},
      {"symlink",
       [](Workspace& w) {
         fs::remove_all(w.abs + "/dist");
         fs::create_directory_symlink(w.abs + "/src", w.abs + "/dist");
       },
       "refusing to delete %s/dist: a symlink", {"node_modules"}, {"dist", "target", "src/keep"}},
      {"repository inside", [](Workspace& w) { fs::create_directories(w.abs + "/dist/.git"); },
       "refusing to delete %s/dist: holds a git repository", {"node_modules"}, {"dist", "target"}},
      {"vanished", [](Workspace& w) { fs::remove_all(w.abs + "/dist"); },
       "lstat %s/dist: no such file or directory", {"node_modules"}, {"target"}},
  };
  int n = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Workspace w = Chat("c" + std::to_string(n++), {"node_modules", "dist", "target"});
    WriteFile(w.abs + "/src/keep", "mine");
    c.spoil(w);
    auto freed = svc_ws_->clearBuild(w);
    ASSERT_FALSE(freed.has_value());
    std::string want = c.want;
    if (auto at = want.find("%s"); at != std::string::npos) want.replace(at, 2, w.abs);
    EXPECT_EQ(freed.error().message(), want);
    for (const auto& g : c.gone) EXPECT_FALSE(Exists(w.abs + "/" + g)) << g;
    for (const auto& k : c.kept) EXPECT_TRUE(Exists(w.abs + "/" + k)) << k;
  }
}

TEST_F(CleanTest, AutomaticClearKeepsTopLevelFoldersThatMayBeTheUsers) {
  Workspace w = Chat("k", {"node_modules", "bin", "out", "obj", "build", "coverage", "venv", ".venv", "app/bin"});
  auto freed = clean::clearAuto(*svc_ws_, w);
  ASSERT_TRUE(freed.has_value()) << freed.error().message();
  EXPECT_LE(*freed, w.BuildBytes);
  EXPECT_FALSE(Exists(w.abs + "/node_modules"));
  EXPECT_FALSE(Exists(w.abs + "/app/bin"));  // not at the top: plain build output
  for (const char* k : {"bin", "out", "obj", "build", "coverage", "venv", ".venv"}) {
    EXPECT_TRUE(Exists(w.abs + "/" + k + "/blob")) << k;
  }
  // The user's own clear takes them.
  std::erase_if(w.buildDirs, [](const std::string& d) { return d == "node_modules" || d == "app/bin"; });
  auto all = svc_ws_->clearBuild(w);
  ASSERT_TRUE(all.has_value()) << all.error().message();
  for (const char* k : {"bin", "venv", ".venv"}) EXPECT_FALSE(Exists(w.abs + "/" + k)) << k;
}

TEST_F(CleanTest, RemoveRefusals) {
  struct Case {
    const char* name;
    bool force;
    std::function<void(Workspace&)> spoil;
    std::string want;
  } cases[] = {
      {"in use", true, [](Workspace& w) { w.InUse = std::string(kInUseProgram); },
       "not removed: a program is using it"},
      {"unchecked", true, [](Workspace& w) { w.InUse = std::string(kInUseUnknown); },
       "not removed: couldn't check which programs are using it"},
      {"unmerged", false, [](Workspace& w) { w.Merged = false; }, "not removed: it has work that isn't merged"},
      {"other files", false, [](Workspace& w) { w.hasOther = true; },
       "not removed: it has other files that aren't in git"},
      {"detached", false, [](Workspace& w) { w.Branch.clear(); }, "not removed: it isn't on a branch"},
      {"detached, forced", true, [](Workspace& w) { w.Branch.clear(); }, "not removed: it isn't on a branch"},
      {"project gone", false, [](Workspace& w) { w.repo += "-gone"; }, "not removed: its project %r is missing"},
  };
  int n = 0;
  bool unshared = false;
  deps_.Unshare = [&](const std::string&) -> base::Status {
    unshared = true;
    return base::Ok();
  };
  Remake();
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Workspace w = Chat("r" + std::to_string(n++), {"node_modules"});
    c.spoil(w);
    auto freed = svc_ws_->remove(c.force, w);
    ASSERT_FALSE(freed.has_value());
    std::string want = c.want;
    if (auto at = want.find("%r"); at != std::string::npos) want.replace(at, 2, w.repo);
    EXPECT_EQ(freed.error().message(), want);
    EXPECT_TRUE(Exists(w.abs + "/node_modules/blob"));
    EXPECT_FALSE(unshared);
  }
  std::lock_guard l(svc_ws_->mu);
  EXPECT_TRUE(svc_ws_->load().removed.empty());
}

TEST_F(CleanTest, RemoveStopsWhenUnshareFails) {
  Workspace w = Chat("u", {"node_modules"});
  bool carried = false;
  deps_.Unshare = [](const std::string&) -> base::Status { return base::Fail("umount busy"); };
  deps_.CarryMedia = [&](const std::string&, const std::string&) { carried = true; };
  Remake();
  auto freed = svc_ws_->remove(true, w);
  ASSERT_FALSE(freed.has_value());
  EXPECT_EQ(freed.error().message(), "not removed: umount busy");
  ASSERT_NE(freed.error().cause(), nullptr);
  EXPECT_EQ(freed.error().cause()->message(), "umount busy");
  EXPECT_FALSE(carried);
  EXPECT_TRUE(Exists(w.abs + "/node_modules/blob"));
}

// A workspace record without a folder on disk: enough for the choice of
// what to do, and every action on it fails in a recognisable way.
Workspace Paper(const std::string& name, int64_t last, bool merged, uint64_t build) {
  Workspace w;
  w.Path = "/.quenlor/worktrees/p/" + name;
  w.Project = "p";
  w.Branch = "chat/" + name;
  w.repo = "/nonexistent/p";
  w.abs = "/nonexistent/wt/" + name;
  w.LastUsed = last;
  w.Merged = merged;
  w.BuildBytes = build;
  if (build > 0) w.buildDirs = {"node_modules"};
  w.OwnBytes = build + 500;
  return w;
}

std::vector<std::pair<std::string, std::string>> Actions(const std::vector<AutoResult>& rs) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& r : rs) out.emplace_back(r.Path.substr(r.Path.rfind('/') + 1), r.Action);
  return out;
}

TEST_F(CleanTest, AutoChoosesWhatToDo) {
  int64_t cutoff = kNow - 7 * kDay;
  Workspace cleared = Chat("unmerged", {"node_modules", "dist"});
  cleared.Merged = false;
  Workspace keepsBin = Chat("withbin", {"node_modules", "bin"});
  Workspace onlyBin = Chat("onlybin", {"bin"});
  onlyBin.Merged = false;
  std::vector<Workspace> ws = {
      Paper("recent", kNow - kDay, true, 100),
      Paper("never", 0, true, 100),
      [] { auto w = Paper("busy", 1, true, 100); w.InUse = std::string(kInUseProgram); return w; }(),
      [] { auto w = Paper("partial", 1, true, 100); w.Partial = true; return w; }(),
      [] { auto w = Paper("otherfiles", 1, true, 0); w.hasOther = true; return w; }(),
      Paper("merged", cutoff, true, 100),
      cleared,
      keepsBin,
      onlyBin,
  };
  auto rs = clean::autoOver(*svc_ws_, ws, cutoff);
  std::vector<std::pair<std::string, std::string>> want = {
      {"merged", "removed"}, {"unmerged", "cleared"}, {"withbin", "cleared"}};
  EXPECT_EQ(Actions(rs), want);
  ASSERT_EQ(rs.size(), 3u);
  EXPECT_EQ(rs[0].Error, "not removed: its project /nonexistent/p is missing");
  EXPECT_EQ(rs[0].Freed, 0u);
  EXPECT_EQ(rs[1].Error, "");
  EXPECT_EQ(rs[1].Freed, cleared.BuildBytes);
  EXPECT_FALSE(Exists(cleared.abs + "/dist"));
  EXPECT_EQ(rs[2].Error, "");
  EXPECT_FALSE(Exists(keepsBin.abs + "/node_modules"));
  EXPECT_TRUE(Exists(keepsBin.abs + "/bin/blob"));
  EXPECT_TRUE(Exists(onlyBin.abs + "/bin/blob"));
}

TEST_F(CleanTest, AutoMarksItsRunOnlyWhenItRuns) {
  auto rs = svc_ws_->Auto(base::Stop(), true);
  EXPECT_TRUE(rs.empty());
  std::lock_guard l(svc_ws_->mu);
  EXPECT_EQ(svc_ws_->load().lastAuto, kNow);
}

TEST_F(CleanTest, PressurePasses) {
  PressureOpts opts;
  opts.MergedIdle = std::chrono::days(3);
  opts.OtherIdle = std::chrono::days(10);
  opts.RemoveIdle = std::chrono::days(20);
  opts.KeepRecent = 1;
  opts.KeepWithin = std::chrono::days(2);

  Workspace oldMerged = Chat("oldmerged", {"node_modules"});  // 30 days
  Workspace midUnmerged = Chat("midunmerged", {"dist"});
  midUnmerged.Merged = false;
  midUnmerged.LastUsed = kNow - 12 * kDay;
  Workspace youngUnmerged = Chat("youngunmerged", {"dist"});
  youngUnmerged.Merged = false;
  youngUnmerged.LastUsed = kNow - 5 * kDay;
  Workspace broken = Chat("broken", {"dist"});
  broken.LastUsed = kNow - 25 * kDay;
  fs::remove_all(broken.abs + "/dist");
  // The link points at a folder of the test's own, standing in for any
  // folder outside the worktree: a guard that follows it empties it.
  const std::string sentinel = tmp_.Join("sentinel");
  WriteFile(sentinel + "/keep", "kept");
  fs::create_directory_symlink(sentinel, broken.abs + "/dist");
  Workspace newest = Chat("newest", {"node_modules"});
  newest.LastUsed = kNow - 40 * kDay;
  newest.Project = "other";  // alone in its project: kept by count
  Workspace fresh = Paper("fresh", kNow - kDay, true, 100);
  fresh.Project = "proj";
  std::vector<Workspace> ws = {oldMerged, midUnmerged, youngUnmerged, broken, newest, fresh};
  for (auto& w : ws) {
    if (w.Project == "p") w.Project = "proj";
  }

  auto rs = clean::pressureOver(*svc_ws_, base::Stop(), opts, [] { return false; }, ws, kNow);
  std::vector<std::pair<std::string, std::string>> want = {
      {"oldmerged", "cleared"},      // pass 1, oldest first
      {"broken", "cleared"},         // pass 1, fails on its link
      {"midunmerged", "cleared"},    // pass 2; youngunmerged is not idle enough
      {"oldmerged", "removed"},      // pass 3; broken's failed clear does not matter
      {"broken", "removed"},
  };
  // Candidates are visited oldest first: oldmerged (30 days) before broken (25).
  EXPECT_EQ(Actions(rs), want);
  ASSERT_EQ(rs.size(), 5u);
  EXPECT_EQ(rs[0].Freed, oldMerged.BuildBytes);
  EXPECT_EQ(rs[1].Error, "refusing to delete " + broken.abs + "/dist: a symlink");
  EXPECT_EQ(rs[2].Freed, midUnmerged.BuildBytes);
  EXPECT_TRUE(Exists(youngUnmerged.abs + "/dist/blob"));
  EXPECT_TRUE(Exists(newest.abs + "/node_modules/blob"));
  std::lock_guard l(svc_ws_->mu);
  auto& cleared = svc_ws_->load().cleared;
  EXPECT_EQ(cleared.at(oldMerged.abs), kNow);
  EXPECT_EQ(cleared.at(midUnmerged.abs), kNow);
  EXPECT_FALSE(cleared.contains(broken.abs));
  // Neither the clear nor the removal of the worktree went through the link.
  EXPECT_EQ(base::ReadFile(sentinel + "/keep").value_or(""), "kept");
  EXPECT_EQ(std::distance(fs::directory_iterator(sentinel), fs::directory_iterator()), 1);
}

TEST_F(CleanTest, PressureStopsEarly) {
  PressureOpts opts;
  std::vector<Workspace> ws = {Paper("a", 1000, true, 100), Paper("b", 2000, true, 100),
                               Paper("c", 3000, false, 100)};
  struct Case {
    const char* name;
    int enoughAfter;  // the stop test answers true from this call on
    bool cancel;
    size_t want;
  } cases[] = {
      {"enough at once", 0, false, 0},
      {"enough after one", 1, false, 1},
      {"cancelled", 100, true, 0},
      {"never enough", 100, false, 3 + 2},  // three clears (failing), then two removals
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int calls = 0;
    base::Stop ctx;
    if (c.cancel) ctx.Raise();
    auto rs = clean::pressureOver(*svc_ws_, ctx, opts, [&] { return calls++ >= c.enoughAfter; }, ws, kNow);
    EXPECT_EQ(rs.size(), c.want);
  }
}

TEST_F(CleanTest, PressureProtection) {
  struct Case {
    const char* name;
    int keepRecent;
    std::chrono::milliseconds removeIdle;
    std::vector<std::string> want;  // the workspaces acted on, in order, each once per action
  } cases[] = {
      {"three kept by count", 3, std::chrono::days(1), {"w1", "w1"}},
      {"none kept by count", 0, std::chrono::days(1), {"w1", "w2", "w3", "w4", "w1", "w2", "w3", "w4"}},
      {"removal too young", 0, std::chrono::days(10000), {"w1", "w2", "w3", "w4"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Workspace> ws;
    for (int i = 1; i <= 4; ++i) ws.push_back(Paper(std::string("w").append(std::to_string(i)), kNow - (60 - i) * kDay, true, 100));
    auto busy = Paper("busy", 1, true, 100);
    busy.InUse = std::string(kInUseUnknown);
    auto partial = Paper("partial", 1, true, 100);
    partial.Partial = true;
    auto never = Paper("never", 0, true, 100);
    ws.push_back(busy);
    ws.push_back(partial);
    ws.push_back(never);
    PressureOpts opts;
    opts.KeepRecent = c.keepRecent;
    opts.RemoveIdle = c.removeIdle;
    auto rs = clean::pressureOver(*svc_ws_, base::Stop(), opts, [] { return false; }, ws, kNow);
    std::vector<std::string> got;
    for (const auto& [name, action] : Actions(rs)) got.push_back(name);
    EXPECT_EQ(got, c.want);
  }
}

TEST_F(CleanTest, RemoveTakesTheWorktreeAndKeepsTheBranch) {
  std::vector<std::string> calls;
  deps_.Unshare = [&](const std::string& d) -> base::Status {
    calls.push_back("unshare " + d);
    return base::Ok();
  };
  deps_.CarryMedia = [&](const std::string& d, const std::string& r) { calls.push_back("carry " + d + " " + r); };
  Remake();
  Workspace w = Chat("gone", {"node_modules"});
  {
    std::lock_guard l(svc_ws_->mu);
    svc_ws_->load().used[w.abs] = kNow - 30 * kDay;
    svc_ws_->load().claims[w.abs] = kNow - 30 * kDay;
  }
  auto freed = svc_ws_->remove(false, w);
  ASSERT_TRUE(freed.has_value()) << freed.error().message();
  EXPECT_EQ(*freed, w.OwnBytes);
  EXPECT_EQ(calls, (std::vector<std::string>{"unshare " + w.abs, "carry " + w.abs + " " + w.repo}));
  EXPECT_FALSE(Exists(w.abs));
  EXPECT_EQ(Git(repo_, {"worktree", "list", "--porcelain"}).find(w.abs), std::string::npos);
  EXPECT_NE(Git(repo_, {"branch", "--list", w.Branch}).find(w.Branch), std::string::npos);
  // Recorded in memory and in the state file.
  auto text = base::ReadFile(deps_.StatePath);
  ASSERT_TRUE(text.has_value());
  auto onDisk = DecodeState(*text);
  ASSERT_TRUE(onDisk.has_value());
  std::lock_guard l(svc_ws_->mu);
  for (const State* st : {&svc_ws_->load(), &*onDisk}) {
    ASSERT_TRUE(st->removed.contains(w.abs));
    EXPECT_EQ(st->removed.at(w.abs).repo, w.repo);
    EXPECT_EQ(st->removed.at(w.abs).branch, w.Branch);
    EXPECT_EQ(st->removed.at(w.abs).at, kNow);
    EXPECT_FALSE(st->used.contains(w.abs));
    EXPECT_FALSE(st->claims.contains(w.abs));
  }
}

TEST_F(CleanTest, ForcedRemoveOfUnmergedWorkCanBeRestored) {
  Workspace w = Chat("forced");
  WriteFile(w.abs + "/work.txt", "committed");
  Git(w.abs, {"add", "work.txt"});
  Git(w.abs, {"commit", "-q", "-m", "chat work"});
  WriteFile(w.abs + "/loose.txt", "not in git");
  w.Merged = false;
  w.hasOther = true;
  auto refused = svc_ws_->remove(false, w);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(Exists(w.abs + "/loose.txt"));
  auto freed = svc_ws_->remove(true, w);
  ASSERT_TRUE(freed.has_value()) << freed.error().message();
  EXPECT_FALSE(Exists(w.abs));
  ASSERT_TRUE(svc_ws_->Restore(w.abs));
  EXPECT_TRUE(Exists(w.abs + "/work.txt"));
  EXPECT_FALSE(Exists(w.abs + "/loose.txt"));
}

TEST_F(CleanTest, FailedGitRemovalLeavesTheStateAlone) {
  Workspace w = Chat("notlisted");
  // A folder git does not know as a worktree of the project.
  w.abs = root_ + "/.quenlor/worktrees/proj/stray";
  fs::create_directories(w.abs);
  auto freed = svc_ws_->remove(false, w);
  ASSERT_FALSE(freed.has_value());
  EXPECT_TRUE(freed.error().message().starts_with("git worktree: ")) << freed.error().message();
  EXPECT_TRUE(Exists(w.abs));
  std::lock_guard l(svc_ws_->mu);
  EXPECT_TRUE(svc_ws_->load().removed.empty());
}

// The service over real chat worktrees found through the worktree hook, with
// the in-use check of the process table limited to the processes the test
// starts (see the in-use package's tests for the whole table).
class CleanServiceTest : public CleanTest {
 protected:
  void SetUp() override {
    CleanTest::SetUp();
    WriteFile(repo_ + "/.gitignore", "node_modules/\nbin/\n");
    Git(repo_, {"add", ".gitignore"});
    Git(repo_, {"commit", "-q", "-m", "ignore build output"});
    // A month after the worktrees' files were written.
    now_ = std::chrono::system_clock::now() + std::chrono::days(30);
    deps_.Now = [this] { return now_; };
    deps_.Worktrees = [this](const std::string&) { return wts_; };
    deps_.OpenUnder = [this](const std::vector<std::string>& folders) {
      auto a = inuse::HeldUnder(folders, table_.path());
      return OpenAnswer{a.paths, a.ok};
    };
    Remake();
  }
  void TearDown() override {
    for (auto& p : procs_) p.Terminate(std::chrono::seconds(5));
    CleanTest::TearDown();
  }
  int64_t NowMs() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(now_.time_since_epoch()).count();
  }
  // A chat worktree with build output, merged when asked (its last merge
  // mark at its head and nothing uncommitted).
  std::string Made(const std::string& name, bool merged) {
    std::string abs = root_ + "/.quenlor/worktrees/proj/" + name;
    Git(repo_, {"worktree", "add", "-q", "-b", "chat/" + name, abs});
    WriteFile(abs + "/node_modules/pkg/index.js", std::string(300, 'n'));
    WriteFile(abs + "/bin/tool", std::string(200, 'b'));
    if (merged) {
      std::string head = Git(abs, {"rev-parse", "HEAD"});
      head.erase(head.find_last_not_of("\n") + 1);
      Git(repo_, {"update-ref", "refs/quenlor/last-merged/chat/" + name, head});
    }
    wts_[abs] = repo_;
    return abs;
  }
  void HoldWithSleep(const std::string& dir) {
    base::Command cmd;
    cmd.program = "sleep";
    cmd.args = {"1000"};
    cmd.dir = dir;
    auto p = base::Process::Start(cmd);
    ASSERT_TRUE(p.has_value());
    fs::create_directory_symlink("/proc/" + std::to_string(p->pid()),
                                 table_.Join(std::to_string(p->pid())));
    procs_.push_back(std::move(*p));
  }

  std::chrono::system_clock::time_point now_;
  std::map<std::string, std::string> wts_;
  testsupport::TempDir table_;
  std::vector<base::Process> procs_;
};

TEST_F(CleanServiceTest, ClearBuildAndRemoveByPath) {
  std::string busy = Made("busy", false);
  std::string view = "/.quenlor/worktrees/proj/busy";
  HoldWithSleep(busy + "/node_modules/pkg");

  struct Bad {
    std::string view, want;
  } bad[] = {
      {"/proj", "not a chat workspace"},
      {"/../etc", "not a chat workspace"},
      {"/.quenlor/worktrees/proj/nothere", "that workspace no longer exists"},
      {view, "not cleared: a program is using it"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.view);
    auto r = svc_ws_->ClearBuild(base::Stop(), b.view);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), b.want);
  }
  auto r = svc_ws_->Remove(base::Stop(), view, true);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "not removed: a program is using it");
  EXPECT_TRUE(Exists(busy + "/node_modules/pkg/index.js"));

  procs_.back().Terminate(std::chrono::seconds(5));
  // The user's clear takes every build folder, bin included.
  auto freed = svc_ws_->ClearBuild(base::Stop(), view);
  ASSERT_TRUE(freed.has_value()) << freed.error().message();
  EXPECT_EQ(*freed, 500u);
  EXPECT_FALSE(Exists(busy + "/node_modules"));
  EXPECT_FALSE(Exists(busy + "/bin"));

  r = svc_ws_->Remove(base::Stop(), view, false);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "not removed: it has work that isn't merged");
  r = svc_ws_->Remove(base::Stop(), view, true);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_FALSE(Exists(busy));
}

TEST_F(CleanServiceTest, AutoOverRealWorkspaces) {
  std::string done = Made("done", true);
  std::string open = Made("open", false);
  std::string busy = Made("busy", true);
  std::string recent = Made("recent", true);
  {
    std::lock_guard l(svc_ws_->mu);
    svc_ws_->load().used[recent] = NowMs() - 86'400'000;
  }
  HoldWithSleep(busy);

  svc_ws_->SetAuto(false);
  EXPECT_TRUE(svc_ws_->Auto(base::Stop(), false).empty());
  {
    std::lock_guard l(svc_ws_->mu);
    EXPECT_EQ(svc_ws_->load().lastAuto, 0);
  }

  auto rs = svc_ws_->Auto(base::Stop(), true);
  std::map<std::string, AutoResult> by;
  for (const auto& r : rs) by[r.Path] = r;
  ASSERT_EQ(rs.size(), 2u);
  // Merged but holding a top-level bin folder: not removed, its other build output cleared.
  const auto& d = by["/.quenlor/worktrees/proj/done"];
  EXPECT_EQ(d.Action, "cleared");
  EXPECT_EQ(d.Error, "");
  EXPECT_EQ(d.Freed, 300u);
  const auto& o = by["/.quenlor/worktrees/proj/open"];
  EXPECT_EQ(o.Action, "cleared");
  EXPECT_EQ(o.Freed, 300u);
  for (const auto& ws : {done, open}) {
    EXPECT_FALSE(Exists(ws + "/node_modules"));
    EXPECT_TRUE(Exists(ws + "/bin/tool"));
  }
  for (const auto& ws : {busy, recent}) EXPECT_TRUE(Exists(ws + "/node_modules/pkg/index.js"));
  {
    std::lock_guard l(svc_ws_->mu);
    EXPECT_EQ(svc_ws_->load().lastAuto, NowMs());
  }

  // Without the bin folder the merged one goes whole; its branch stays.
  fs::remove_all(done + "/bin");
  rs = svc_ws_->Auto(base::Stop(), true);
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(rs[0].Path, "/.quenlor/worktrees/proj/done");
  EXPECT_EQ(rs[0].Action, "removed");
  EXPECT_EQ(rs[0].Error, "");
  EXPECT_FALSE(Exists(done));
  EXPECT_NE(Git(repo_, {"branch", "--list", "chat/done"}).find("chat/done"), std::string::npos);
}

TEST_F(CleanServiceTest, PressureStopsWhenTheDiskHasRoom) {
  std::string a = Made("a", false);
  std::string b = Made("b", false);
  {
    std::lock_guard l(svc_ws_->mu);
    svc_ws_->load().used[b] = NowMs() - 5 * 86'400'000LL;  // b is the newer
  }
  PressureOpts opts;
  opts.OtherIdle = std::chrono::days(1);
  opts.RemoveIdle = std::chrono::days(1);
  // The disk has room once one workspace's build output is gone.
  int asked = 0;
  auto enough = [&] {
    ++asked;
    return !Exists(a + "/node_modules") || !Exists(b + "/node_modules");
  };
  auto rs = svc_ws_->Pressure(base::Stop(), opts, enough);
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(rs[0].Path, "/.quenlor/worktrees/proj/a");  // oldest first
  EXPECT_EQ(rs[0].Action, "cleared");
  EXPECT_EQ(rs[0].Freed, 300u);
  EXPECT_TRUE(Exists(a + "/bin/tool"));
  EXPECT_TRUE(Exists(b + "/node_modules/pkg/index.js"));
  EXPECT_GE(asked, 2);
  std::lock_guard l(svc_ws_->mu);
  EXPECT_EQ(svc_ws_->load().cleared.at(a), NowMs());
}

TEST_F(CleanServiceTest, DirsListsWorktreesSorted) {
  std::string b = Made("b", false);
  std::string a = Made("a", false);
  wts_[root_ + "/.quenlor/worktrees/proj/./c/"] = repo_;
  auto dirs = svc_ws_->Dirs();
  EXPECT_TRUE(std::is_sorted(dirs.begin(), dirs.end()));
  for (const auto& want : {a, b, root_ + "/.quenlor/worktrees/proj/c"}) {
    EXPECT_NE(std::find(dirs.begin(), dirs.end(), want), dirs.end()) << want;
  }
}

TEST_F(CleanServiceTest, PressureClearsThenRemovesAMergedWorkspace) {
  std::string m = Made("m", true);
  fs::remove_all(m + "/bin");
  uint64_t own = 0;
  for (const auto& w : svc_ws_->Scan(base::Stop(), true)) own = w.OwnBytes;
  ASSERT_GT(own, 300u);
  PressureOpts opts;
  opts.MergedIdle = std::chrono::days(1);
  opts.OtherIdle = std::chrono::days(1);
  opts.RemoveIdle = std::chrono::days(1);
  auto rs = svc_ws_->Pressure(base::Stop(), opts, [] { return false; });
  ASSERT_EQ(rs.size(), 2u);
  EXPECT_EQ(rs[0].Action, "cleared");
  EXPECT_EQ(rs[0].Freed, 300u);
  EXPECT_EQ(rs[1].Action, "removed");
  EXPECT_EQ(rs[1].Error, "");
  EXPECT_EQ(rs[1].Freed, own - 300);
  EXPECT_FALSE(Exists(m));
}

}  // namespace
}  // namespace quenlor::workspaces
