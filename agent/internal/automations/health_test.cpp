#include "agent/internal/automations/health.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/fd.h"
#include "pkg/httpc/httpc.h"
#include "testsupport/closed_port.h"
#include "testsupport/stalled_listener.h"
#include "testsupport/loopback_server.h"
#include "testsupport/standin.h"
#include "testsupport/tempdir.h"

namespace quenlor::automations {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using std::chrono::nanoseconds;
using testsupport::StandIn;
using testsupport::WaitUntil;
using Reply = StandIn::Reply;

const Time kT0 = FromUnixMs(1'767'000'000'000);

struct Recorder {
  std::mutex mu;
  std::vector<Event> events;
  EmitFunc emit() {
    return [this](Event ev) {
      std::lock_guard lock(mu);
      events.push_back(std::move(ev));
    };
  }
  std::vector<Event> all() {
    std::lock_guard lock(mu);
    return events;
  }
};

TEST(HumanDur, ShortTexts) {
  struct Case {
    nanoseconds d;
    const char* want;
  } cases[] = {
      {0s, "0s"},           {45s, "45s"},          {59900ms, "59s"},      {60s, "1m"},
      {61s, "1m"},          {5min + 40s, "5m"},    {59min + 59s, "59m"},  {1h, "1h00m"},
      {1h + 30min, "1h30m"}, {25h + 5min + 59s, "25h05m"}, {100h, "100h00m"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(humanDur(c.d), c.want);
  }
}

TEST(Health, EmitsOnlyAtTheTransitions) {
  Health h("api");
  Recorder rec;
  json extra = {{"port", 8080}};
  h.observe(true, "fine", kT0, rec.emit());  // up and up: nothing
  h.observe(false, "connection refused\n  retry later", kT0 + 1s, rec.emit(), extra);
  h.observe(false, "still refused", kT0 + 2s, rec.emit());
  // Down for 5m39.6s, counted as 340 seconds.
  h.observe(true, "HTTP 200 in 3ms", kT0 + 1s + 5min + 39600ms, rec.emit(), extra);
  h.observe(true, "HTTP 200 in 2ms", kT0 + 6min, rec.emit());

  auto evs = rec.all();
  ASSERT_EQ(evs.size(), 2u);
  EXPECT_EQ(evs[0].Kind, "down");
  EXPECT_EQ(evs[0].Summary, "api is down: connection refused retry later");
  EXPECT_EQ(evs[0].Text, "connection refused\n  retry later");
  EXPECT_EQ(evs[0].Data, R"({"detail":"connection refused\n  retry later","port":8080,"status":"down"})");
  EXPECT_EQ(evs[1].Kind, "recovered");
  EXPECT_EQ(evs[1].Summary, "api back up after 5m");
  EXPECT_EQ(evs[1].Text, "HTTP 200 in 3ms");
  EXPECT_EQ(evs[1].Data, R"({"detail":"HTTP 200 in 3ms","downForSec":340,"port":8080,"status":"recovered"})");
  EXPECT_FALSE(h.down());
  EXPECT_EQ(h.downSince(), Time{});
}

TEST(Health, LongDetailMakesAShortSummary) {
  Health h("web");
  Recorder rec;
  // The one-line detail is 394 bytes: its first 199 are kept.
  std::string detail = std::string(190, 'x') + "\n \xe2\x82\xac " + std::string(200, 'y');
  h.observe(false, detail, kT0, rec.emit());
  auto evs = rec.all();
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].Text, detail);
  EXPECT_EQ(evs[0].Summary, "web is down: " + std::string(190, 'x') + " \xe2\x82\xac " + std::string(4, 'y') + "…");

  // A cut inside a character moves back to its start.
  Health g("web");
  Recorder rec2;
  g.observe(false, std::string(198, 'x') + "\xe2\x82\xac" + "zz", kT0, rec2.emit());
  ASSERT_EQ(rec2.all().size(), 1u);
  EXPECT_EQ(rec2.all()[0].Summary, "web is down: " + std::string(198, 'x') + "…");
}

