#include "desktop/busy/busy.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quenlor::desktop::busy {
namespace {

using namespace std::chrono_literals;

TEST(Busy, IsBusyTakesTheFirstRuleThatApplies) {
  const struct {
    const char* name;
    int jobs;
    bool sign_in;
    bool agent_running;
    std::optional<std::vector<std::string>> report;  // none: the agent never reported
    Clock::duration age;                             // of the report
    bool busy;
  } cases[] = {
      {"nothing at all", 0, false, false, std::nullopt, 0s, false},
      {"a desktop job, agent stopped", 1, false, false, std::nullopt, 0s, true},
      {"two desktop jobs", 2, false, true, std::vector<std::string>{}, 0s, true},
      {"a sign-in", 0, true, false, std::nullopt, 0s, true},
      {"agent stopped with a fresh report", 0, false, false, std::vector<std::string>{"build"}, 1s, false},
      {"agent running, never reported", 0, false, true, std::nullopt, 0s, false},
      {"agent running, empty report", 0, false, true, std::vector<std::string>{}, 1s, false},
      {"terminal and peer count here", 0, false, true, std::vector<std::string>{"terminal", "peer"}, 1s, true},
      {"89.9 seconds old still counts", 0, false, true, std::vector<std::string>{"build"}, 89900ms, true},
      {"90 seconds old no longer counts", 0, false, true, std::vector<std::string>{"build"}, 90s, false},
      {"an old report, but a job runs", 1, false, true, std::vector<std::string>{"build"}, 300s, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Clock::time_point now = Clock::now();
    Busy b({.agent_running = [&] { return c.agent_running; },
            .sign_in_running = [&] { return c.sign_in; },
            .now = [&] { return now; }});
    if (c.report) {
      b.Report(*c.report);
      now += c.age;
    }
    std::vector<Busy::Job> jobs;
    for (int i = 0; i < c.jobs; i++) jobs.push_back(b.StartJob());
    EXPECT_EQ(b.IsBusy(), c.busy);
  }
}

TEST(Busy, AJobCountsWhileItsHandleLivesAndANewReportReplacesTheOld) {
  Clock::time_point now = Clock::now();
  Busy b({.agent_running = [] { return true; }, .sign_in_running = {}, .now = [&] { return now; }});
  {
    auto job = b.StartJob();
    auto moved = std::move(job);
    EXPECT_EQ(b.Jobs(), 1);
    EXPECT_TRUE(b.IsBusy());
  }
  EXPECT_EQ(b.Jobs(), 0);
  EXPECT_FALSE(b.IsBusy());

  b.Report({"build"});
  EXPECT_TRUE(b.IsBusy());
  now += 60s;
  b.Report({});  // the agent has nothing to do any more
  EXPECT_FALSE(b.IsBusy());
  b.Report({"peer"});
  now += 89s;
  EXPECT_TRUE(b.IsBusy());
  now += 1s;
  EXPECT_FALSE(b.IsBusy());
}

TEST(Busy, EmptyHooksReadAsNotRunning) {
  Busy b({});
  b.Report({"build"});
  EXPECT_FALSE(b.IsBusy());
  auto job = b.StartJob();
  EXPECT_TRUE(b.IsBusy());
}

// The one freshness rule that IsBusy, the phone's answer and the update's
// busy reason share: whole seconds, fewer than 90; an empty report counts as
// a report, and whether the agent runs is for the caller to ask.
TEST(Busy, FreshReportCountsFewerThanNinetyWholeSeconds) {
  Clock::time_point now = Clock::now();
  Busy b({.agent_running = [] { return false; }, .sign_in_running = {}, .now = [&] { return now; }});
  EXPECT_FALSE(b.FreshReport());
  b.Report({});
  ASSERT_TRUE(b.FreshReport());
  EXPECT_TRUE(b.FreshReport()->reasons.empty());
  b.Report({"build", "peer"});
  const Clock::time_point received = now;
  for (const auto& [age, fresh] : std::vector<std::pair<Clock::duration, bool>>{
           {0s, true}, {89s, true}, {89999ms, true}, {90s, false}, {90001ms, false}, {1h, false}}) {
    SCOPED_TRACE(std::chrono::duration_cast<std::chrono::milliseconds>(age).count());
    now = received + age;
    const auto report = b.FreshReport();
    ASSERT_EQ(report.has_value(), fresh);
    if (report) {
      EXPECT_EQ(report->reasons, (std::vector<std::string>{"build", "peer"}));
      EXPECT_EQ(report->received_at, received);
    }
    // The last report stays whatever its age.
    EXPECT_TRUE(b.LastReport());
  }
}

}  // namespace
}  // namespace quenlor::desktop::busy
