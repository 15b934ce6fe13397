#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "agent/internal/herdr/fixture_test.h"
#include "pkg/base/platform.h"

namespace quenlor::herdr {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// ---------------------------------------------------------------------------
// The setting

TEST(MirrorSetting, FileIsTheSwitch) {
  testsupport::TempDir dir;
  MirrorSetting s(dir.path());
  EXPECT_FALSE(s.On());
  EXPECT_EQ(s.file(), base::JoinPath(dir.path(), "herdr-mirror"));

  ASSERT_TRUE(s.Set(true));
  EXPECT_TRUE(s.On());
  auto content = base::ReadFile(s.file());
  ASSERT_TRUE(content);
  EXPECT_EQ(*content, "show Quenlor's terminals in herdr\n");
  struct stat st {};
  ASSERT_EQ(::stat(s.file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The next start reads the file's presence.
  EXPECT_TRUE(MirrorSetting(dir.path()).On());

  ASSERT_TRUE(s.Set(false));
  EXPECT_FALSE(s.On());
  EXPECT_FALSE(base::FileExists(s.file()));
  EXPECT_TRUE(s.Set(false)) << "a file already gone is fine";
  EXPECT_FALSE(MirrorSetting(dir.path()).On());
}

TEST(MirrorSetting, FailedWriteKeepsTheFlag) {
  testsupport::TempDir dir;
  // The folder's place holds a file: nothing can be written inside it.
  ASSERT_TRUE(base::WriteFileAtomic(base::JoinPath(dir.path(), "plain"), "x"));
  MirrorSetting missing(base::JoinPath(dir.path(), "plain"));
  EXPECT_FALSE(missing.Set(true));
  EXPECT_FALSE(missing.On());

  // A folder in the file's place can be neither written nor removed.
  ASSERT_TRUE(base::MkdirAll(base::JoinPath(dir.path(), "herdr-mirror/inside")));
  MirrorSetting s(dir.path());
  EXPECT_TRUE(s.On()) << "the presence counts";
  EXPECT_FALSE(s.Set(false));
  EXPECT_TRUE(s.On());
}

// ---------------------------------------------------------------------------
// The mirror against the stand-ins

// A herdr default session and a herdr-core default session, the watcher
// over both, and a mirror over the test's list of terminals.
class MirrorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tmux_ = testsupport::Tmux::Start();
    if (!tmux_) GTEST_SKIP() << "tmux is not installed";
    herdr_ = testsupport::HerdrStandin::Start({env_.socket(), tmux_});
    ASSERT_TRUE(herdr_);
    WatcherOptions wo;
    wo.Dir = env_.dir();
    w_ = std::make_shared<Watcher>(std::move(wo));
    w_->WatchCore(CoreStateDir(), CoreRuntimeDirs());
  }

  void startCore() {
    ASSERT_FALSE(CoreRuntimeDirs().empty());
    std::string sock = base::JoinPath(CoreRuntimeDirs()[0], "herdr-core-" + alnum(base::UserName()) + "-default.sock");
    core_ = testsupport::CoreStandin::Start({sock, tmux_});
    ASSERT_TRUE(core_);
  }

  std::unique_ptr<Mirror> make(bool withCore) {
    MirrorOptions o;
    o.W = w_;
    o.Enabled = [this] { return on_.load(); };
    o.Terminals = [this] {
      std::lock_guard lock(mu_);
      return terms_;
    };
    o.Command = [](const std::string& id) { return "attach '" + id + "'"; };
    if (withCore) o.CoreArgv = [](const std::string& id) { return std::vector<std::string>{"cat", id}; };
    return std::make_unique<Mirror>(std::move(o));
  }

  void setTerms(std::vector<MirrorTerminal> t) {
    std::lock_guard lock(mu_);
    terms_ = std::move(t);
  }

  // The params of every request of a method so far.
  std::vector<json> params(const std::string& method) const {
    std::vector<json> out;
    for (auto& r : herdr_->Requests(method)) out.push_back(r["params"]);
    return out;
  }
  std::vector<json> coreParams(const std::string& method) const {
    std::vector<json> out;
    for (auto& r : core_->Requests(method)) out.push_back(r["params"]);
    return out;
  }
  // The label given to each tab: the creation's label or the last rename.
  std::map<std::string, std::string> tabLabels() const {
    std::map<std::string, std::string> out;
    for (auto& p : params("tab.rename")) out[p["tab_id"]] = p["label"];
    return out;
  }

  HerdrEnv env_;
  testsupport::ScopedEnv user_{"USER", "quenlortest"};
  std::shared_ptr<testsupport::Tmux> tmux_;
  std::unique_ptr<testsupport::HerdrStandin> herdr_;
  std::unique_ptr<testsupport::CoreStandin> core_;
  std::shared_ptr<Watcher> w_;
  std::atomic<bool> on_{true};
  std::mutex mu_;
  std::vector<MirrorTerminal> terms_;
  base::Stop stop_;
};

TEST_F(MirrorTest, TabsFollowTheTerminals) {
  testsupport::TempDir folder;
  auto home = base::HomeDir();
  ASSERT_TRUE(home);
  setTerms({{"t1", "proj", folder.path()}, {"t2", "gone · vim", base::JoinPath(folder.path(), "gone")}});
  auto m = make(false);
  m->Sync(stop_);

  auto made = params("workspace.create");
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0]["label"], "Quenlor terminals");
  EXPECT_EQ(made[0]["focus"], false);
  auto tabs = params("tab.create");
  ASSERT_EQ(tabs.size(), 1u);
  EXPECT_EQ(tabs[0]["focus"], false);
  std::string ws = tabs[0]["workspace_id"];
  EXPECT_TRUE(m->HidesWorkspace(env_.socket(), ws));
  EXPECT_FALSE(m->HidesWorkspace(env_.socket(), ""));
  EXPECT_FALSE(m->HidesWorkspace("/elsewhere.sock", ws));

  // The first terminal (by id) made the workspace in its folder; the one
  // whose folder is gone starts in the home folder.
  EXPECT_EQ(made[0]["cwd"], folder.path());
  EXPECT_EQ(tabs[0]["cwd"], *home);
  EXPECT_EQ(tabs[0]["label"], "gone · vim");
  auto labels = tabLabels();
  ASSERT_EQ(labels.size(), 1u);
  EXPECT_EQ(labels.begin()->second, "proj");

  std::set<std::string> typed;
  for (auto& p : params("pane.send_text")) typed.insert(p["text"]);
  EXPECT_EQ(typed, (std::set<std::string>{"attach 't1'\r", "attach 't2'\r"}));

  // A new title renames the tab at the next pass; nothing else is made.
  setTerms({{"t1", "proj · make", folder.path()}, {"t2", "gone · vim", ""}});
  m->Sync(stop_);
  EXPECT_EQ(params("tab.create").size(), 1u);
  EXPECT_EQ(params("workspace.create").size(), 1u);
  auto renames = params("tab.rename");
  ASSERT_EQ(renames.size(), 2u);
  EXPECT_EQ(renames.back()["label"], "proj · make");
  EXPECT_EQ(renames.back()["tab_id"], labels.begin()->first);

  // The last terminals end: their tabs close, then the workspace.
  setTerms({});
  m->Sync(stop_);
  EXPECT_EQ(params("tab.close").size(), 2u);
  auto closes = params("workspace.close");
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(closes[0]["workspace_id"], ws);
  EXPECT_FALSE(m->HidesWorkspace(env_.socket(), ws));
}

