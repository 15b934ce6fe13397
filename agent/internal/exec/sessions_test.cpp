#include "agent/internal/exec/sessions.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <mutex>

#include "agent/internal/exec/exec_channel_test.h"
#include "agent/internal/exec/internal.h"
#include "agent/internal/exec/serve.h"
#include "testsupport/tempdir.h"

namespace quenlor::exec {
namespace {

using namespace std::chrono_literals;
using testing::InputMsg;
using testing::Read;
using testing::Seen;
using testing::StartMsg;
using testing::TestChannel;
using testsupport::WaitUntil;

/// A client on a session: a channel of its own served by exec.
struct Client {
  Client(Sessions& reg, std::vector<std::string> argv, const std::string& id, uint64_t resume = 0,
         std::shared_ptr<TestChannel> channel = nullptr)
      : ch(channel ? channel : std::make_shared<TestChannel>("exec-" + id)) {
    Config cfg;
    cfg.Enabled = true;
    cfg.sessions = &reg;
    Serve(ch, cfg, base::Logger());
    ch->Deliver(StartMsg(std::move(argv), id, resume));
  }
  /// Reads until the first replay batch has come.
  Seen Replay() {
    return Read(*ch, [](const Seen& s) { return !s.batches.empty(); });
  }
  std::shared_ptr<TestChannel> ch;
};

bool Ended(Sessions& reg, const std::string& id) { return !reg.SessionRunning(id); }

TEST(ExecSessions, ReplayFromWhereTheClientIs) {
  Sessions reg;
  Client a(reg, {"cat"}, "s1");
  Seen first = a.Replay();
  ASSERT_EQ(first.batches.size(), 1u);
  EXPECT_EQ(first.batches[0].base_seq(), 0u) << "an empty session";
  EXPECT_FALSE(first.batches[0].full_resync());
  EXPECT_TRUE(first.seqs.empty());
  // Ten frames, numbered 0 to 9: one echo each, waited for one by one.
  for (int i = 0; i < 10; ++i) {
    a.ch->Deliver(InputMsg(std::to_string(i) + "\n"));
    Seen live = Read(*a.ch, [](const Seen& s) { return !s.seqs.empty(); });
    ASSERT_EQ(live.seqs, std::vector<uint64_t>{static_cast<uint64_t>(i)});
    EXPECT_EQ(live.out, std::to_string(i) + "\n");
  }
  ASSERT_TRUE(a.ch->Close());

  struct Case {
    uint64_t resume;
    uint64_t base;
    bool full;
    std::vector<uint64_t> seqs;
  } cases[] = {
      {0, 0, true, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {9, 10, false, {}},
      {4, 5, false, {5, 6, 7, 8, 9}},
      {1000, 10, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.resume);
    Client b(reg, {"cat"}, "s1", c.resume);
    Seen s = b.Replay();
    ASSERT_EQ(s.batches.size(), 1u);
    EXPECT_EQ(s.batches[0].base_seq(), c.base);
    EXPECT_EQ(s.batches[0].full_resync(), c.full);
    EXPECT_EQ(s.seqs, c.seqs);
    EXPECT_FALSE(s.bad);
  }
  ASSERT_TRUE(reg.CloseInput("s1"));
  EXPECT_TRUE(WaitUntil([&] { return Ended(reg, "s1"); }));
}

TEST(ExecSessions, BeyondTheReplayBufferAFullResyncFromTheOldestFrame) {
  Sessions reg;
  const size_t total = 9u << 20;
  Client a(reg, {"head", "-c", std::to_string(total), "/dev/zero"}, "big");
  Seen all = Read(*a.ch, [](const Seen& s) { return s.exit.has_value(); });
  ASSERT_EQ(all.exit, 0);
  ASSERT_EQ(all.out.size(), total);
  ASSERT_TRUE(all.Contiguous());

  Client b(reg, {"head"}, "big", 1);
  Seen s = Read(*b.ch, [](const Seen& x) { return x.exit.has_value(); });
  ASSERT_FALSE(s.batches.empty());
  const uint64_t base = s.batches[0].base_seq();
  EXPECT_GT(base, 1u) << "the oldest frames should be gone";
  EXPECT_TRUE(s.batches[0].full_resync());
  for (size_t i = 1; i < s.batches.size(); ++i) EXPECT_FALSE(s.batches[i].full_resync());
  EXPECT_EQ(s.seqs.front(), base);
  EXPECT_EQ(s.seqs.back(), all.seqs.back());
  EXPECT_TRUE(s.Contiguous());
  EXPECT_LE(s.out.size(), 8u << 20);
  EXPECT_GT(s.out.size(), (8u << 20) - (64u << 10));
  for (const auto& batch : s.batches) {
    auto frames = testing::Unpack(batch);
    ASSERT_TRUE(frames);
    if (frames->size() > 1) {
      EXPECT_LE(batch.frames_gz().size(), 61440u);
    }
  }
}

TEST(ExecSessions, PackingKeepsBatchesSmall) {
  // Frames that do not compress: every batch of more than one frame must
  // stay under the target; a single large frame goes alone.
  std::vector<std::string> frames;
  uint32_t x = 1;
  for (size_t n : {16384u, 16384u, 16384u, 16384u, 16384u, 100000u, 10u, 16384u, 16384u, 16384u, 16384u}) {
    std::string f(n, '\0');
    for (auto& c : f) c = static_cast<char>((x = x * 1103515245 + 12345) >> 16);
    frames.push_back(std::move(f));
  }
  auto chunks = PackReplay(frames, 61440, 245760);
  size_t seen = 0;
  for (const auto& c : chunks) {
    ASSERT_GT(c.n, 0u);
    if (c.n > 1) {
      EXPECT_LE(c.gz.size(), 61440u);
    }
    EXPECT_EQ(c.gz, GzipFrames(frames, seen, seen + c.n)) << "chunks out of order";
    seen += c.n;
  }
  EXPECT_EQ(seen, frames.size());
  EXPECT_GT(chunks.size(), 3u);
}

TEST(ExecSessions, TwoChannelsOneAfterTheOther) {
  Sessions reg;
  Client a(reg, {"cat"}, "two");
  a.Replay();
  Client b(reg, {"cat"}, "two");
  b.Replay();
  // Input from either reaches the process; only the later channel gets output.
  a.ch->Deliver(InputMsg("from a\n"));
  Seen got = Read(*b.ch, [](const Seen& s) { return s.out == "from a\n"; });
  EXPECT_EQ(got.out, "from a\n");
  b.ch->Deliver(InputMsg("from b\n"));
  got = Read(*b.ch, [](const Seen& s) { return s.out == "from b\n"; });
  EXPECT_EQ(got.out, "from b\n");
  ASSERT_TRUE(a.ch->Close());
  b.ch->Deliver(InputMsg("after\n"));
  got = Read(*b.ch, [](const Seen& s) { return s.out == "after\n"; });
  EXPECT_EQ(got.out, "after\n") << "closing the first channel detached the second";
  EXPECT_FALSE(a.ch->Next(0ms)) << "the first channel got live output after the second attached";
  b.ch->Deliver(InputMsg("", true));
  got = Read(*b.ch, [](const Seen& s) { return s.exit.has_value(); });
  EXPECT_EQ(got.exit, 0);
  EXPECT_FALSE(b.ch->Closed()) << "a session run keeps its channel open after the exit";
}

TEST(ExecSessions, AClientThatReadsHoldsTheProcessBackAndGetsAFloodWhole) {
  Limits lim;
  lim.replay_bytes = 1u << 20;  // a buffer far smaller than the flood
  Sessions reg(lim);
  const size_t total = 64u << 20;
  std::string want(total + 16, '\0');
  char* p = want.data();
  int lines = 0;
  while (p < want.data() + total) {
    p = std::to_chars(p, want.data() + want.size(), ++lines).ptr;
    *p++ = '\n';
  }
  want.resize(static_cast<size_t>(p - want.data()));
  // The client's transport buffers what it was sent until the test reads
  // it, which it does as fast as it can: slower than seq writes.
  auto ch = std::make_shared<TestChannel>("exec-reader", true);
  Client a(reg, {"seq", "1", std::to_string(lines)}, "whole", 0, ch);
  Seen s = Read(*ch, [](const Seen& x) { return x.exit.has_value() || !x.errors.empty(); });
  EXPECT_EQ(s.errors, std::vector<std::string>{});
  EXPECT_EQ(s.exit, 0);
  EXPECT_TRUE(s.Contiguous());
  EXPECT_EQ(s.out.size(), want.size());
  EXPECT_TRUE(s.out == want) << "output lost, repeated or reordered";
  EXPECT_FALSE(ch->Closed());
}

TEST(ExecSessions, AClientThatStallsIsToldToReattachAndTheProcessRunsOn) {
  Limits lim;
  lim.replay_bytes = 512u << 10;
  lim.stall = std::chrono::milliseconds(200);
  Sessions reg(lim);
  std::string want;
  for (int i = 1; i <= 1500000; ++i) want += std::to_string(i) + "\n";
  // This client's transport never drains and refuses messages beyond 4 MiB:
  // the process is held back for it until the stall passes, then it is told
  // so and the output is stored on.
  auto stuck = std::make_shared<TestChannel>("exec-stuck", true, 4u << 20);
  Client a(reg, {"seq", "1", "1500000"}, "behind", 0, stuck);
  ASSERT_TRUE(WaitUntil([&] { return stuck->Closed(); }));
  Seen seen_a = testing::ReadRun(*stuck);
  EXPECT_EQ(seen_a.errors, std::vector<std::string>{"output fell behind; reattach to resume"});
  EXPECT_EQ(stuck->Refused(), 0);
  ASSERT_TRUE(seen_a.Contiguous());
  ASSERT_FALSE(seen_a.seqs.empty());
  EXPECT_EQ(seen_a.seqs.front(), 0u);
  EXPECT_TRUE(want.starts_with(seen_a.out));
  EXPECT_TRUE(WaitUntil([&] { return Ended(reg, "behind"); })) << "the gone client held the process back";

  // Reattaching from the last frame it has: far more was written than the
  // buffer holds, so a full resync from the oldest frame still held, to the end.
  Client b(reg, {"seq"}, "behind", seen_a.seqs.back());
  Seen seen_b = Read(*b.ch, [](const Seen& s) { return s.exit.has_value(); });
  ASSERT_FALSE(seen_b.batches.empty());
  ASSERT_FALSE(seen_b.seqs.empty());
  EXPECT_TRUE(seen_b.batches[0].full_resync());
  EXPECT_EQ(seen_b.seqs.front(), seen_b.batches[0].base_seq());
  EXPECT_GT(seen_b.seqs.front(), seen_a.seqs.back() + 1);
  EXPECT_TRUE(seen_b.Contiguous());
  EXPECT_TRUE(seen_b.errors.empty());
  EXPECT_EQ(seen_b.exit, 0);
  EXPECT_TRUE(want.ends_with(seen_b.out)) << "the resync is not the stream's tail";
}

TEST(ExecSessions, AHeldProcessIsKilledAtOnce) {
  testsupport::TempDir dir;
  // Floods its output for ever.
  const std::string bridge = dir.Write(
      "flood.mjs", "const b = Buffer.alloc(65536, 120);\n"
                   "(function w() { while (process.stdout.write(b)); process.stdout.once('drain', w); })();\n");
  struct Case {
    const char* name;
    bool stop_chats;  // else the longest run ends it
  } cases[] = {{"StopChats", true}, {"longest run", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Limits lim;
    lim.replay_bytes = 512u << 10;
    lim.stall = std::chrono::hours(1);  // only the kill can let it go
    if (!c.stop_chats) lim.max_run = std::chrono::milliseconds(300);
    Sessions reg(lim);
    Config cfg;
    cfg.Enabled = true;
    cfg.sessions = &reg;
    cfg.ResolveCwd = [](const std::string& d) -> base::Result<std::string> { return d; };
    cfg.BridgePath = bridge;
    auto stuck = std::make_shared<TestChannel>("exec-held", true, 4u << 20);
    Serve(stuck, cfg, base::Logger());
    stuck->Deliver(StartMsg({"@claude-bridge"}, "held", 0, false, dir.path()));
    ASSERT_FALSE(Read(*stuck, [](const Seen& x) { return !x.batches.empty(); }).batches.empty());
    // The client's buffer fills; the process is held back soon after.
    ASSERT_TRUE(WaitUntil([&] { return stuck->AskedWhenFull() || Ended(reg, "held"); }));
    if (c.stop_chats) {
      EXPECT_EQ(reg.StopChats(), 1);
    }
    EXPECT_TRUE(WaitUntil([&] { return Ended(reg, "held"); })) << "the held process was not ended";
    ASSERT_TRUE(stuck->Close());
  }
}

TEST(ExecSessions, AReattachDuringAFloodJoinsReplayAndLiveFrames) {
  // The first client reads a little and goes; the second attaches and at
  // once lets the process write the rest, which streams while the replay of
  // the first part goes out. Every frame must come exactly once: also when
  // the buffer is small and the replay is read from it a little at a time,
  // so that the process must wait for the replay.
  Limits small;
  small.replay_bytes = 1u << 20;
  small.replay_in_flight = 32u << 10;
  struct Case {
    const char* name;
    Limits limits;
    int first_part;
  } cases[] = {
      {"the product's limits", Limits{}, 500000},
      {"a small buffer and small shares", small, 100000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sessions reg(c.limits);
    std::string want;
    for (int i = 1; i <= 1000000; ++i) want += std::to_string(i) + "\n";
    const std::string script = "seq 1 " + std::to_string(c.first_part) + "; read go; seq " +
                               std::to_string(c.first_part + 1) + " 1000000";
    Client a(reg, {"sh", "-c", script}, "flood");
    Seen seen_a = Read(*a.ch, [](const Seen& s) { return s.out.size() > (64u << 10); });
    ASSERT_TRUE(seen_a.Contiguous());
    ASSERT_TRUE(a.ch->Close());
    Client b(reg, {"seq"}, "flood", seen_a.seqs.back());
    b.ch->Deliver(InputMsg("go\n"));
    Seen seen_b = Read(*b.ch, [](const Seen& s) { return s.exit.has_value(); });
    EXPECT_TRUE(seen_b.errors.empty());
    ASSERT_FALSE(seen_b.batches[0].full_resync());
    EXPECT_TRUE(seen_b.Contiguous());
    EXPECT_EQ(seen_b.seqs.front(), seen_a.seqs.back() + 1);
    EXPECT_TRUE(seen_a.out + seen_b.out == want) << "output lost, repeated or reordered";
  }
}

TEST(ExecSessions, WatchInputAndEnd) {
  Sessions reg;
  Client a(reg, {"sh", "-c", "read l; echo \"got $l\"; echo oops >&2"}, "w");
  a.Replay();
  std::mutex mu;
  std::string watched;
  std::atomic<int> exits{0};
  auto stop = reg.Watch("w", [&](std::string_view p) { std::lock_guard l(mu); watched += p; }, [&] { exits++; });
  ASSERT_TRUE(stop);
  ASSERT_TRUE(reg.WriteInput("w", "hello"));
  ASSERT_TRUE(WaitUntil([&] { return Ended(reg, "w"); }));
  EXPECT_TRUE(WaitUntil([&] { return exits == 1; }));
  {
    std::lock_guard l(mu);
    EXPECT_EQ(watched, "got hello\n");
  }
  // An ended session: stored standard output (never the errors), then the end.
  std::string late;
  int late_exits = 0;
  auto again = reg.Watch("w", [&](std::string_view p) { late += p; }, [&] { late_exits++; });
  ASSERT_TRUE(again);
  EXPECT_EQ(late, "got hello\n");
  EXPECT_EQ(late_exits, 1);

  auto write = reg.WriteInput("w", "more");
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error().message(), "the turn has ended");
  EXPECT_TRUE(reg.CloseInput("w"));
  for (auto err : {reg.WriteInput("nope", "x").error().message(), reg.CloseInput("nope").error().message(),
                   reg.Watch("nope", nullptr, nullptr).error().message()}) {
    EXPECT_EQ(err, "no such session");
  }
  EXPECT_TRUE(WaitUntil([&] { return reg.ActiveCount() == 0; }));
}

TEST(ExecSessions, RunningSessionsShareOneReplayBudget) {
  Limits lim;
  lim.replay_bytes = 64u << 10;
  lim.running_budget = 128u << 10;  // two sessions' worth
  Sessions reg(lim);
  const size_t kOut = 200000;
  const std::vector<std::string> ids = {"r1", "r2", "r3", "r4"};
  for (const auto& id : ids) {
    Client a(reg, {"sh", "-c", "head -c " + std::to_string(kOut) + " /dev/zero; exec cat"}, id);
    Seen s = Read(*a.ch, [&](const Seen& x) { return x.out.size() >= kOut; });
    ASSERT_EQ(s.out.size(), kOut);
    ASSERT_TRUE(a.ch->Close());
  }
  // What each still holds, from a full replay: the echo of a marker ends it.
  auto held = [&](const std::string& id) {
    Client b(reg, {"cat"}, id);
    b.ch->Deliver(InputMsg("end of replay\n"));  // taken after the attach's replay
    Seen s = Read(*b.ch, [](const Seen& x) { return x.out.ends_with("end of replay\n"); });
    EXPECT_TRUE(b.ch->Close());
    return s.out.size() - std::string_view("end of replay\n").size();
  };
  size_t total = 0;
  for (const auto& id : ids) {
    SCOPED_TRACE(id);
    const size_t h = held(id);
    EXPECT_GT(h, 0u) << "every session keeps its latest output";
    total += h;
  }
  EXPECT_LE(total, lim.running_budget + 4 * 64) << "four running sessions hold more than their budget";

  // Ended sessions leave the budget to those still running.
  for (const auto& id : {"r1", "r2", "r3"}) {
    ASSERT_TRUE(reg.CloseInput(id));
    ASSERT_TRUE(WaitUntil([&] { return Ended(reg, id); }));
  }
  Client c(reg, {"cat"}, "r4");
  c.Replay();
  c.ch->Deliver(InputMsg(std::string(kOut, 'y') + "\n"));
  Read(*c.ch, [&](const Seen& x) { return x.out.size() > kOut; });
  ASSERT_TRUE(c.ch->Close());
  EXPECT_GT(held("r4"), lim.running_budget / 4 + (8u << 10)) << "the last running session is still held to a quarter";
  ASSERT_TRUE(reg.CloseInput("r4"));
}

TEST(ExecSessions, EndedSessionsBeyondTheBudgetGoOldestFirst) {
  Limits lim;
  lim.done_budget = 10000;  // each session below stores about 6 KB
  Sessions reg(lim);
  const std::vector<std::string> ids = {"old", "mid", "new"};
  for (const auto& id : ids) {
    Client c(reg, {"head", "-c", "6000", "/dev/zero"}, id);
    Read(*c.ch, [](const Seen& s) { return s.exit.has_value(); });
    ASSERT_TRUE(WaitUntil([&] { return Ended(reg, id); }));
  }
  auto known = [&](const std::string& id) { return reg.Watch(id, nullptr, nullptr).has_value(); };
  // A session counts as ended a moment before its end is booked against
  // the budget, so the eviction it causes is waited for.
  EXPECT_TRUE(WaitUntil([&] { return !known("old") && !known("mid"); }));
  EXPECT_TRUE(known("new")) << "the most recently ended session always stays";
}

TEST(ExecSessions, Queries) {
  Sessions reg;
  testsupport::TempDir dir;
  const std::string proj = dir.Join("proj");
  ASSERT_EQ(::mkdir(proj.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((proj + "/app").c_str(), 0700), 0);
  Config cfg;
  cfg.Enabled = true;
  cfg.sessions = &reg;
  cfg.ResolveCwd = [](const std::string& c) -> base::Result<std::string> { return c; };
  cfg.BridgePath = dir.Write("bridge.mjs", "process.stdin.resume()");
  struct Start {
    std::string id, cwd;
    std::vector<std::string> argv;
  } starts[] = {
      {"chat1", proj + "/app", {"@claude-bridge"}},
      {"chat2", dir.path(), {"@claude-bridge"}},
      {"plain", proj, {"cat"}},
  };
  std::vector<std::shared_ptr<TestChannel>> chans;
  for (auto& s : starts) {
    auto ch = std::make_shared<TestChannel>();
    Serve(ch, cfg, base::Logger());
    ch->Deliver(StartMsg(s.argv, s.id, 0, false, s.cwd));
    Read(*ch, [](const Seen& x) { return !x.batches.empty(); });
    chans.push_back(ch);
  }
  EXPECT_EQ(reg.ActiveCount(), 3);
  auto dirs = reg.ActiveDirs();
  std::sort(dirs.begin(), dirs.end());
  EXPECT_EQ(dirs, (std::vector<std::string>{dir.path(), proj, proj + "/app"}));
  EXPECT_EQ(reg.ActiveChats(), std::make_pair(2, 0));
  EXPECT_EQ(reg.ChatsWorkingIn({proj}), 1);
  EXPECT_EQ(reg.ChatsWorkingIn({proj + "/ap"}), 0) << "a folder's prefix is not the folder";
  EXPECT_EQ(reg.ChatsWorkingIn({"", proj, proj + "/app", dir.path()}), 2);
  EXPECT_EQ(reg.RunningChats().size(), 2u);

  EXPECT_EQ(reg.StopChatsIn({"", proj + "/ap", dir.path() + "/nothing"}), std::vector<std::string>{});
  EXPECT_EQ(reg.StopChatsIn({proj}), std::vector<std::string>{"chat1"});
  EXPECT_TRUE(WaitUntil([&] { return Ended(reg, "chat1"); }));
  EXPECT_TRUE(reg.SessionRunning("chat2")) << "a chat outside the folder was stopped";
  EXPECT_EQ(reg.StopChats(), 1);
  EXPECT_TRUE(WaitUntil([&] { return Ended(reg, "chat2"); }));
  EXPECT_TRUE(reg.SessionRunning("plain")) << "a session that is not a chat was stopped";
  // Ended a moment before the end is booked, which is when it stops counting.
  EXPECT_TRUE(WaitUntil([&] { return reg.ActiveCount() == 1; })) << reg.ActiveCount();
  ASSERT_TRUE(reg.CloseInput("plain"));
  EXPECT_TRUE(WaitUntil([&] { return Ended(reg, "plain"); }));
}

}  // namespace
}  // namespace quenlor::exec

namespace quenlor::exec {
namespace {

TEST(ExecSessions, AProcessPastTheLongestRunIsKilled) {
  Limits lim;
  lim.max_run = std::chrono::milliseconds(200);
  Sessions reg(lim);
  Client a(reg, {"sleep", "1000"}, "long");
  Seen s = Read(*a.ch, [](const Seen& x) { return x.exit.has_value(); });
  EXPECT_EQ(s.exit, -1);
  // The exit frame goes out a moment before the session is marked ended.
  EXPECT_TRUE(WaitUntil([&] { return !reg.SessionRunning("long"); }));
}

}  // namespace
}  // namespace quenlor::exec
