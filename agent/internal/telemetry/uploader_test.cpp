#include "pkg/base/format.h"
#include "agent/internal/telemetry/uploader.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

#include "agent/internal/telemetry/telemetry.h"
#include "agent/internal/telemetry/test_peer.h"
#include "pkg/base/file.h"
#include "pkg/base/json.h"
#include "pkg/base/strings.h"
#include "testsupport/tempdir.h"

namespace quenlor::telemetry {
namespace {

using namespace std::chrono_literals;
using testsupport::TempDir;
using testsupport::WaitUntil;

TEST(Enqueue, DoorRules) {
  TempDir dir;
  auto u = Uploader::New(At(dir.path()));
  UploaderPeer peer(*u);
  u->enqueue(Ev("Bad"));
  u->enqueue(Ev(""));
  u->enqueue(Ev("m.nothing", "metric"));  // a metric without a value
  Event nan = Ev("m.nan", "metric");
  nan.value = std::nan("");
  u->enqueue(nan);
  Event ok = Ev("m.ok", "metric");
  ok.value = 2.5;
  u->enqueue(ok);
  u->enqueue(Ev("ev.a"));
  auto q = peer.queue();
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(q[0].name, "m.ok");
  EXPECT_EQ(q[0].seq, 1);
  EXPECT_GT(q[0].ts, 0);
  EXPECT_EQ(q[1].seq, 2);
}

TEST(Enqueue, CapsAtAThousandOldestNonErrorsFirst) {
  TempDir dir;
  auto u = Uploader::New(At(dir.path()));
  UploaderPeer peer(*u);
  u->enqueue(Err("e.first", "f0"));
  for (int i = 0; i < 1000; ++i) u->enqueue(Ev("ev.n"));
  auto q = peer.queue();
  ASSERT_EQ(q.size(), 1000u);
  EXPECT_EQ(q[0].name, "e.first");  // the error stayed
  EXPECT_EQ(q[1].seq, 3);           // the oldest plain event (seq 2) went

  TempDir dir2;
  auto v = Uploader::New(At(dir2.path()));
  for (int i = 0; i < 1001; ++i) v->enqueue(Err("e.n", base::Format("f%d", i)));
  q = UploaderPeer(*v).queue();
  ASSERT_EQ(q.size(), 1000u);
  EXPECT_EQ(q[0].seq, 2);
}

TEST(Enqueue, MergesEqualErrors) {
  TempDir dir;
  auto u = Uploader::New(At(dir.path()));
  u->enqueue(Err("e.x", "abc", true));
  u->enqueue(Err("e.x", "abc", false));
  u->enqueue(Err("e.y", "abc"));  // another name
  u->enqueue(Err("e.x", ""));     // no fingerprint
  auto q = UploaderPeer(*u).queue();
  ASSERT_EQ(q.size(), 3u);
  EXPECT_EQ(q[0].error->count, 2);
  EXPECT_TRUE(q[0].error->fatal);
  EXPECT_EQ(q[1].seq, 2);
  EXPECT_EQ(q[2].seq, 3);
}

TEST(Sampling, OneSessionKeepsAllOfANameOrNone) {
  EXPECT_EQ(sampleHash("s1", "ev.a"), 2203274071u);  // 0.51 of the range
  std::map<std::string, double, std::less<>> table = {{"ev.a", 0.6}, {"ev.b", 0.02}, {"ev.off", 0}, {"ev.all", 1}};
  struct Case {
    std::string name, t;
    bool pass;
    double sr;
  } cases[] = {
      {"ev.a", "event", true, 0.6},  // 0.6 > 0.513
      {"ev.b", "event", false, 0},  // 0.02 < 0.0296
      {"ev.off", "event", false, 0},
      {"ev.off", "error", true, 0},
      {"ev.all", "event", true, 0},
      {"ev.other", "metric", true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + c.t);
    Event e = Ev(c.name, c.t);
    bool pass = applySample(e, table, "s1");
    EXPECT_EQ(pass, c.pass);
    EXPECT_EQ(e.sr, c.sr);
  }
}

TEST(Enqueue, FiftiethEventWakesTheLoopUnlessBackingOff) {
  TempDir dir;
  auto u = Uploader::New(At(dir.path()));
  UploaderPeer peer(*u);
  for (int i = 0; i < 49; ++i) u->enqueue(Ev("ev.n"));
  EXPECT_FALSE(peer.kicked());
  u->enqueue(Ev("ev.n"));
  EXPECT_TRUE(peer.kicked());
}

TEST(Persist, OwnerWritesTheQueueOthersSpool) {
  TempDir dir;
  auto owner = Uploader::New(At(dir.path()));
  auto other = Uploader::New(At(dir.path()));
  ASSERT_TRUE(owner->owns());
  ASSERT_FALSE(other->owns());

  owner->enqueue(Ev("ev.owner"));
  owner->Persist();
  auto lines = Lines(dir.Join("queue.jsonl"));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["event"]["name"], "ev.owner");
  EXPECT_EQ(lines[0]["client"]["session_id"], owner->client().session_id);
  EXPECT_EQ(lines[0]["client"]["kind"], "agent");
  EXPECT_EQ(lines[0]["client"]["platform"], "linux");
  EXPECT_EQ(UploaderPeer(*owner).queue().size(), 1u);  // the owner keeps its queue