TEST(Health, ConcurrentObserversSeeOneTransitionEach) {
  Health h("svc");
  Recorder rec;
  auto run = [&](bool ok) {
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; t++)
      ts.emplace_back([&, ok] {
        for (int i = 0; i < 300; i++) h.observe(ok, ok ? "up" : "down", kT0 + 10s, rec.emit());
      });
    for (auto& t : ts) t.join();
  };
  run(false);
  run(true);
  auto evs = rec.all();
  ASSERT_EQ(evs.size(), 2u);
  EXPECT_EQ(evs[0].Kind, "down");
  EXPECT_EQ(evs[1].Kind, "recovered");
}

TEST(Health, RestoredFromTheStoredState) {
  struct Case {
    const char* name;
    bool down;
    int64_t since_ms;
    bool want_down;
    Time want_since;
  } cases[] = {
      {"up", false, 0, false, Time{}},
      {"up with a stale start", false, UnixMs(kT0), false, Time{}},
      {"down", true, UnixMs(kT0), true, kT0},
      {"down without a start", true, 0, true, Time{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Automation a;
    a.Name = "db";
    a.St.Down = c.down;
    a.St.DownSince = c.since_ms;
    Health h = restoredHealth(a);
    EXPECT_EQ(h.down(), c.want_down);
    EXPECT_EQ(h.downSince(), c.want_since);
  }

  // A restart while down emits no second "down", and counts from the stored start.
  Automation a;
  a.Name = "db";
  a.St.Down = true;
  a.St.DownSince = UnixMs(kT0);
  Health h = restoredHealth(a);
  Recorder rec;
  h.observe(false, "refused", kT0 + 1h, rec.emit());
  h.observe(true, "open", kT0 + 1h + 30min, rec.emit());
  auto evs = rec.all();
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].Summary, "db back up after 1h30m");
  EXPECT_EQ(json::parse(evs[0].Data)["downForSec"], 5400);
}

