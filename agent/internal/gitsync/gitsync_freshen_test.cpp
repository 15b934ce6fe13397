// Base freshening, branch pulls and save hints between two computers of one
// user, in one process: two computer sync services, each dialling through a
// peer manager over the real channel router, meet through the signalling
// relay and talk over real WebRTC on loopback; each
// has a files root with a real git repository of the same project, and the
// service's computer list comes from a stand-in HTTP server.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/internal/autosync/autosync.h"
#include "agent/internal/files/files.h"
#include "agent/internal/git/git.h"
#include "agent/internal/git/git_test_support.h"
#include "agent/internal/ctl/git_resolver.h"
#include "agent/internal/gitsync/service.h"
#include "pkg/base/strings.h"
#include "testsupport/gitsync_serving.h"
#include "testsupport/slow_channel_opens.h"
#include "testsupport/standin.h"
#include "testsupport/tempdir.h"

namespace quenlor::gitsync {
namespace {

using namespace peer::sessiontest;
using peer::Deps;
using peer::Events;
using peer::Manager;
using peer::ManagerOptions;
using peer::Router;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using git::testing::Commit;
using git::testing::Git;
using git::testing::Head;
using git::testing::Trim;

/// Waits up to 30 seconds for the condition.
template <typename F>
bool Eventually(F f) {
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return f();
}

/// The service's computer list, as the stand-in answers it.
class ComputerList {
 public:
  explicit ComputerList(testsupport::StandIn& server) {
    server.Route("GET", "/v1/agent/computers", [this](const testsupport::StandIn::Request&) {
      std::lock_guard lk(mu_);
      nlohmann::json list = nlohmann::json::array();
      for (const auto& [id, name] : online_) list.push_back({{"device_id", id}, {"name", name}, {"online", true}});
      auto reply = testsupport::StandIn::Reply::JSON(200, nlohmann::json{{"computers", list}}.dump());
      reply.delay = delay_;
      return reply;
    });
  }
  void Set(std::vector<std::pair<std::string, std::string>> online) {
    std::lock_guard lk(mu_);
    online_ = std::move(online);
  }
  void Delay(std::chrono::milliseconds d) {
    std::lock_guard lk(mu_);
    delay_ = d;
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> online_;
  std::chrono::milliseconds delay_{0};
};

/// One of the user's computers: a files root, its git service, a
/// configuration folder, a peer manager and the computer sync, whose
/// channels the manager's router serves.
class Computer {
 public:
  Computer(const std::shared_ptr<Relay>& relay, const std::string& device, const std::string& api)
      : device(device), relay_(relay), identity(NewIdentity()), keys(std::make_shared<FakeKeys>()),
        rec(std::make_shared<testsupport::LogRecords>()), events(std::make_shared<Events>()) {
    root = dir.Join("root");
    config = dir.Join("config");
    fs::create_directories(root);
    fs::create_directories(config);
    auto made = files::Service::New(root);
    EXPECT_TRUE(made) << (made ? "" : made.error().message());
    filesRoot = *made;
    gitSvc = ctl::NewFilesGit(filesRoot, nullptr);

    auto slot = std::make_shared<std::weak_ptr<Manager>>();
    Deps deps;
    deps.Identity = identity;
    deps.Signal = JoinAsAgent(relay, device, slot);
    deps.Resolver = keys;
    deps.APIURL = api;
    deps.DeviceID = device;
    deps.Log = base::Logger(rec).Component("peer");
    gitsync::Deps syncDeps;
    syncDeps.Files = filesRoot;
    syncDeps.Git = gitSvc;
    syncDeps.ConfigDir = config;
    syncDeps.APIURL = api;
    syncDeps.DeviceToken = "token-" + device;
    syncDeps.DeviceID = device;
    syncDeps.Push = [this](std::string_view title, std::string_view body, std::string_view, std::string_view) {
      std::lock_guard lk(mu);
      pushes.push_back(std::string(title) + " | " + std::string(body));
    };
    syncDeps.Log = deps.Log;
    auto served = ServeSyncOnLoopback(deps, std::move(syncDeps), events, slot);
    router = served.router;
    manager = served.manager;
    sync = served.sync;
  }
  ~Computer() {
    if (sync) sync->waitSyncIdle(30s);
    if (auto r = relay_.lock()) r->Leave(device);
    if (manager) manager->Close();
    if (sync) sync->Close();
    if (sync) sync->waitSyncIdle(30s);
    filesRoot->Close();
  }

