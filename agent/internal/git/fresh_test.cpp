#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "agent/internal/git/git_test_support.h"
#include "agent/internal/git/state.h"
#include "pkg/base/format.h"
#include "pkg/base/strings.h"
#include "testsupport/tempdir.h"

namespace quenlor::git::testing {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr uint64_t kGiB = 1ull << 30;

class GitFresh : public GitTest {
 protected:
  void TearDown() override { diskFree = saved_disk_; }

  /// A bare repository in the files root.
  std::string Bare(const std::string& name) {
    const std::string path = root_ + "/remotes/" + name;
    fs::create_directories(path);
    Git(path, {"init", "-q", "--bare"});
    return path;
  }
  std::string Rev(const std::string& dir, const std::string& rev) { return Trim(Git(dir, {"rev-parse", rev})); }
  /// The refs of the repository as "id name" lines, to see that a refusal moved none.
  std::string Refs(const std::string& dir) { return Git(dir, {"for-each-ref", "--format=%(objectname) %(refname)"}); }

  DiskFreeFn saved_disk_ = diskFree;
};

TEST(ValidBranch, Rule) {
  const struct {
    std::string name;
    bool ok;
  } cases[] = {
      {std::string(200, 'a'), true},
      {std::string(201, 'a'), false},
      {"feature/login", true},
      {"v1.2_fix-3", true},
      {"", false},
      {"a..b", false},
      {"a//b", false},
      {"/main", false},
      {"main/", false},
      {"-main", false},
      {"main.lock", false},
      {"my branch", false},
      {"caf\xc3\xa9", false},
      {"a:b", false},
      {"a~1", false},
      {"a\nb", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(validBranch(c.name), c.ok);
  }
}

TEST_F(GitFresh, LowDiskThresholds) {
  const struct {
    const char* what;
    uint64_t free, total;
    bool fail;
    bool low;
  } cases[] = {
      {"just under 2 GiB on a huge volume", 2 * kGiB - 1, 10000 * kGiB, false, true},
      {"10 % of 100 GiB", 10 * kGiB, 100 * kGiB, false, false},
      {"4 % of 100 GiB", 4 * kGiB, 100 * kGiB, false, true},
      {"25 GiB on a huge volume", 25 * kGiB, 100000 * kGiB, false, false},
      {"query fails", 0, 0, true, false},
      {"total of 0", 1, 0, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    diskFree = [&](const std::string&) -> base::Result<std::pair<uint64_t, uint64_t>> {
      if (c.fail) return base::Fail("no volume");
      return std::pair<uint64_t, uint64_t>{c.free, c.total};
    };
    EXPECT_EQ(LowDisk(root_), c.low);
    EXPECT_EQ(FreeBytesAt(root_), c.fail ? 0 : c.free);
  }
  diskFree = saved_disk_;
  // The real query on a real folder.
  EXPECT_GT(FreeBytesAt(root_), 0u);
}

TEST_F(GitFresh, BundleRoundTrip) {
  const std::string a = Folder("a", true);
  Git(root_, {"clone", "-q", a, root_ + "/b"});
  const std::string b = root_ + "/b";
  const std::string known = Head(b);
  Commit(a, "f.txt", "one\n", "one");
  Commit(a, "f.txt", "two\n", "two");

  // The other side names its tip and a commit this side never had.
  const std::string bundle = tmp_.Join("main.bundle");
  auto wrote = svc_->BundleBranch("a", bundle, "main", {known, "0123456789abcdef0123456789abcdef01234567", "--all"});
  ASSERT_TRUE(wrote) << wrote.error().message();
  EXPECT_TRUE(*wrote);
  // Only the two new commits travel.
  const std::string listed = Git(a, {"bundle", "list-heads", bundle});
  EXPECT_NE(listed.find("refs/heads/main"), std::string::npos) << listed;

  ASSERT_TRUE(svc_->FetchBundleBranch("b", bundle, "main", "refs/quenlor-pull/dev_a/main"));
  EXPECT_EQ(Rev(b, "refs/quenlor-pull/dev_a/main"), Head(a));
  // Only the pull ref is new: the branch itself is not moved.
  EXPECT_EQ(Rev(b, "main"), known);

  // Everything already known: no bundle, no error.
  auto empty = svc_->BundleBranch("a", tmp_.Join("none.bundle"), "main", {Head(a)});
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_FALSE(*empty);
  EXPECT_FALSE(fs::exists(tmp_.Join("none.bundle")));

  // Refusals before anything runs.
  auto bad = svc_->BundleBranch("a", tmp_.Join("x.bundle"), "-main", {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid branch \"-main\"");
  const std::string after = Refs(b);
  for (const char* target : {"refs/heads/main", "refs/quenlor-pull/../heads/main", "refs/quenlor-pull/", "refs/quenlor-pulled/x"}) {
    SCOPED_TRACE(target);
    auto st = svc_->FetchBundleBranch("b", bundle, "main", target);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "invalid ref");
  }
  EXPECT_FALSE(svc_->FetchBundleBranch("b", bundle, "ma in", "refs/quenlor-pull/x/main"));
  EXPECT_EQ(Refs(b), after);
  EXPECT_FALSE(svc_->BundleBranch("../outside", bundle, "main", {}));

  // A bundle of another repository's history lacks its prerequisites here.
  const std::string foreign = Folder("foreign");
  Git(foreign, {"init", "-q"});
  Commit(foreign, "other.txt", "another project\n", "its own start");
  auto fetched = svc_->FetchBundleBranch("foreign", bundle, "main", "refs/quenlor-pull/dev_a/main");
  ASSERT_FALSE(fetched);
  EXPECT_NE(fetched.error().message().find("git fetch: "), std::string::npos) << fetched.error().message();
  EXPECT_EQ(Git(foreign, {"for-each-ref", "refs/quenlor-pull/"}), "");

  // A truncated bundle fails and writes no ref in a clone that lacks its commits.
  Git(root_, {"clone", "-q", "--no-local", "--single-branch", b, root_ + "/c"});
  const std::string c_refs = Refs(root_ + "/c");
  const std::string whole = ReadFile(bundle);
  WriteFile(tmp_.Join("cut.bundle"), whole.substr(0, whole.size() - 40));
  EXPECT_FALSE(svc_->FetchBundleBranch("c", tmp_.Join("cut.bundle"), "main", "refs/quenlor-pull/cut/main"));
  EXPECT_EQ(Refs(root_ + "/c"), c_refs);
}

TEST_F(GitFresh, OnlineRemoteChoice) {
  const struct {
    const char* what;
    std::vector<std::string> remotes;
    std::string upstream_remote, upstream_merge;
    bool found;
    std::string remote, branch;
  } cases[] = {
      {"origin among several", {"origin", "backup"}, "", "", true, "origin", "work"},
      {"the only remote", {"backup"}, "", "", true, "backup", "work"},
      {"several, none origin", {"backup", "mirror"}, "", "", false, "", ""},
      {"upstream of . is none", {"backup", "mirror"}, ".", "refs/heads/main", false, "", ""},
      {"upstream wins", {"origin", "backup"}, "backup", "refs/heads/trunk", true, "backup", "trunk"},
      {"upstream branch that fails the rule", {"origin"}, "origin", "refs/heads/a..b", true, "origin", "work"},
      {"no remotes", {}, "", "", false, "", ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string dir = Folder(base::Format("r%d", n++), true);
    Git(dir, {"checkout", "-q", "-b", "work"});
    for (const auto& r : c.remotes) Git(dir, {"remote", "add", r, "file:///nowhere/" + r});
    if (!c.upstream_remote.empty()) {
      Git(dir, {"config", "branch.work.remote", c.upstream_remote});
      Git(dir, {"config", "branch.work.merge", c.upstream_merge});
    }
    const auto got = svc_->OnlineRemote(dir, "work");
    EXPECT_EQ(got.found, c.found);
    EXPECT_EQ(got.remote, c.remote);
    EXPECT_EQ(got.branch, c.branch);
  }
}

TEST_F(GitFresh, FetchFromOnlineRemoteAndPullRefs) {
  const std::string origin = Bare("origin.git");
  const std::string dir = Folder("p", true);
  Git(dir, {"remote", "add", "origin", origin});
  Git(dir, {"push", "-q", "origin", "main"});
  // Another computer pushes a commit.
  Git(tmp_.path(), {"clone", "-q", origin, tmp_.Join("other")});
  Commit(tmp_.Join("other"), "o.txt", "online\n", "online");
  Git(tmp_.Join("other"), {"push", "-q", "origin", "main"});
  const std::string before_head = Head(dir);

  auto got = svc_->FetchRemoteForPull("p", "main", 30s);
  ASSERT_TRUE(got.status) << got.status.error().message();
  EXPECT_EQ(got.remote, "origin");
  ASSERT_EQ(got.refs, std::vector<std::string>{"refs/quenlor-pull/origin/main"});
  EXPECT_EQ(Rev(dir, "refs/quenlor-pull/origin/main"), Head(tmp_.Join("other")));
  EXPECT_EQ(Head(dir), before_head);

  // A branch that is not online: no refs and no error.
  Git(dir, {"branch", "local-only"});
  auto none = svc_->FetchRemoteForPull("p", "local-only", 30s);
  ASSERT_TRUE(none.status) << none.status.error().message();
  EXPECT_EQ(none.remote, "origin");
  EXPECT_TRUE(none.refs.empty());

  // A remote whose name holds a "/" is still one source.
  Git(dir, {"remote", "rename", "origin", "team/origin"});
  auto team = svc_->FetchRemoteForPull("p", "main", 30s);
  ASSERT_TRUE(team.status) << team.status.error().message();
  EXPECT_EQ(team.remote, "team/origin");
  EXPECT_EQ(team.refs, std::vector<std::string>{"refs/quenlor-pull/team_origin/main"});
  EXPECT_TRUE(svc_->PullRefsFor("p", "origin/main").empty());
  Git(dir, {"update-ref", "-d", "refs/quenlor-pull/team_origin/main"});
  Git(dir, {"remote", "rename", "team/origin", "origin"});

  auto bad = svc_->FetchRemoteForPull("p", "--upload-pack=touch", 30s);
  ASSERT_FALSE(bad.status);
  EXPECT_EQ(bad.status.error().message(), "invalid branch \"--upload-pack=touch\"");

  // Pull refs from several sources, and one for another branch whose
  // source part would hold a "/" when read for main.
  const std::string id = Head(dir);
  Git(dir, {"update-ref", "refs/quenlor-pull/dev_1/main", id});
  Git(dir, {"update-ref", "refs/quenlor-pull/origin/feature/main", id});
  // No source at all.
  Git(dir, {"update-ref", "refs/quenlor-pull/main", id});
  EXPECT_EQ(svc_->PullRefsFor("p", "main"),
            (std::vector<std::string>{"refs/quenlor-pull/dev_1/main", "refs/quenlor-pull/origin/main"}));
  EXPECT_EQ(svc_->PullRefsFor("p", "feature/main"), std::vector<std::string>{"refs/quenlor-pull/origin/feature/main"});
  EXPECT_TRUE(svc_->PullRefsFor("p", "ma in").empty());
  EXPECT_TRUE(svc_->PullRefsFor("../elsewhere", "main").empty());
}

TEST_F(GitFresh, NewestAndDiverged) {
  const std::string dir = Folder("p", true);
  const std::string base = Head(dir);
  Commit(dir, "f", "1", "c1");
  Git(dir, {"update-ref", "refs/quenlor-pull/a/main", "HEAD"});  // HEAD+1
  Commit(dir, "f", "2", "c2");
  Commit(dir, "f", "3", "c3");
  Git(dir, {"update-ref", "refs/quenlor-pull/b/main", "HEAD"});  // HEAD+3, descends from a
  Git(dir, {"checkout", "-q", "-b", "side", base});
  Commit(dir, "g", "x", "side");
  Git(dir, {"update-ref", "refs/quenlor-pull/c/main", "HEAD"});  // its own line
  Git(dir, {"checkout", "-q", "-B", "main", base});

  auto best = svc_->NewestDescendant("p", {"refs/quenlor-pull/a/main", "refs/quenlor-pull/b/main"});
  EXPECT_EQ(best.ref, "refs/quenlor-pull/b/main");
  EXPECT_EQ(best.ahead, 3);
  // Two separate lines: the first one given stays.
  best = svc_->NewestDescendant("p", {"refs/quenlor-pull/c/main", "refs/quenlor-pull/a/main"});
  EXPECT_EQ(best.ref, "refs/quenlor-pull/c/main");
  EXPECT_EQ(best.ahead, 1);
  best = svc_->NewestDescendant("p", {"refs/quenlor-pull/missing/main", "--all", "HEAD"});
  EXPECT_EQ(best.ref, "");
  EXPECT_EQ(best.ahead, 0);

  // With HEAD on the first line, c has diverged.
  Git(dir, {"reset", "-q", "--hard", "refs/quenlor-pull/a/main"});
  auto div = svc_->Diverged("p", {"refs/quenlor-pull/b/main", "HEAD", "refs/quenlor-pull/c/main"});
  EXPECT_EQ(div.ref, "refs/quenlor-pull/c/main");
  EXPECT_EQ(div.commit, Rev(dir, "refs/quenlor-pull/c/main"));
  EXPECT_EQ(div.ahead, 1);
  div = svc_->Diverged("p", {"refs/quenlor-pull/b/main"});
  EXPECT_EQ(div.ref, "");

  EXPECT_TRUE(svc_->isAncestor(dir, base, "HEAD"));
  EXPECT_TRUE(svc_->isAncestor(dir, "HEAD", "HEAD"));
  EXPECT_FALSE(svc_->isAncestor(dir, "HEAD", base));
  EXPECT_FALSE(svc_->isAncestor(dir, "0123456789abcdef0123456789abcdef01234567", "HEAD"));
}

TEST_F(GitFresh, UpdateBytesCountsWhatACheckoutWrites) {
  const std::string dir = Folder("p", true);
  Commit(dir, "gone.txt", std::string(5000, 'g'), "to delete");
  const std::string from = Head(dir);
  Git(dir, {"rm", "-q", "gone.txt"});
  WriteFile(dir + "/big.bin", std::string(70000, 'b'));
  WriteFile(dir + "/README.md", "changed, 21 bytes..\n");
  Git(dir, {"add", "-A"});
  Git(dir, {"commit", "-q", "-m", "next"});
  const std::string to = Head(dir);
  Git(dir, {"checkout", "-q", "--detach", from});
  auto bytes = svc_->updateBytes(dir, to);
  ASSERT_TRUE(bytes) << bytes.error().message();
  EXPECT_EQ(*bytes, 70000u + 20u);
  auto none = svc_->updateBytes(dir, from);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0u);
  EXPECT_FALSE(svc_->updateBytes(dir, "no-such-ref"));
}

TEST_F(GitFresh, FastForwardOutcomes) {
  const std::string dir = Folder("p", true);
  const std::string base = Head(dir);
  Commit(dir, "new.txt", "from the other computer\n", "ahead");
  const std::string ahead = Head(dir);
  Git(dir, {"update-ref", "refs/quenlor-pull/dev/main", ahead});
  Git(dir, {"reset", "-q", "--hard", base});
  auto common = svc_->commonDir(dir);
  ASSERT_TRUE(common);

  // Each refusal leaves HEAD, the refs and the files as they were.
  auto refused = [&](std::string_view want) {
    const std::string refs = Refs(dir), status = Git(dir, {"status", "--porcelain"});
    auto got = svc_->FastForwardTo("p", "refs/quenlor-pull/dev/main");
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, want);
    EXPECT_EQ(Refs(dir), refs);
    EXPECT_EQ(Git(dir, {"status", "--porcelain"}), status);
  };

  {
    // A merge to base holds the slot: answered at once.
    auto slot = mergeLocks.Get(*common);
    ASSERT_TRUE(slot->try_acquire());
    const auto t0 = std::chrono::steady_clock::now();
    refused("busy");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);
    slot->release();
  }
  {
    // An untracked file in the way.
    WriteFile(dir + "/new.txt", "mine\n");
    refused("clash");
    EXPECT_EQ(ReadFile(dir + "/new.txt"), "mine\n");
    fs::remove(dir + "/new.txt");
  }
  {
    diskFree = [](const std::string&) -> base::Result<std::pair<uint64_t, uint64_t>> {
      return std::pair<uint64_t, uint64_t>{kGiB, 100 * kGiB};
    };
    refused("no-space");
    diskFree = saved_disk_;
  }
  Git(dir, {"checkout", "-q", "--detach"});
  refused("no-branch");
  Git(dir, {"checkout", "-q", "main"});

  auto up = svc_->FastForwardTo("p", "refs/quenlor-pull/dev/main");
  ASSERT_TRUE(up) << up.error().message();
  EXPECT_EQ(*up, "updated");
  EXPECT_EQ(Head(dir), ahead);
  EXPECT_EQ(ReadFile(dir + "/new.txt"), "from the other computer\n");
  // The slot and the cut lock were given back.
  EXPECT_TRUE(mergeLocks.Get(*common)->try_acquire());
  mergeLocks.Get(*common)->release();
  EXPECT_TRUE(cutLock(*common)->try_lock());
  cutLock(*common)->unlock();

  refused("up-to-date");
  Git(dir, {"update-ref", "refs/quenlor-pull/dev/main", base});
  refused("up-to-date");

  Git(dir, {"checkout", "-q", "-b", "side", base});
  Commit(dir, "side.txt", "s\n", "side");
  Git(dir, {"update-ref", "refs/quenlor-pull/dev/main", "HEAD"});
  Git(dir, {"checkout", "-q", "main"});
  refused("diverged");

  for (const char* ref : {"refs/quenlor-pull/none/main", "--help", ""}) {
    SCOPED_TRACE(ref);
    auto unknown = svc_->FastForwardTo("p", ref);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message(), std::string("unknown ref ") + ref);
  }
  EXPECT_EQ(Head(dir), ahead);
}

