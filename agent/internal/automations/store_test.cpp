#include "agent/internal/automations/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <thread>

#include "pkg/base/file.h"
#include "pkg/base/strings.h"
#include "testsupport/log_records.h"
#include "testsupport/scoped_env.h"
#include "testsupport/tempdir.h"

namespace quenlor::automations {
namespace {

using testsupport::TempDir;
// Inside a test body "Run" names the fixture's member.
using RunRec = automations::Run;

RunQuery query(std::string id, int64_t before = 0, int64_t limit = 0, std::function<bool(const RunRec&)> match = {}) {
  RunQuery q;
  q.AutomationID = std::move(id);
  q.Before = before;
  q.Limit = limit;
  q.Match = std::move(match);
  return q;
}

std::unique_ptr<Store> openStore(const std::string& dir, base::Logger log = {}) {
  auto s = Store::Open(dir, std::move(log));
  EXPECT_TRUE(s) << (s ? "" : s.error().message());
  return s ? std::move(*s) : nullptr;
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

ino_t inodeOf(const std::string& path) {
  struct stat st {};
  stat(path.c_str(), &st);
  return st.st_ino;
}

std::string slurp(const std::string& path) {
  auto r = base::ReadFile(path);
  return r ? *r : "<missing>";
}

std::vector<std::string> namesIn(const std::string& dir) { return base::ListNames(dir).value_or(std::vector<std::string>{}); }

Automation automation(std::string id, std::string name) {
  Automation a;
  a.ID = std::move(id);
  a.Name = std::move(name);
  a.Src.Type = "schedule";
  a.Src.Cron = "@hourly";
  return a;
}

RunRec run(std::string id, std::string automationID, int64_t at) {
  RunRec r;
  r.ID = std::move(id);
  r.AutomationID = std::move(automationID);
  r.At = at;
  r.Summary = "ran " + r.ID;
  r.Source = "schedule";
  r.Outcome = "notified";
  return r;
}

std::vector<std::string> idsOf(const std::vector<RunRec>& runs) {
  std::vector<std::string> out;
  for (const auto& r : runs) out.push_back(r.ID);
  return out;
}

TEST(Store, StartsFromTheDefaultFileAndWritesNothingUntilTheFirstUpdate) {
  TempDir dir;
  auto s = openStore(dir.path());
  File f = s->Snapshot();
  EXPECT_EQ(f.Version, 1);
  EXPECT_TRUE(f.Set.Primary);
  EXPECT_TRUE(f.Automations.empty());
  EXPECT_TRUE(namesIn(dir.path()).empty());

  ASSERT_TRUE(s->Update([](File& f) {
    f.Automations.push_back(automation("a_one", "One"));
    f.Automations.push_back(automation("a_two", "Two"));
    return base::Ok();
  }));
  std::string path = dir.Join("automations.json");
  std::string text = slurp(path);
  EXPECT_EQ(text, base::EncodeJSON(ToJSON(s->Snapshot()), {.indent = 2}));
  EXPECT_NE(text.find("\n  \"settings\": {"), std::string::npos) << text;
  EXPECT_NE(text.back(), '\n');
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"automations.json"});

  // Get answers from the current file, and after a later update from that.
  ASSERT_TRUE(s->Get("a_two"));
  EXPECT_EQ(s->Get("a_two")->Name, "Two");
  EXPECT_FALSE(s->Get("a_three"));
  ASSERT_TRUE(s->Update([](File& f) {
    f.Automations.erase(f.Automations.begin());
    f.Automations.front().Name = "Second";
    return base::Ok();
  }));
  EXPECT_FALSE(s->Get("a_one"));
  EXPECT_EQ(s->Get("a_two")->Name, "Second");