  std::string Project(const std::string& name) const { return root + "/" + name; }
  void SyncOn(const std::string& project) { ASSERT_TRUE(autosync::Set(config, project, true)); }
  nlohmann::json Status() {
    std::ifstream in(autosync::StatusPath(config));
    std::stringstream ss;
    ss << in.rdbuf();
    auto j = nlohmann::json::parse(ss.str(), nullptr, false);
    return j.is_discarded() ? nlohmann::json::object() : j;
  }
  std::vector<std::string> Pushes() {
    std::lock_guard lk(mu);
    return pushes;
  }

  const std::string device;

 private:
  std::weak_ptr<Relay> relay_;

 public:
  testsupport::TempDir dir;
  std::string root, config;
  identity::Identity identity;
  std::shared_ptr<FakeKeys> keys;
  std::shared_ptr<testsupport::LogRecords> rec;
  std::shared_ptr<Events> events;
  std::shared_ptr<files::Service> filesRoot;
  std::shared_ptr<git::Service> gitSvc;
  std::shared_ptr<Router> router;
  std::shared_ptr<Manager> manager;
  std::shared_ptr<Service> sync;
  std::mutex mu;
  std::vector<std::string> pushes;
};

/// Two computers "a" (Alpha) and "b" (Beta) with the same project "app"
/// (b's a clone of a's), automatic sync on for it on both.
class TwoComputers : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    unsetenv("GIT_CONFIG_GLOBAL");
    git::testing::WriteFile(base::Getenv("HOME") + "/.gitconfig",
                            "[user]\n\tname = Test User\n\temail = test@example.com\n[init]\n\tdefaultBranch = main\n"
                            "[commit]\n\tgpgsign = false\n[advice]\n\tdetachedHead = false\n");
    list = std::make_unique<ComputerList>(server);
    list->Set({{"a", "Alpha"}, {"b", "Beta"}});
    relay = std::make_shared<Relay>();
    a = std::make_unique<Computer>(relay, "a", server.URL());
    b = std::make_unique<Computer>(relay, "b", server.URL());
    records.Add("a", a->rec);
    records.Add("b", b->rec);
    a->keys->Pin("b", b->identity.Public());
    b->keys->Pin("a", a->identity.Public());
    syncLimitScale = 4;  // the pulls' limits, roomy on a loaded machine

    appA = a->Project("app");
    fs::create_directories(appA);
    Git(appA, {"init", "-q"});
    Commit(appA, "README.md", "hello\n", "first");
    appB = b->Project("app");
    Git(b->root, {"clone", "-q", appA, "app"});
    Git(appB, {"remote", "remove", "origin"});  // the computers meet only through the sync
    a->SyncOn("/app");
    b->SyncOn("/app");
  }
  void TearDown() override {
    b.reset();
    a.reset();
    relay->Stop();
    freshenReuseFor = 60s;
    syncLimitScale = 1;
    records.PrintIfFailed();
  }