TEST(CheckClock, OnlyForLongIntervalsAndPacesTheFirstCheck) {
  Automation a;
  a.ID = "a_12345678";
  auto store = [](int64_t) {};
  EXPECT_FALSE(newCheckClock(299s, a, store).has_value());
  EXPECT_FALSE(newCheckClock(600s, a, nullptr).has_value());
  auto fresh = newCheckClock(300s, a, store);
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ(fresh->id, "a_12345678");
  EXPECT_EQ(fresh->every, 300s);
  EXPECT_EQ(fresh->last, Time{});

  struct Case {
    const char* name;
    int64_t last_ms;  // 0: never
    nanoseconds want;
  } cases[] = {
      {"never checked", 0, 0s},
      {"checked 200s ago", UnixMs(kT0 - 200s), 400s},
      {"checked in the future", UnixMs(kT0 + 5s), 600s},
      {"checked an interval ago", UnixMs(kT0 - 600s), 0s},
      {"checked long ago", UnixMs(kT0 - 48h), 0s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    a.St.LastCheckAt = c.last_ms;
    auto clock = newCheckClock(600s, a, store);
    ASSERT_TRUE(clock.has_value());
    EXPECT_EQ(firstWait(&*clock, kT0), c.want);
  }
  EXPECT_EQ(firstWait(nullptr, kT0), 0s);

  std::vector<int64_t> stored;
  auto clock = newCheckClock(600s, a, [&](int64_t ms) { stored.push_back(ms); });
  mark(&*clock, kT0 + 1500ms);
  EXPECT_EQ(stored, std::vector<int64_t>{UnixMs(kT0) + 1500});
  EXPECT_EQ(clock->last, kT0 + 1500ms);
  mark(nullptr, kT0);  // nothing to store
}

// Time that moves only when runHealth waits; the waits are recorded, and
// once the script of check results is used up the next wait is stopped.
struct FakeTime {
  std::mutex mu;
  Time now = kT0;
  std::vector<nanoseconds> waits;
  std::vector<base::Result<std::string>> script;
  size_t next = 0;
  std::vector<Time> checked_at;

  Clock clock() {
    return Clock{.now = [this] {
                   std::lock_guard lock(mu);
                   return now;
                 },
                 .sleep = [this](const base::Stop& stop, nanoseconds d) {
                   std::lock_guard lock(mu);
                   waits.push_back(d);
                   if (stop.Raised() || next >= script.size()) return false;
                   if (d > 0s) now += std::chrono::duration_cast<Time::duration>(d);
                   return true;
                 }};
  }
  CheckFunc check() {
    return [this](const base::Stop&) -> base::Result<std::string> {
      std::lock_guard lock(mu);
      checked_at.push_back(now);
      now += 1s;  // a check takes a moment
      return script.at(next++);
    };
  }
};

base::Result<std::string> Bad(std::string msg) { return base::Fail(std::move(msg)); }
base::Result<std::string> Unknown() { return base::Fail(errCheckUnknown().Wrap("list processes")); }

TEST(RunHealth, ChecksAtOnceThenEveryIntervalAndDropsUnknownResults) {
  Automation a;
  a.Name = "api";
  FakeTime ft;
  ft.script = {Unknown(), Bad("connection refused"), Bad("still refused"), Unknown(), std::string("HTTP 200 in 4ms"),
               std::string("HTTP 200 in 3ms")};
  Recorder rec;
  base::Stop stop;
  auto st = runHealth(stop, a, 60s, nullptr, ft.check(), rec.emit(), ft.clock());
  ASSERT_TRUE(st.has_value());

  EXPECT_EQ(ft.next, 6u);
  std::vector<nanoseconds> want_waits = {0s, 60s, 60s, 60s, 60s, 60s, 60s};
  EXPECT_EQ(ft.waits, want_waits);
  auto evs = rec.all();
  ASSERT_EQ(evs.size(), 2u);
  EXPECT_EQ(evs[0].Kind, "down");
  EXPECT_EQ(evs[0].Summary, "api is down: connection refused");
  EXPECT_EQ(evs[0].Text, "connection refused");
  // Down at the end of the second check (61s after the start of the first,
  // plus its second), up at the end of the fifth: 183s.
  EXPECT_EQ(evs[1].Kind, "recovered");
  EXPECT_EQ(evs[1].Summary, "api back up after 3m");
  EXPECT_EQ(json::parse(evs[1].Data)["downForSec"], 183);
  EXPECT_EQ(json::parse(evs[1].Data)["detail"], "HTTP 200 in 4ms");
}

TEST(RunHealth, ClockKeepsThePaceAcrossRestarts) {
  Automation a;
  a.ID = "a_00000001";
  a.Name = "nightly";
  a.St.LastCheckAt = UnixMs(kT0 - 200s);
  std::vector<int64_t> stored;
  auto clock = newCheckClock(600s, a, [&](int64_t ms) { stored.push_back(ms); });
  ASSERT_TRUE(clock.has_value());
  FakeTime ft;
  ft.script = {std::string("ok"), Bad("down")};
  Recorder rec;
  base::Stop stop;
  ASSERT_TRUE(runHealth(stop, a, 600s, &*clock, ft.check(), rec.emit(), ft.clock()).has_value());

  ASSERT_GE(ft.waits.size(), 2u);
  EXPECT_EQ(ft.waits[0], 400s);
  EXPECT_EQ(ft.waits[1], 600s);
  ASSERT_EQ(ft.checked_at.size(), 2u);
  EXPECT_EQ(ft.checked_at[0], kT0 + 400s);
  // Each check is marked when it has ended.
  EXPECT_EQ(stored, (std::vector<int64_t>{UnixMs(kT0 + 401s), UnixMs(kT0 + 1002s)}));
  ASSERT_EQ(rec.all().size(), 1u);
  EXPECT_EQ(rec.all()[0].Kind, "down");
}

TEST(RunHealth, StoredDownStateCarriesOver) {
  Automation a;
  a.Name = "db";
  a.St.Down = true;
  a.St.DownSince = UnixMs(kT0 - 100s);
  FakeTime ft;
  ft.script = {Bad("refused"), std::string("open")};
  Recorder rec;
  base::Stop stop;
  ASSERT_TRUE(runHealth(stop, a, 60s, nullptr, ft.check(), rec.emit(), ft.clock()).has_value());
  auto evs = rec.all();
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].Kind, "recovered");
  EXPECT_EQ(evs[0].Summary, "db back up after 2m");  // 100s before the start, 62s after
  EXPECT_EQ(json::parse(evs[0].Data)["downForSec"], 162);
}

