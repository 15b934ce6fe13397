#include <gtest/gtest.h>

#include <mutex>
#include <utility>

#include "agent/internal/herdr/fixture_test.h"

namespace quenlor::herdr {
namespace {

using Change = std::pair<std::string, std::string>;

// A watcher with one followed session whose changes are recorded.
class TableTest : public ::testing::Test {
 protected:
  TableTest()
      : w_(WatcherOptions{.Dir = "", .Log = {}, .OnChange = [this](const std::string& id, const std::string& status) {
                            std::lock_guard lock(mu_);
                            changes_.emplace_back(id, status);
                          }}) {
    s_ = std::make_shared<session>();
    s_->name = "work";
    s_->socket = "/tmp/herdr-test/sessions/work/herdr.sock";
    st().sessions[s_->socket] = s_;
  }

  Watcher::State& st() { return w_.state(); }

  std::vector<Change> take() {
    std::lock_guard lock(mu_);
    return std::exchange(changes_, {});
  }

  // One refresh of the session from a snapshot.
  std::vector<std::string> refresh(const snapshotData& snap, Clock::time_point now = Clock::now()) {
    auto [rows, ids] = panesOf(st(), *s_, snap, now);
    apply(st(), *s_, std::move(rows));
    return ids;
  }

  static snapPane pane(std::string id, std::string tab, std::string workspace, std::string agent = "",
                       std::string status = "") {
    snapPane p;
    p.pane = std::move(id);
    p.tab = std::move(tab);
    p.workspace = std::move(workspace);
    p.agent = std::move(agent);
    p.status = std::move(status);
    return p;
  }

  // Two workspaces: w1 with tabs w1:t1 (panes p1 claude, p2) and w1:t2
  // (p3), w2 with tab w2:t1 (p4 codex).
  static snapshotData layout() {
    snapshotData snap;
    snap.workspaces = {{"w1", "api"}, {"w2", "web"}};
    snap.tabs = {{"w1:t1", "w1", "main"}, {"w2:t1", "w2", "front"}, {"w1:t2", "w1", "logs"}};
    snap.panes = {pane("w1:t1:p1", "w1:t1", "w1", "claude", "working"), pane("w1:t1:p2", "w1:t1", "w1"),
                  pane("w1:t2:p3", "w1:t2", "w1"), pane("w2:t1:p4", "w2:t1", "w2", "codex", "idle")};
    return snap;
  }