  git::testing::RoomyDisk roomy;
  testsupport::StandIn server;
  std::unique_ptr<ComputerList> list;
  std::shared_ptr<Relay> relay;
  std::unique_ptr<Computer> a, b;
  std::string appA, appB;
  RecordsOnFailure records;
};

TEST_F(TwoComputers, AChatStartFreshensTheBaseFromTheOtherComputer) {
  Commit(appB, "notes.txt", "saved on b\n", "work from b");
  const std::string tipB = Head(appB);
  InstallSyncHooks(*a->gitSvc, a->sync, 20s);

  auto wt = a->gitSvc->WorktreeAdd("/app", "/.quenlor/worktrees/app/chat-1", "chat-1", "", true);
  ASSERT_TRUE(wt) << wt.error().message();

  // The chat branched from the freshened base, and the base itself moved.
  EXPECT_EQ(Head(a->root + "/.quenlor/worktrees/app/chat-1"), tipB);
  EXPECT_EQ(Head(appA), tipB);
  EXPECT_EQ(git::testing::ReadFile(appA + "/notes.txt"), "saved on b\n");
  auto res = a->sync->latestFreshen("/app");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->Outcome, "updated");
  EXPECT_EQ(res->Source, "b");
  EXPECT_EQ(res->Ahead, 1);
  EXPECT_TRUE(res->Notes.empty()) << res->Notes.front();
  EXPECT_EQ(Trim(Git(appA, {"rev-parse", "refs/quenlor-pull/b/main"})), tipB);
  EXPECT_EQ(a->rec->Attrs("freshen: base updated").at(0).at("from"), "b");
  EXPECT_TRUE(a->Status().value("projects", nlohmann::json::object()).empty());

  // A second chat moments later reuses the run: nothing is asked again.
  Commit(appB, "more.txt", "x\n", "more from b");
  auto again = a->gitSvc->WorktreeAdd("/app", "/.quenlor/worktrees/app/chat-2", "chat-2", "", true);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(Head(appA), tipB);
}

TEST_F(TwoComputers, WithNoOtherComputerOnlineTheChatStartsAtOnce) {
  list->Set({{"a", "Alpha"}});
  Commit(appB, "notes.txt", "saved on b\n", "work from b");
  const std::string before = Head(appA);

  const auto t0 = std::chrono::steady_clock::now();
  a->sync->FreshenBase(appA, 3s);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s + 2s);
  // On a loaded computer the call may give up its wait before the run ends:
  // the result is read once the run is over.
  ASSERT_TRUE(a->sync->waitSyncIdle(30s));
  auto res = a->sync->latestFreshen("/app");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->Outcome, "up-to-date");
  EXPECT_TRUE(res->Notes.empty());
  EXPECT_EQ(Head(appA), before);

  // A computer list that hangs costs the chat only its wait; the run goes
  // on in the background and, finding nothing, ends as "up-to-date".
  freshenReuseFor = 0ms;
  list->Delay(8s);
  const auto t1 = std::chrono::steady_clock::now();
  a->sync->FreshenBase(appA, 300ms);
  EXPECT_LT(std::chrono::steady_clock::now() - t1, 6s);
  EXPECT_TRUE(a->rec->Has(base::Level::Info, "freshen: still running; this chat starts on the current base"));
  ASSERT_TRUE(a->sync->waitSyncIdle(30s));
  EXPECT_EQ(Head(appA), before);
}

TEST_F(TwoComputers, APullFetchesOnlyTheBranchIntoItsPullRef) {
  Commit(appB, "notes.txt", "saved on b\n", "work from b");
  const std::string tipB = Head(appB);
  const std::string headA = Head(appA);
  const auto soon = [] { return std::chrono::steady_clock::now() + 25s; };

  auto got = a->sync->pullFromPeer(soon(), "b", "/app", "/app", "main", "refs/quenlor-pull/b/main");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_FALSE(*got);
  EXPECT_EQ(Trim(Git(appA, {"rev-parse", "refs/quenlor-pull/b/main"})), tipB);
  // The working tree and the branches stay as they were.
  EXPECT_EQ(Head(appA), headA);
  EXPECT_EQ(Trim(Git(appA, {"status", "--porcelain"})), "");

  // Once this computer's branch holds those commits the other computer has
  // nothing new for it.
  Git(appA, {"merge", "-q", "--ff-only", "refs/quenlor-pull/b/main"});
  got = a->sync->pullFromPeer(soon(), "b", "/app", "/app", "main", "refs/quenlor-pull/b/main");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(*got);

  struct Case {
    std::string path, branch, ref, error;
  } cases[] = {
      {"/app", "nope", "refs/quenlor-pull/b/nope", "this computer has no branch nope in /app"},
      {"/missing", "main", "refs/quenlor-pull/b/main", "automatic sync is off for this project on that computer"},
      {"@user-store", "main", "refs/quenlor-pull/b/main", "nothing to pull at that path"},
      {"/app", "main", "refs/heads/main", "invalid ref"},
      {"/app", "-q", "refs/quenlor-pull/b/-q", "invalid ref"},
  };
  for (const Case& c : cases) {
    auto r = a->sync->pullFromPeer(soon(), "b", "/app", c.path, c.branch, c.ref);
    ASSERT_FALSE(r) << c.path << " " << c.branch;
    EXPECT_EQ(r.error().message(), c.error);
  }
  EXPECT_EQ(Head(appA), tipB);
  EXPECT_EQ(Trim(Git(appA, {"rev-parse", "refs/quenlor-pull/b/main"})), tipB);
  EXPECT_EQ(Trim(Git(appA, {"for-each-ref", "--format=%(refname)", "refs/quenlor-pull/"})), "refs/quenlor-pull/b/main");
}

