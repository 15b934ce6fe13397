// Git sync between two computers: two computer sync services of their own,
// each over a files root of its own with real git and dialling through a
// peer manager, meeting through the signalling stand-in over real WebRTC on
// loopback; and the target's side driven by hand over in-memory channels
// for the transfers that go wrong.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "pkg/base/format.h"
#include "agent/internal/git/git_test_support.h"
#include "agent/internal/peer/fake_channel_test.h"
#include "agent/internal/peer/router.h"
#include "quenlor/v1/control.pb.h"
#include "agent/internal/gitsync/gitsync.h"
#include "agent/internal/gitsync/service.h"
#include "testsupport/gitsync_serving.h"
#include "testsupport/log_records.h"
#include "testsupport/recording_sync.h"

namespace quenlor::gitsync {
namespace {

namespace fs = std::filesystem;
using namespace peer::sessiontest;
using peer::Deps;
using peer::Events;
using peer::Manager;
using peer::Router;
using git::testing::Commit;
using git::testing::Git;
using git::testing::Head;
using git::testing::ReadFile;
using git::testing::Trim;
using git::testing::WriteFile;
using peer::testing::FakeChannel;

/// One computer: its files root ("root") and configuration folder ("cfg")
/// in a folder of its own, a git service over the root, a peer manager and
/// the computer sync, whose channels the manager's router hands to it.
struct Computer {
  Computer(const std::shared_ptr<Relay>& relay, const std::string& base, std::string device, bool git_on = true)
      : name(std::move(device)), root(base + "/root"), cfg(base + "/cfg"), relay_(relay) {
    fs::create_directories(root);
    fs::create_directories(cfg);
    auto resolver = std::make_shared<git::testing::TestResolver>(root);
    svc = std::make_shared<git::Service>(resolver, nullptr);
    auto slot = std::make_shared<std::weak_ptr<Manager>>();
    Deps deps;
    deps.Identity = NewIdentity();
    identity = deps.Identity;
    deps.Signal = JoinAsAgent(relay, name, slot);
    deps.Resolver = keys;
    deps.DeviceID = name;
    deps.Log = base::Logger(rec).Component("peer");
    gitsync::Deps syncDeps;
    if (git_on) syncDeps.Git = svc;
    fs::create_directories(cfg + "/user-store");
    syncDeps.UserStoreGit =
        std::make_shared<git::Service>(std::make_shared<git::testing::TestResolver>(cfg + "/user-store"), nullptr);
    syncDeps.ConfigDir = cfg;
    syncDeps.DeviceID = name;
    syncDeps.Log = deps.Log;
    auto served = ServeSyncOnLoopback(deps, std::move(syncDeps), events, slot);
    router = served.router;
    manager = served.manager;
    sync = served.sync;
  }
  ~Computer() {
    if (auto r = relay_.lock()) r->Leave(name);
    manager->Close();
    sync->Close();
  }
  void Trust(Computer& other) { keys->Pin(other.name, other.identity.Public()); }
  std::string At(const std::string& rel) const { return root + "/" + rel; }

  std::string name, root, cfg;
  identity::Identity identity;
  std::shared_ptr<FakeKeys> keys = std::make_shared<FakeKeys>();
  std::shared_ptr<testsupport::LogRecords> rec = std::make_shared<testsupport::LogRecords>();
  std::shared_ptr<Events> events = std::make_shared<Events>();
  std::shared_ptr<git::Service> svc;
  std::shared_ptr<Router> router;
  std::shared_ptr<Manager> manager;
  std::shared_ptr<Service> sync;

 private:
  std::weak_ptr<Relay> relay_;
};

/// A repository with one commit of README.md.
void NewRepo(const std::string& dir) {
  fs::create_directories(dir);
  Git(dir, {"init", "-q", "-b", "main"});
  Commit(dir, "README.md", "hello\n", "first");
}

/// A message of the kind with no other field.
syncMsg Kind(std::string t) {
  syncMsg m;
  m.T = std::move(t);
  return m;
}

std::string Ref(const std::string& dir, const std::string& ref) {
  return Trim(Git(dir, {"rev-parse", "--verify", "--quiet", ref}));
}

class GitSyncPair : public git::testing::GitTest {
 protected:
  void SetUp() override {
    GitTest::SetUp();
    relay = std::make_shared<Relay>();
    a = Make("a");
    b = Make("b");
    a->Trust(*b);
    b->Trust(*a);
  }
  void TearDown() override {
    a.reset();
    b.reset();
    off.reset();
    if (HasFailure()) PrintRecords();
  }