  Watcher w_;
  std::shared_ptr<session> s_;
  std::mutex mu_;
  std::vector<Change> changes_;
};

TEST_F(TableTest, SnapshotBecomesRows) {
  snapshotData snap;
  snap.focused = "w7:t1:p10";
  snap.workspaces = {{"w3", "first"}, {"w7", "second"}};
  snap.tabs = {{"w3:t1", "w3", "A"}, {"w7:t1", "w7", "B"}, {"w3:t2", "w3", "C"}};
  snapPane p10 = pane("w7:t1:p10", "w7:t1", "w7", "claude", "blocked");
  p10.cwd = "/a";
  p10.foreground_cwd = "/a/sub";
  p10.title = "raw title";
  p10.title_stripped = "stripped";
  p10.focused = true;
  p10.terminal = "term-10";
  p10.label = "lbl";
  snapPane p2 = pane("w7:t1:p2", "w7:t1", "w7");
  p2.cwd = "/b";
  p2.title = "only raw";
  p2.focused = true;  // focused in its tab, but not herdr's focused pane
  snapPane p5 = pane("w3:t2:p5", "w3:t2", "w3");
  snapPane noID = pane("", "w3:t1", "w3");
  snapPane hidden = pane("w9:t1:p9", "w9:t1", "w9");
  snap.panes = {p10, p2, p5, noID, hidden};
  snap.layouts = {{.x = 2,
                   .y = 1,
                   .w = 100,
                   .h = 40,
                   .focused = "w7:t1:p10",
                   .zoomed = true,
                   .panes = {{"w7:t1:p10", 2, 1, 50, 40}, {"w7:t1:p2", 52, 1, 50, 40}}}};
  snap.names = {{"w7:t1:p10", "reviewer"}};
  st().hide = [](const std::string& socket, const std::string& ws) {
    return socket == "/tmp/herdr-test/sessions/work/herdr.sock" && ws == "w9";
  };

  auto now = Clock::now();
  auto [rows, ids] = panesOf(st(), *s_, snap, now);
  EXPECT_EQ(ids, (std::vector<std::string>{"w7:t1:p10", "w7:t1:p2", "w3:t2:p5"}));
  ASSERT_EQ(rows.size(), 3u);

  const Agent& a = rows.at("herdr.work.w7.t1.p10");
  EXPECT_EQ(a.Session, "work");
  EXPECT_EQ(a.Socket, s_->socket);
  EXPECT_EQ(a.PaneID, "w7:t1:p10");
  EXPECT_EQ(a.Kind, "claude");
  EXPECT_EQ(a.TerminalID, "term-10");
  EXPECT_EQ(a.Name, "reviewer");
  EXPECT_EQ(a.Workspace, "second");
  EXPECT_EQ(a.WorkspaceNumber, 2);
  EXPECT_EQ(a.WorkspaceID, "w7");
  EXPECT_EQ(a.Cwd, "/a/sub");
  EXPECT_EQ(a.WorkspaceCwd, "/b");  // p2 sorts before p10 in the same tab
  EXPECT_EQ(a.TabLabel, "B");
  EXPECT_EQ(a.TabNumber, 1);
  EXPECT_EQ(a.PaneLabel, "lbl");
  EXPECT_EQ(a.TermTitle, "stripped");
  EXPECT_TRUE(a.Focused);
  EXPECT_EQ(a.rect, (Rect{0, 0, 50, 40, 100, 40}));
  EXPECT_TRUE(a.Zoomed);
  EXPECT_EQ(a.Status, "blocked");  // as herdr gives it; apply maps it
  EXPECT_EQ(a.Seen, now);
  EXPECT_EQ(a.Changed, now);

  const Agent& b = rows.at("herdr.work.w7.t1.p2");
  EXPECT_EQ(b.Cwd, "/b");
  EXPECT_EQ(b.TermTitle, "only raw");
  EXPECT_FALSE(b.Focused);
  EXPECT_FALSE(b.Zoomed);
  EXPECT_EQ(b.rect, (Rect{50, 0, 50, 40, 100, 40}));

  const Agent& c = rows.at("herdr.work.w3.t2.p5");
  EXPECT_EQ(c.WorkspaceNumber, 1);
  EXPECT_EQ(c.TabLabel, "C");
  EXPECT_EQ(c.TabNumber, 2);  // the second tab of w3, though third in the list
  EXPECT_EQ(c.rect, Rect{});  // no layout
  EXPECT_EQ(c.WorkspaceCwd, "");
}

TEST_F(TableTest, WorkspaceFolderComesFromTheFirstTabBeforePaneOrder) {
  snapshotData snap;
  snap.workspaces = {{"w1", "x"}};
  snap.tabs = {{"w1:t1", "w1", "one"}, {"w1:t2", "w1", "two"}};
  snapPane late = pane("w1:t2:p1", "w1:t2", "w1");  // smallest pane number, but in the second tab
  late.cwd = "/second-tab";
  snapPane p10 = pane("w1:t1:p10", "w1:t1", "w1");
  p10.cwd = "/a";
  p10.foreground_cwd = "/elsewhere";
  snapPane p9 = pane("w1:t1:p9", "w1:t1", "w1");
  p9.cwd = "/b";
  p9.foreground_cwd = "/not-this";
  snap.panes = {late, p10, p9};
  auto [rows, ids] = panesOf(st(), *s_, snap, Clock::now());
  for (const auto& [id, a] : rows) EXPECT_EQ(a.WorkspaceCwd, "/b") << id;
}

TEST_F(TableTest, RefreshesAnnounceWhatChanged) {
  refresh(layout());
  auto first = take();
  std::sort(first.begin(), first.end());
  EXPECT_EQ(first, (std::vector<Change>{{"herdr.work.w1.t1.p1", "working"},
                                        {"herdr.work.w1.t1.p2", "idle"},
                                        {"herdr.work.w1.t2.p3", "idle"},
                                        {"herdr.work.w2.t1.p4", "idle"}}));
  auto seen = s_->agents.at("herdr.work.w1.t1.p1").Seen;

  // The same snapshot later: nothing is announced and the times stay.
  refresh(layout(), Clock::now() + std::chrono::seconds(5));
  EXPECT_TRUE(take().empty());
  EXPECT_EQ(s_->agents.at("herdr.work.w1.t1.p1").Seen, seen);
  EXPECT_EQ(s_->agents.at("herdr.work.w1.t1.p1").Changed, seen);

  // Only a tab label: one empty change for each of its two panes.
  auto snap = layout();
  snap.tabs[0].label = "renamed";
  refresh(snap);
  EXPECT_EQ(take(), (std::vector<Change>{{"", ""}, {"", ""}}));
  EXPECT_EQ(s_->agents.at("herdr.work.w1.t1.p2").TabLabel, "renamed");

  // A status: its change, a new Changed and the old Seen.
  auto later = Clock::now() + std::chrono::seconds(10);
  snap.panes[3].status = "blocked";
  refresh(snap, later);
  EXPECT_EQ(take(), (std::vector<Change>{{"herdr.work.w2.t1.p4", "needs_you"}}));
  EXPECT_EQ(s_->agents.at("herdr.work.w2.t1.p4").Changed, later);
  EXPECT_EQ(s_->agents.at("herdr.work.w2.t1.p4").Seen, seen);

  // One pane fewer: one empty change.
  snap.panes.erase(snap.panes.begin() + 2);
  refresh(snap);
  EXPECT_EQ(take(), (std::vector<Change>{{"", ""}}));
  EXPECT_EQ(s_->agents.count("herdr.work.w1.t2.p3"), 0u);
}

TEST_F(TableTest, ShownStatuses) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"working", "working"}, {"blocked", "needs_you"},  {"done", "done"}, {"idle", "idle"},
      {"", "idle"},           {"something-new", "idle"},
  };
  std::lock_guard lock(st().mu);
  for (const auto& [herdr, shown] : cases) EXPECT_EQ(shownStatus(st(), "x", herdr), shown) << herdr;
}