  // A new store reads what the last one wrote.
  auto again = openStore(dir.path());
  EXPECT_EQ(Encode(again->Snapshot()), Encode(s->Snapshot()));
}

TEST(Store, AnUnparsableFileIsSetAsideAndALaterOneReplacesTheCopy) {
  TempDir dir;
  auto records = std::make_shared<testsupport::LogRecords>();
  base::Logger log{records};
  dir.Write("automations.json", "{");
  auto s = openStore(dir.path(), log);
  EXPECT_TRUE(s->Snapshot().Automations.empty());
  EXPECT_EQ(slurp(dir.Join("automations.json.corrupt")), "{");
  EXPECT_FALSE(base::FileExists(dir.Join("automations.json")));
  EXPECT_EQ(records->Entries().size(), 1u);

  dir.Write("automations.json", R"({"automations": 5})");
  s = openStore(dir.path(), log);
  EXPECT_TRUE(s->Snapshot().Automations.empty());
  EXPECT_EQ(slurp(dir.Join("automations.json.corrupt")), R"({"automations": 5})");

  // Keys left out keep the defaults; version 0 reads as 1.
  dir.Write("automations.json", R"({"version":0,"settings":{},"automations":[{"id":"a_x","name":"X"}]})");
  s = openStore(dir.path(), log);
  File f = s->Snapshot();
  EXPECT_EQ(f.Version, 1);
  EXPECT_TRUE(f.Set.Primary);
  ASSERT_EQ(f.Automations.size(), 1u);
  EXPECT_EQ(s->Get("a_x")->Name, "X");
}

TEST(Store, AFolderInPlaceOfTheFileFailsTheOpen) {
  TempDir dir;
  std::filesystem::create_directories(dir.Join("automations.json"));
  EXPECT_FALSE(Store::Open(dir.path(), {}));
}

TEST(Store, AFailedUpdateChangesNeitherMemoryNorDisk) {
  TempDir dir;
  auto s = openStore(dir.path());
  ASSERT_TRUE(s->Update([](File& f) {
    f.Automations.push_back(automation("a_one", "One"));
    return base::Ok();
  }));
  std::string path = dir.Join("automations.json");
  std::string before = slurp(path);
  ino_t inode = inodeOf(path);

  auto st = s->Update([](File& f) -> base::Status {
    f.Automations.front().Name = "Changed";
    return base::Fail("no change");
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "no change");
  EXPECT_EQ(slurp(path), before);
  EXPECT_EQ(inodeOf(path), inode);
  EXPECT_EQ(s->Get("a_one")->Name, "One");

  // A function that succeeds rewrites the file even when it changed nothing.
  ASSERT_TRUE(s->Update([](File&) { return base::Ok(); }));
  EXPECT_NE(inodeOf(path), inode);
  EXPECT_EQ(slurp(path), before);

  // A write that fails keeps the old file in memory, and leaves no
  // temporary file behind.
  std::filesystem::remove(path);
  std::filesystem::create_directories(path + "/held");
  st = s->Update([](File& f) {
    f.Automations.front().Name = "Lost";
    return base::Ok();
  });
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("rename"), std::string::npos) << st.error().message();
  EXPECT_EQ(s->Get("a_one")->Name, "One");
  EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"automations.json"});
}