  /// Both computers' log records (and a third's, when the case made one),
  /// oldest first, each line led by its computer: what the services did is
  /// the only trace of a case that failed.
  void PrintRecords() const {
    std::vector<std::pair<std::chrono::system_clock::time_point, std::string>> lines;
    for (const auto& [name, rec] : logs)
      for (const auto& e : rec->Entries()) lines.emplace_back(e.time, name + ": " + e.line);
    std::stable_sort(lines.begin(), lines.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
    std::string out = "log records of the computers:\n";
    for (const auto& l : lines) out += l.second + "\n";
    std::fputs(out.c_str(), stderr);
  }
  /// Makes a computer whose log records are printed when the test fails.
  std::unique_ptr<Computer> Make(const std::string& name, bool git_on = true) {
    auto m = std::make_unique<Computer>(relay, tmp_.Join(name), name, git_on);
    logs.emplace_back(name, m->rec);
    return m;
  }

  /// Starts a push from a to b and waits for its end.
  v1::GitSyncStatusResult Push(const std::string& source, const std::string& target, bool combine = false,
                               const std::string& prefer = "") {
    auto id = a->sync->StartGitSync("b", source, target, combine, prefer);
    EXPECT_TRUE(id) << (id ? "" : id.error().message());
    if (!id) return {};
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < until) {
      auto snap = a->sync->GitSyncStatus(*id);
      if (snap && snap->done()) return *snap;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << "the push did not end";
    return {};
  }

  git::testing::RoomyDisk roomy;
  std::shared_ptr<Relay> relay;
  std::unique_ptr<Computer> a, b, off;  ///< off: a computer with git switched off, when a case makes one
  std::vector<std::pair<std::string, std::shared_ptr<testsupport::LogRecords>>> logs;
};

TEST_F(GitSyncPair, OneSidedChangesTravelAndNothingTravelsTwice) {
  NewRepo(a->At("app"));
  // The target has no such project yet: it is made.
  auto first = Push("app", "");
  EXPECT_EQ(first.state(), "done");
  EXPECT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(first.outcome(), "created");
  EXPECT_EQ(first.detail(), "Synced main to the target.");
  EXPECT_EQ(Head(b->At("app")), Head(a->At("app")));
  EXPECT_EQ(ReadFile(b->At("app/README.md")), "hello\n");
  EXPECT_EQ(Ref(b->At("app"), "refs/quenlor-sync-from/a/main"), Head(a->At("app")));

  Commit(a->At("app"), "src/x.txt", "x\n", "second");
  auto second = Push("app", "app");
  EXPECT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(second.outcome(), "updated");
  EXPECT_EQ(second.detail(), "Fast-forwarded main to your latest commits.");
  EXPECT_EQ(Head(b->At("app")), Head(a->At("app")));
  EXPECT_EQ(ReadFile(b->At("app/src/x.txt")), "x\n");
  EXPECT_EQ(Trim(Git(b->At("app"), {"status", "--porcelain"})), "");

  auto third = Push("app", "app");
  EXPECT_TRUE(third.ok());
  EXPECT_EQ(third.outcome(), "up-to-date");
  EXPECT_EQ(third.detail(), "The target already has your latest commits.");

  // Only the target moved on: nothing is brought back, nothing changes.
  Commit(b->At("app"), "b.txt", "b\n", "only on b");
  const std::string bHead = Head(b->At("app"));
  auto fourth = Push("app", "app");
  EXPECT_TRUE(fourth.ok());
  EXPECT_EQ(fourth.outcome(), "up-to-date");
  EXPECT_EQ(Head(b->At("app")), bHead);
}

TEST_F(GitSyncPair, BothChangedIsSettledWithoutBeingAskedToCombine) {
  NewRepo(a->At("app"));
  ASSERT_TRUE(Push("app", "app").ok());
  Commit(a->At("app"), "a.txt", "a\n", "on a");
  Commit(b->At("app"), "b.txt", "b\n", "on b");
  const std::string aHead = Head(a->At("app")), bHead = Head(b->At("app"));

  auto r = Push("app", "app");
  EXPECT_EQ(r.state(), "done");
  EXPECT_TRUE(r.ok()) << r.detail() << r.error();
  EXPECT_EQ(r.outcome(), "merged");
  // Both sides' commits are kept on the target's branch.
  EXPECT_EQ(ReadFile(b->At("app/a.txt")), "a\n");
  EXPECT_EQ(ReadFile(b->At("app/b.txt")), "b\n");
  for (const std::string& sha : {aHead, bHead})
    EXPECT_EQ(Trim(Git(b->At("app"), {"merge-base", sha, "HEAD"})), sha);
}

TEST_F(GitSyncPair, UncommittedWorkOnTheTargetIsKeptInASnapshot) {
  NewRepo(a->At("app"));
  ASSERT_TRUE(Push("app", "app").ok());
  WriteFile(b->At("app/README.md"), "edited on b\n");
  WriteFile(b->At("app/new.txt"), "new on b\n");
  Commit(a->At("app"), "a.txt", "a\n", "on a");

  auto r = Push("app", "app");
  EXPECT_EQ(r.outcome(), "merged") << r.detail() << r.error();
  EXPECT_NE(Git(b->At("app"), {"log", "--format=%s"}).find("quenlor: snapshot before sync"), std::string::npos);
  EXPECT_EQ(ReadFile(b->At("app/a.txt")), "a\n");
  EXPECT_EQ(Trim(Git(b->At("app"), {"status", "--porcelain"})), "");
  EXPECT_EQ(ReadFile(b->At("app/README.md")), "edited on b\n");
  EXPECT_EQ(ReadFile(b->At("app/new.txt")), "new on b\n");
}

TEST_F(GitSyncPair, SettlingSideBySide) {
  struct Case {
    const char* name;
    const char* aFile;
    const char* aText;
    const char* bFile;
    const char* bText;
    const char* prefer;
    const char* outcome;
    bool ok;
    bool targetMoves;
  };
  const Case cases[] = {
      {"different files combine", "a.txt", "a\n", "b.txt", "b\n", "", "merged", true, true},
      {"same lines clash", "README.md", "from a\n", "README.md", "from b\n", "", "diverged", false, false},
      {"the target's version wins", "README.md", "from a\n", "README.md", "from b\n", "target", "kept-target", true,
       true},
      {"the source's version wins", "README.md", "from a\n", "README.md", "from b\n", "source", "took-source", true,
       true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string rel = "p" + std::to_string(n++);
    NewRepo(a->At(rel));
    ASSERT_TRUE(Push(rel, rel).ok());
    Commit(a->At(rel), c.aFile, c.aText, "change on a");
    Commit(b->At(rel), c.bFile, c.bText, "change on b");
    const std::string bHead = Head(b->At(rel));
    auto r = Push(rel, rel, true, c.prefer);
    EXPECT_EQ(r.outcome(), c.outcome) << r.detail() << r.error();
    EXPECT_EQ(r.ok(), c.ok);
    EXPECT_EQ(Head(b->At(rel)) != bHead, c.targetMoves);
    EXPECT_EQ(Trim(Git(b->At(rel), {"status", "--porcelain"})), "");
    if (std::string(c.outcome) == "diverged") {
      EXPECT_EQ(std::vector<std::string>(r.files().begin(), r.files().end()), std::vector<std::string>{"README.md"});
      EXPECT_EQ(r.detail(), "Both computers changed the same lines in README.md, so nothing was changed there.");
      EXPECT_EQ(ReadFile(b->At(rel + "/README.md")), "from b\n");
    }
    if (c.ok) {
      // The settled version comes back: both computers are on it.
      EXPECT_NE(r.detail().find("Both computers now have the same version."), std::string::npos) << r.detail();
      EXPECT_EQ(Head(a->At(rel)), Head(b->At(rel)));
      EXPECT_EQ(Trim(Git(a->At(rel), {"status", "--porcelain"})), "");
    }
  }
}

TEST_F(GitSyncPair, RefusalsLeaveTheTargetUntouched) {
  NewRepo(a->At("app"));
  // A folder that holds files but is no repository is not committed wholesale.
  WriteFile(b->At("notes/todo.txt"), "mine\n");
  auto loose = Push("app", "notes");
  EXPECT_EQ(loose.state(), "error");
  EXPECT_NE(loose.error().find("target path is not usable as a git repo: "), std::string::npos) << loose.error();
  EXPECT_FALSE(fs::exists(b->At("notes/.git")));
  EXPECT_EQ(ReadFile(b->At("notes/todo.txt")), "mine\n");

  // Outside the files root.
  auto outside = Push("app", "../escape");
  EXPECT_EQ(outside.state(), "error");
  EXPECT_NE(outside.error().find("target path is not usable as a git repo: "), std::string::npos)
      << outside.error();
  EXPECT_FALSE(fs::exists(b->root + "/../escape"));

  // A source without commits.
  fs::create_directories(a->At("empty"));
  Git(a->At("empty"), {"init", "-q", "-b", "main"});
  auto empty = Push("empty", "empty");
  EXPECT_EQ(empty.error(), "source has no commits to sync \u2014 make a commit first");
  EXPECT_FALSE(fs::exists(b->At("empty")));
}

TEST_F(GitSyncPair, ATargetWithGitSwitchedOffEndsThePushAtOnce) {
  off = Make("c", false);
  a->Trust(*off);
  off->Trust(*a);
  NewRepo(a->At("app"));
  auto id = a->sync->StartGitSync("c", "app", "", false, "");
  ASSERT_TRUE(id);
  ASSERT_TRUE(::quenlor::testsupport::WaitUntil(
      [&] { return a->sync->GitSyncStatus(*id)->done(); }, std::chrono::seconds(30)));
  auto r = *a->sync->GitSyncStatus(*id);
  EXPECT_EQ(r.state(), "error");
  // The target closes the channel as it opens: the push's first send may
  // already find it closed, or its wait for the answer sees the close.
  EXPECT_TRUE(r.error() == "sync channel closed" ||
              (r.error().starts_with("send failed: ") && r.error().ends_with(" is closed")))
      << r.error();
  EXPECT_FALSE(fs::exists(off->At("app")));
  // The session was closed when the push ended.
  EXPECT_TRUE(::quenlor::testsupport::WaitUntil([&] { return a->manager->LivePeerCount() == 0; },
                                                std::chrono::seconds(30)));
}

TEST_F(GitSyncPair, StartRefusalsAndUnknownSessions) {
  EXPECT_EQ(a->sync->StartGitSync("b", "app", "", false, "Source").error().message(),
            "prefer must be source, target or empty");
  EXPECT_EQ(a->sync->StartGitSync("", "app", "", false, "").error().message(), "target device is required");
  EXPECT_FALSE(a->sync->GitSyncStatus("0123456789abcdef0123456789abcdef"));
}

TEST_F(GitSyncPair, TwoPushesRunSideBySide) {
  NewRepo(a->At("one"));
  NewRepo(a->At("two"));
  auto x = a->sync->StartGitSync("b", "one", "", false, "");
  auto y = a->sync->StartGitSync("b", "two", "", false, "");
  ASSERT_TRUE(x && y);
  EXPECT_NE(*x, *y);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  auto done = [&](const std::string& id) {
    auto s = a->sync->GitSyncStatus(id);
    return s && s->done();
  };
  while (std::chrono::steady_clock::now() < until && !(done(*x) && done(*y)))
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(a->sync->GitSyncStatus(*x)->outcome(), "created");
  EXPECT_EQ(a->sync->GitSyncStatus(*y)->outcome(), "created");
  EXPECT_EQ(Head(b->At("one")), Head(a->At("one")));
  EXPECT_EQ(Head(b->At("two")), Head(a->At("two")));
}

TEST_F(GitSyncPair, PersonalStore) {
  // Nothing in the store yet.
  auto none = Push("@user-store", "@user-store");
  EXPECT_TRUE(none.ok()) << none.error();
  EXPECT_EQ(none.outcome(), "up-to-date");
  EXPECT_EQ(none.detail(), "No personal memory or skills on this device yet.");

  WriteFile(a->cfg + "/user-store/memory/notes.md", "remember\n");
  auto first = Push("@user-store", "@user-store");
  EXPECT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(first.outcome(), "created");
  EXPECT_EQ(ReadFile(b->cfg + "/user-store/memory/notes.md"), "remember\n");
  EXPECT_EQ(Trim(Git(a->cfg + "/user-store", {"log", "-1", "--format=%s"})), "quenlor: personal memory & skills");

  // Both stores changed different files: merged on the target, nothing brought back.
  WriteFile(a->cfg + "/user-store/skills/a.md", "a\n");
  WriteFile(b->cfg + "/user-store/skills/b.md", "b\n");
  auto both = Push("@user-store", "@user-store");
  EXPECT_TRUE(both.ok()) << both.error();
  EXPECT_EQ(both.outcome(), "merged");
  EXPECT_EQ(both.detail(), "Merged your changes with the target's own edits.");
  EXPECT_EQ(ReadFile(b->cfg + "/user-store/skills/a.md"), "a\n");
  EXPECT_EQ(ReadFile(b->cfg + "/user-store/skills/b.md"), "b\n");
}

// ---- the target's side by hand ----

/// The target's computer alone, with the other side played by the test
/// over in-memory channels.
class GitSyncTarget : public git::testing::GitTest {
 public:
  git::testing::RoomyDisk roomy;

  void SetUp() override {
    GitTest::SetUp();
    gitsync::Deps deps;
    deps.Git = std::make_shared<git::Service>(resolver_, nullptr);
    deps.Log = base::Logger(rec).Component("peer");
    m = NewService(deps);
    // The source's repository, whose bundles the test sends.
    src = tmp_.Join("src");
    NewRepo(src);
    Commit(src, "a.txt", "a\n", "second");
    bundle = tmp_.Join("full.bundle");
    Git(src, {"bundle", "create", "-q", bundle, "--branches"});
    bytes = ReadFile(bundle);
    ASSERT_FALSE(bytes.empty());
  }
  void TearDown() override {
    if (serving.joinable()) serving.join();
    m->Close();
  }

  /// A control channel served as if another computer opened it.
  void Open() {
    ctl = std::make_shared<FakeChannel>("gitsync-" + id);
    auto r = m->acceptGitSync(ctl, id, "a");
    ASSERT_TRUE(r);
    r_ = r;
    serving = std::thread([this, r] { m->serveGitSync(r, id); });
  }
  void Say(const syncMsg& msg) { ctl->Deliver(encodeSyncMsg(msg)); }
  /// The n-th message (from 0) the target sent, waiting for it.
  syncMsg Heard(size_t n) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (ctl->SentCount() <= n && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    auto sent = ctl->Sent();
    if (sent.size() <= n) {
      ADD_FAILURE() << "no message " << n;
      return {};
    }
    auto d = decodeSyncMsg(sent[n]);
    EXPECT_TRUE(d);
    return d ? *d : syncMsg{};
  }
  /// "init", and the answer "have".
  void Begin(const std::string& path) {
    Open();
    syncMsg init;
    init.T = "init";
    init.TargetPath = path;
    Say(init);
    EXPECT_EQ(Heard(0).T, "have");
  }
  void Announce(int64_t size) {
    syncMsg b;
    b.T = "bundle";
    b.Size = size;
    b.Branch = "main";
    Say(b);
  }
  std::shared_ptr<FakeChannel> Bundle(const std::vector<std::string>& pieces, bool close = true) {
    auto ch = std::make_shared<FakeChannel>("gitbundle-" + id);
    m->serveGitBundleChannel(ch);
    for (const auto& p : pieces) ch->Deliver(p);
    if (close) (void)ch->Close();
    return ch;
  }
  void Done(const std::string& sha) {
    syncMsg d;
    d.T = "bundle_done";
    d.Sha256 = sha;
    d.Branch = "main";
    Say(d);
  }
  /// The exchange ended: its responder and folder are gone.
  void ExpectEnded() {
    if (serving.joinable()) serving.join();
    EXPECT_FALSE(m->responder(id));
    EXPECT_FALSE(fs::exists(r_->dir));
  }

  std::shared_ptr<testsupport::LogRecords> rec = std::make_shared<testsupport::LogRecords>();
  std::shared_ptr<Service> m;
  std::string src, bundle, bytes;
  std::string id = "00112233445566778899aabbccddeeff";
  std::shared_ptr<FakeChannel> ctl;
  std::shared_ptr<gitSyncResponder> r_;
  std::thread serving;
};

TEST_F(GitSyncTarget, ABundleThatTravelsWholeLands) {
  Begin("app");
  Announce(static_cast<int64_t>(bytes.size()));
  Bundle({bytes.substr(0, 100), bytes.substr(100)});
  Done(sha256Hex(bytes));
  auto res = Heard(1);
  EXPECT_EQ(res.T, "result");
  EXPECT_EQ(res.Outcome, "created");
  EXPECT_EQ(res.NewSha, Head(src));
  ExpectEnded();
  EXPECT_EQ(Head(root_ + "/app"), Head(src));
}

TEST_F(GitSyncTarget, BadTransfersAreRefusedAndChangeNothing) {
  struct Case {
    const char* name;
    std::function<void(GitSyncTarget&)> run;
    std::string error;
  };
  const Case cases[] = {
      {"truncated",
       [](GitSyncTarget& t) {
         t.Announce(static_cast<int64_t>(t.bytes.size()));
         t.Bundle({t.bytes.substr(0, t.bytes.size() / 2)});
         t.Done(sha256Hex(t.bytes));
       },
       "bundle checksum mismatch (corrupt transfer)"},
      {"corrupt with a matching digest",
       [](GitSyncTarget& t) {
         std::string bad = t.bytes;
         bad[bad.size() - 30] ^= 0x55;
         t.Announce(static_cast<int64_t>(bad.size()));
         t.Bundle({bad});
         t.Done(sha256Hex(bad));
       },
       "bundle failed verification: "},
      {"not a bundle at all",
       [](GitSyncTarget& t) {
         const std::string junk = "this is no bundle\n";
         t.Announce(static_cast<int64_t>(junk.size()));
         t.Bundle({junk});
         t.Done(sha256Hex(junk));
       },
       "bundle failed verification: "},
      {"announced over the cap",
       [](GitSyncTarget& t) { t.Announce(kSyncBundleMax + 1); }, "update too large"},
      {"more bytes than the cap",
       [](GitSyncTarget& t) {
         t.r_->cap = 64;
         t.Announce(10);
         t.Bundle({t.bytes});
         t.Done(sha256Hex(t.bytes));
       },
       "update too large"},
      {"the wrong message after have", [](GitSyncTarget& t) { t.Say(Kind("bundle_done")); },
       "expected bundle"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    id = "00112233445566778899aabbccdd00" + std::to_string(10 + n);
    const std::string path = "p" + std::to_string(n++);
    fs::create_directories(root_ + "/" + path);
    Git(root_ + "/" + path, {"init", "-q", "-b", "main"});
    Begin(path);
    c.run(*this);
    auto err = Heard(1);
    EXPECT_EQ(err.T, "error");
    EXPECT_EQ(err.Error.rfind(c.error, 0), 0u) << err.Error;
    ExpectEnded();
    // Nothing landed.
    EXPECT_EQ(Trim(Git(root_ + "/" + path, {"for-each-ref"})), "");
  }
}

TEST_F(GitSyncTarget, APeerThatStopsMidTransferEndsTheExchange) {
  Begin("app");
  Announce(static_cast<int64_t>(bytes.size()));
  Bundle({bytes.substr(0, 50)}, false);
  // The other computer goes away: its session closes every channel.
  (void)ctl->Close();
  ExpectEnded();
  EXPECT_EQ(Trim(Git(root_ + "/app", {"for-each-ref"})), "");
}

TEST_F(GitSyncTarget, FirstMessagesTheTargetDoesNotServe) {
  Open();
  Say(Kind("have"));
  auto err = Heard(0);
  EXPECT_EQ(err.T, "error");
  EXPECT_EQ(err.Error, "expected init");
  ExpectEnded();
  // A bundle channel for an exchange that no longer waits is closed.
  auto late = std::make_shared<FakeChannel>("gitbundle-" + id);
  m->serveGitBundleChannel(late);
  EXPECT_TRUE(late->Closed());
}

TEST_F(GitSyncTarget, NothingNewEndsWithoutAWord) {
  Begin("app");
  Say(Kind("uptodate"));
  ExpectEnded();
  EXPECT_EQ(ctl->SentCount(), 1u);
}

// ---- routing ----

using testsupport::RecordingSync;

TEST_F(GitSyncTarget, TheRouterHandsSyncChannelsToTheComputerSync) {
  auto router = peer::NewRouter({}, nullptr);
  auto opener = std::make_shared<peer::testing::FakeOpener>();
  auto sync = std::make_shared<RecordingSync>();
  RouteSyncAsTheDaemon(*router, {});
  auto without = std::make_shared<FakeChannel>("gitsync-1");
  router->serveChannel(without, opener, {});
  EXPECT_TRUE(without->Closed());

  RouteSyncAsTheDaemon(*router, sync);
  router->serveChannel(std::make_shared<FakeChannel>("gitsync-2"), opener, {});
  router->serveChannel(std::make_shared<FakeChannel>("gitbundle-2"), opener, {});
  EXPECT_EQ(sync->Calls(), (std::vector<std::string>{"sync gitsync-2", "bundle gitbundle-2"}));

  // The router holds the computer sync weakly: once it is gone, sync
  // channels are closed.
  sync.reset();
  auto late = std::make_shared<FakeChannel>("gitbundle-3");
  router->serveChannel(late, opener, {});
  EXPECT_TRUE(late->Closed());
}

// ---- the wire ----

TEST(GitSyncWire, Encoding) {
  EXPECT_EQ(encodeSyncMsg(Kind("uptodate")), R"({"t":"uptodate"})");
  syncMsg res;
  res.T = "result";
  res.Outcome = "up-to-date";
  res.Detail = "Already up to date.";
  auto j = nlohmann::json::parse(encodeSyncMsg(res));
  EXPECT_EQ(j.size(), 3u);
  EXPECT_FALSE(j.contains("files") || j.contains("only_source") || j.contains("only_target"));

  syncMsg full;
  full.T = "have";
  full.Refs = {{"main", "abc"}};
  full.Dirty = true;
  full.Size = 1ll << 40;
  full.Files = {"a", "b"};
  full.Combine = true;
  auto back = decodeSyncMsg(encodeSyncMsg(full));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Refs, full.Refs);
  EXPECT_TRUE(back->Dirty && back->Combine);
  EXPECT_EQ(back->Size, full.Size);
  EXPECT_EQ(back->Files, full.Files);

  EXPECT_FALSE(decodeSyncMsg("not json"));
  EXPECT_FALSE(decodeSyncMsg("[1]"));
  EXPECT_FALSE(decodeSyncMsg(R"({"t":"x","size":"big"})"));
  EXPECT_FALSE(decodeSyncMsg(R"({"t":"x","size":1e300})"));
  EXPECT_FALSE(decodeSyncMsg(R"({"t":"x","size":1.5})"));
  EXPECT_FALSE(decodeSyncMsg(R"({"t":"x","size":18446744073709551615})"));
  EXPECT_FALSE(decodeSyncMsg(R"({"t":"x","dirty":1})"));
  EXPECT_FALSE(decodeSyncMsg(R"({"t":"x","refs":{"main":1}})"));
  EXPECT_EQ(decodeSyncMsg(R"({"t":"x","size":-5})")->Size, -5);
  auto extra = decodeSyncMsg(R"({"t":"x","later":1})");
  ASSERT_TRUE(extra);
  EXPECT_EQ(extra->T, "x");
}

TEST(GitSyncWire, QueueOrderBoundAndClose) {
  auto ch = std::make_shared<FakeChannel>("gitsync-x");
  auto c = newSyncConn(ch);
  ch->Deliver("garbage");
  for (int i = 0; i < 9; ++i) ch->Deliver(encodeSyncMsg(Kind(base::Format("m%d", i))));
  for (int i = 0; i < 8; ++i) {
    auto m = c->recv(std::chrono::seconds(5));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->T, "m" + std::to_string(i));
  }
  auto none = c->recv(std::chrono::milliseconds(30));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "timed out waiting for the peer");

