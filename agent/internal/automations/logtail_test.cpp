#include "agent/internal/automations/logtail.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "agent/internal/automations/approvals.h"
#include "agent/internal/automations/engine.h"
#include "agent/internal/automations/store.h"
#include "pkg/base/file.h"
#include "pkg/base/json.h"
#include "testsupport/tempdir.h"

namespace quenlor::automations {
namespace {

using namespace std::chrono_literals;
using testsupport::TempDir;
using testsupport::WaitUntil;

// The follower's pauses, held until the test lets one go. Between two
// pauses the follower does one whole cycle: it looks at the path and reads
// what is new, so the test knows exactly what it has seen.
class Polls {
 public:
  bool Sleep(const base::Stop& stop) {
    auto sub = stop.OnRaise([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    const int64_t mine = ++entered_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return released_ >= mine || stop.Raised(); });
    return !stop.Raised();
  }
  Clock clock() {
    Clock c;
    c.sleep = [this](const base::Stop& stop, std::chrono::nanoseconds) { return Sleep(stop); };
    return c;
  }
  // Waits until the follower pauses for the first time (it has started).
  bool Started() { return waitEntered(1); }
  // Lets the waiting pause go and waits for the next one.
  bool Cycle() {
    int64_t want;
    {
      std::lock_guard lock(mu_);
      released_ = entered_;
      want = entered_ + 1;
      cv_.notify_all();
    }
    return waitEntered(want);
  }
  // Lets every pause go from now on.
  void ReleaseAll() {
    std::lock_guard lock(mu_);
    released_ = INT64_MAX;
    cv_.notify_all();
  }
  int64_t entered() {
    std::lock_guard lock(mu_);
    return entered_;
  }

 private:
  bool waitEntered(int64_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return entered_ >= n; });
  }
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t entered_ = 0;
  int64_t released_ = 0;
};

void appendTo(const std::string& path, const std::string& text) {
  FILE* f = std::fopen(path.c_str(), "ab");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(std::fwrite(text.data(), 1, text.size(), f), text.size());
  std::fclose(f);
}

// One follower on its own thread over a real file, with what it emitted.
class Tail {
 public:
  explicit Tail(Source s) : s_(std::move(s)) {
    thread_ = std::thread([this] {
      auto st = tailLog(stop_, s_, [this](Event ev) {
        std::lock_guard lock(mu_);
        events_.push_back(std::move(ev));
      }, 1s, polls_.clock());
      std::lock_guard lock(mu_);
      result_ = st ? "ok" : st.error().message();
    });
  }
  ~Tail() {
    stop_.Raise();
    thread_.join();
  }
  Polls& polls() { return polls_; }
  std::vector<std::string> Texts() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& ev : events_) out.push_back(ev.Text);
    return out;
  }
  std::vector<Event> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  // The follower's result once it has ended; empty while it runs.
  std::string Result() {
    std::lock_guard lock(mu_);
    return result_;
  }
  bool Ended() {
    return WaitUntil([&] { return !Result().empty(); });
  }
  void Stop() {
    stop_.Raise();
    thread_.join();
    thread_ = std::thread([] {});
  }

 private:
  Source s_;
  base::Stop stop_;
  Polls polls_;
  std::mutex mu_;
  std::vector<Event> events_;
  std::string result_;
  std::thread thread_;
};

Source logSource(const std::string& path, const std::string& re = "boom") {
  Source s;
  s.Type = "log";
  s.Path = path;
  s.Regex = re;
  return s;
}

class LogTailTest : public ::testing::Test {
 protected:
  TempDir dir_;
  std::string path_ = dir_.Join("server.log");
};

TEST_F(LogTailTest, ReportsOnlyNewMatchingLinesWholeAndInOrder) {
  dir_.Write("server.log", "boom before the start\nboom unfinished before the start");
  Tail t(logSource(path_));
  ASSERT_TRUE(t.polls().Started());
  appendTo(path_, " and its end\nboom one\r\r\nquiet line\n\nboom two\nboom par");
  ASSERT_TRUE(t.polls().Cycle());
  EXPECT_EQ(t.Texts(), (std::vector<std::string>{"boom one", "boom two"}));
  // The second part of a line, with its line feed, a poll later.
  appendTo(path_, "t\tthree\n");
  ASSERT_TRUE(t.polls().Cycle());
  auto evs = t.Events();
  ASSERT_EQ(evs.size(), 3u);
  EXPECT_EQ(evs[2].Text, "boom part\tthree");
  EXPECT_EQ(evs[2].Summary, "boom part three");
  EXPECT_EQ(evs[2].Kind, "");
  auto data = base::ParseJSON(evs[2].Data);
  ASSERT_TRUE(data);
  EXPECT_EQ(*data, (nlohmann::json{{"line", "boom part\tthree"}, {"path", path_}}));
  t.Stop();
  EXPECT_EQ(t.Result(), "ok");
}