TEST_F(MirrorTest, WhatTheUserClosedStaysClosed) {
  setTerms({{"t1", "one", ""}, {"t2", "two", ""}});
  auto m = make(false);
  m->Sync(stop_);
  ASSERT_EQ(params("tab.create").size(), 1u);
  std::string ws = params("tab.create")[0]["workspace_id"];

  // The user closes t2's tab: it is not reopened while t2 lives.
  std::string t2pane;
  for (auto& r : herdr_->Requests("pane.send_text")) {
    if (r["params"]["text"] == "attach 't2'\r") t2pane = r["params"]["pane_id"];
  }
  ASSERT_FALSE(t2pane.empty());
  std::string tab = t2pane.substr(0, t2pane.rfind(':'));  // "w1:t2:p3" is in tab "w1:t2"
  herdr_->RemoveTab(tab);
  m->Sync(stop_);
  m->Sync(stop_);
  EXPECT_EQ(params("tab.create").size(), 1u);

  // t2 ends and t3 starts: t3 gets a tab.
  setTerms({{"t1", "one", ""}, {"t3", "three", ""}});
  m->Sync(stop_);
  ASSERT_EQ(params("tab.create").size(), 2u);
  EXPECT_EQ(params("tab.create")[1]["label"], "three");

  // The user closes the whole workspace: every terminal is marked closed,
  // and a terminal started later makes a new workspace.
  herdr_->RemoveWorkspace(ws);
  m->Sync(stop_);
  EXPECT_FALSE(m->HidesWorkspace(env_.socket(), ws));
  m->Sync(stop_);
  EXPECT_EQ(params("workspace.create").size(), 1u);
  setTerms({{"t1", "one", ""}, {"t3", "three", ""}, {"t4", "four", ""}});
  m->Sync(stop_);
  auto made = params("workspace.create");
  ASSERT_EQ(made.size(), 2u);
  EXPECT_EQ(params("tab.create").size(), 2u) << "only t4 is opened";
  EXPECT_EQ(params("tab.rename").back()["label"], "four");
}