TEST(Store, RetryLockedStopsAtAMissingFileAndOtherwiseTriesTwentyOneTimes) {
  struct Case {
    const char* name;
    base::Error err;
    int succeedAt;  // the attempt that succeeds; 0: none
    int attempts;
    bool ok;
  };
  base::Error missing = base::Error("open x: no such file or directory").WithKind(std::string(base::kNotFound));
  base::Error busy("rename x: device or resource busy");
  const Case cases[] = {
      {"missing", missing, 0, 1, false},
      {"busy always", busy, 0, 21, false},
      {"busy then free", busy, 3, 3, true},
      {"free", busy, 1, 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int attempts = 0;
    std::chrono::milliseconds slept{0};
    auto st = retryLocked(
        [&]() -> base::Status {
          ++attempts;
          if (c.succeedAt && attempts >= c.succeedAt) return base::Ok();
          return base::Fail(c.err);
        },
        [&](std::chrono::milliseconds d) { slept += d; });
    EXPECT_EQ(attempts, c.attempts);
    EXPECT_EQ(st.has_value(), c.ok);
    EXPECT_EQ(slept, std::chrono::milliseconds(50) * (c.attempts - 1));
    if (!c.ok) {
      EXPECT_EQ(st.error().message(), c.err.message());
    }
  }
}

TEST(Store, WriteAtomicMakesPrivateFoldersAndFilesAndReplacesWhole) {
  TempDir dir;
  std::string path = dir.Join("deep/er/state.json");
  ASSERT_TRUE(writeAtomic(path, "one"));
  EXPECT_EQ(slurp(path), "one");
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(modeOf(dir.Join("deep")), 0700u);
  EXPECT_EQ(modeOf(dir.Join("deep/er")), 0700u);
  chmod(path.c_str(), 0644);
  ASSERT_TRUE(writeAtomic(path, ""));
  EXPECT_EQ(slurp(path), "");
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(namesIn(dir.Join("deep/er")), std::vector<std::string>{"state.json"});
  // A refused rename (a folder with something in it holds the name) leaves
  // no temporary file behind.
  ASSERT_TRUE(writeAtomic(dir.Join("taken/inside"), "x"));
  auto st = writeAtomic(dir.Join("taken"), "new");
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::HasPrefix(st.error().message(), "rename " + dir.Join("taken.tmp"))) << st.error().message();
  EXPECT_EQ(namesIn(dir.path()), (std::vector<std::string>{"deep", "taken"}));
  EXPECT_EQ(slurp(dir.Join("taken/inside")), "x");
}

TEST(Store, TheHistoryMovesAsideBeforeALineWouldTakeItPastTenMebibytes) {
  TempDir dir;
  std::string current = dir.Join("automations-runs.jsonl");
  RunRec big = run("e_big", "a_one", 5);
  big.Summary.assign(800, 'x');
  std::string line = Encode(big);
  ASSERT_GT(10485000 + line.size(), static_cast<size_t>(runsRotateBytes));
  // An old line, padded to 10,485,000 bytes with blanks.
  std::string old = Encode(run("e_old", "a_one", 1));
  old.append(10485000 - old.size() - 1, ' ');
  old += '\n';
  dir.Write("automations-runs.jsonl", old);
  dir.Write("automations-runs.jsonl.1", Encode(run("e_older", "a_one", 0)) + "\n");

  auto s = openStore(dir.path());
  ASSERT_TRUE(s->AppendRun(big));
  EXPECT_EQ(slurp(current), line + "\n");
  EXPECT_EQ(modeOf(current), 0600u);
  EXPECT_EQ(std::filesystem::file_size(current + ".1"), 10485000u);
  EXPECT_EQ(idsOf(s->Runs(RunQuery{})), (std::vector<std::string>{"e_big", "e_old"}));

  // Below the bound the line is appended.
  ASSERT_TRUE(s->AppendRun(run("e_next", "a_one", 6)));
  EXPECT_EQ(idsOf(s->Runs(RunQuery{})), (std::vector<std::string>{"e_next", "e_big", "e_old"}));
}