TEST_F(LogTailTest, EachLineIsMatchedOnItsOwn) {
  struct Case {
    const char* re;
    std::string appended;
    std::vector<std::string> want;
  } cases[] = {
      // A match across a line feed is no line's match.
      {R"(a\s+b)", "1 a\nb 2\n3 a  b\n", {"3 a  b"}},
      {"(?s)boom.", "boom\nboom!\n", {"boom!"}},
      // A line's edges are the text's edges, carriage returns gone.
      {"^boom$", "boom\r\nxboom\nboom\n", {"boom", "boom"}},
      {R"(\Aboom\z)", "boom\r\nboom \n", {"boom"}},
      {R"(boom\b)", "boom\r\nboomer\nthe boom\n", {"boom", "the boom"}},
      // A pattern that matches nothing matches every line, the empty one too.
      {"x*", "a\n\nb\n", {"a", "", "b"}},
      // Nor does one that matches only after the last line feed.
      {R"(\B)", "a\n", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.re);
    dir_.Write("server.log", "");
    Tail t(logSource(path_, c.re));
    ASSERT_TRUE(t.polls().Started());
    appendTo(path_, c.appended);
    ASSERT_TRUE(t.polls().Cycle());
    EXPECT_EQ(t.Texts(), c.want);
  }
}

TEST_F(LogTailTest, AnUnfinishedLineOverTheCapIsDroppedAndItsRestStandsAlone) {
  dir_.Write("server.log", "");
  Tail t(logSource(path_, "boom|tail"));
  ASSERT_TRUE(t.polls().Started());
  appendTo(path_, "boom " + std::string(logReadMax + 10, 'x'));
  ASSERT_TRUE(t.polls().Cycle());
  appendTo(path_, "x tail\nboom after\n");
  ASSERT_TRUE(t.polls().Cycle());
  EXPECT_EQ(t.Texts(), (std::vector<std::string>{"x tail", "boom after"}));
}