TEST_F(GitFresh, AnOnlineRemoteOutsideTheFilesRootIsNeitherReadNorWritten) {
  const std::string outside = tmp_.Join("outside.git");
  Git(tmp_.path(), {"init", "-q", "--bare", outside});
  const std::string dir = Folder("p", true);
  Git(dir, {"push", "-q", outside, "main"});
  Commit(dir, "l.txt", "l\n", "local");
  Git(dir, {"remote", "add", "origin", "file://" + outside});
  const std::string refs = Refs(outside);

  auto fetched = svc_->FetchRemoteForPull("p", "main", 30s);
  ASSERT_FALSE(fetched.status);
  EXPECT_EQ(fetched.status.error().message(), "git: the remote \"origin\" is a folder outside the files root");
  EXPECT_TRUE(fetched.refs.empty());
  auto pushed = svc_->MirrorToRemote(dir, "main", 30s);
  ASSERT_FALSE(pushed.status);
  EXPECT_EQ(pushed.status.error().message(), "git: the remote \"origin\" is a folder outside the files root");
  EXPECT_EQ(Refs(outside), refs);
  EXPECT_TRUE(svc_->PullRefsFor("p", "main").empty());
}

TEST_F(GitFresh, MirrorPush) {
  const std::string origin = Bare("origin.git");
  const std::string dir = Folder("p", true);
  // Nothing to push to.
  auto nowhere = svc_->MirrorToRemote(dir, "main", 30s);
  EXPECT_TRUE(nowhere.status);
  EXPECT_EQ(nowhere.target, "");

  Git(dir, {"remote", "add", "origin", origin});
  // A commit hook that would refuse is skipped.
  WriteFile(dir + "/.git/hooks/pre-push", "#!/bin/sh\nexit 1\n");
  ::chmod((dir + "/.git/hooks/pre-push").c_str(), 0755);
  auto pushed = svc_->MirrorToRemote(dir, "main", 30s);
  ASSERT_TRUE(pushed.status) << pushed.status.error().message();
  EXPECT_EQ(pushed.target, "origin/main");
  EXPECT_EQ(Rev(origin, "main"), Head(dir));

  // The online branch moves on elsewhere: a plain push is rejected, never forced.
  Git(tmp_.path(), {"clone", "-q", origin, tmp_.Join("other")});
  Commit(tmp_.Join("other"), "o.txt", "o\n", "online");
  Git(tmp_.Join("other"), {"push", "-q", "origin", "main"});
  const std::string online = Rev(origin, "main");
  Commit(dir, "l.txt", "l\n", "local");
  auto rejected = svc_->MirrorToRemote(dir, "main", 30s);
  ASSERT_FALSE(rejected.status);
  EXPECT_TRUE(Is(rejected.status.error(), ErrPushRejected)) << rejected.status.error().message();
  EXPECT_EQ(rejected.target, "origin/main");
  EXPECT_EQ(Rev(origin, "main"), online);

  auto bad = svc_->MirrorToRemote(dir, "main:refs/heads/other", 30s);
  ASSERT_FALSE(bad.status);
  EXPECT_EQ(bad.status.error().message(), "invalid branch \"main:refs/heads/other\"");

  EXPECT_EQ(svc_->BranchOfDir(dir), "main");
  Git(dir, {"checkout", "-q", "--detach"});
  EXPECT_EQ(svc_->BranchOfDir(dir), "");
  EXPECT_EQ(svc_->BranchOfDir(tmp_.Join("missing")), "");
}