  other->enqueue(Ev("ev.other"));
  other->enqueue(Ev("ev.other"));
  other->Persist();
  other->Persist();  // nothing more to hand over
  const std::string spool = dir.Join("spool/agent-" + other->client().session_id + ".jsonl");
  EXPECT_EQ(Lines(spool).size(), 2u);
  EXPECT_TRUE(UploaderPeer(*other).queue().empty());

  // With nothing queued, the owner's file goes.
  owner->Close();
  auto again = Uploader::New(At(dir.path()));  // now the owner: adopts the queue into the spool
  ASSERT_TRUE(again->owns());
  EXPECT_FALSE(base::FileExists(dir.Join("queue.jsonl")));
  again->Persist();
  EXPECT_FALSE(base::FileExists(dir.Join("queue.jsonl")));
}

TEST(Ownership, TwoProcessesCompete) {
  TempDir dir;
  {
    // The helper owns the folder; this process hands its events over.
    Helper h({"own", dir.path()});
    ASSERT_EQ(h.ReadLine(), "owner");
    auto u = Uploader::New(At(dir.path()));
    EXPECT_FALSE(u->owns());
    u->enqueue(Ev("ev.handed"));
    base::Stop stop;
    std::thread loop([&] { u->Run(stop); });
    const std::string spool = dir.Join("spool/agent-" + u->client().session_id + ".jsonl");
    EXPECT_TRUE(WaitUntil([&] { return Lines(spool).size() == 1; }));
    EXPECT_EQ(h.Finish(), 0);
    // The next wake-up takes over the folder.
    for (int i = 0; i < 50; ++i) u->enqueue(Ev("ev.kick"));
    EXPECT_TRUE(WaitUntil([&] { return u->owns(); }));
    stop.Raise();
    loop.join();
  }
  {
    // This process owns it; the helper is turned away.
    auto u = Uploader::New(At(dir.path()));
    ASSERT_TRUE(u->owns());
    Helper h({"own", dir.path()});
    EXPECT_EQ(h.ReadLine(), "not-owner");
    EXPECT_EQ(h.Finish(), 0);
  }
}

TEST(Run, StopsWithAFinalPersistAndShutdownReturns) {
  TempDir dir;
  auto u = Uploader::New(At(dir.path()));  // no API address: every batch is dropped
  base::Stop stop;
  std::thread loop([&] { u->Run(stop); });
  u->Shutdown(0ns);  // not stopped yet: persists and returns
  stop.Raise();
  u->Shutdown(30s);
  loop.join();
  EXPECT_FALSE(u->owns());
  EXPECT_FALSE(base::FileExists(dir.Join("queue.jsonl")));

  // An event queued after the loop ended is handed on, not lost.
  u->enqueue(Ev("ev.late"));
  u->Shutdown(0ns);
  auto late = Lines(dir.Join("spool/agent-" + u->client().session_id + ".jsonl"));
  ASSERT_EQ(late.size(), 1u);
  EXPECT_EQ(late[0]["event"]["name"], "ev.late");
}

TEST(Recover, ReportsTheFaultWritesItAndRethrows) {
  TempDir dir;
  auto u = Start(At(dir.Join("telemetry")));
  u->crumbs().add("INFO before the fault");
  EXPECT_THROW(Recover("desktop.heartbeat", [] { throw std::runtime_error("boom at /home/someone/x"); }),
               std::runtime_error);
  EXPECT_EQ(Recover("fine", [] { return 7; }), 7);
  auto lines = Lines(dir.Join("telemetry/queue.jsonl"));  // on disk at once
  ASSERT_EQ(lines.size(), 1u);
  const auto& e = lines[0]["event"];
  EXPECT_EQ(e["t"], "error");
  EXPECT_EQ(e["name"], "agent_panic");
  EXPECT_EQ(e["props"]["where"], "desktop.heartbeat");
  EXPECT_EQ(e["error"]["type"], "std::runtime_error");
  EXPECT_EQ(e["error"]["message"], "boom at ~/x");
  EXPECT_EQ(e["error"]["fatal"], true);
  EXPECT_EQ(e["error"]["handled"], false);
  EXPECT_EQ(e["error"]["fingerprint"].get<std::string>().size(), 16u);
  EXPECT_FALSE(e["error"]["stack"].get<std::string>().empty());
  EXPECT_EQ(e["error"]["breadcrumbs"][0]["msg"], "INFO before the fault");
}

TEST(Recover, AFaultEndsTheProcessAfterTheReportIsOnDisk) {
  TempDir dir;
  const std::string folder = dir.Join("telemetry");
  EXPECT_DEATH(
      {
        Start(At(folder));
        std::thread t([] { Recover("worker", [] { throw std::logic_error("bad state"); }); });
        t.join();
      },
      "");
  auto lines = Lines(base::JoinPath(folder, "queue.jsonl"));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["event"]["props"]["where"], "worker");
  EXPECT_EQ(lines[0]["event"]["error"]["message"], "bad state");
}