TEST_F(MirrorTest, OffClosesEverythingAndHidesNothing) {
  startCore();
  setTerms({{"t1", "one", ""}, {"t2", "two", ""}});
  auto m = make(true);
  m->Sync(stop_);

  auto runs = coreParams("terminal.run");
  ASSERT_EQ(runs.size(), 2u);
  std::set<std::vector<std::string>> argvs;
  for (auto& r : runs) argvs.insert(r["argv"].get<std::vector<std::string>>());
  EXPECT_EQ(argvs, (std::set<std::vector<std::string>>{{"cat", "t1"}, {"cat", "t2"}}));
  std::set<std::string> titles, addrs;
  for (auto& p : coreParams("terminal.label")) {
    titles.insert(p["labels"]["quenlor.title"]);
    addrs.insert(p["terminal"]);
  }
  EXPECT_EQ(titles, (std::set<std::string>{"one", "two"}));
  ASSERT_EQ(addrs.size(), 2u);
  for (auto& a : addrs) EXPECT_TRUE(m->HidesWorkspace(core_->socket(), CoreSessionID("default", a))) << a;
  EXPECT_FALSE(m->HidesWorkspace(env_.socket(), CoreSessionID("default", *addrs.begin())));

  // A title change relabels at the next pass; nothing new is run.
  setTerms({{"t1", "one · top", ""}, {"t2", "two", ""}});
  m->Sync(stop_);
  EXPECT_EQ(coreParams("terminal.run").size(), 2u);
  ASSERT_EQ(coreParams("terminal.label").size(), 3u);
  EXPECT_EQ(coreParams("terminal.label").back()["labels"]["quenlor.title"], "one · top");

  std::string wsid = params("tab.create").at(0)["workspace_id"];
  on_ = false;
  m->Sync(stop_);
  std::set<std::string> killed;
  for (auto& p : coreParams("terminal.kill")) killed.insert(p["terminal"]);
  EXPECT_EQ(killed, addrs);
  ASSERT_EQ(params("workspace.close").size(), 1u);
  EXPECT_EQ(params("workspace.close")[0]["workspace_id"], wsid);
  EXPECT_FALSE(m->HidesWorkspace(env_.socket(), wsid));
  for (auto& a : addrs) EXPECT_FALSE(m->HidesWorkspace(core_->socket(), CoreSessionID("default", a)));
  // Off stays quiet.
  m->Sync(stop_);
  EXPECT_EQ(params("workspace.close").size(), 1u);
  EXPECT_EQ(coreParams("terminal.kill").size(), 2u);
}

// A folder name that is not UTF-8 (Latin-1 here) reaches the labels the
// mirror gives its tabs and herdr-core terminals: the pass goes through,
// each tool gets the label with the bad byte replaced, and nothing throws.
TEST_F(MirrorTest, AFolderNameThatIsNotUTF8IsMirrored) {
  startCore();
  testsupport::TempDir root;
  const std::string latin1 = base::JoinPath(root.path(), "caf\xe9");
  ASSERT_TRUE(std::filesystem::create_directory(latin1));
  setTerms({{"t1", "caf\xe9", latin1}});
  auto m = make(true);
  m->Sync(stop_);
  const std::string replaced = "caf\xef\xbf\xbd";  // U+FFFD
  auto labels = coreParams("terminal.label");
  ASSERT_EQ(labels.size(), 1u);
  EXPECT_EQ(labels[0]["labels"]["quenlor.title"], replaced);
  auto made = params("workspace.create");
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(tabLabels().begin()->second, replaced);
}

TEST_F(MirrorTest, CoreTerminalClosedByTheUserIsNotReopened) {
  startCore();
  setTerms({{"t1", "one", ""}});
  auto m = make(true);
  m->Sync(stop_);
  auto runs = core_->Requests("terminal.run");
  ASSERT_EQ(runs.size(), 1u);
  std::string addr = coreParams("terminal.label").at(0)["terminal"];
  core_->RemoveTerminal(addr);
  m->Sync(stop_);
  m->Sync(stop_);
  EXPECT_EQ(core_->Requests("terminal.run").size(), 1u);
  EXPECT_FALSE(m->HidesWorkspace(core_->socket(), CoreSessionID("default", addr)));
  // Once t1 ends, a new t1 would be opened again: the mark is gone.
  setTerms({});
  m->Sync(stop_);
  setTerms({{"t1", "one", ""}});
  m->Sync(stop_);
  EXPECT_EQ(core_->Requests("terminal.run").size(), 2u);
}

