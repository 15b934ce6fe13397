#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/internal/herdr/fixture_test.h"
#include "agent/internal/term/manager.h"

namespace quenlor::herdr {
namespace {

using nlohmann::json;

TEST(ScreenFrame, RedrawsEveryLine) {
  EXPECT_EQ(screenFrame("a\nb", false), "\x1b[Ha\x1b[0m\x1b[K\r\nb\x1b[0m\x1b[K\x1b[J");
  EXPECT_EQ(screenFrame("a\r\nb", true), "\x1b[?25l\x1b[2J\x1b[Ha\x1b[0m\x1b[K\r\nb\x1b[0m\x1b[K\x1b[J");
  EXPECT_EQ(screenFrame("", false), "\x1b[H\x1b[0m\x1b[K\x1b[J");
  // A lone CR stays in its line; colours pass unchanged.
  EXPECT_EQ(screenFrame("\x1b[31mx\ry\n", false), "\x1b[H\x1b[31mx\ry\x1b[0m\x1b[K\r\n\x1b[0m\x1b[K\x1b[J");
}

constexpr char kFirst[] = "\x1b[?25l\x1b[2J\x1b[H";

/// A stand-in session with one pane and a view of it.
class PaneViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    herdr_ = testsupport::HerdrStandin::Start({env_.socket(), nullptr});
    ASSERT_NE(herdr_, nullptr);
    std::string ws = herdr_->AddWorkspace("work", base::Getenv("HOME"));
    std::string tab = herdr_->AddTab(ws, "main");
    pane_ = herdr_->AddPane(tab, base::Getenv("HOME"), "printf 'ready\\n'; exec cat");
    agent_.Socket = env_.socket();
    agent_.PaneID = pane_;
    agent_.ID = PaneSessionID("", pane_);
  }
  void TearDown() override {
    if (view_) (void)view_->Close();
    view_.reset();
  }

  void open(Duration every = Duration(20)) { view_ = newPaneView(every, agent_); }

  /// The next whole frame (up to its closing ESC [J); empty at the end.
  std::string readFrame() {
    char buf[64];  // small: frames come out over several reads
    size_t end;
    while ((end = got_.find("\x1b[J")) == std::string::npos) {
      auto n = view_->Read(buf);
      if (!n) return "";
      got_.append(buf, *n);
    }
    std::string frame = got_.substr(0, end + 3);
    got_.erase(0, end + 3);
    return frame;
  }
  /// The first frame that holds want; empty at the end.
  std::string frameWith(const std::string& want) {
    for (;;) {
      std::string f = readFrame();
      if (f.empty() || f.find(want) != std::string::npos) return f;
    }
  }
  /// Reads to the end of the stream.
  std::string readAll() {
    std::string all = std::move(got_);
    got_.clear();
    char buf[256];
    while (auto n = view_->Read(buf)) all.append(buf, *n);
    return all;
  }
  std::vector<std::string> sentTexts() {
    std::vector<std::string> out;
    for (auto& r : herdr_->Requests("pane.send_text")) out.push_back(r["params"]["text"].get<std::string>());
    return out;
  }

  HerdrEnv env_;
  std::unique_ptr<testsupport::HerdrStandin> herdr_;
  std::string pane_;
  Agent agent_;
  std::shared_ptr<term::PTY> view_;
  std::string got_;  // read but not yet handed out
};

TEST_F(PaneViewTest, FirstFrameClearsAndChangesRedraw) {
  open();
  std::string first = frameWith("ready");
  ASSERT_TRUE(base::HasPrefix(first, kFirst)) << first;
  // A change redraws without clearing.
  herdr_->tmux().SendText(herdr_->TmuxPane(pane_), "typed");
  std::string next = frameWith("typed");
  EXPECT_TRUE(base::HasPrefix(next, "\x1b[H")) << next;
  EXPECT_EQ(next.find("\x1b[2J"), std::string::npos);
  auto params = herdr_->Requests("pane.read").back()["params"];
  EXPECT_EQ(params["format"], "ansi");
  EXPECT_EQ(params["strip_ansi"], false);
}

