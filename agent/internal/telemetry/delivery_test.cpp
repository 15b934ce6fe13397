#include <sys/stat.h>
#include <sys/time.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "agent/internal/telemetry/telemetry.h"
#include "agent/internal/telemetry/test_peer.h"
#include "pkg/base/file.h"
#include "pkg/base/json.h"
#include "pkg/base/strings.h"
#include "pkg/httpc/httpc.h"
#include "testsupport/closed_port.h"
#include "testsupport/standin.h"
#include "testsupport/tempdir.h"

namespace quenlor::telemetry {
namespace {

using namespace std::chrono_literals;
using testsupport::StandIn;
using testsupport::TempDir;
using testsupport::WaitUntil;
using Reply = StandIn::Reply;

constexpr const char* kPath = "/v1/telemetry";

class Delivery : public ::testing::Test {
 protected:
  Delivery() : server_(TLS()) {
    server_.Route("POST", kPath, [](const StandIn::Request&) { return Reply::JSON(200, R"({"accepted":1})"); });
  }
  static StandIn::Options TLS() {
    StandIn::Options o;
    o.tls = true;
    return o;
  }
  Options Opts(std::string dir = "") {
    Options o;
    o.dir = dir.empty() ? dir_.path() : dir;
    o.api_url = server_.URL() + "/";
    o.device_token = "tok-123";
    o.version = "0.9.0";
    httpc::Client::Options ho;
    ho.caFile = server_.CAFile();
    o.http = std::make_shared<httpc::Client>(ho);
    return o;
  }
  std::vector<StandIn::Request> Posts() { return server_.RequestsTo("POST", kPath); }
  void Answer(std::vector<Reply> replies) { server_.Script("POST", kPath, std::move(replies)); }
  static std::string Body() { return R"({"client":{},"events":[]})"; }