TEST(RunHealth, StopDuringACheckObservesNothing) {
  Automation a;
  a.Name = "api";
  a.ID = "a_00000002";
  std::vector<int64_t> stored;
  auto clock = newCheckClock(300s, a, [&](int64_t ms) { stored.push_back(ms); });
  FakeTime ft;
  base::Stop stop;
  int calls = 0;
  CheckFunc check = [&](const base::Stop& s) -> base::Result<std::string> {
    calls++;
    s.Raise();
    return base::Fail("canceled");
  };
  Recorder rec;
  ft.script = {std::string("unused")};
  ASSERT_TRUE(runHealth(stop, a, 300s, &*clock, check, rec.emit(), ft.clock()).has_value());
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(rec.all().empty());
  EXPECT_EQ(stored.size(), 1u);  // the check was still marked
  EXPECT_EQ(ft.waits.size(), 1u);  // only the first wait

  // Stopped before it starts: no check at all.
  base::Stop stopped;
  stopped.Raise();
  calls = 0;
  ASSERT_TRUE(runHealth(stopped, a, 300s, nullptr, check, rec.emit(), Clock{}).has_value());
  EXPECT_EQ(calls, 0);
}

TEST(RunHealth, StopEndsTheWaitAtOnce) {
  Automation a;
  a.Name = "api";
  base::Stop stop;
  std::atomic<int> calls{0};
  CheckFunc check = [&](const base::Stop&) -> base::Result<std::string> {
    calls++;
    return std::string("fine");
  };
  Recorder rec;
  std::thread runner([&] { (void)runHealth(stop, a, 3600s, nullptr, check, rec.emit(), Clock{}); });
  ASSERT_TRUE(WaitUntil([&] { return calls.load() == 1; }));
  stop.Raise();
  runner.join();  // an hour's wait would hang the test here
  EXPECT_EQ(calls.load(), 1);
  EXPECT_TRUE(rec.all().empty());
}

// --- the web check ---

bool LatencyDetail(const std::string& detail, int status) {
  // Whole milliseconds below a second, at most three decimals from a second on.
  return RE2::FullMatch(detail, "HTTP " + std::to_string(status) + R"( in (\d+ms|(\d+h)?(\d+m)?\d+(\.\d{1,3})?s))");
}