TEST_F(MirrorTest, HidesWorkspaceNeverWaitsForAPass) {
  setTerms({{"t1", "one", ""}});
  auto m = make(false);
  m->Sync(stop_);
  herdr_->Delay("tab.list", 3s);
  std::atomic<bool> done{false};
  std::thread pass([&] {
    m->Sync(stop_);
    done = true;
  });
  ASSERT_TRUE(herdr_->WaitRequest("tab.list"));
  // The pass waits on herdr; the question is answered meanwhile.
  bool hidden = false;
  for (auto& r : herdr_->Requests("tab.list"))
    hidden = hidden || m->HidesWorkspace(env_.socket(), r["params"]["workspace_id"]);
  EXPECT_TRUE(hidden);
  EXPECT_FALSE(done.load()) << "HidesWorkspace waited for the pass";
  pass.join();
}

TEST_F(MirrorTest, FailuresEndThePassAndTheNextRetries) {
  setTerms({{"t1", "one", ""}});
  auto m = make(false);
  herdr_->Fail("workspace.create", "internal", "no room", 1);
  m->Sync(stop_);
  EXPECT_FALSE(herdr_->Requests("workspace.create").empty());
  EXPECT_TRUE(herdr_->Requests("pane.send_text").empty());
  m->Sync(stop_);
  EXPECT_EQ(herdr_->Requests("workspace.create").size(), 2u);
  EXPECT_EQ(herdr_->Requests("pane.send_text").size(), 1u);

  // A tab list that fails otherwise than with a missing workspace leaves
  // the tabs alone.
  herdr_->Fail("tab.list", "internal", "busy", 1);
  setTerms({{"t1", "one", ""}, {"t2", "two", ""}});
  m->Sync(stop_);
  EXPECT_TRUE(herdr_->Requests("tab.create").empty());
  m->Sync(stop_);
  EXPECT_EQ(herdr_->Requests("tab.create").size(), 1u);
  EXPECT_EQ(herdr_->Requests("workspace.create").size(), 2u);
}

TEST_F(MirrorTest, HerdrNotRunningIsOff) {
  setTerms({{"t1", "one", ""}});
  on_ = true;
  MirrorOptions o;
  o.W = w_;
  o.Terminals = [this] {
    std::lock_guard lock(mu_);
    return terms_;
  };
  o.Command = [](const std::string&) { return std::string("x"); };
  Mirror noSwitch(std::move(o));  // no Enabled: off
  noSwitch.Sync(stop_);
  EXPECT_TRUE(herdr_->Requests("workspace.create").empty());

  auto m = make(false);
  herdr_.reset();
  m->Sync(stop_);  // nothing to call, nothing fails
  EXPECT_FALSE(m->HidesWorkspace(env_.socket(), "w1"));
}

TEST_F(MirrorTest, RunSyncsOnKicksAndEndsWithTheStop) {
  setTerms({{"t1", "one", ""}});
  auto m = make(false);
  base::Stop stop;
  std::thread run([&] { m->Run(stop); });
  ASSERT_TRUE(WaitUntil([&] { return herdr_->Requests("pane.send_text").size() == 1; }, 10s));
  // Every pass after the first lists the workspace's tabs once.
  auto passes = [&] { return herdr_->Requests("tab.list").size(); };
  ASSERT_EQ(passes(), 0u);
  herdr_->Delay("tab.list", 300ms);

  // A list change brings the new terminals in an early pass.
  setTerms({{"t1", "one", ""}, {"t2", "two", ""}, {"t3", "three", ""}});
  m->Changed();
  ASSERT_TRUE(WaitUntil([&] { return passes() == 1; }, 4s));
  // A burst of changes while that pass waits on herdr asks for one more
  // pass, not one per change.
  for (int i = 0; i < 5; ++i) m->Changed();
  EXPECT_TRUE(WaitUntil([&] { return herdr_->Requests("pane.send_text").size() == 3; }, 4s));
  EXPECT_TRUE(WaitUntil([&] { return passes() == 2; }, 4s));
  // Several settle times pass, well before the next tick: no more passes.
  EXPECT_FALSE(WaitUntil([&] { return passes() > 2; }, 1200ms)) << passes() << " passes";
  stop.Raise();
  run.join();
}

