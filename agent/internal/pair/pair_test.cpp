#include "agent/internal/pair/pair.h"

#include <gtest/gtest.h>

#include "pkg/base/json.h"
#include "pkg/base/base64.h"
#include "testsupport/standin.h"

namespace quenlor::pair {
namespace {

using nlohmann::json;
using testsupport::StandIn;
using Reply = StandIn::Reply;
using namespace std::chrono_literals;

Client FastClient(const std::string& url) {
  Client c{url, nullptr};
  c.RetryDelay = 20ms;
  c.RepollDelay = 5ms;
  return c;
}

TEST(PairCreate, SendsTheKeyAndReadsTheAnswer) {
  StandIn api;
  api.Script("POST", "/v1/pairings",
             {Reply::JSON(201, R"({"pairing_id":"p1","code":"ABC-123","expires_at":"2030-01-02T03:04:05Z"})")});
  auto id = identity::Generate();
  ASSERT_TRUE(id);
  base::Stop stop;
  auto r = FastClient(api.URL() + "//").Create(stop, *id);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->PairingID, "p1");
  EXPECT_EQ(r->Code, "ABC-123");
  ASSERT_TRUE(r->ExpiresAt);
  EXPECT_EQ(Clock::to_time_t(*r->ExpiresAt), 1893553445);
  auto req = api.Requests().at(0);
  EXPECT_EQ(req.target, "/v1/pairings");
  EXPECT_EQ(req.Header("Content-Type"), "application/json");
  EXPECT_EQ(req.Header("Authorization"), "");
  json body = json::parse(req.body);
  EXPECT_EQ(body.at("public_key"), base::Base64Encode(id->Public()));
  EXPECT_EQ(body.at("platform"), "linux");
  EXPECT_TRUE(body.at("hostname").is_string());
}

TEST(PairCreate, FailuresArePlainErrors) {
  StandIn api;
  auto id = identity::Generate();
  ASSERT_TRUE(id);
  base::Stop stop;
  struct Case {
    Reply reply;
    std::string want;
  } cases[] = {
      {Reply(500, "  database down \n"), "POST /v1/pairings: 500 Internal Server Error: database down"},
      {Reply(200, R"({"pairing_id":"p","code":"c"})"), "POST /v1/pairings: 200 OK: {\"pairing_id\":\"p\",\"code\":\"c\"}"},
      {Reply(429, std::string(5000, 'x')), "POST /v1/pairings: 429 Too Many Requests: " + std::string(4096, 'x')},
      {Reply::JSON(201, R"({"pairing_id":"p"})"), "pairing response missing pairing_id or code"},
      {Reply::JSON(201, R"({"pairing_id":"p","code":5})"), "decode pairing response: member \"code\" is not a string"},
      {Reply::JSON(201, R"({"pairing_id":"p","code":"c","expires_at":"tomorrow"})"),
       "decode pairing response: expires_at \"tomorrow\" is not an RFC 3339 time"},
      {Reply(201, "<html>"), "decode pairing response: invalid JSON*"},
      {Reply::CutOff(R"({"pairing_id":)"), "POST /v1/pairings: *"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.want);
    api.Script("POST", "/v1/pairings", {c.reply});
    auto r = FastClient(api.URL()).Create(stop, *id);
    ASSERT_FALSE(r);
    if (c.want.back() == '*') {
      EXPECT_EQ(r.error().message().rfind(c.want.substr(0, c.want.size() - 1), 0), 0u) << r.error().message();
    } else {
      EXPECT_EQ(r.error().message(), c.want);
    }
  }
}

TEST(PairWait, RepollsUntilClaimed) {
  StandIn api;
  api.Script("GET", "/v1/pairings/p%2F1/wait",
             {Reply(204), Reply(204), Reply(204), Reply::JSON(200, R"({"device_id":"dev-9","device_token":"dt"})")});
  base::Stop stop;
  auto r = FastClient(api.URL()).Wait(stop, "p/1");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->DeviceID, "dev-9");
  EXPECT_EQ(r->DeviceToken, "dt");
  EXPECT_EQ(api.RequestsTo("GET", "/v1/pairings/p%2F1/wait").size(), 4u);
}

TEST(PairWait, EndingAnswers) {
  StandIn api;
  base::Stop stop;
  struct Case {
    Reply reply;
    std::string want;
  } cases[] = {
      {Reply(410), "pairing expired before it was claimed"},
      {Reply(403, "not yours"), "GET " + api.URL() + "/v1/pairings/p1/wait: 403 Forbidden: not yours"},
      {Reply::JSON(200, R"({"device_id":"d"})"), "wait response missing device_id or device_token"},
      {Reply(200, "[]"), "decode wait response: invalid JSON: expected an object"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.want);
    api.Script("GET", "/v1/pairings/p1/wait", {Reply(204), c.reply});
    auto r = FastClient(api.URL()).Wait(stop, "p1");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
  }
  api.Script("GET", "/v1/pairings/p1/wait", {Reply(410)});
  auto r = FastClient(api.URL()).Wait(stop, "p1");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kExpired));
}

TEST(PairWait, NetworkFailuresAreRetried) {
  StandIn api;
  api.Script("GET", "/v1/pairings/p1/wait",
             {Reply::Close(), Reply::CutOff("{"), Reply::JSON(200, R"({"device_id":"d","device_token":"t"})")});
  base::Stop stop;
  auto r = FastClient(api.URL()).Wait(stop, "p1");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(api.Requests().size(), 3u);
}

TEST(PairWait, DeadlineEndsAWaitOnAnUnreachableOrSlowService) {
  int port;
  {
    StandIn gone;
    port = gone.Port();
  }
  base::Stop parent;
  {
    DeadlineStop deadline(parent, Clock::now() + 200ms);
    auto r = FastClient("http://127.0.0.1:" + std::to_string(port)).Wait(deadline.stop(), "p1");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(kCanceled));
    EXPECT_TRUE(deadline.Expired());
  }
  StandIn slow;
  slow.Route("GET", "/v1/pairings/p1/wait", [](const auto&) { return Reply(204).After(10s); });
  {
    DeadlineStop deadline(parent, Clock::now() + 200ms);
    auto r = FastClient(slow.URL()).Wait(deadline.stop(), "p1");
    ASSERT_FALSE(r);
    EXPECT_TRUE(deadline.Expired());
  }
  // A stop raised by the parent is not an expiry.
  {
    DeadlineStop deadline(parent, Clock::now() + 1h);
    parent.Raise();
    auto r = FastClient(slow.URL()).Wait(deadline.stop(), "p1");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(kCanceled));
    EXPECT_FALSE(deadline.Expired());
  }
  slow.Stop();
}

TEST(PairTime, MinutesUntil) {
  Clock::time_point now(std::chrono::seconds(1'000'000));
  EXPECT_EQ(MinutesUntil(now + 4min + 40s, now), 5);
  EXPECT_EQ(MinutesUntil(now + 4min + 30s, now), 5);
  EXPECT_EQ(MinutesUntil(now + 4min + 29s, now), 4);
  EXPECT_EQ(MinutesUntil(now - 4min - 30s, now), -5);
  EXPECT_EQ(MinutesUntil(now, now), 0);
}

}  // namespace
}  // namespace quenlor::pair