TEST_F(TableTest, DoneWhileViewedShowsIdle) {
  std::string viewedID = "herdr.work.w1.t1.p1";
  st().viewed = [&](const std::string& id) { return id == viewedID; };
  refresh(layout());
  take();
  auto snap = layout();
  snap.panes[0].status = "done";
  snap.panes[3].status = "done";
  refresh(snap);
  auto got = take();
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<Change>{{"herdr.work.w1.t1.p1", "idle"}, {"herdr.work.w2.t1.p4", "done"}}));
  EXPECT_EQ(st().read.count("herdr.work.w1.t1.p1"), 1u);

  // Not viewed any more: the read mark keeps it idle.
  viewedID.clear();
  refresh(snap);
  EXPECT_TRUE(take().empty());
  EXPECT_EQ(s_->agents.at("herdr.work.w1.t1.p1").Status, "idle");
}

TEST_F(TableTest, MarkRead) {
  auto snap = layout();
  snap.panes[0].status = "done";
  refresh(snap);
  take();
  auto before = s_->agents.at("herdr.work.w1.t1.p1").Changed;

  // A row that is not "done" is left alone.
  w_.MarkRead("herdr.work.w2.t1.p4");
  w_.MarkRead("herdr.work.nothing");
  EXPECT_TRUE(take().empty());
  EXPECT_EQ(w_.Get("herdr.work.w2.t1.p4")->Status, "idle");

  w_.MarkRead("herdr.work.w1.t1.p1");
  EXPECT_EQ(take(), (std::vector<Change>{{"herdr.work.w1.t1.p1", "idle"}}));
  auto a = w_.Get("herdr.work.w1.t1.p1");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Status, "idle");
  EXPECT_GT(a->Changed, before);
  w_.MarkRead("herdr.work.w1.t1.p1");
  EXPECT_TRUE(take().empty());

  // Still "done" in herdr: stays idle; working again, then done: "done".
  refresh(snap);
  EXPECT_TRUE(take().empty());
  snap.panes[0].status = "working";
  refresh(snap);
  snap.panes[0].status = "done";
  refresh(snap);
  EXPECT_EQ(take(), (std::vector<Change>{{"herdr.work.w1.t1.p1", "working"}, {"herdr.work.w1.t1.p1", "done"}}));
}

TEST_F(TableTest, ReadMarksOutliveTheirRows) {
  auto snap = layout();
  snap.panes[0].status = "done";
  refresh(snap);
  w_.MarkRead("herdr.work.w1.t1.p1");
  ASSERT_EQ(st().read.count("herdr.work.w1.t1.p1"), 1u);

  auto without = snap;
  without.panes.erase(without.panes.begin());
  refresh(without);
  EXPECT_EQ(st().read.count("herdr.work.w1.t1.p1"), 1u);

  // A pane that comes back with the finish already seen stays read.
  take();
  refresh(snap);
  EXPECT_EQ(take(), (std::vector<Change>{{"herdr.work.w1.t1.p1", "idle"}}));
  EXPECT_EQ(w_.Get("herdr.work.w1.t1.p1")->Status, "idle");
}

TEST(RecentTable, TheEntriesSetLeastRecentlyGoFirst) {
  recentTable<std::string> t(2);
  EXPECT_TRUE(t.put("a", "done").empty());
  EXPECT_TRUE(t.put("b", "idle").empty());
  EXPECT_TRUE(t.put("a", "working").empty()) << "a value set again takes no room";
  EXPECT_EQ(t.put("c", "done"), std::vector<std::string>{"b"}) << "a was set after b";
  ASSERT_NE(t.find("a"), nullptr);
  EXPECT_EQ(*t.find("a"), "working");
  EXPECT_EQ(t.find("b"), nullptr);
  EXPECT_EQ(t.size(), 2u);
  t.erase("a");
  EXPECT_EQ(t.count("a"), 0u);
  EXPECT_TRUE(t.put("d", "idle").empty());
  EXPECT_EQ(t.put("e", "idle"), std::vector<std::string>{"c"});
}