TEST(CheckHTTP, JudgesStatusAndBody) {
  StandIn server;
  testsupport::ClosedPort closed;
  server.Route("GET", "/ok", [](const StandIn::Request&) { return Reply(200, "all ready"); });
  server.Route("*", "/method", [](const StandIn::Request& r) { return Reply(r.method == "POST" ? 204 : 405); });
  server.Route("GET", "/missing", [](const StandIn::Request&) { return Reply(404, "no"); });
  server.Route("GET", "/broken", [](const StandIn::Request&) { return Reply(500, "oops"); });
  server.Route("GET", "/moved", [](const StandIn::Request&) { return Reply(301, "", {{"Location", "/ok"}}); });
  server.Route("GET", "/seeother", [](const StandIn::Request&) { return Reply(303, "see"); });
  server.Route("GET", "/to-ftp", [&](const StandIn::Request&) {
    return Reply(302, "", {{"Location", "ftp://127.0.0.1:" + std::to_string(closed.Port()) + "/x"}});
  });
  server.Route("GET", "/to-file", [](const StandIn::Request&) { return Reply(302, "", {{"Location", "file:///etc/hostname"}}); });
  server.Route("GET", "/loop", [](const StandIn::Request&) { return Reply(302, "", {{"Location", "/loop"}}); });
  const std::string big(2 << 20, 'b');
  server.Route("GET", "/big-early", [&](const StandIn::Request&) { return Reply(200, "needle" + big); });
  server.Route("GET", "/big-late", [&](const StandIn::Request&) { return Reply(200, big + "needle"); });
  server.Script("GET", "/cut", {Reply::CutOff("ready and then", 50)});

  struct Case {
    const char* name;
    Source src;
    int ok_status;      // > 0: passes with "HTTP <ok_status> in <latency>"
    std::string error;  // otherwise: the error's text, or its start when it ends in "..."
  } cases[] = {
      {"plain get", {.URL = server.URL() + "/ok"}, 200, ""},
      {"method in any case", {.URL = server.URL() + "/method", .Method = "post"}, 204, ""},
      {"not found", {.URL = server.URL() + "/missing"}, 0, "HTTP 404"},
      {"server error", {.URL = server.URL() + "/broken"}, 0, "HTTP 500"},
      {"a 3xx answer passes", {.URL = server.URL() + "/seeother"}, 303, ""},
      {"expected status", {.URL = server.URL() + "/missing", .ExpectStatus = 404}, 404, ""},
      {"unexpected status", {.URL = server.URL() + "/ok", .ExpectStatus = 404}, 0, "HTTP 200 (expected 404)"},
      {"redirect followed", {.URL = server.URL() + "/moved", .BodyContains = "ready"}, 200, ""},
      {"body holds the text", {.URL = server.URL() + "/ok", .BodyContains = "ready"}, 200, ""},
      {"body lacks the text", {.URL = server.URL() + "/ok", .BodyContains = "\"done\""}, 0,
       "response body doesn't contain \"\\\"done\\\"\""},
      {"big body judged by its start", {.URL = server.URL() + "/big-early", .BodyContains = "needle"}, 200, ""},
      {"past the first MiB is not read", {.URL = server.URL() + "/big-late", .BodyContains = "needle"}, 0,
       "response body doesn't contain \"needle\""},
      {"a cut-off body counts as read", {.URL = server.URL() + "/cut", .BodyContains = "ready"}, 200, ""},
      {"redirect to ftp refused", {.URL = server.URL() + "/to-ftp"}, 0, "request failed: GET " + server.URL() + "/to-ftp: ..."},
      {"redirect to a file refused", {.URL = server.URL() + "/to-file"}, 0, "request failed: GET " + server.URL() + "/to-file: ..."},
      {"endless redirects", {.URL = server.URL() + "/loop"}, 0, "request failed: GET " + server.URL() + "/loop: ..."},
      {"nothing listens", {.URL = closed.URL() + "/"}, 0, "request failed: GET " + closed.URL() + "/: couldn't connect to server"},
      {"bad method", {.URL = server.URL() + "/ok", .Method = "GE T"}, 0, "invalid method \"GE T\""},
      {"bad address", {.URL = "http://[::1/x?token=secret"}, 0, "invalid URL http://[::1/x: ..."},
  };
  base::Stop stop;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = checkHTTP(stop, c.src);
    if (c.ok_status > 0) {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_TRUE(LatencyDetail(*r, c.ok_status)) << *r;
      continue;
    }
    ASSERT_FALSE(r.has_value()) << *r;
    const std::string& msg = r.error().message();
    if (c.error.ends_with("...")) {
      EXPECT_TRUE(msg.starts_with(c.error.substr(0, c.error.size() - 3))) << msg;
      EXPECT_GT(msg.size(), c.error.size() - 3) << msg;
    } else {
      EXPECT_EQ(msg, c.error);
    }
  }
  // Every check names itself.
  for (const auto& req : server.Requests()) EXPECT_EQ(req.Header("User-Agent"), "Quenlor-Automations/1");
}