TEST(Store, RunsReadBothFilesNewestFirstWithTheQueryApplied) {
  TempDir dir;
  std::string older, current;
  for (int i = 0; i < 40; ++i) older += Encode(run("e_o" + std::to_string(i), "a_one", 1000 + i)) + "\n";
  for (int i = 0; i < 30; ++i) current += Encode(run("e_c" + std::to_string(i), "a_one", 2000 + i)) + "\n";
  // Lines of other automations, one whose event names a_one, and lines
  // that are blank, padded or broken.
  RunRec other = run("e_other", "a_two", 2100);
  Event ev;
  ev.ID = "e_other";
  ev.AutomationID = "a_one";
  other.Ev = ev;
  current += Encode(other) + "\n";
  current += Encode(run("e_prefix", "a_one2", 2101)) + "\n";
  current += "\n   \r\n{broken\n";
  current += "  " + Encode(run("e_last", "a_one", 2102)) + " \r\n";
  dir.Write("automations-runs.jsonl.1", older);
  dir.Write("automations-runs.jsonl", current);
  auto s = openStore(dir.path());

  std::vector<std::string> want = {"e_last"};
  for (int i = 29; i >= 0; --i) want.push_back("e_c" + std::to_string(i));
  for (int i = 39; i >= 21; --i) want.push_back("e_o" + std::to_string(i));
  EXPECT_EQ(idsOf(s->Runs(query("a_one", 0, 50))), want);

  struct Case {
    const char* name;
    RunQuery q;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"limit below one is fifty", query("a_one"), want},
      {"all automations", query("", 0, 4), {"e_last", "e_prefix", "e_other", "e_c29"}},
      {"other automation", query("a_two"), {"e_other"}},
      {"before leaves that time out", query("a_one", 2002, 3), {"e_c1", "e_c0", "e_o39"}},
      {"match", query("a_one", 0, 2, [](const RunRec& r) { return r.At % 10 == 5; }),
       {"e_c25", "e_c15"}},
      {"only the oldest", query("a_one", 1001), {"e_o0"}},
      {"nobody", query("a_none"), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(idsOf(s->Runs(c.q)), c.want);
  }
}

TEST(Store, RunsHandleLinesLongerThanABlockAndFilesWithoutAFinalLineFeed) {
  TempDir dir;
  std::string text;
  std::vector<std::string> want;
  // Lines of 1 byte to 300 KiB, so that lines end on, straddle and span
  // several 64 KiB blocks.
  const size_t sizes[] = {10, 65536, 65535, 200000, 1, 300000, 70000};
  int i = 0;
  for (size_t n : sizes) {
    ++i;
    RunRec r = run("e_" + std::to_string(i), "a_one", i);
    r.Summary.assign(n, 'a' + static_cast<char>(i));
    text += Encode(r) + "\n";
    want.insert(want.begin(), r.ID);
  }
  text.pop_back();
  dir.Write("automations-runs.jsonl", text);
  auto s = openStore(dir.path());
  auto runs = s->Runs(query("", 0, 100));
  EXPECT_EQ(idsOf(runs), want);
  ASSERT_EQ(runs.size(), std::size(sizes));
  for (size_t k = 0; k < runs.size(); ++k) EXPECT_EQ(runs[k].Summary.size(), sizes[runs.size() - 1 - k]);
}

TEST(Store, EventsAreCutToSizeWithoutChangingTheCallersCopy) {
  TempDir dir;
  auto s = openStore(dir.path());
  struct Case {
    const char* name;
    std::string text;
    std::string wantText;
    size_t data;
    bool keepData;
  };
  // "é" is two bytes: put one across the bound at 16,384.
  std::string split = std::string(16383, 'a') + "é" + std::string(20000 - 16385, 'b');
  std::string exact(16384, 'c');
  const Case cases[] = {
      {"split character", split, std::string(16383, 'a') + "…[truncated]", 40000, false},
      {"at the bound", exact, exact, 32768, true},
      {"one past", exact + "d", exact + "…[truncated]", 32769, false},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++i;
    RunRec r = run("e_cut" + std::to_string(i), "a_one", i);
    Event ev;
    ev.ID = r.ID;
    ev.Text = c.text;
    ev.Data = "\"" + std::string(c.data - 2, 'z') + "\"";
    r.Ev = ev;
    ASSERT_TRUE(s->AppendRun(r));
    EXPECT_EQ(r.Ev->Text, c.text);
    auto got = s->FindRunEvent("a_one", r.ID);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->Text, c.wantText);
    EXPECT_EQ(got->Data.empty(), !c.keepData);
  }
}