// Channels opened one after the other may reach the other computer in either
// order (each leaves on a thread of its own; on a loaded machine either may
// be first): a pull whose transfer channel gets there before the exchange's
// own channel still goes through.
TEST_F(TwoComputers, APullWhoseTransferChannelArrivesFirstStillGoesThrough) {
  Commit(appB, "notes.txt", "saved on b\n", "work from b");
  const std::string tipB = Head(appB);
  // The exchange's channel is held until b has taken in the transfer channel.
  testsupport::SlowChannelOpens slow(std::string(kGitSyncLabelPrefix), 20s);
  std::thread release([&] {
    testsupport::WaitUntil(
        [&] {
          for (const auto& c : b->rec->Attrs("incoming data channel"))
            if (base::HasPrefix(c.at("label"), kGitBundleLabelPrefix)) return true;
          return false;
        },
        20s);
    slow.Release();
  });

  auto got = a->sync->pullFromPeer(std::chrono::steady_clock::now() + 25s, "b", "/app", "/app", "main",
                                   "refs/quenlor-pull/b/main");
  release.join();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_FALSE(*got);
  EXPECT_EQ(Trim(Git(appA, {"rev-parse", "refs/quenlor-pull/b/main"})), tipB);
  // The channels did reach b the other way round.
  EXPECT_EQ(slow.Held(), 1);
  EXPECT_EQ(slow.TimedOut(), 0);
  auto arrived = b->rec->Attrs("incoming data channel");
  ASSERT_EQ(arrived.size(), 2u);
  EXPECT_TRUE(base::HasPrefix(arrived[0].at("label"), kGitBundleLabelPrefix)) << arrived[0].at("label");
  EXPECT_TRUE(base::HasPrefix(arrived[1].at("label"), kGitSyncLabelPrefix)) << arrived[1].at("label");
}

TEST_F(TwoComputers, ARunThatFindsCommitsAfterTheChatStartedLeavesThemForTheNext) {
  Commit(appB, "notes.txt", "saved on b\n", "work from b");
  const std::string tipB = Head(appB);
  const std::string before = Head(appA);

  // No wait at all: the chat goes ahead at once and the run may not move
  // the base any more.
  a->sync->FreshenBase(appA, 0s);
  EXPECT_EQ(Head(appA), before);
  ASSERT_TRUE(a->sync->waitSyncIdle(30s));
  auto res = a->sync->latestFreshen("/app");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->Outcome, "deferred");
  EXPECT_EQ(res->Source, "b");
  EXPECT_EQ(Head(appA), before);
  EXPECT_TRUE(a->rec->Has(base::Level::Info, "freshen: still running; this chat starts on the current base"));
  EXPECT_TRUE(
      a->rec->Has(base::Level::Info, "freshen: newer commits fetched after the chat started; the next chat gets them"));

  // The next chat applies what that run fetched before anything else; a
  // deferred run is never reused, so a new one asks again and finds nothing.
  a->sync->FreshenBase(appA, 20s);
  EXPECT_EQ(Head(appA), tipB);
  res = a->sync->latestFreshen("/app");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->Outcome, "up-to-date");
}