TEST_F(MirrorTest, ARestartedServerOwnsNoneOfTheMirrorsIds) {
  startCore();
  setTerms({{"t1", "one", ""}, {"t2", "two", ""}});
  auto m = make(true);
  m->Sync(stop_);
  const std::string ws = params("tab.create").at(0)["workspace_id"];
  std::set<std::string> addrs;
  for (auto& p : coreParams("terminal.label")) addrs.insert(p["terminal"]);
  ASSERT_EQ(addrs.size(), 2u);
  ASSERT_TRUE(m->HidesWorkspace(env_.socket(), ws));

  // Both servers restart at the same sockets; the user's own workspace and
  // terminal get the ids the mirror's had.
  herdr_.reset();
  core_.reset();
  herdr_ = testsupport::HerdrStandin::Start({env_.socket(), tmux_});
  ASSERT_TRUE(herdr_);
  startCore();
  const std::string own = herdr_->AddWorkspace("mine", "/tmp");
  herdr_->AddPane(herdr_->AddTab(own, "t"), "/tmp", "sleep 60");
  ASSERT_EQ(own, ws) << "the new server reuses the id";
  const std::string ownTerm = core_->AddTerminal("/tmp", {"sleep", "60"});
  ASSERT_TRUE(addrs.contains(ownTerm)) << ownTerm;
  const std::string ownTermID = CoreSessionID("default", ownTerm);
  // Not even before the next pass are they taken for the mirror's.
  EXPECT_FALSE(m->HidesWorkspace(env_.socket(), own));
  EXPECT_FALSE(m->HidesWorkspace(core_->socket(), ownTermID));

  // The next pass starts over on the new servers.
  m->Sync(stop_);
  EXPECT_EQ(params("workspace.create").size(), 1u);
  EXPECT_TRUE(params("tab.list").empty()) << "the user's workspace was taken for the mirror's";
  EXPECT_EQ(coreParams("terminal.run").size(), 2u);
  EXPECT_FALSE(m->HidesWorkspace(env_.socket(), own));
  EXPECT_FALSE(m->HidesWorkspace(core_->socket(), ownTermID));
  std::string mine = params("tab.create").at(0)["workspace_id"];
  EXPECT_NE(mine, own);
  EXPECT_TRUE(m->HidesWorkspace(env_.socket(), mine));

  // Off closes only what the mirror made on the new servers.
  on_ = false;
  m->Sync(stop_);
  auto closes = params("workspace.close");
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(closes[0]["workspace_id"], mine);
  std::set<std::string> killed;
  for (auto& p : coreParams("terminal.kill")) killed.insert(p["terminal"]);
  EXPECT_EQ(killed.size(), 2u);
  EXPECT_FALSE(killed.contains(ownTerm));
}

// ---------------------------------------------------------------------------
// The desk chats' workspaces

TEST_F(MirrorTest, OpenFocusAndCloseAWorkspace) {
  auto ws = OpenWorkspace(stop_, env_.socket(), "Desk chat", "/tmp", "chat --resume 'x'");
  ASSERT_TRUE(ws) << ws.error().message();
  auto made = params("workspace.create");
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0], (json{{"label", "Desk chat"}, {"cwd", "/tmp"}, {"focus", true}}));
  auto typed = params("pane.send_text");
  ASSERT_EQ(typed.size(), 1u);
  EXPECT_EQ(typed[0]["text"], "chat --resume 'x'\r");
  EXPECT_TRUE(FocusWorkspace(stop_, env_.socket(), *ws));
  EXPECT_EQ(params("workspace.focus").at(0)["workspace_id"], *ws);
  herdr_->Fail("workspace.focus", "workspace_not_found", "no such workspace");
  EXPECT_FALSE(FocusWorkspace(stop_, env_.socket(), *ws));
  CloseWorkspace(stop_, env_.socket(), *ws);
  EXPECT_EQ(params("workspace.close").at(0)["workspace_id"], *ws);

  // Typing fails: the new workspace is closed again and the error returned.
  herdr_->Fail("pane.send_text", "pane_not_found", "gone", 1);
  auto failed = OpenWorkspace(stop_, env_.socket(), "Desk chat", "/tmp", "chat");
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message().find("gone"), std::string::npos) << failed.error().message();
  EXPECT_EQ(params("workspace.close").size(), 2u);
}

}  // namespace
}  // namespace quenlor::herdr
