#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "agent/internal/herdr/fixture_test.h"

namespace quenlor::herdr {
namespace {

using namespace std::chrono_literals;

struct Sent {
  std::string id, title, body;
};

// A watcher whose rows the test sets (one session, its rows replaced
// through apply), and the alerts over it with a short hold; what the alerts
// send is recorded.
class AlertsTest : public ::testing::Test {
 protected:
  static constexpr const char* kMarker = "herdr.default.w9:t9:p9";

  void SetUp() override { start(""); }

  void start(const std::string& socket) {
    WatcherOptions wo;
    wo.OnChange = [this](const std::string& id, const std::string& status) {
      if (wired_) alerts_->Changed(id, status);
    };
    w_ = std::make_shared<Watcher>(std::move(wo));
    s_ = std::make_shared<session>();
    s_->socket = socket.empty() ? base::JoinPath(base::Getenv("HOME"), "no-herdr.sock") : socket;
    {
      std::lock_guard lock(w_->state().mu);
      w_->state().sessions[s_->socket] = s_;
    }
    makeAlerts();
  }

  void makeAlerts() {
    AlertsOptions o;
    o.W = w_;
    o.Shown = [this](const std::string& id) {
      std::lock_guard lock(mu_);
      return shown_.contains(id);
    };
    o.Send = [this](const Agent& a, const std::string& title, const std::string& body) {
      std::lock_guard lock(mu_);
      sent_.push_back({a.ID, title, body});
    };
    o.Hold = Duration(150);
    alerts_ = std::make_unique<Alerts>(std::move(o));
  }

  Agent row(const std::string& id, const std::string& label, const std::string& status,
            const std::string& pane = "w1:t1:p1") {
    Agent a;
    a.ID = id;
    a.Socket = s_->socket;
    a.PaneID = pane;
    a.Kind = "claude";
    a.PaneLabel = label;
    // Rows carry herdr's own statuses; the table shows "blocked" as "needs_you".
    a.Status = status == "needs_you" ? "blocked" : status;
    return a;
  }

  void setRows(std::vector<Agent> rows) {
    Table t;
    for (auto& a : rows) t[a.ID] = a;
    apply(w_->state(), *s_, std::move(t));
  }

  // The marker agent alerts after everything scheduled before it; once its
  // alert is in, the alerts go (joining what still runs) and the sends of
  // the other agents are final.
  std::vector<Sent> settle(std::vector<Agent> rows) {
    rows.push_back(row(kMarker, "Marker", "needs_you", "w9:t9:p9"));
    setRows(rows);
    alerts_->Changed(kMarker, "working");
    alerts_->Changed(kMarker, "needs_you");
    EXPECT_TRUE(WaitUntil(
        [&] {
          std::lock_guard lock(mu_);
          for (auto& s : sent_)
            if (s.id == kMarker) return true;
          return false;
        },
        10s));
    alerts_.reset();
    std::lock_guard lock(mu_);
    std::vector<Sent> out;
    for (auto& s : sent_)
      if (s.id != kMarker) out.push_back(s);
    return out;
  }

  HerdrEnv env_;
  std::shared_ptr<Watcher> w_;
  std::shared_ptr<session> s_;
  std::unique_ptr<Alerts> alerts_;
  std::atomic<bool> wired_{false};
  std::mutex mu_;
  std::set<std::string> shown_;
  std::vector<Sent> sent_;
};

TEST_F(AlertsTest, WhenAnAlertGoesOut) {
  struct Case {
    std::string name;
    std::vector<std::string> statuses;  // reported in order
    std::string inTable;                // the status the watcher shows when the alert is due; "" gone
    bool shown = false;
    std::string want;  // the title sent; "" none
  };
  const std::vector<Case> cases = {
      {"first report needs you", {"needs_you"}, "needs_you", false, ""},
      {"first report done", {"done"}, "done", false, ""},
      {"a passing prompt", {"working", "needs_you", "working"}, "working", false, ""},
      {"the same status twice cancels", {"working", "needs_you", "needs_you"}, "needs_you", false, ""},
      {"finished", {"working", "done"}, "done", false, "Fixer finished"},
      {"finished while on a screen", {"working", "done"}, "done", true, ""},
      {"finished, then gone from the table", {"working", "done"}, "", false, ""},
      {"finished, but the table moved on", {"working", "done"}, "idle", false, ""},
      {"needs you, held", {"idle", "needs_you"}, "needs_you", false, "Fixer needs you"},
      {"idle and working alert nothing", {"done", "idle", "working"}, "working", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sent_.clear();
    shown_.clear();
    makeAlerts();
    const std::string id = "herdr.default.w1:t1:p1";
    if (c.shown) shown_.insert(id);
    std::vector<Agent> rows;
    if (!c.inTable.empty()) rows.push_back(row(id, "Fixer", c.inTable));
    setRows(rows);
    for (auto& st : c.statuses) alerts_->Changed(id, st);
    // An alert that is due goes out before the alerts go: their end would
    // cut its screen read short. The marker then shows that nothing else
    // was on its way.
    if (!c.want.empty()) {
      EXPECT_TRUE(WaitUntil(
          [&] {
            std::lock_guard lock(mu_);
            for (auto& s : sent_)
              if (s.id == id) return true;
            return false;
          },
          10s));
    }
    auto got = settle(rows);
    if (c.want.empty()) {
      EXPECT_TRUE(got.empty()) << got.front().title;
    } else {
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0].title, c.want);
      EXPECT_EQ(got[0].id, id);
      // A screen that cannot be read still alerts, with the fallback text.
      EXPECT_EQ(got[0].body, c.want.ends_with("needs you") ? "It's waiting for you." : "");
    }
  }
}

TEST_F(AlertsTest, TheAgentsQuestionIsTheBody) {
  auto tmux = testsupport::Tmux::Start();
  if (!tmux) GTEST_SKIP() << "tmux is not installed";
  std::shared_ptr<testsupport::Tmux> shared = std::move(tmux);
  auto herdr = testsupport::HerdrStandin::Start({env_.socket(), shared});
  ASSERT_TRUE(herdr);
  std::string ws = herdr->AddWorkspace("proj", "/tmp");
  std::string tab = herdr->AddTab(ws, "main");
  std::string pane =
      herdr->AddPane(tab, "/tmp", "printf 'Edit main.go\\nDo you want to make this edit?\\n'; sleep 600", "claude");
  ASSERT_TRUE(
      WaitUntil([&] { return shared->Capture(herdr->TmuxPane(pane), false).find("edit?") != std::string::npos; }, 10s));
  std::string screen = shared->Capture(herdr->TmuxPane(pane), false);

  alerts_.reset();
  start(env_.socket());
  const std::string id = PaneSessionID("", pane);
  Agent a = row(id, "Fixer", "needs_you", pane);
  setRows({a});
  alerts_->Changed(id, "working");
  alerts_->Changed(id, "needs_you");
  ASSERT_TRUE(WaitUntil(
      [&] {
        std::lock_guard lock(mu_);
        return !sent_.empty();
      },
      10s));
  std::lock_guard lock(mu_);
  EXPECT_EQ(sent_[0].title, "Fixer needs you");
  EXPECT_EQ(sent_[0].body, Question(screen));
  EXPECT_NE(sent_[0].body.find("edit?"), std::string::npos) << sent_[0].body;
}

TEST_F(AlertsTest, AnAgentBackInTheTableGoesOnFromItsLastStatus) {
  // Through the watcher's own announcements: the row leaves (its session
  // is followed again, say) and comes back finished, which is news.
  wired_ = true;
  const std::string id = "herdr.default.w1:t1:p1";
  setRows({row(id, "Fixer", "working")});
  setRows({});
  setRows({row(id, "Fixer", "done")});
  auto got = settle({row(id, "Fixer", "done")});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].title, "Fixer finished");
}