/// True when no process has the pid, or it has ended and waits to be reaped.
bool Gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  const size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// A remote whose other end never answers: the transfer ends at its limit
// with the time-out error, and the remote side with everything it started
// is ended with it.
TEST_F(GitFresh, HangingTransferIsKilledAtItsLimit) {
  const std::string origin = Bare("origin.git");
  const std::string dir = Folder("p", true);
  Git(dir, {"remote", "add", "origin", origin});
  const std::string pids = tmp_.Join("pids");
  const std::string hang = tmp_.Join("hang.sh");
  WriteFile(hang, "#!/bin/sh\necho $$ > '" + pids + ".tmp'\nsleep 600 &\necho $! >> '" + pids + ".tmp'\nmv '" + pids +
                      ".tmp' '" + pids + "'\nwait\n");
  ::chmod(hang.c_str(), 0755);
  // The user's own pack programs (a repository's own are never used).
  Git(dir, {"config", "--global", "remote.origin.uploadpack", hang});
  Git(dir, {"config", "--global", "remote.origin.receivepack", hang});

  const struct {
    const char* what;
    std::function<base::Status()> call;
    std::string message;
  } cases[] = {
      {"fetch", [&] { return svc_->FetchRemoteForPull("p", "main", 5s).status; }, "git fetch: timed out after 5s"},
      {"push", [&] { return svc_->MirrorToRemote(dir, "main", 5s).status; }, "git push: timed out after 5s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(pids);
    const auto t0 = std::chrono::steady_clock::now();
    const base::Status st = c.call();
    const auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.message);
    EXPECT_GE(took, 5s);
    EXPECT_LT(took, 60s);
    ASSERT_TRUE(fs::exists(pids)) << "the remote side never started";
    std::ifstream in(pids);
    pid_t shell = 0, child = 0;
    in >> shell >> child;
    ASSERT_GT(shell, 0);
    ASSERT_GT(child, 0);
    EXPECT_TRUE(testsupport::WaitUntil([&] { return Gone(shell) && Gone(child); }, 30s))
        << "the remote side outlived the time-out";
  }
  EXPECT_TRUE(svc_->PullRefsFor("p", "main").empty());
}

}  // namespace
}  // namespace quenlor::git::testing