TEST_F(PaneViewTest, EmptyScreensSendNothingAndResizeRedrawsAll) {
  const std::string empty = json{{"id", "rq"}, {"result", {{"read", {{"text", ""}}}}}}.dump();
  herdr_->Script("pane.read", {empty, empty, empty});
  open();
  // Had an empty screen made a frame, this one would not show the pane.
  std::string first = readFrame();
  EXPECT_TRUE(base::HasPrefix(first, kFirst)) << first;
  EXPECT_NE(first.find("ready"), std::string::npos) << first;
  size_t reads = herdr_->Requests("pane.read").size();
  ASSERT_TRUE(view_->Resize(100, 30));
  std::string again = readFrame();
  EXPECT_TRUE(base::HasPrefix(again, kFirst)) << again;
  EXPECT_NE(again.find("ready"), std::string::npos);
  EXPECT_GT(herdr_->Requests("pane.read").size(), reads);
}

TEST_F(PaneViewTest, WritesHoldBackAnUnfinishedCharacter) {
  open();
  auto w1 = view_->Write("\xc3");
  ASSERT_TRUE(w1) << w1.error().message();
  EXPECT_EQ(*w1, 1u);
  EXPECT_TRUE(sentTexts().empty());
  auto w2 = view_->Write("\xa9");
  ASSERT_TRUE(w2) << w2.error().message();
  EXPECT_EQ(*w2, 1u);
  EXPECT_EQ(sentTexts(), (std::vector<std::string>{"é"}));

  // Three of the four bytes of an emoji wait; ASCII before them goes at once.
  ASSERT_TRUE(view_->Write("ok \xf0\x9f\x98"));
  EXPECT_EQ(sentTexts().back(), "ok ");
  ASSERT_TRUE(view_->Write("\x80!"));
  EXPECT_EQ(sentTexts().back(), "\xf0\x9f\x98\x80!");
  EXPECT_TRUE(
      WaitUntil([&] { return herdr_->tmux().Capture(herdr_->TmuxPane(pane_), false).find("é") != std::string::npos; }));

  // A lone continuation byte, or a start that can't go on, is not held back.
  size_t before = sentTexts().size();
  auto lone = view_->Write("\xa9");
  ASSERT_TRUE(lone) << lone.error().message();
  EXPECT_EQ(*lone, 1u);
  ASSERT_EQ(sentTexts().size(), before + 1);
  EXPECT_EQ(sentTexts().back(), "\uFFFD");
  ASSERT_TRUE(view_->Write("\xe0\x80"));  // E0 takes A0..BF next: never a character
  ASSERT_EQ(sentTexts().size(), before + 2);
  EXPECT_EQ(sentTexts().back(), "\uFFFD\uFFFD");
}

TEST_F(PaneViewTest, FailedSendsGoBackToTheWriter) {
  open();
  herdr_->Fail("pane.send_text", "not_found", "no such pane", 1);
  auto w = view_->Write("x");
  ASSERT_FALSE(w);
  EXPECT_TRUE(IsAPIError(w.error()));
  EXPECT_TRUE(view_->Write("y"));
  EXPECT_FALSE(view_->Done().Fired());
}

TEST_F(PaneViewTest, HerdrsRefusalEndsTheView) {
  herdr_->Fail("pane.read", "not_found", "no such pane");
  open();
  EXPECT_EQ(readAll(), "\r\n\x1b[0mherdr: herdr: not_found: no such pane\r\n");
  EXPECT_TRUE(view_->Done().WaitFor(std::chrono::seconds(5)));
  auto w = view_->Write("x");
  EXPECT_FALSE(w);
  EXPECT_TRUE(sentTexts().empty());
}