// herdr that stops and starts again: its session is followed again by the
// running watcher, and an agent that waits for the user then alerts as it
// would have before.
TEST(AlertsOverTheWatcher, AnAgentWaitingAfterHerdrStartsAgainAlerts) {
  HerdrEnv env;
  std::mutex mu;
  std::vector<Sent> sent;
  std::shared_ptr<Alerts> alerts;
  WatcherOptions wo;
  wo.Dir = env.dir();
  wo.OnChange = [&](const std::string& id, const std::string& status) {
    std::shared_ptr<Alerts> a;
    {
      std::lock_guard lock(mu);
      a = alerts;
    }
    if (a) a->Changed(id, status);
  };
  auto w = std::make_shared<Watcher>(std::move(wo));
  AlertsOptions o;
  o.W = w;
  o.Send = [&](const Agent& a, const std::string& title, const std::string& body) {
    std::lock_guard lock(mu);
    sent.push_back({a.ID, title, body});
  };
  o.Hold = Duration(150);
  {
    std::lock_guard lock(mu);
    alerts = std::make_shared<Alerts>(std::move(o));
  }
  auto layout = [&](std::unique_ptr<testsupport::HerdrStandin>& h, const std::string& status) {
    h = testsupport::HerdrStandin::Start({.socket = env.socket(), .tmux = nullptr});
    if (!h) return std::string();
    std::string pane = h->AddPane(h->AddTab(h->AddWorkspace("api", "/tmp"), "main"), "/tmp", "sleep 600", "claude");
    h->SetStatus(pane, status);
    return pane;
  };
  std::unique_ptr<testsupport::HerdrStandin> herdr;
  const std::string pane = layout(herdr, "working");
  ASSERT_FALSE(pane.empty());
  const std::string id = PaneSessionID("", pane);
  base::Stop stop;
  std::thread run([&] { w->Run(stop); });
  ASSERT_TRUE(WaitUntil([&] { return w->Get(id).has_value(); }, 10s));

  herdr.reset();
  ASSERT_TRUE(WaitUntil([&] { return !w->Get(id).has_value(); }, 10s));
  ASSERT_EQ(layout(herdr, "blocked"), pane);
  const bool alerted = WaitUntil(
      [&] {
        std::lock_guard lock(mu);
        return !sent.empty();
      },
      30s);
  stop.Raise();
  run.join();
  {
    std::lock_guard lock(mu);
    alerts.reset();
  }
  ASSERT_TRUE(alerted) << "no alert after herdr started again";
  EXPECT_EQ(sent[0].id, id);
  EXPECT_EQ(sent[0].title, "api · Claude needs you");
}

TEST_F(AlertsTest, GoingCancelsWhatWaits) {
  AlertsOptions o;
  o.W = w_;
  std::atomic<int> sends{0};
  o.Send = [&](const Agent&, const std::string&, const std::string&) { ++sends; };
  o.Hold = Duration(60000);
  const std::string id = "herdr.default.w1:t1:p1";
  setRows({row(id, "Fixer", "needs_you")});
  auto a = std::make_unique<Alerts>(std::move(o));
  a->Changed(id, "working");
  a->Changed(id, "needs_you");
  a.reset();  // returns without waiting for the hold
  EXPECT_EQ(sends.load(), 0);
}

}  // namespace
}  // namespace quenlor::herdr
