#include "agent/internal/desktopbusy/heartbeat.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "agent/internal/cloudplan/cloudplan.h"
#include "pkg/base/json.h"
#include "testsupport/closed_port.h"
#include "testsupport/log_records.h"
#include "testsupport/scoped_env.h"
#include "testsupport/standin.h"

namespace quenlor::desktopbusy {
namespace {

using namespace std::chrono_literals;
using testsupport::ScopedEnv;
using testsupport::StandIn;

TEST(DesktopHeartbeat, Interval) {
  struct Case {
    const char* e2e;
    const char* ms;
    std::chrono::milliseconds want;
  } cases[] = {
      {nullptr, nullptr, 30s}, {nullptr, "50", 30s}, {"0", "50", 30s},  {"true", "50", 30s},
      {"1", "50", 50ms},       {"1", "0", 30s},      {"1", "-5", 30s},  {"1", "5x", 30s},
      {"1", "", 30s},          {"1", nullptr, 30s},  {"1", "1.5", 30s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.e2e ? c.e2e : "<unset>") + " / " + (c.ms ? c.ms : "<unset>"));
    ScopedEnv e2e("QUENLOR_E2E", c.e2e);
    ScopedEnv ms("QUENLOR_E2E_HEARTBEAT_MS", c.ms);
    EXPECT_EQ(HeartbeatEvery(), c.want);
  }
}

TEST(DesktopHeartbeat, AddressAndBody) {
  EXPECT_EQ(HeartbeatURL("https://api.example.com//"), "https://api.example.com/v1/desktops/heartbeat");
  EXPECT_EQ(HeartbeatURL("https://api.example.com"), "https://api.example.com/v1/desktops/heartbeat");
  EXPECT_EQ(BeatBody({}, 0), R"({"active":false,"busy":null,"used_bytes":0})");
  EXPECT_EQ(BeatBody({"peer", "cpu"}, 0), R"({"active":true,"busy":["peer","cpu"],"used_bytes":0})");
}

TEST(DesktopHeartbeat, BeatsReachTheServiceAndItsPlanIsKept) {
  // Beats come one after the other, so when one arrives the answer to the
  // one before has been acted on: each arrival records the plan as it is.
  // An answer without a storage size keeps the size known before.
  const std::vector<StandIn::Reply> answers = {
      StandIn::Reply::JSON(200, R"({"storage_gb":128,"woke_for":""})"),
      StandIn::Reply::JSON(500, R"({"storage_gb":1})"),
      // Cut at 4096 bytes, the answer no longer decodes.
      StandIn::Reply::JSON(200, R"({"storage_gb":64,"pad":")" + std::string(5000, 'p') + "\"}"),
      StandIn::Reply::JSON(200, R"({"storage_gb":256})"),
  };
  std::mutex mu;
  std::vector<int64_t> planAtArrival;
  auto plan = std::make_shared<cloudplan::Store>("");
  StandIn api;
  api.Route("POST", "/v1/desktops/heartbeat", [&](const StandIn::Request&) {
    std::lock_guard lock(mu);
    planAtArrival.push_back(plan->Current().storage_gb);
    return answers[std::min(planAtArrival.size() - 1, answers.size() - 1)];
  });
  auto records = std::make_shared<testsupport::LogRecords>();
  base::Stop stop;
  std::vector<std::vector<std::string>> reasons = {{}, {"peer"}, {}, {"terminal"}};
  std::atomic<size_t> beat{0};
  HeartbeatOptions opts;
  opts.api_url = api.URL() + "//";
  opts.device_token = "tok-hb-9";
  opts.every = 5ms;
  opts.plan = plan;
  opts.log = base::Logger(records);
  opts.reasons = [&] { return reasons[std::min<size_t>(beat++, 3)]; };
  std::thread task([&] { RunDesktopHeartbeat(stop, opts); });
  ASSERT_TRUE(testsupport::WaitUntil([&] {
    std::lock_guard lock(mu);
    return planAtArrival.size() >= 5;
  }));
  stop.Raise();
  task.join();