TEST_F(PaneViewTest, TenFailedReadsInARowEndTheView) {
  // An answer without a result fails the read, but not as herdr's refusal.
  const std::string bad = R"({"id":"rq"})";
  herdr_->Script("pane.read", std::vector<std::string>(9, bad));
  open();
  std::string frame = readFrame();
  EXPECT_NE(frame.find("ready"), std::string::npos) << frame;
  EXPECT_TRUE(base::HasPrefix(frame, kFirst)) << frame;
  EXPECT_GE(herdr_->Requests("pane.read").size(), 10u);
  EXPECT_FALSE(view_->Done().Fired());
  (void)view_->Close();

  herdr_->Script("pane.read", std::vector<std::string>(10, bad));
  open();
  std::string all = readAll();
  EXPECT_TRUE(base::HasPrefix(all, "\r\n\x1b[0mherdr: ")) << all;
  EXPECT_EQ(all.find("ready"), std::string::npos);
  EXPECT_TRUE(view_->Done().WaitFor(std::chrono::seconds(5)));
}

TEST_F(PaneViewTest, CloseHandsOutWhatIsQueued) {
  open();
  // The first frame is queued before the second read starts.
  ASSERT_TRUE(WaitUntil([&] { return herdr_->Requests("pane.read").size() >= 3; }));
  ASSERT_TRUE(view_->Close());
  ASSERT_TRUE(view_->Close());
  EXPECT_TRUE(view_->Done().WaitFor(std::chrono::seconds(5)));
  std::string rest = readAll();
  EXPECT_TRUE(base::HasPrefix(rest, kFirst)) << rest;
  EXPECT_NE(rest.find("ready"), std::string::npos);
  char buf[8];
  EXPECT_FALSE(view_->Read(buf));
  EXPECT_FALSE(view_->Write("x"));
}

TEST_F(PaneViewTest, CloseFromManyTasksAtOnce) {
  open();
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i) ts.emplace_back([&] { (void)view_->Close(); });
  for (auto& t : ts) t.join();
  EXPECT_TRUE(view_->Done().WaitFor(std::chrono::seconds(5)));
  view_.reset();  // joins the poll task
}

// Done means the view has ended: closed while its poll task waits on a slow
// read, it fires once that task has returned, and no read comes after it.
TEST_F(PaneViewTest, DoneFiresOnceThePollTaskHasEnded) {
  herdr_->Delay("pane.read", std::chrono::milliseconds(300));
  open();
  ASSERT_TRUE(WaitUntil([&] { return !herdr_->Requests("pane.read").empty(); }));
  ASSERT_TRUE(view_->Close());
  ASSERT_TRUE(view_->Done().WaitFor(std::chrono::seconds(5)));
  const size_t reads = herdr_->Requests("pane.read").size();
  char buf[8];
  EXPECT_FALSE(view_->Read(buf));
  view_.reset();
  EXPECT_EQ(herdr_->Requests("pane.read").size(), reads);
}

// The terminal manager ends a view session the way it ends a program: it
// closes the terminal and waits for Done, then for the output's end.
TEST_F(PaneViewTest, TheTerminalManagerEndsAView) {
  term::Options opts;
  opts.start = [](const std::string&, const std::vector<std::string>&, const std::string&, uint32_t,
                  uint32_t) -> base::Result<std::shared_ptr<term::PTY>> { return base::Fail("no programs here"); };
  auto m = std::make_unique<term::Manager>(std::move(opts));
  ASSERT_TRUE(m->CreateView("view-1", newPaneView(Duration(20), agent_), base::Getenv("HOME"), 80, 24));
  ASSERT_TRUE(m->CreateView("view-2", newPaneView(Duration(20), agent_), base::Getenv("HOME"), 80, 24));
  auto shows = [&](const std::string& id, const std::string& want) {
    auto out = m->Output(id);
    return out && out->running && out->bytes.find(want) != std::string::npos;
  };
  ASSERT_TRUE(WaitUntil([&] { return shows("view-1", "ready") && shows("view-2", "ready"); }));
  ASSERT_TRUE(m->Kill("view-1"));
  EXPECT_TRUE(WaitUntil([&] {
    auto out = m->Output("view-1");
    return out && !out->running;
  }));
  EXPECT_TRUE(shows("view-2", "ready"));
  m.reset();  // ends the view still running, or never returns
}

}  // namespace
}  // namespace quenlor::herdr