TEST_F(LogTailTest, FollowsTruncationAndRotation) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> change;
    std::vector<std::string> want;
  } cases[] = {
      {"truncated in place (copytruncate)",
       [](const std::string& p) {
         ASSERT_EQ(::truncate(p.c_str(), 0), 0);
         appendTo(p, "boom after the cut\n");
       },
       {"boom after the cut"}},
      {"renamed away, then a new file",
       [](const std::string& p) {
         appendTo(p, "boom last\nboom cr\r\nboom unterminated");
         ASSERT_EQ(std::rename(p.c_str(), (p + ".1").c_str()), 0);
         appendTo(p, "boom new one\nquiet\nboom new two\n");
       },
       {"boom last", "boom cr\r", "boom unterminated", "boom new one", "boom new two"}},
      {"deleted, then a new file",
       [](const std::string& p) {
         ASSERT_EQ(::unlink(p.c_str()), 0);
         appendTo(p, "boom fresh\n");
       },
       {"boom fresh"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dir_.Write("server.log", std::string(200, '.') + "\n");
    Tail t(logSource(path_));
    ASSERT_TRUE(t.polls().Started());
    c.change(path_);
    ASSERT_TRUE(t.polls().Cycle());
    EXPECT_EQ(t.Texts(), c.want);
    // The follower reads on in the file it now holds.
    appendTo(path_, "boom later\n");
    ASSERT_TRUE(t.polls().Cycle());
    ASSERT_FALSE(t.Texts().empty());
    EXPECT_EQ(t.Texts().back(), "boom later");
  }
}

TEST_F(LogTailTest, AGrowthPastTheOldEndBetweenPollsIsNotSeenAsACut) {
  dir_.Write("server.log", "0123456789\n");
  Tail t(logSource(path_));
  ASSERT_TRUE(t.polls().Started());
  ASSERT_EQ(::truncate(path_.c_str(), 0), 0);
  appendTo(path_, "boom AAAAAAAAAAAAAAAA\nboom tail\n");
  ASSERT_TRUE(t.polls().Cycle());
  // Reading goes on at the old position, inside the first new line.
  EXPECT_EQ(t.Texts(), (std::vector<std::string>{"boom tail"}));
}

TEST_F(LogTailTest, AMissingFileIsWaitedForThenGivenUp) {
  dir_.Write("server.log", "");
  Tail t(logSource(path_));
  ASSERT_TRUE(t.polls().Started());
  appendTo(path_, "boom before the delete\n");
  ASSERT_EQ(::unlink(path_.c_str()), 0);
  ASSERT_TRUE(t.polls().Cycle());
  // The open file is still read.
  EXPECT_EQ(t.Texts(), (std::vector<std::string>{"boom before the delete"}));
  for (int i = 1; i < logMissingMax; i++) ASSERT_TRUE(t.polls().Cycle()) << i;
  EXPECT_TRUE(t.Result().empty()) << "ended after " << logMissingMax << " missing polls";
  t.polls().ReleaseAll();
  ASSERT_TRUE(t.Ended());
  EXPECT_EQ(t.Result(), "log file " + path_ + " is missing");
  EXPECT_EQ(t.polls().entered(), logMissingMax + 1);
}

TEST_F(LogTailTest, StartFailures) {
  struct Case {
    const char* name;
    Source s;
    std::string want;
  } cases[] = {
      {"no file", logSource(dir_.Join("absent.log")),
       "can't open log: open " + dir_.Join("absent.log") + ": no such file or directory"},
      {"bad pattern", logSource(dir_.Join("absent.log"), "boom("), "missing ): boom("},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tail t(c.s);
    ASSERT_TRUE(t.Ended());
    EXPECT_EQ(t.Result(), c.want);
    EXPECT_EQ(t.polls().entered(), 0);
  }
}

// The engine runs a log automation's follower, restarts it after a failed
// start, and hands its lines through the pipeline.
TEST_F(LogTailTest, TheEngineFollowsALogAutomationAndRestartsItWhenTheFileAppears) {
  TempDir conf;
  const std::string key(32, 'k');
  ASSERT_TRUE(base::WriteFileAtomic(conf.Join("automations-approval.key"), key));
  Automation a;
  a.ID = "a_logwatch";
  a.Name = "Server errors";
  a.Enabled = true;
  a.Src = logSource(path_, "ERROR");
  Action n;
  n.Type = "notify";
  n.Title = "{{event.summary}}";
  a.Actions.push_back(n);
  a.Approval = signature(key, a);
  File f;
  f.Automations.push_back(a);
  conf.Write("automations.json", Encode(f));

  Polls polls;
  std::mutex mu;
  std::vector<Alert> alerts;
  Deps deps;
  deps.Dir = conf.path();
  deps.Clk = polls.clock();
  deps.Track = [](std::string_view, telemetry::Props) {};
  deps.Notify = [&](const Alert& al) -> base::Status {
    std::lock_guard lock(mu);
    alerts.push_back(al);
    return base::Ok();
  };
  auto e = Engine::New(std::move(deps));
  ASSERT_TRUE(e) << e.error().message();
  base::Stop stop;
  (*e)->Start(stop);
  // The file is not there yet: the start fails and the engine waits to retry.
  ASSERT_TRUE(polls.Started());
  auto stored = (*e)->get(a.ID);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->St.Status, "error");
  EXPECT_EQ(stored->St.Error, "can't open log: open " + path_ + ": no such file or directory");

  dir_.Write("server.log", "ERROR from before\n");
  ASSERT_TRUE(polls.Cycle());  // the retry opens the file and pauses in its first poll
  EXPECT_EQ((*e)->get(a.ID)->St.Status, "watching");
  appendTo(path_, "INFO fine\nERROR disk  full\n");
  ASSERT_TRUE(polls.Cycle());
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].Title, "ERROR disk full");
  }
  auto runs = (*e)->store().Runs({});
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].Source, "log");
  EXPECT_EQ(runs[0].Outcome, "notified");
  ASSERT_TRUE(runs[0].Ev);
  EXPECT_EQ(runs[0].Ev->Text, "ERROR disk  full");
  (*e)->Close();
}

}  // namespace
}  // namespace quenlor::automations