  {
    std::lock_guard lock(mu);
    EXPECT_EQ(std::vector<int64_t>(planAtArrival.begin(), planAtArrival.begin() + 5),
              (std::vector<int64_t>{0, 128, 128, 128, 256}));
  }
  auto got = api.RequestsTo("POST", "/v1/desktops/heartbeat");
  EXPECT_EQ(got[0].target, "/v1/desktops/heartbeat");
  EXPECT_EQ(got[0].Header("Authorization"), "Bearer tok-hb-9");
  EXPECT_EQ(got[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(got[0].body, R"({"active":false,"busy":null,"used_bytes":0})");
  EXPECT_EQ(got[1].body, R"({"active":true,"busy":["peer"],"used_bytes":0})");
  EXPECT_EQ(got[3].body, R"({"active":true,"busy":["terminal"],"used_bytes":0})");
  // The other answers change nothing and log nothing; only a beat that the
  // stop cut short may have been logged.
  for (const auto& e : records->Entries()) {
    EXPECT_EQ(e.msg, "heartbeat failed");
    EXPECT_EQ(e.level, base::Level::Debug);
  }
}

TEST(DesktopHeartbeat, AFailedBeatIsLoggedWithoutTheToken) {
  auto records = std::make_shared<testsupport::LogRecords>();
  base::Stop stop;
  httpc::Client client;
  cloudplan::Store plan("");
  plan.Set(7);
  testsupport::ClosedPort closed;
  DesktopBeat(stop, client, HeartbeatURL(closed.URL()), "tok-secret", 0, {}, &plan, base::Logger(records));
  auto failed = records->With("heartbeat failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, base::Level::Debug);
  EXPECT_FALSE(failed[0].attrs.at("err").empty());
  EXPECT_EQ(failed[0].attrs.at("err").find("tok-secret"), std::string::npos);
  EXPECT_EQ(plan.Current().storage_gb, 7);
}

TEST(DesktopHeartbeat, BeatsCarryTheAutomationsPlanAndOpenOrEndTheirWake) {
  struct Case {
    const char* name;
    std::vector<std::string> reasons;
    StandIn::Reply answer;
    std::vector<std::string> want;  // what happened, in order
  } cases[] = {
      {"woken for automations while nobody is connected", {},
       StandIn::Reply::JSON(200, R"({"woke_for":"automation","storage_gb":10})"), {"plan", "sent", "woke"}},
      {"a user is connected", {"peer", "cpu"}, StandIn::Reply::JSON(200, R"({"woke_for":"automation"})"),
       {"plan", "end", "sent"}},
      {"an answer that is not 200", {}, StandIn::Reply::JSON(503, R"({"woke_for":"automation"})"), {"plan", "sent"}},
      {"woken for something else", {"terminal"}, StandIn::Reply::JSON(200, R"({"woke_for":"user"})"),
       {"plan", "sent"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex mu;
    std::vector<std::string> happened;
    auto note = [&](const char* what) {
      std::lock_guard lock(mu);
      happened.push_back(what);
    };
    StandIn api;
    api.Route("POST", "/v1/desktops/heartbeat", [&](const StandIn::Request&) {
      note("sent");
      return c.answer;
    });
    AutomationHooks hooks;
    hooks.plan = [&] {
      note("plan");
      return AutomationsPlan{.next_wake_at = 1767258000, .enabled = 3};
    };
    hooks.end_wake = [&] { note("end"); };
    hooks.woke = [&] { note("woke"); };
    base::Stop stop;
    httpc::Client client;
    DesktopBeat(stop, client, HeartbeatURL(api.URL()), "tok-hb-9", 0, c.reasons, nullptr, base::Logger(), hooks);
    EXPECT_EQ(happened, c.want);
    auto got = api.RequestsTo("POST", "/v1/desktops/heartbeat");
    ASSERT_EQ(got.size(), 1u);
    auto body = base::ParseJSON(got[0].body);
    ASSERT_TRUE(body);
    EXPECT_EQ((*body)["automations"], 3);
    EXPECT_EQ((*body)["next_wake_at"], 1767258000);
  }
  EXPECT_EQ(BeatBody({"peer"}, 0, AutomationsPlan{.next_wake_at = 0, .enabled = 0}),
            R"({"active":true,"automations":0,"busy":["peer"],"next_wake_at":0,"used_bytes":0})");
}

}  // namespace
}  // namespace quenlor::desktopbusy