TEST(CheckHTTP, SlowAnswersHitTheTimeLimit) {
  StandIn server;
  server.Route("GET", "/slow", [](const StandIn::Request&) { return Reply(200, "late").After(60s); });
  struct Case {
    int64_t timeout_sec;
    const char* shown;
  } cases[] = {{1, "1s"}, {0, "10s"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    base::Stop stop;
    auto r = checkHTTP(stop, {.URL = server.URL() + "/slow", .TimeoutSec = c.timeout_sec});
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(httpc::kTimeout));
    EXPECT_EQ(r.error().message(), "request failed: GET " + server.URL() + "/slow: timed out after " + c.shown);
  }
}

TEST(CheckHTTP, StopEndsTheCheckAtOnce) {
  StandIn server;
  server.Route("GET", "/slow", [](const StandIn::Request&) { return Reply(200, "late").After(60s); });
  base::Stop stop;
  std::thread raiser([&] {
    WaitUntil([&] { return server.Requests().size() == 1; });
    stop.Raise();
  });
  auto r = checkHTTP(stop, {.URL = server.URL() + "/slow", .TimeoutSec = 120});
  raiser.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(httpc::kCanceled)) << r.error().message();
}

// --- the port check ---

TEST(CheckTCP, OpenAndClosedPorts) {
  testsupport::LoopbackServer v4([](int) {});
  ASSERT_TRUE(v4.ok());
  testsupport::ClosedPort closed;
  base::Stop stop;
  auto open = checkTCP(stop, {.Host = "127.0.0.1", .Port = v4.port()});
  ASSERT_TRUE(open.has_value()) << open.error().message();
  EXPECT_EQ(*open, "127.0.0.1:" + std::to_string(v4.port()) + " is open");
  EXPECT_TRUE(WaitUntil([&] { return v4.accepted(); }));

  auto refused = checkTCP(stop, {.Host = "127.0.0.1", .Port = closed.Port()});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "can't connect to 127.0.0.1:" + std::to_string(closed.Port()) + ": connection refused");

  // A name is looked up; its addresses are tried in turn.
  testsupport::LoopbackServer named([](int) {});
  auto by_name = checkTCP(stop, {.Host = "localhost", .Port = named.port()});
  ASSERT_TRUE(by_name.has_value()) << by_name.error().message();
  EXPECT_EQ(*by_name, "localhost:" + std::to_string(named.port()) + " is open");
}

TEST(CheckTCP, BracketsIPv6Hosts) {
  testsupport::LoopbackServer v6(AF_INET6, [](int) {});
  if (!v6.ok()) GTEST_SKIP() << "no IPv6 loopback here";
  base::Stop stop;
  auto open = checkTCP(stop, {.Host = "::1", .Port = v6.port()});
  ASSERT_TRUE(open.has_value()) << open.error().message();
  EXPECT_EQ(*open, "[::1]:" + std::to_string(v6.port()) + " is open");
}

TEST(CheckTCP, GivesUpAfterTenSeconds) {
  testsupport::StalledListener stalled;
  ASSERT_NE(stalled.Port(), 0);
  base::Stop stop;
  auto r = checkTCP(stop, {.TimeoutSec = 1, .Host = "127.0.0.1", .Port = stalled.Port()});  // TimeoutSec is not used
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "can't connect to 127.0.0.1:" + std::to_string(stalled.Port()) + ": timed out after 10s");
}

TEST(CheckTCP, StopEndsTheCheckAtOnce) {
  testsupport::StalledListener stalled;
  ASSERT_NE(stalled.Port(), 0);
  base::Stop stop;
  base::Result<std::string> r;
  std::thread checker([&] { r = checkTCP(stop, {.Host = "127.0.0.1", .Port = stalled.Port()}); });
  ASSERT_TRUE(WaitUntil([&] { return stalled.Waiting() == 1; }));
  stop.Raise();
  checker.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "can't connect to 127.0.0.1:" + std::to_string(stalled.Port()) + ": canceled");
}

}  // namespace
}  // namespace quenlor::automations