TEST_F(TwoComputers, NewerCommitsOverUnsavedEditsLeaveTheBaseAndRecordAClash) {
  Commit(appB, "README.md", "hello from b\n", "b edits the readme");
  const std::string before = Head(appA);
  git::testing::WriteFile(appA + "/README.md", "my unsaved edit\n");

  a->sync->FreshenBase(appA, 20s);
  auto res = a->sync->latestFreshen("/app");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->Outcome, "clash") << (res->Notes.empty() ? "" : res->Notes.front());
  EXPECT_EQ(Head(appA), before);
  EXPECT_EQ(git::testing::ReadFile(appA + "/README.md"), "my unsaved edit\n");
  nlohmann::json st = a->Status()["projects"]["/app"];
  EXPECT_EQ(st.value("outcome", ""), "clash");
  EXPECT_EQ(st.value("from", ""), "b");
  EXPECT_EQ(st.value("from_name", ""), "Beta");
  EXPECT_EQ(st.value("commits", 0), 1);
  EXPECT_EQ(st.value("repo", ""), appA);

  // Once the edit is gone the next chat gets the commits, and the record goes.
  Git(appA, {"checkout", "--", "README.md"});
  freshenReuseFor = 0ms;
  a->sync->FreshenBase(appA, 20s);
  EXPECT_EQ(Head(appA), Head(appB));
  EXPECT_TRUE(a->Status().value("projects", nlohmann::json::object()).empty());
}

TEST_F(TwoComputers, ARefusingComputerIsNotedAndLeftAloneForAWhile) {
  ASSERT_TRUE(autosync::Set(b->config, "/app", false));
  freshenReuseFor = 0ms;
  a->sync->FreshenBase(appA, 20s);
  auto res = a->sync->latestFreshen("/app");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->Outcome, "up-to-date");
  ASSERT_EQ(res->Notes.size(), 1u);
  EXPECT_EQ(res->Notes[0], "Beta: automatic sync is off for this project on that computer");
  EXPECT_TRUE(a->sync->computerMemory().refusedRecently("b", "/app"));
  EXPECT_FALSE(a->sync->computerMemory().refusedRecently("b", "/other"));

  // Asked no more: b is skipped, so nothing is noted.
  a->sync->FreshenBase(appA, 20s);
  res = a->sync->latestFreshen("/app");
  ASSERT_TRUE(res);
  EXPECT_TRUE(res->Notes.empty()) << res->Notes.front();

  // A computer list that fails is a note of its own.
  server.Route("GET", "/v1/agent/computers",
               [](const testsupport::StandIn::Request&) { return testsupport::StandIn::Reply(404, "not here"); });
  a->sync->FreshenBase(appA, 20s);
  res = a->sync->latestFreshen("/app");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->Outcome, "up-to-date");
  ASSERT_EQ(res->Notes.size(), 1u);
  EXPECT_EQ(res->Notes[0], "computers: server too old for computer lists");
}

/// A message of the sync wire with the fields these tests use.
syncMsg Msg(std::string t, std::string branch = "", int64_t size = 0, std::string sha = "", std::string error = "") {
  syncMsg m;
  m.T = std::move(t);
  m.Branch = std::move(branch);
  m.Size = size;
  m.Sha256 = std::move(sha);
  m.Error = std::move(error);
  return m;
}