TEST(Store, FindRunEventTakesTheNewestRunThatHoldsTheEvent) {
  TempDir dir;
  auto s = openStore(dir.path());
  auto withEvent = [](std::string id, std::string automationID, std::string summary) {
    RunRec r = run(id, automationID, 1);
    Event ev;
    ev.ID = id;
    ev.Summary = std::move(summary);
    r.Ev = ev;
    return r;
  };
  ASSERT_TRUE(s->AppendRun(withEvent("e_1", "a_one", "first")));
  ASSERT_TRUE(s->AppendRun(withEvent("e_1", "a_one", "second")));
  ASSERT_TRUE(s->AppendRun(run("e_1", "a_one", 3)));  // no event
  ASSERT_TRUE(s->AppendRun(withEvent("e_1", "a_two", "elsewhere")));
  auto ev = s->FindRunEvent("a_one", "e_1");
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->Summary, "second");
  EXPECT_FALSE(s->FindRunEvent("a_one", "e_2"));
  EXPECT_FALSE(s->FindRunEvent("a_three", "e_1"));
}

UnsortedItem item(std::string id) {
  UnsortedItem u;
  u.Ev.ID = std::move(id);
  u.Ev.Summary = "mail";
  u.Kind = "email";
  return u;
}

std::vector<std::string> idsOf(const std::vector<UnsortedItem>& items) {
  std::vector<std::string> out;
  for (const auto& u : items) out.push_back(u.Ev.ID);
  return out;
}

TEST(Store, TheUnsortedListKeepsTheNewestFiveHundred) {
  TempDir dir;
  auto s = openStore(dir.path());
  std::string text;
  for (int i = 0; i < 500; ++i) text += Encode(item("in_" + std::to_string(i))) + "\n";
  dir.Write("automations-unsorted.jsonl", text);

  UnsortedItem big = item("in_500");
  big.Ev.Text.assign(20000, 't');
  ASSERT_TRUE(s->AddUnsorted(big));
  auto items = s->Unsorted();
  ASSERT_EQ(items.size(), 500u);
  EXPECT_EQ(items.front().Ev.ID, "in_500");
  EXPECT_EQ(items.front().Ev.Text.size(), 16384 + std::string("…[truncated]").size());
  EXPECT_EQ(items.back().Ev.ID, "in_1");
  EXPECT_EQ(modeOf(dir.Join("automations-unsorted.jsonl")), 0600u);

  std::string path = dir.Join("automations-unsorted.jsonl");
  ino_t inode = inodeOf(path);
  auto none = s->TakeUnsorted("in_0");
  EXPECT_FALSE(none.Item);
  EXPECT_TRUE(none.Err);
  EXPECT_EQ(inodeOf(path), inode);

  auto taken = s->TakeUnsorted("in_7");
  ASSERT_TRUE(taken.Item);
  EXPECT_TRUE(taken.Err);
  EXPECT_EQ(taken.Item->Ev.ID, "in_7");
  items = s->Unsorted();
  EXPECT_EQ(items.size(), 499u);
  EXPECT_EQ(std::count_if(items.begin(), items.end(), [](auto& u) { return u.Ev.ID == "in_7"; }), 0);
}

TEST(Store, AnOverlongUnsortedLineIsSkippedAloneAndTakenOutAtTheNextWrite) {
  TempDir dir;
  std::string huge = std::string("{\"event\":{\"id\":\"in_huge\",\"summary\":\"") + std::string(5u << 20, 'h') + "\"}}";
  dir.Write("automations-unsorted.jsonl", Encode(item("in_a")) + "\n" + huge + "\n\n  " + Encode(item("in_b")) +
                                              "\nnot json\n" + Encode(item("in_c")));
  auto s = openStore(dir.path());
  EXPECT_EQ(idsOf(s->Unsorted()), (std::vector<std::string>{"in_c", "in_b", "in_a"}));
  ASSERT_TRUE(s->AddUnsorted(item("in_d")));
  EXPECT_EQ(idsOf(s->Unsorted()), (std::vector<std::string>{"in_d", "in_c", "in_b", "in_a"}));
  EXPECT_LT(std::filesystem::file_size(dir.Join("automations-unsorted.jsonl")), 1000u);
  // An emptied list is an empty file.
  for (auto id : {"in_a", "in_b", "in_c", "in_d"}) ASSERT_TRUE(s->TakeUnsorted(id).Item);
  EXPECT_EQ(slurp(dir.Join("automations-unsorted.jsonl")), "");
}

