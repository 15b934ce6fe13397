#include "agent/internal/automations/limiter.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>

#include "agent/internal/automations/queue.h"
#include "pkg/base/file.h"
#include "testsupport/log_records.h"
#include "testsupport/scoped_env.h"
#include "testsupport/tempdir.h"

namespace quenlor::automations {
namespace {

using namespace std::chrono_literals;
using testsupport::TempDir;

struct FakeClock {
  Time t = FromUnixMs(1'800'000'000'000);
  std::function<Time()> fn() {
    return [this] { return t; };
  }
};

Limits limits(int64_t perHour, int64_t cooldown) {
  Limits l;
  l.MaxRunsPerHour = perHour;
  l.CooldownSec = cooldown;
  return l;
}

QueuedEvent queued(std::string id) {
  QueuedEvent q;
  q.Ev.ID = std::move(id);
  return q;
}

// A script of limiter steps against one automation, each with what it must
// answer, with the clock moved before each.
TEST(Limiter, AdmitFollowsTheCooldownTheHourlyCapAndTheBacklog) {
  struct Step {
    std::chrono::seconds advance;
    bool start;  // start (and finish) a run instead of asking
    bool wantQueue;
    std::chrono::seconds wantRetry;  // from the start of the script; -1: none
    bool wantFirst;
  };
  struct Case {
    const char* name;
    Limits lim;
    std::vector<Step> steps;
  };
  const std::chrono::seconds none{-1};
  const Case cases[] = {
      {"default cooldown is 300 seconds",
       limits(0, 0),
       {{0s, false, false, none, false},
        {0s, true, false, none, false},
        {299s, false, true, 300s, true},
        {0s, false, true, 300s, false},
        {1s, false, false, none, false}}},
      {"no cooldown: the fifth start within the hour waits an hour after the first",
       limits(0, -1),
       {{0s, true, false, none, false},
        {10s, true, false, none, false},
        {10s, true, false, none, false},
        {10s, true, false, none, false},
        {10s, false, true, 3600s, true},
        {3559s, false, true, 3600s, false},
        {1s, false, false, none, false}}},
      {"a cooldown of 60 and two an hour",
       limits(2, 60),
       {{0s, true, false, none, false},
        {30s, false, true, 60s, true},
        {30s, true, false, none, false},
        {60s, false, true, 3600s, false},
        {3479s, false, true, 3600s, false},
        {1s, false, false, none, false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    Time begin = clock.t;
    Limiter lim(clock.fn());
    int n = 0;
    for (const auto& s : c.steps) {
      SCOPED_TRACE(n++);
      clock.t += s.advance;
      if (s.start) {
        ASSERT_FALSE(lim.admit("a", c.lim).queue);
        EXPECT_EQ(lim.start("a"), clock.t);
        lim.finish("a");
        continue;
      }
      AdmitResult r = lim.admit("a", c.lim);
      EXPECT_EQ(r.queue, s.wantQueue);
      EXPECT_EQ(r.retry, s.wantRetry == none ? Time{} : begin + s.wantRetry);
      EXPECT_EQ(r.first, s.wantFirst);
    }
  }
}

TEST(Limiter, BusyAndWaitingEventsQueueAndTheDrainTakesOneAtATime) {
  FakeClock clock;
  Limiter lim(clock.fn());
  Limits l = limits(10, -1);

  // A running run queues with no retry time, and the alert is not spent.
  lim.start("a");
  EXPECT_EQ(lim.admit("a", l).queue, true);
  EXPECT_EQ(lim.admit("a", l).retry, Time{});
  EXPECT_FALSE(lim.admit("a", l).first);
  for (auto id : {"e1", "e2", "e3"}) EXPECT_FALSE(lim.push("a", queued(id)).full);
  EXPECT_EQ(lim.queued("a"), 3u);
  EXPECT_FALSE(lim.peek("a", l).ok);
  lim.finish("a");

  // Events are waiting: a new one queues even though the limits allow a
  // run, retrying now, and uses up the backlog's alert.
  AdmitResult r = lim.admit("a", l);
  EXPECT_TRUE(r.queue);
  EXPECT_EQ(r.retry, clock.t);
  EXPECT_TRUE(r.first);
  EXPECT_FALSE(lim.admit("a", l).first);

  PeekResult p = lim.peek("a", l);
  ASSERT_TRUE(p.ok);
  EXPECT_EQ(p.head.Ev.ID, "e1");
  EXPECT_EQ(p.behind, 2u);
  EXPECT_FALSE(lim.peek("a", l).ok);  // one drain at a time
  auto next = lim.following("a", 5);
  ASSERT_EQ(next.size(), 2u);
  EXPECT_EQ(next[0].Ev.ID, "e2");
  EXPECT_EQ(lim.following("a", 1).size(), 1u);
  EXPECT_TRUE(lim.following("a", 0).empty());
  lim.releaseN("a", 2);
  EXPECT_TRUE(lim.following("a", 5).empty());  // no drain now
  EXPECT_EQ(lim.queued("a"), 1u);
  EXPECT_FALSE(lim.admit("a", l).first);  // still the same backlog

  // A cooldown makes the drain wait until it is over.
  lim.start("a");
  lim.finish("a");
  Limits cool = limits(10, 120);
  p = lim.peek("a", cool);
  EXPECT_FALSE(p.ok);
  EXPECT_EQ(p.retry, clock.t + 120s);
  clock.t += 120s;
  p = lim.peek("a", cool);
  ASSERT_TRUE(p.ok);
  EXPECT_EQ(p.head.Ev.ID, "e3");
  EXPECT_EQ(p.behind, 0u);
  EXPECT_TRUE(lim.following("a", 3).empty());
  lim.releaseN("a", 5);
  EXPECT_EQ(lim.queued("a"), 0u);

  // The emptied queue re-armed the alert.
  lim.start("a");
  lim.finish("a");
  EXPECT_TRUE(lim.admit("a", cool).first);

  // Nothing for an automation never seen; forget drops everything.
  EXPECT_FALSE(lim.peek("b", l).ok);
  EXPECT_EQ(lim.queued("b"), 0u);
  lim.finish("b");
  lim.releaseN("b", 1);
  lim.push("a", queued("e4"));
  lim.forget("a");
  EXPECT_EQ(lim.queued("a"), 0u);
  EXPECT_FALSE(lim.admit("a", cool).queue);
}

TEST(Limiter, TheTwoHundredFirstEventIsRefusedAndOnlyTheFirstRefusalReportsIt) {
  Limiter lim;
  for (size_t i = 1; i <= maxQueued; ++i) {
    PushResult r = lim.push("a", queued("e" + std::to_string(i)));
    ASSERT_EQ(r.length, i);
    ASSERT_FALSE(r.full);
  }
  PushResult r = lim.push("a", queued("over"));
  EXPECT_TRUE(r.full);
  EXPECT_TRUE(r.firstFull);
  EXPECT_EQ(r.length, maxQueued);
  r = lim.push("a", queued("over2"));
  EXPECT_TRUE(r.full);
  EXPECT_FALSE(r.firstFull);

  ASSERT_TRUE(lim.peek("a", limits(0, -1)).ok);
  lim.releaseN("a", 1);
  EXPECT_FALSE(lim.push("a", queued("fits")).full);
  EXPECT_FALSE(lim.push("a", queued("over3")).firstFull);  // the same backlog

  ASSERT_TRUE(lim.peek("a", limits(0, -1)).ok);
  lim.releaseN("a", static_cast<int>(maxQueued));
  for (size_t i = 0; i < maxQueued; ++i) lim.push("a", queued("again"));
  EXPECT_TRUE(lim.push("a", queued("over4")).firstFull);
}

TEST(Limiter, TheStuckAlertComesOncePerRunAfterFifteenMinutesWithEventsWaiting) {
  FakeClock clock;
  Limiter lim(clock.fn());
  EXPECT_FALSE(lim.stuck("a", stuckAfter).ok);
  Time began = lim.start("a");
  clock.t += 20min;
  EXPECT_FALSE(lim.stuck("a", stuckAfter).ok);  // nothing waits
  lim.push("a", queued("e1"));
  lim.push("a", queued("e2"));
  clock.t = began + 15min - 1ms;
  EXPECT_FALSE(lim.stuck("a", stuckAfter).ok);
  clock.t = began + 15min;
  StuckResult s = lim.stuck("a", stuckAfter);
  ASSERT_TRUE(s.ok);
  EXPECT_EQ(s.since, began);
  EXPECT_EQ(s.age, 15min);
  EXPECT_EQ(s.waiting, 2u);
  clock.t += 10min;
  EXPECT_FALSE(lim.stuck("a", stuckAfter).ok);

  lim.finish("a");
  EXPECT_FALSE(lim.stuck("a", stuckAfter).ok);
  began = lim.start("a");  // a new run re-arms it
  clock.t += 16min;
  s = lim.stuck("a", stuckAfter);
  ASSERT_TRUE(s.ok);
  EXPECT_EQ(s.since, began);
}

TEST(Limiter, SequenceNumbersOnlyGoUp) {
  Limiter lim;
  EXPECT_EQ(lim.nextSeq(), 1u);
  lim.raiseSeq(41);
  EXPECT_EQ(lim.nextSeq(), 42u);
  lim.raiseSeq(5);
  EXPECT_EQ(lim.nextSeq(), 43u);
}

TEST(QuietHours, WindowsInLocalTime) {
  testsupport::ScopedEnv tz("TZ", "Europe/Berlin");
  tzset();
  auto at = [](int h, int m) {
    struct tm tm {};
    tm.tm_year = 2026 - 1900;
    tm.tm_mon = 6;
    tm.tm_mday = 14;
    tm.tm_hour = h;
    tm.tm_min = m;
    tm.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(mktime(&tm)) + 30s;
  };
  struct Case {
    std::optional<QuietHours> q;
    int h, m;
    bool want;
  };
  const Case cases[] = {
      {QuietHours{"22:00", "07:00"}, 23, 30, true},  {QuietHours{"22:00", "07:00"}, 6, 59, true},
      {QuietHours{"22:00", "07:00"}, 7, 0, false},   {QuietHours{"22:00", "07:00"}, 21, 59, false},
      {QuietHours{"22:00", "07:00"}, 22, 0, true},   {QuietHours{"22:00", "07:00"}, 0, 0, true},
      {QuietHours{"12:30", "13:15"}, 12, 30, true},  {QuietHours{"12:30", "13:15"}, 13, 15, false},
      {QuietHours{"12:30", "13:15"}, 12, 29, false}, {QuietHours{"09:00", "09:00"}, 9, 0, false},
      {QuietHours{"24:00", "07:00"}, 23, 0, false},  {QuietHours{"9", "17:00"}, 12, 0, false},
      {QuietHours{"08:60", "17:00"}, 12, 0, false},  {QuietHours{"", ""}, 12, 0, false},
      {std::nullopt, 12, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.q ? c.q->Start + "-" + c.q->End : "none");
    SCOPED_TRACE(std::to_string(c.h) + ":" + std::to_string(c.m));
    EXPECT_EQ(inQuietHours(c.q, at(c.h, c.m)), c.want);
  }
  // The local zone decides: 22:30 UTC is 00:30 in Berlin in summer.
  Time utc = std::chrono::sys_days(std::chrono::year(2026) / 7 / 14) + 22h + 30min;
  EXPECT_TRUE(inQuietHours(QuietHours{"00:00", "01:00"}, utc));
  EXPECT_FALSE(inQuietHours(QuietHours{"22:00", "23:00"}, utc));
}

TEST(QuietHours, HHMM) {
  struct Case {
    const char* in;
    std::optional<int> want;
  };
  const Case cases[] = {{"00:00", 0},        {"07:05", 425},         {"23:59", 1439},        {"7:5", 425},
                        {"24:00", std::nullopt}, {"12:60", std::nullopt}, {"9", std::nullopt},
                        {"", std::nullopt},  {"ab:cd", std::nullopt}, {"12:", std::nullopt},
                        {":30", std::nullopt}, {"-1:00", std::nullopt}, {"10:30:00", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(hhmm(c.in), c.want) << c.in;
}

// --- the queue on disk ---

Event event(std::string id, std::string summary) {
  Event e;
  e.ID = std::move(id);
  e.AutomationID = "a_one";
  e.Source = "webhook";
  e.At = 1700;
  e.Summary = std::move(summary);
  e.Untrusted = true;
  return e;
}

std::vector<std::string> namesIn(const std::string& dir) { return base::ListNames(dir).value_or(std::vector<std::string>{}); }

TEST(Queue, SafeIDsAndPaths) {
  EXPECT_EQ(safeID("a_Az09-x"), "a_Az09-x");
  EXPECT_EQ(safeID("in_../x.y/z é"), "in____x_y_z___");
  EXPECT_EQ(queuePath("/cfg", "a/b"), "/cfg/automations-queue/a_b");
}

TEST(Queue, FilesAreNamedInQueueOrderAndSurviveARestart) {
  TempDir dir;
  {
    Limiter lim;
    auto r = enqueue(lim, dir.path(), "a_one", event("in_a/b.c", "first"), true, false);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->length, 1u);
    ASSERT_TRUE(enqueue(lim, dir.path(), "a_one", event("e_2", "second"), false, true));
    ASSERT_TRUE(enqueue(lim, dir.path(), "a_two", event("e_3", "third"), false, false));
    std::string folder = queuePath(dir.path(), "a_one");
    EXPECT_EQ(namesIn(folder),
              (std::vector<std::string>{"0000000000000001-in_a_b_c.json", "0000000000000002-e_2.json"}));
    struct stat st {};
    ASSERT_EQ(stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    auto text = base::ReadFile(folder + "/0000000000000001-in_a_b_c.json");
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, "{\"event\":" + Encode(event("in_a/b.c", "first")) + ",\"test\":true}");
    text = base::ReadFile(folder + "/0000000000000002-e_2.json");
    EXPECT_EQ(*text, "{\"event\":" + Encode(event("e_2", "second")) + ",\"investigate\":true}");
  }

  // A restart: queues come back in order with their flags, and new names
  // sort after every name on disk.
  Limiter lim;
  auto ids = loadQueues(lim, dir.path(), {});
  EXPECT_EQ(ids, (std::vector<std::string>{"a_one", "a_two"}));
  EXPECT_EQ(lim.queued("a_one"), 2u);
  PeekResult p = lim.peek("a_one", {});
  ASSERT_TRUE(p.ok);
  EXPECT_EQ(Encode(p.head.Ev), Encode(event("in_a/b.c", "first")));
  EXPECT_TRUE(p.head.Test);
  EXPECT_FALSE(p.head.Investigate);
  EXPECT_EQ(p.head.File, queuePath(dir.path(), "a_one") + "/0000000000000001-in_a_b_c.json");
  auto behind = lim.following("a_one", 1);
  ASSERT_EQ(behind.size(), 1u);
  EXPECT_TRUE(behind[0].Investigate);
  ASSERT_TRUE(enqueue(lim, dir.path(), "a_two", event("e_4", "fourth"), false, false));
  EXPECT_EQ(namesIn(queuePath(dir.path(), "a_two")),
            (std::vector<std::string>{"0000000000000003-e_3.json", "0000000000000004-e_4.json"}));

  // Dropping a queue forgets it and deletes its folder.
  auto records = std::make_shared<testsupport::LogRecords>();
  dropQueue(lim, dir.path(), "a_two", base::Logger(records));
  EXPECT_EQ(lim.queued("a_two"), 0u);
  EXPECT_FALSE(base::FileExists(queuePath(dir.path(), "a_two")));
  EXPECT_TRUE(records->Entries().empty());
  dropQueue(lim, dir.path(), "a_never", base::Logger(records));
  EXPECT_TRUE(records->Entries().empty());
}

TEST(Queue, StartDeletesBadAndTemporaryFilesAndLeavesTheRest) {
  TempDir dir;
  std::string folder = queuePath(dir.path(), "a_one");
  std::string good = "{\"event\":" + Encode(event("e_1", "one")) + "}";
  dir.Write("automations-queue/a_one/0000000000000007-e_1.json", good);
  dir.Write("automations-queue/a_one/0000000000000009-e_2.json", "{broken");
  dir.Write("automations-queue/a_one/x-e_3.json", good);
  dir.Write("automations-queue/a_one/12.json", good);
  dir.Write("automations-queue/a_one/0000000000000030-e_4.json.tmp5123", good);
  dir.Write("automations-queue/a_one/notes.txt", "keep");
  dir.Write("automations-queue/a_one/0000000000000040-e_5.json", "[1]");
  std::filesystem::create_directories(folder + "/0000000000000050-dir.json");
  dir.Write("automations-queue/a_empty/readme", "keep");
  dir.Write("automations-queue/stray-file", "keep");

  auto records = std::make_shared<testsupport::LogRecords>();
  Limiter lim;
  auto ids = loadQueues(lim, dir.path(), base::Logger(records));
  EXPECT_EQ(ids, std::vector<std::string>{"a_one"});
  EXPECT_EQ(lim.queued("a_one"), 1u);
  EXPECT_EQ(namesIn(folder),
            (std::vector<std::string>{"0000000000000007-e_1.json", "0000000000000050-dir.json", "notes.txt"}));
  std::vector<std::string> dropped;
  for (const auto& a : records->Attrs("dropping unreadable queued automation event")) dropped.push_back(a.at("file"));
  EXPECT_EQ(dropped, (std::vector<std::string>{folder + "/0000000000000009-e_2.json", folder + "/0000000000000040-e_5.json",
                                               folder + "/12.json", folder + "/x-e_3.json"}));
  EXPECT_EQ(records->Count(base::Level::Warn, "dropping unreadable queued automation event"), 4);
  // The sequence goes on after the highest readable name.
  EXPECT_EQ(lim.nextSeq(), 8u);
}

TEST(Queue, AFullQueueRefusesTheEventAndDeletesItsFile) {
  TempDir dir;
  Limiter lim;
  for (size_t i = 0; i < maxQueued; ++i) lim.push("a_one", queued("held"));
  auto r = enqueue(lim, dir.path(), "a_one", event("e_over", "over"), false, false);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->full);
  EXPECT_TRUE(r->firstFull);
  EXPECT_TRUE(namesIn(queuePath(dir.path(), "a_one")).empty());

  // A queue folder that can't be written fails the enqueue, and nothing is queued.
  dir.Write("automations-queue/a_two", "a file where the folder goes");
  auto failed = enqueue(lim, dir.path(), "a_two", event("e_x", "x"), false, false);
  EXPECT_FALSE(failed);
  EXPECT_EQ(lim.queued("a_two"), 0u);
}

TEST(Queue, AtStartAtMostTwoHundredAreTakenAndTheRestStayOnDisk) {
  TempDir dir;
  std::string good = "{\"event\":" + Encode(event("e", "one")) + "}";
  for (size_t i = 1; i <= maxQueued + 5; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "automations-queue/a_one/%016zu-e.json", i);
    dir.Write(name, good);
  }
  Limiter lim;
  loadQueues(lim, dir.path(), {});
  EXPECT_EQ(lim.queued("a_one"), maxQueued);
  EXPECT_EQ(namesIn(queuePath(dir.path(), "a_one")).size(), maxQueued + 5);
  EXPECT_EQ(lim.nextSeq(), maxQueued + 6);
  // The backlog's full alert is still to come.
  EXPECT_TRUE(lim.push("a_one", queued("over")).firstFull);
}

}  // namespace
}  // namespace quenlor::automations