/// A computer whose side of a pull the test plays by hand.
struct ScriptedServer {
  /// A channel the requester opened, with what arrived on it from the start.
  struct Arrival {
    peer::DataChannelPtr ch;
    std::shared_ptr<Inbox<std::string>> in;
  };
  ScriptedServer(const std::shared_ptr<Relay>& relay, Computer& requester)
      : agent(relay, "c", [box = arrivals](ManagerOptions& o) {
          o.agent_labels = {std::string(kGitSyncLabelPrefix), std::string(kGitBundleLabelPrefix)};
          // Collected as soon as the channel is here, so no message is missed.
          o.route = [box](peer::DataChannelPtr ch, std::shared_ptr<peer::ChannelOpener>, base::Logger) {
            auto in = Collect(ch);
            box->Push({std::move(ch), std::move(in)});
          };
        }) {
    agent.keys->Pin(requester.device, requester.identity.Public());
    requester.keys->Pin("c", agent.identity.Public());
  }
  /// The pull request, its control channel and the bundle channel, which
  /// may come in either order.
  bool Accept() {
    auto one = arrivals->Pop();
    auto two = arrivals->Pop();
    if (!one || !two) return false;
    if (base::HasPrefix(one->ch->Label(), kGitBundleLabelPrefix)) std::swap(one, two);
    ctl = one->ch;
    in = one->in;
    bundle = two->ch;
    auto first = in->Pop();
    if (!first) return false;
    req = decodeSyncMsg(*first).value_or(syncMsg{});
    return true;
  }
  void Send(syncMsg m) { ASSERT_TRUE(ctl->Send(encodeSyncMsg(m))); }
  std::string Next() {
    auto m = in->Pop();
    return m ? decodeSyncMsg(*m).value_or(syncMsg{}).T : "";
  }

  std::shared_ptr<Inbox<Arrival>> arrivals = std::make_shared<Inbox<Arrival>>();
  Agent agent;
  peer::DataChannelPtr ctl, bundle;
  std::shared_ptr<Inbox<std::string>> in;
  syncMsg req;
};

TEST_F(TwoComputers, ABadTransferLeavesNoPullRef) {
  // The pulls' temporary folders go to a folder of this test's own.
  const std::string tmp = a->dir.Join("tmp");
  fs::create_directories(tmp);
  const std::string oldTmp = base::Getenv("TMPDIR");
  setenv("TMPDIR", tmp.c_str(), 1);
  struct Restore {
    std::string was;
    ~Restore() {
      if (was.empty())
        unsetenv("TMPDIR");
      else
        setenv("TMPDIR", was.c_str(), 1);
    }
  } restore{oldTmp};
  ScriptedServer c(relay, *a);
  records.Add("c", c.agent.rec);
  const std::string notABundle = "# v2 git bundle\nnot really\n";
  // A real bundle of another project that builds on a commit this one lacks.
  const std::string foreignRepo = a->dir.Join("foreign");
  fs::create_directories(foreignRepo);
  Git(foreignRepo, {"init", "-q"});
  Commit(foreignRepo, "x.txt", "1\n", "one");
  Commit(foreignRepo, "x.txt", "2\n", "two");
  Git(foreignRepo, {"bundle", "create", "-q", a->dir.Join("foreign.bundle"), "main", "^HEAD~1"});
  const std::string foreign = git::testing::ReadFile(a->dir.Join("foreign.bundle"));
  ASSERT_FALSE(foreign.empty());
  struct Case {
    std::string name;
    std::function<void(ScriptedServer&)> play;
    std::string error;
  } cases[] = {
      {"over the cap",
       [](ScriptedServer& s) { s.Send(Msg("bundle", "main", kSyncBundleMax + 1)); },
       "update too large"},
      {"another branch", [](ScriptedServer& s) { s.Send(Msg("bundle", "other", 10)); },
       "unexpected reply: bundle"},
      {"digest differs",
       [&](ScriptedServer& s) {
         s.Send(Msg("bundle", "main", static_cast<int64_t>(notABundle.size())));
         ASSERT_EQ(s.Next(), "ready");
         ASSERT_TRUE(s.bundle->Send(notABundle));
         (void)s.bundle->Close();
         s.Send(Msg("bundle_done", "", 0, sha256Hex("something else")));
       },
       "update checksum mismatch (corrupt transfer)"},
      {"not a bundle",
       [&](ScriptedServer& s) {
         s.Send(Msg("bundle", "main", static_cast<int64_t>(notABundle.size())));
         ASSERT_EQ(s.Next(), "ready");
         ASSERT_TRUE(s.bundle->Send(notABundle));
         (void)s.bundle->Close();
         s.Send(Msg("bundle_done", "", 0, sha256Hex(notABundle)));
       },
       "update failed verification: "},
      {"foreign",
       [&](ScriptedServer& s) {
         s.Send(Msg("bundle", "main", static_cast<int64_t>(foreign.size())));
         ASSERT_EQ(s.Next(), "ready");
         ASSERT_TRUE(s.bundle->Send(foreign));
         (void)s.bundle->Close();
         s.Send(Msg("bundle_done", "", 0, sha256Hex(foreign)));
       },
       "update failed verification: "},
      {"stops mid-transfer",
       [&](ScriptedServer& s) {
         s.Send(Msg("bundle", "main", 1000));
         ASSERT_EQ(s.Next(), "ready");
         ASSERT_TRUE(s.bundle->Send(notABundle));
         s.agent.manager->Close();
       },
       "sync channel closed"},
      {"refuses", [](ScriptedServer& s) { s.Send(Msg("error", "", 0, "", "that computer is low on disk space")); },
       "that computer is low on disk space"},
  };
  for (Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto pull = std::async(std::launch::async, [&] {
      return a->sync->pullFromPeer(std::chrono::steady_clock::now() + 25s, "c", "/app", "/app", "main",
                                      "refs/quenlor-pull/c/main");
    });
    ASSERT_TRUE(c.Accept());
    EXPECT_EQ(c.req.T, "pull");
    EXPECT_EQ(c.req.TargetPath, "/app");
    EXPECT_EQ(c.req.Branch, "main");
    EXPECT_EQ(c.req.Refs.at("main"), Head(appA));
    k.play(c);
    base::Result<bool> got = pull.get();
    ASSERT_FALSE(got);
    EXPECT_TRUE(base::HasPrefix(got.error().message(), k.error)) << got.error().message();
    EXPECT_EQ(Trim(Git(appA, {"for-each-ref", "refs/quenlor-pull/"})), "");
  }
  // Nothing of the transfers is left in the temporary folder.
  ASSERT_TRUE(a->sync->waitSyncIdle(30s));
  for (const auto& e : fs::directory_iterator(tmp)) ADD_FAILURE() << "left behind: " << e.path();
}