TEST(Store, UsageCountsLocalMonthsAndRollsOverOnlyFromTheMonthBefore) {
  testsupport::ScopedEnv tz("TZ", "America/New_York");
  tzset();
  auto local = [](int y, int mon, int d, int h) {
    struct tm tm {};
    tm.tm_year = y - 1900;
    tm.tm_mon = mon - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(mktime(&tm));
  };
  struct Case {
    const char* name;
    Usage before;
    Time now;
    int64_t runs;
    int64_t activeMs;
    Usage want;
  };
  const Case cases[] = {
      {"first use", {}, local(2026, 3, 5, 12), 1, 1500, {"2026-03", 1, 1500, "", 0, 0}},
      {"same month adds", {"2026-03", 2, 100, "2026-02", 7, 70}, local(2026, 3, 31, 23), 1, 50,
       {"2026-03", 3, 150, "2026-02", 7, 70}},
      {"roll over on the 31st", {"2026-02", 4, 400, "2026-01", 1, 1}, local(2026, 3, 31, 23), 1, 0,
       {"2026-03", 1, 0, "2026-02", 4, 400}},
      {"roll over the year", {"2025-12", 9, 900, "", 0, 0}, local(2026, 1, 1, 0), 0, 10,
       {"2026-01", 0, 10, "2025-12", 9, 900}},
      {"a month without use clears", {"2026-01", 4, 400, "2025-12", 2, 2}, local(2026, 3, 1, 1), 2, 0,
       {"2026-03", 2, 0, "", 0, 0}},
      {"negative active stops at zero", {"2026-03", 1, 100, "", 0, 0}, local(2026, 3, 2, 1), 0, -500,
       {"2026-03", 1, 0, "", 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Usage u = c.before;
    addUsage(u, c.now, c.runs, std::chrono::milliseconds(c.activeMs));
    EXPECT_EQ(Encode(u), Encode(c.want));
  }
  // Local time decides: 03:00 UTC on April 1st is still March in New York.
  Usage u{"2026-03", 1, 0, "", 0, 0};
  addUsage(u, std::chrono::sys_days(std::chrono::year(2026) / 4 / 1) + std::chrono::hours(3), 1, {});
  EXPECT_EQ(u.Month, "2026-03");
  EXPECT_EQ(u.Runs, 2);
}

TEST(Store, ConcurrentWritersKeepEveryLineAndEveryUpdate) {
  TempDir dir;
  auto s = openStore(dir.path());
  constexpr int kThreads = 4, kEach = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        std::string id = "e_" + std::to_string(t) + "_" + std::to_string(i);
        RunRec r = run(id, "a_" + std::to_string(t), i);
        r.Summary.assign(3000, 'a' + static_cast<char>(t));  // longer than one write to a pipe
        EXPECT_TRUE(s->AppendRun(r));
        EXPECT_TRUE(s->Update([&](File& f) {
          f.Automations.push_back(automation(id, "n"));
          return base::Ok();
        }));
        s->Runs(query("a_0", 0, 5));
        s->Get(id);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(s->Runs(query("", 0, 10000)).size(), static_cast<size_t>(kThreads * kEach));
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(s->Runs(query("a_" + std::to_string(t), 0, 1000)).size(), size_t{kEach});
  EXPECT_EQ(openStore(dir.path())->Snapshot().Automations.size(), static_cast<size_t>(kThreads * kEach));
}

}  // namespace
}  // namespace quenlor::automations