  TempDir dir_;
  StandIn server_;
};

TEST(DeliveryAddress, AnAddressThatIsNoWebOneBacksOffAndLosesNothing) {
  testsupport::ClosedPort closed;
  const std::string hostPort = "127.0.0.1:" + std::to_string(closed.Port());
  for (const std::string& api : {"ws://" + hostPort, "ftp://" + hostPort, hostPort, std::string()}) {
    SCOPED_TRACE(api);
    TempDir dir;
    Options o;
    o.dir = dir.path();
    o.api_url = api;
    auto u = Uploader::New(o);
    UploaderPeer peer(*u);
    for (int i = 0; i < 3; ++i) u->enqueue(Ev("ev.kept"));
    EXPECT_FALSE(peer.flushQueue());
    EXPECT_GT(peer.backoffLeft(), 25s);
    // The batch stays pinned, on disk, to go first once the address works.
    ASSERT_TRUE(peer.pinned());
    auto pinned = base::ParseJSON(*base::ReadFile(dir.Join("pinned.json")));
    ASSERT_TRUE(pinned);
    EXPECT_EQ((*pinned)["events"].size(), 3u);
    EXPECT_EQ(*peer.pinned(), *base::ReadFile(dir.Join("pinned.json")));
  }
}

TEST_F(Delivery, QueueReachesTheServiceOverHTTPS) {
  auto u = Uploader::New(Opts());
  UploaderPeer peer(*u);
  for (int i = 0; i < 3; ++i) u->enqueue(Ev("ev.https"));
  peer.flush();
  auto posts = Posts();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(posts[0].Header("Authorization"), "Bearer tok-123");
  auto body = *base::ParseJSON(posts[0].body);
  EXPECT_EQ(body["client"]["kind"], "agent");
  EXPECT_EQ(body["client"]["version"], "0.9.0");
  ASSERT_EQ(body["events"].size(), 3u);
  EXPECT_EQ(body["events"][2]["seq"], 3);
  EXPECT_TRUE(peer.queue().empty());
  EXPECT_FALSE(peer.pinned());
  EXPECT_FALSE(base::FileExists(dir_.Join("pinned.json")));
  EXPECT_FALSE(base::FileExists(dir_.Join("queue.jsonl")));
}

TEST_F(Delivery, AnEventThatCannotBeEncodedCleanlyDoesNotTakeItsBatch) {
  auto u = Uploader::New(Opts());
  Event bad = Ev("ev.bad");
  bad.props["s"] = "broken \xC3 text \xFF";
  u->enqueue(Ev("ev.good"));
  u->enqueue(bad);
  u->enqueue(Ev("ev.good"));
  UploaderPeer(*u).flush();
  auto posts = Posts();
  ASSERT_EQ(posts.size(), 1u);
  auto body = base::ParseJSON(posts[0].body);
  ASSERT_TRUE(body);
  ASSERT_EQ((*body)["events"].size(), 3u);
  EXPECT_EQ((*body)["events"][1]["props"]["s"], "broken \xEF\xBF\xBD text \xEF\xBF\xBD");
}

TEST_F(Delivery, ServiceSettings) {
  struct Case {
    std::string answer;
    int flush;
  } cases[] = {
      {R"({"accepted":1,"flush_secs":5})", 10},
      {R"({"accepted":1,"flush_secs":7200})", 3600},
      {R"({"accepted":1,"flush_secs":42})", 42},
      {R"({"accepted":1,"flush_secs":0})", 300},
      {R"({"accepted":1,"flush_secs":-4})", 300},
      {R"({"accepted":1})", 300},
      {R"(not json)", 300},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    TempDir dir;
    auto u = Uploader::New(Opts(dir.path()));
    Answer({Reply::JSON(200, c.answer)});
    EXPECT_EQ(UploaderPeer(*u).post(Body()), Outcome::sent);
    EXPECT_EQ(UploaderPeer(*u).flushSecs(), c.flush);
  }
  auto u = Uploader::New(Opts());
  UploaderPeer peer(*u);
  Answer({Reply::JSON(200, R"({"sample":{"ev.rare":0.25}})")});
  EXPECT_EQ(peer.post(Body()), Outcome::sent);
  EXPECT_EQ(peer.sample().at("ev.rare"), 0.25);
}

TEST_F(Delivery, StatusOutcomes) {
  struct Case {
    int status;
    Outcome want;
    bool backoff;
  } cases[] = {
      {200, Outcome::sent, false},        {400, Outcome::dropped, false},     {413, Outcome::dropped, false},
      {402, Outcome::dropped, false},     {418, Outcome::dropped, false},     {499, Outcome::dropped, false},
      {408, Outcome::deferred, true},     {429, Outcome::deferred, true},     {401, Outcome::deferred, true},
      {502, Outcome::deferred, true},     {503, Outcome::deferred, true},     {504, Outcome::deferred, true},
      {500, Outcome::serverError, true},  {501, Outcome::serverError, true},  {599, Outcome::serverError, true},
      {204, Outcome::deferred, true},     {302, Outcome::deferred, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    TempDir dir;
    auto u = Uploader::New(Opts(dir.path()));
    UploaderPeer peer(*u);
    Answer({Reply(c.status, "")});
    EXPECT_EQ(peer.post(Body()), c.want);
    EXPECT_EQ(peer.backoffLeft() > 0ns, c.backoff);
  }
}

TEST_F(Delivery, GoneAnswersDropTheBatchOnTheThirdInARow) {
  auto u = Uploader::New(Opts());
  UploaderPeer peer(*u);
  Answer({Reply(401), Reply(403), Reply(503), Reply(404), Reply(401), Reply(401)});
  EXPECT_EQ(peer.post(Body()), Outcome::deferred);
  EXPECT_EQ(peer.post(Body()), Outcome::deferred);
  EXPECT_EQ(peer.post(Body()), Outcome::deferred);  // 503 starts the count again
  EXPECT_EQ(peer.post(Body()), Outcome::deferred);
  EXPECT_EQ(peer.post(Body()), Outcome::deferred);
  EXPECT_EQ(peer.post(Body()), Outcome::abandoned);
  EXPECT_GT(peer.backoffLeft(), 0ns);
}

TEST_F(Delivery, ServerErrorsCountAgainstThePinnedBatchAcrossRestarts) {
  const std::string body = R"({"client":{"kind":"agent"},"events":[{"t":"event","name":"a","ts":1,"seq":1}]})";
  {
    auto u = Uploader::New(Opts());
    UploaderPeer peer(*u);
    ASSERT_TRUE(peer.setPinned(body));
    Answer({Reply(500), Reply(503), Reply(500)});
    EXPECT_EQ(peer.postPinned(body), Outcome::deferred);
    EXPECT_EQ(peer.postPinned(body), Outcome::deferred);  // 503 does not count
    EXPECT_EQ(peer.postPinned(body), Outcome::deferred);
    EXPECT_EQ(peer.pinRefused(), 2);
    EXPECT_EQ(readRefused(dir_.Join("pinned.refused"), body), 2);
    u->Close();
  }
  auto u = Uploader::New(Opts());
  UploaderPeer peer(*u);
  ASSERT_EQ(peer.pinned(), body);
  EXPECT_EQ(peer.pinRefused(), 2);
  Answer({Reply(500), Reply(500), Reply(500)});
  EXPECT_EQ(peer.postPinned(body), Outcome::deferred);
  EXPECT_EQ(peer.postPinned(body), Outcome::deferred);
  EXPECT_EQ(peer.postPinned(body), Outcome::abandoned);  // the fifth
  // A new pinned batch starts from 0.
  ASSERT_TRUE(peer.setPinned(body));
  EXPECT_FALSE(base::FileExists(dir_.Join("pinned.refused")));
  EXPECT_EQ(peer.pinRefused(), 0);
}

TEST(RefusedFile, MatchesOnlyItsBatch) {
  TempDir dir;
  const std::string body = "{}";
  EXPECT_EQ(refusedLine(3, body), "3 44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a\n");
  struct Case {
    std::string content;
    int want;
  } cases[] = {
      {refusedLine(3, body), 3},
      {refusedLine(9, body), 5},
      {refusedLine(3, "other"), 0},
      {"3", 0},
      {"-1 44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a", 0},
      {"3 44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a extra", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    EXPECT_EQ(readRefused(dir.Write("pinned.refused", c.content), body), c.want);
  }
  EXPECT_EQ(readRefused(dir.Join("missing"), body), 0);
}

TEST_F(Delivery, BackoffGrowsAndFollowsHints) {
  auto u = Uploader::New(Opts());
  UploaderPeer peer(*u);
  auto within = [&](std::chrono::nanoseconds lo, std::chrono::nanoseconds hi) {
    auto left = peer.backoffLeft();
    EXPECT_GT(left, lo - 2s);
    EXPECT_LE(left, hi);
  };
  peer.armBackoff(0ns, "first");
  within(30s, 37500ms);
  peer.armBackoff(120s, "hint");  // computed 60-75 s: the hint wins
  within(120s, 132s);
  peer.armBackoff(10h, "long hint");
  within(6h, 6h + 36min);
  peer.setBackoffN(1);
  peer.armBackoff(10s, "short hint");  // below the computed 60-75 s
  within(60s, 75s);
  peer.setBackoffN(6);
  peer.armBackoff(0ns, "seventh");
  within(30min, 37min + 30s);
  peer.armBackoff(0ns, "more");
  within(30min, 37min + 30s);
  // Only a 200 answer resets the count.
  Answer({Reply::JSON(200, "{}")});
  EXPECT_EQ(peer.post(Body()), Outcome::sent);
  EXPECT_EQ(peer.backoffN(), 0);
}

TEST(RetryAfter, SecondsAndDates) {
  EXPECT_EQ(retryAfter(""), 0ns);
  EXPECT_EQ(retryAfter(" 120 "), 120s);
  EXPECT_EQ(retryAfter("0"), 0ns);
  EXPECT_EQ(retryAfter("-5"), 0ns);
  EXPECT_EQ(retryAfter("soon"), 0ns);
  EXPECT_LT(retryAfter("Sun, 06 Nov 1994 08:49:37 GMT"), 0ns);
  auto ahead = retryAfter("Fri, 01 Jan 2100 00:00:00 GMT");
  EXPECT_GT(ahead, 24h * 365 * 50);
}

TEST_F(Delivery, SwitchOffWipesEverythingAndSticks) {
  {
    auto u = Uploader::New(Opts());
    UploaderPeer peer(*u);
    dir_.Write("spool/desktop-1.jsonl", "{}\n");
    ASSERT_TRUE(peer.setPinned(Body()));
    u->enqueue(Ev("ev.a"));
    u->Persist();
    Answer({Reply::JSON(200, R"({"enabled":false})")});
    EXPECT_EQ(peer.post(Body()), Outcome::switchedOff);
    EXPECT_TRUE(peer.disabled());
    EXPECT_TRUE(peer.queue().empty());
    EXPECT_FALSE(peer.pinned());
    EXPECT_TRUE(base::FileExists(dir_.Join("disabled")));
    EXPECT_FALSE(base::FileExists(dir_.Join("pinned.json")));
    EXPECT_FALSE(base::FileExists(dir_.Join("queue.jsonl")));
    EXPECT_FALSE(base::FileExists(dir_.Join("spool/desktop-1.jsonl")));
    u->enqueue(Ev("ev.dropped"));
    EXPECT_TRUE(peer.queue().empty());
    u->Close();
  }
  auto u = Uploader::New(Opts());
  UploaderPeer peer(*u);
  EXPECT_TRUE(peer.disabled());
  // Run asks again at once with an empty batch; "enabled" true switches back on.
  server_.ClearRequests();
  Answer({Reply::JSON(200, R"({"enabled":true})")});
  base::Stop stop;
  std::thread loop([&] { u->Run(stop); });
  EXPECT_TRUE(WaitUntil([&] { return !base::FileExists(dir_.Join("disabled")); }));
  stop.Raise();
  loop.join();
  auto posts = Posts();
  ASSERT_GE(posts.size(), 1u);
  EXPECT_EQ((*base::ParseJSON(posts[0].body))["events"], nlohmann::json::array());
  EXPECT_FALSE(peer.disabled());
}

TEST_F(Delivery, AStalePinnedBatchIsDroppedUnsent) {
  const std::string pinned = dir_.Write("pinned.json", Body());
  struct timeval old[2] = {{time(nullptr) - 7 * 86400, 0}, {time(nullptr) - 7 * 86400, 0}};
  ASSERT_EQ(utimes(pinned.c_str(), old), 0);
  auto u = Uploader::New(Opts());
  ASSERT_TRUE(UploaderPeer(*u).pinned());
  EXPECT_TRUE(UploaderPeer(*u).flushQueue());
  EXPECT_TRUE(Posts().empty());
  EXPECT_FALSE(base::FileExists(pinned));
}

TEST_F(Delivery, UnusablePinnedFilesAreDeletedAtStart) {
  for (std::string content : {std::string(), std::string("{not json"), std::string(262145, ' ')}) {
    const std::string pinned = dir_.Write("pinned.json", content);
    auto u = Uploader::New(Opts());
    EXPECT_FALSE(UploaderPeer(*u).pinned());
    EXPECT_FALSE(base::FileExists(pinned));
  }
}

TEST_F(Delivery, WebsocketFirstHTTPSWhenItsAnswerIsUnusable) {
  auto u = Uploader::New(Opts());
  UploaderPeer peer(*u);
  std::vector<std::string> sent;
  int status = 200;
  u->SetWS([&](const base::Stop&, std::string_view body) -> base::Result<WSAck> {
    sent.emplace_back(body);
    return WSAck{status, R"({"flush_secs":60})", 0};
  });
  EXPECT_EQ(peer.post(Body()), Outcome::sent);
  EXPECT_EQ(sent.size(), 1u);
  EXPECT_TRUE(Posts().empty());
  EXPECT_EQ(peer.flushSecs(), 60);

  status = 401;  // not an answer of the telemetry endpoint: by HTTPS instead
  EXPECT_EQ(peer.post(Body()), Outcome::sent);
  EXPECT_EQ(sent.size(), 2u);
  EXPECT_EQ(Posts().size(), 1u);

  status = 429;
  EXPECT_EQ(peer.post(Body()), Outcome::deferred);
  EXPECT_EQ(Posts().size(), 1u);
}

TEST_F(Delivery, StopDuringAWebsocketSendKeepsTheBatchPinned) {
  auto u = Uploader::New(Opts());
  UploaderPeer peer(*u);
  base::Stop stop;
  u->SetWS([&](const base::Stop& s, std::string_view) -> base::Result<WSAck> {
    stop.Raise();
    s.Wait();  // the limit follows the daemon's stop
    return base::Fail("signal: connection closed before the telemetry ack");
  });
  u->enqueue(Ev("ev.ws"));
  EXPECT_FALSE(peer.flushQueue(stop));
  EXPECT_TRUE(peer.pinned());
  EXPECT_TRUE(base::FileExists(dir_.Join("pinned.json")));
  EXPECT_LE(peer.backoffLeft(), 0ns);
  EXPECT_TRUE(Posts().empty());
  EXPECT_TRUE(peer.queue().empty());  // the event lives in the pinned batch
}

TEST_F(Delivery, WebsocketFailureFallsBackToHTTPS) {
  auto u = Uploader::New(Opts());
  u->SetWS([](const base::Stop&, std::string_view) -> base::Result<WSAck> {
    return base::Fail("signal: telemetry not available on this connection");
  });
  EXPECT_EQ(UploaderPeer(*u).post(Body()), Outcome::sent);
  EXPECT_EQ(Posts().size(), 1u);
}

TEST(NextBody, HalvesUntilItFits) {
  Client c;
  c.kind = "agent";
  std::vector<Event> events;
  for (int i = 0; i < 250; ++i) {
    Event e = Ev("ev.big");
    e.props["pad"] = std::string(1800, 'x');  // ~1.9 KB each: 200 of them pass 256 KiB
    events.push_back(e);
  }
  auto [body, n] = nextBody(events, 0, c);
  ASSERT_TRUE(body);
  EXPECT_EQ(n, 100u);
  EXPECT_LE(body->size(), 262144u);
  EXPECT_EQ((*base::ParseJSON(*body))["events"].size(), 100u);
  auto [rest, m] = nextBody(events, 200, c);
  EXPECT_EQ(m, 50u);

  std::vector<Event> huge = {Ev("ev.huge")};
  huge[0].props["pad"] = std::string(300000, 'x');  // not possible after sanitizing; still handled
  auto [none, k] = nextBody(huge, 0, c);
  EXPECT_FALSE(none);
  EXPECT_EQ(k, 1u);
}

TEST_F(Delivery, ACrashBetweenQueueingAndDeliveryLosesNothing) {
  // The helper's batch is pinned and sent, but never answered before it is killed.
  server_.Script("POST", kPath, {Reply::JSON(200, "{}").After(60s)});
  Helper h({"crash", dir_.path(), server_.URL(), server_.CAFile()});
  std::string ready = h.ReadLine();
  ASSERT_TRUE(base::HasPrefix(ready, "ready ")) << ready;
  const std::string helper_session = ready.substr(6);
  ASSERT_TRUE(WaitUntil([&] { return Posts().size() == 1; }));
  const std::string pinned = *base::ReadFile(dir_.Join("pinned.json"));
  ASSERT_TRUE(h.Kill());
  ASSERT_TRUE(base::FileExists(dir_.Join("queue.jsonl")));

  // The restart sends the pinned batch again byte for byte, then the queue
  // that the helper had persisted, under the helper's session.
  auto u = Uploader::New(Opts());
  UploaderPeer peer(*u);
  peer.setSettle(0ms);
  ASSERT_TRUE(u->owns());
  peer.flush();
  auto posts = Posts();
  ASSERT_EQ(posts.size(), 3u);
  EXPECT_EQ(posts[1].body, pinned);
  EXPECT_EQ(posts[1].Header("Authorization"), "Bearer tok-123");
  auto first = *base::ParseJSON(posts[1].body);
  ASSERT_EQ(first["events"].size(), 3u);
  EXPECT_EQ(first["events"][0]["name"], "crash.pinned");
  EXPECT_EQ(first["client"]["session_id"], helper_session);
  auto second = *base::ParseJSON(posts[2].body);
  ASSERT_EQ(second["events"].size(), 2u);
  EXPECT_EQ(second["events"][0]["name"], "crash.queued");
  EXPECT_EQ(second["client"]["session_id"], helper_session);
  EXPECT_EQ(second["client"]["version"], "1.2.3");
  EXPECT_FALSE(base::FileExists(dir_.Join("pinned.json")));
  EXPECT_FALSE(base::FileExists(dir_.Join("queue.jsonl")));
}

}  // namespace
}  // namespace quenlor::telemetry