TEST(Track, QueuesThroughTheCurrentUploader) {
  TempDir dir;
  auto u = Start(At(dir.path()));
  Props p = {{"n", 1}, {"email", "a@b.example.com"}};
  Track("ev.tracked", p);
  EXPECT_EQ(std::get<std::string>(p.at("email").get()), "a@b.example.com");
  Metric("m.dur", {}, Since(std::chrono::steady_clock::now() - 1500ms));
  TrackStart("headless");
  auto q = UploaderPeer(*u).queue();
  ASSERT_EQ(q.size(), 3u);
  EXPECT_EQ(std::get<std::string>(q[0].props.at("email").get()), "<email>");
  EXPECT_EQ(q[1].t, "metric");
  EXPECT_GE(*q[1].value, 1500);
  EXPECT_EQ(*q[1].value, std::floor(*q[1].value));
  EXPECT_EQ(q[2].name, "agent_start");
  EXPECT_EQ(std::get<std::string>(q[2].props.at("os").get()), "linux");
  EXPECT_EQ(std::get<std::string>(q[2].props.at("arch").get()), "amd64");
  EXPECT_EQ(std::get<std::string>(q[2].props.at("host").get()), "headless");
  EXPECT_GT(std::get<int64_t>(q[2].props.at("cpus").get()), 0);
}

}  // namespace
}  // namespace quenlor::telemetry