  ch->Deliver(encodeSyncMsg(Kind("last")));
  (void)ch->Close();
  auto last = c->recv(std::chrono::seconds(5));
  if (last) {
    EXPECT_EQ(last->T, "last");
    last = c->recv(std::chrono::seconds(5));
  }
  ASSERT_FALSE(last);
  EXPECT_EQ(last.error().message(), "sync channel closed");
}

TEST(GitSyncWire, BundleStreamCutsAtTheChannelMessageSize) {
  testsupport::TempDir tmp;
  for (size_t size : {size_t{16384}, size_t{16385}, size_t{16384 * 70 + 3}}) {
    SCOPED_TRACE(size);
    std::string data(size, '\0');
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>(i * 7);
    const std::string path = tmp.Write("b" + std::to_string(size), data);
    auto ch = std::make_shared<FakeChannel>("gitbundle-x");
    auto sum = sendBundleFile(ch, path);
    ASSERT_TRUE(sum);
    EXPECT_EQ(*sum, fileSHA256(path));
    EXPECT_EQ(*sum, sha256Hex(data));
    auto sent = ch->Sent();
    EXPECT_EQ(sent.size(), (size + 16383) / 16384);
    std::string joined;
    for (const auto& s : sent) {
      EXPECT_LE(s.size(), 16384u);
      joined += s;
    }
    EXPECT_EQ(joined, data);
    if (size == 16385) {
      EXPECT_EQ(sent.back().size(), 1u);
    }
  }
  EXPECT_EQ(fileSHA256(tmp.Join("missing")), "");
}

TEST(GitSyncWire, AStalledChannelThatClosesEndsTheStream) {
  testsupport::TempDir tmp;
  const std::string path = tmp.Write("b", std::string(1 << 20, 'x'));
  auto ch = std::make_shared<FakeChannel>("gitbundle-x");
  ch->buffered = 8u << 20;  // the other side stopped reading
  std::thread closer([ch] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    (void)ch->Close();
  });
  auto sum = sendBundleFile(ch, path);
  closer.join();
  EXPECT_FALSE(sum);
}

// ---- texts and grants ----

TEST(GitSyncTexts, ClashListsAndSubjects) {
  EXPECT_EQ(clashFileList({"a", "b"}), "a, b");
  EXPECT_EQ(clashFileList({"1", "2", "3", "4", "5", "6", "7"}), "1, 2, 3, 4, 5, and 2 more");
  EXPECT_EQ(clashFileList({"1", "2", "3", "4", "5"}), "1, 2, 3, 4, 5");
  EXPECT_EQ(syncSubject("quenlor: snapshot before sync"), "Changes that weren't saved yet");
  EXPECT_EQ(syncSubject("quenlor: personal memory & skills"), "Changes that weren't saved yet");
  EXPECT_EQ(syncSubject("fix the build"), "fix the build");
  for (const char* good : {"created", "updated", "up-to-date", "merged", "took-source", "kept-target"})
    EXPECT_TRUE(syncOutcomeGood(good)) << good;
  EXPECT_FALSE(syncOutcomeGood("diverged"));
}

TEST(GitSyncTexts, PullGrantsLastTenMinutes) {
  auto now = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
  PullGrants grants([now] { return *now; });
  grants.grant("", "app");
  EXPECT_FALSE(grants.granted("", "app"));
  grants.grant("dev", "app");
  EXPECT_TRUE(grants.granted("dev", "app"));
  EXPECT_FALSE(grants.granted("dev", "other"));
  EXPECT_FALSE(grants.granted("other", "app"));
  *now += std::chrono::seconds(600);
  EXPECT_TRUE(grants.granted("dev", "app"));
  *now += std::chrono::seconds(1);
  EXPECT_FALSE(grants.granted("dev", "app"));
}

}  // namespace
}  // namespace quenlor::gitsync