TEST_F(TwoComputers, ASaveHintMakesTheOtherComputerPrefetchAndApply) {
  Commit(appB, "notes.txt", "saved on b\n", "work from b");
  const std::string tipB = Head(appB);

  b->sync->MirrorBase(appB, "main");
  ASSERT_TRUE(Eventually([&] { return Head(appA) == tipB; })) << "a's base did not move to b's save";
  EXPECT_EQ(git::testing::ReadFile(appA + "/notes.txt"), "saved on b\n");
  ASSERT_TRUE(b->sync->waitSyncIdle(30s));
  ASSERT_TRUE(a->sync->waitSyncIdle(30s));
  EXPECT_EQ(b->rec->Attrs("save hint delivered").at(0).at("to"), "Alpha");
  EXPECT_EQ(a->rec->Attrs("prefetch: newer commits fetched").at(0).at("from"), "b");
  // b has no online remote: nothing was pushed and nothing said about it.
  EXPECT_FALSE(b->rec->Has(base::Level::Info, "push after save: pushed"));
  EXPECT_FALSE(b->rec->Has(base::Level::Warn, "push after save failed"));

  // Automatic sync off on a: the hint is refused, and b does not hint a
  // about the project again for a while.
  ASSERT_TRUE(autosync::Set(a->config, "/app", false));
  b->sync->HintOthers("/app", "main");
  EXPECT_EQ(b->rec->Attrs("save hint not delivered").at(0).at("err"),
            "automatic sync is off for this project on that computer");
  EXPECT_TRUE(b->sync->computerMemory().refusedRecently("a", "/app"));
}