TEST_F(TableTest, AgentsNewestFirstThenByID) {
  auto t0 = Clock::now();
  refresh(layout(), t0);
  auto snap = layout();
  snap.panes[2].status = "working";
  refresh(snap, t0 + std::chrono::seconds(1));
  auto rows = w_.Agents();
  std::vector<std::string> ids;
  for (const auto& a : rows) ids.push_back(a.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"herdr.work.w1.t2.p3", "herdr.work.w1.t1.p1", "herdr.work.w1.t1.p2",
                                           "herdr.work.w2.t1.p4"}));
  EXPECT_FALSE(w_.Get("herdr.work.none"));
}

TEST(AgentTitle, Rules) {
  struct Case {
    Agent a;
    std::string want;
  };
  auto agent = [](auto fill) {
    Agent a;
    fill(a);
    return a;
  };
  const std::vector<Case> cases = {
      {agent([](Agent& a) {
         a.PaneLabel = "mine";
         a.Name = "reviewer";
         a.Kind = "claude";
       }),
       "mine"},
      {agent([](Agent& a) {
         a.Name = "claude-2";
         a.Kind = "claude";
         a.Workspace = "api";
       }),
       "api · Claude"},
      {agent([](Agent& a) {
         a.Name = "reviewer";
         a.Kind = "claude";
         a.Workspace = "api";
       }),
       "reviewer"},
      {agent([](Agent& a) { a.Kind = "zed"; }), "Zed"},
      {agent([](Agent& a) {
         a.Program = "vim notes.md";
         a.TermTitle = "vim";
       }),
       "vim notes.md"},
      {agent([](Agent& a) { a.TermTitle = "  bash \t"; }), "bash"},
      {agent([](Agent& a) { a.TermTitle = "C:\\Windows\\System32\\cmd.exe"; }), "cmd"},
      {agent([](Agent& a) { a.TermTitle = "PWSH.EXE"; }), "PWSH"},
      {agent([](Agent& a) { a.Cwd = "C:\\src\\app"; }), "app"},
      {agent([](Agent& a) { a.Cwd = "/home/u/proj/"; }), "proj"},
      {agent([](Agent& a) { a.Cwd = "/"; }), "Terminal"},
      {agent([](Agent& a) { a.Cwd = "a/.."; }), "Terminal"},
      {Agent{}, "Terminal"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.a.Title(), c.want);
}

TEST(AgentPlace, FieldsStaySeparate) {
  Agent a, b;
  a.Workspace = "a|";
  a.Cwd = "b";
  b.Workspace = "a";
  b.Cwd = "|b";
  EXPECT_NE(a.place(), b.place());
  Agent c = a;
  c.Status = "working";
  c.Seen = Clock::now();
  EXPECT_EQ(a.place(), c.place());
  c.rect.TabH = 3;
  EXPECT_NE(a.place(), c.place());
}

TEST(Names, KindsAutoNamesOrderAndIDs) {
  EXPECT_EQ(KindName("claude"), "Claude");
  EXPECT_EQ(KindName("cursor-agent"), "Cursor");
  EXPECT_EQ(KindName("zed"), "Zed");
  EXPECT_EQ(KindName(""), "Agent");
  EXPECT_EQ(kindKeys().size(), 15u);
  EXPECT_EQ(kindKeys().front(), "claude");

  for (auto name : {"claude", "claude-2", "claude-15"}) EXPECT_TRUE(autoName(name, "claude")) << name;
  for (auto name : {"claude-x", "claude-", "Claude", "claude2", "reviewer"}) {
    EXPECT_FALSE(autoName(name, "claude")) << name;
  }
  EXPECT_FALSE(autoName("", ""));

  EXPECT_EQ(paneOrder("w1:t1:p3"), "00000003");
  EXPECT_EQ(paneOrder("w1:t1:p12"), "00000012");
  EXPECT_EQ(paneOrder("w1:t1:p123456789"), "123456789");
  EXPECT_EQ(paneOrder("w1:t1:x"), "w1:t1:x");

  EXPECT_EQ(PaneSessionID("", "w1:t2:p3"), "herdr.default.w1.t2.p3");
  EXPECT_EQ(PaneSessionID("work", "w1:t2:p3"), "herdr.work.w1.t2.p3");
  EXPECT_EQ(CoreSessionID("", "t4"), "herdr.hc~default.t4");
  EXPECT_EQ(CoreSessionID("dev", "t4"), "herdr.hc~dev.t4");
}

}  // namespace
}  // namespace quenlor::herdr