TEST_F(TwoComputers, AFetchFromTheOnlineRepositoryIsRecordedAsThatRemote) {
  list->Set({{"a", "Alpha"}});  // b is offline: the online repository is the source
  // A folder of the files root: remotes elsewhere on the computer are refused.
  const std::string online = a->dir.Join("root/online.git");
  Git(a->dir.path(), {"clone", "-q", "--bare", appA, online});
  Git(appA, {"remote", "add", "origin", "file://" + online});
  Git(appA, {"fetch", "-q", "origin"});
  Git(appA, {"branch", "-q", "--set-upstream-to=origin/main", "main"});
  const std::string other = a->dir.Join("elsewhere");
  Git(a->dir.path(), {"clone", "-q", "file://" + online, other});
  Commit(other, "online.txt", "pushed online\n", "online work");
  Git(other, {"push", "-q", "origin", "main"});
  const std::string tipOnline = Head(other);

  freshenReuseFor = 0ms;
  a->sync->FreshenBase(appA, 20s);
  auto res = a->sync->latestFreshen("/app");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->Outcome, "updated");
  EXPECT_EQ(res->Source, "remote:origin");
  EXPECT_EQ(Head(appA), tipOnline);

  // Both sides move on: the stored online ref diverges from the base. The
  // divergence is recorded as the online copy, not as another computer.
  Commit(other, "online2.txt", "more online\n", "more online work");
  Git(other, {"push", "-q", "origin", "main"});
  Commit(appA, "local.txt", "mine\n", "local work");
  const std::string localTip = Head(appA);
  a->sync->FreshenBase(appA, 20s);  // fetches the online ref; the run reports nothing
  a->sync->FreshenBase(appA, 20s);  // applies what is stored: a divergence
  EXPECT_EQ(Head(appA), localTip);
  nlohmann::json st = a->Status()["projects"]["/app"];
  EXPECT_EQ(st.value("outcome", ""), "diverged");
  EXPECT_EQ(st.value("from", ""), "remote:origin");
  EXPECT_EQ(st.value("from_name", ""), "the online copy (origin)");
  ASSERT_TRUE(a->sync->waitSyncIdle(30s));
  ASSERT_EQ(a->Pushes().size(), 1u);
  EXPECT_EQ(a->Pushes()[0], "app changed on two computers | This computer and the online copy (origin) both saved "
                            "changes. Tap to bring them together.");
}

TEST_F(TwoComputers, AChatWorktreeFastForwardsToItsBase) {
  auto wt = a->gitSvc->WorktreeAdd("/app", "/.quenlor/worktrees/app/auto-1", "auto-1", "", true);
  ASSERT_TRUE(wt) << wt.error().message();
  const std::string chat = a->root + "/.quenlor/worktrees/app/auto-1";
  Commit(appA, "later.txt", "later\n", "later on the base");

  EXPECT_EQ(a->sync->FreshenWorktree("/.quenlor/worktrees/app/auto-1", ""), "");
  EXPECT_EQ(a->sync->FreshenWorktree("/.quenlor/worktrees/app/auto-1", "main"), "updated");
  EXPECT_EQ(Head(chat), Head(appA));
  EXPECT_EQ(a->sync->FreshenWorktree("/.quenlor/worktrees/app/auto-1", "main"), "up-to-date");
  EXPECT_EQ(a->sync->FreshenWorktree("/.quenlor/worktrees/app/auto-1", "nope"),
            "skipped: unknown ref refs/heads/nope");
}

TEST(FreshenWait, TheSettingIsADurationElseThreeSeconds) {
  struct Case {
    const char* in;
    std::chrono::nanoseconds want;
  } cases[] = {
      {"", 3s}, {"1500ms", 1500ms}, {"0", 0s}, {"0s", 0s}, {"2m", 120s}, {"-1s", 3s}, {"soon", 3s}, {"5", 3s},
  };
  for (const Case& c : cases) EXPECT_EQ(FreshenWait(c.in), c.want) << c.in;
}

TEST(PullRefs, NamesAndSources) {
  EXPECT_EQ(peerPullRef("dev/1", "feature/x"), "refs/quenlor-pull/dev_1/feature/x");
  EXPECT_EQ(pullRefSource("refs/quenlor-pull/dev_1/feature/x", "feature/x"), "dev_1");
  EXPECT_EQ(pullRefSource("refs/quenlor-pull/origin/main", "main"), "origin");
  EXPECT_EQ(pullRefSource("elsewhere", "main"), "elsewhere");
}

}  // namespace
}  // namespace quenlor::gitsync
