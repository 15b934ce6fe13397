// Relayed webhook calls through the running agent program: after connecting
// it tells the service stand-in which events it takes (with its seal key);
// sealed events relayed to it run the user's approved automation, and a stop
// in the middle of a burst loses and doubles nothing: what was acknowledged
// is routed after the restart, what was not is delivered again.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "agent/cmd/quenlor/agent_process_test.h"
#include "agent/internal/automations/approvals.h"
#include "agent/internal/automations/records.h"
#include "pkg/base/file.h"
#include "pkg/base/json.h"
#include "pkg/base/strings.h"
#include "pkg/sealbox/sealbox.h"
#include "quenlor/v1/signaling.pb.h"
#include "testsupport/signalling.h"
#include "testsupport/standin.h"
#include "testsupport/tempdir.h"

namespace quenlor::cmd {
namespace {

using namespace std::chrono_literals;
using testsupport::SignalService;
using testsupport::StandIn;
using testsupport::TempDir;
using testsupport::WaitUntil;

constexpr const char* kDevice = "dev-inbound";
constexpr const char* kToken = "tok-inbound-3f9a";

struct World {
  World() : api(StandIn::Options{.tls = false}), signal(api) {
    signal.AddDevice({kToken, kDevice, v1::DEVICE_KIND_AGENT, std::string(32, 's')});
    std::filesystem::create_directories(work.Join("state/quenlor"));
    ::chmod(work.Join("state").c_str(), 0700);
    ::chmod(work.Join("state/quenlor").c_str(), 0700);
    config = dir.Write("config.toml", "log_level = \"debug\"\ndevice_id = \"" + std::string(kDevice) +
                                          "\"\ndevice_token = \"" + kToken + "\"\napi_url = \"" + api.URL() + "\"\n");
    ::chmod(config.c_str(), 0600);

    // The user's approved automation: deploy webhooks notify the phone.
    const std::string key(32, 'k');
    EXPECT_TRUE(base::WriteFileAtomic(work.Join("state/quenlor/automations-approval.key"), key));
    automations::Automation a;
    a.ID = "a_deploys";
    a.Name = "Deploys";
    a.Enabled = true;
    a.CreatedBy = "user";
    a.Src.Type = "webhook";
    a.Src.Tag = "deploy";
    automations::Action notify;
    notify.Type = "notify";
    notify.Level = "critical";
    a.Actions.push_back(notify);
    a.Lim.MaxRunsPerHour = 1000;
    a.Approval = automations::signature(key, a);
    automations::File file;
    file.Automations.push_back(a);
    dir.Write("automations.json", base::EncodeJSON(automations::ToJSON(file), {.indent = 2}));
  }

  std::unique_ptr<AgentProcess> Start() {
    auto agent = std::make_unique<AgentProcess>(std::vector<std::string>{"--config", config, "run"},
                                                std::vector<std::string>{"XDG_STATE_HOME=" + work.Join("state")});
    return agent;
  }

  // The seal key's public half, from the key file the agent keeps.
  std::string PublicKey() {
    auto key = base::ReadFile(dir.Join("automations-seal.key"));
    if (!key) return "";
    return sealbox::PublicKey(*key).value_or("");
  }

  bool Relay(const std::string& id, const std::string& public_key) {
    v1::Envelope env;
    auto* ev = env.mutable_inbound_event();
    ev->set_event_id(id);
    ev->set_channel("webhook");
    ev->set_tag("Deploy");
    ev->set_received_unix(1767261000);
    const std::string payload = R"({"method":"post","path":"/deploy/)" + id + R"(","body":"{}"})";
    ev->set_sealed(sealbox::Seal({public_key}, id, payload).value());
    return signal.Send(kDevice, std::move(env));
  }

  // How often the agent acknowledged each id so far.
  std::map<std::string, int> Acks() const {
    std::map<std::string, int> out;
    for (const auto& e : signal.Received(kDevice))
      if (e.has_inbound_ack())
        for (const auto& id : e.inbound_ack().event_ids()) ++out[id];
    return out;
  }

  // The recorded runs of the automation, by event id.
  std::map<std::string, int> Runs() {
    std::map<std::string, int> out;
    auto text = base::ReadFile(dir.Join("automations-runs.jsonl"));
    if (!text) return out;
    for (const auto& line : base::Split(*text, '\n')) {
      auto j = base::ParseJSON(line);
      if (j && j->value("automationId", "") == "a_deploys") ++out[j->value("id", "")];
    }
    return out;
  }

  StandIn api;
  SignalService signal;
  TempDir dir, work;
  std::string config;
};

TEST(InboundE2E, RelayedSealedWebhooksRunTheApprovedAutomationOnceAcrossAStopInTheMiddle) {
  World w;
  auto agent = w.Start();
  ASSERT_TRUE(w.signal.WaitConnected(kDevice, 30s)) << agent->err();

  // Connected, the agent sends its routes with the seal key.
  auto routes = w.signal.WaitFor(kDevice, [](const v1::Envelope& e) { return e.has_automation_routes(); }, 30s);
  ASSERT_TRUE(routes) << agent->err();
  const std::string pub = w.PublicKey();
  ASSERT_FALSE(pub.empty());
  EXPECT_EQ(routes->automation_routes().seal_key(), pub);
  ASSERT_EQ(routes->automation_routes().routes_size(), 1);
  EXPECT_EQ(routes->automation_routes().routes(0).tag(), "deploy");
  EXPECT_EQ(routes->automation_routes().routes(0).channel(), "webhook");

  // One event: acknowledged, and its run pushes to the phone.
  ASSERT_TRUE(w.Relay("evt-first", pub));
  auto pushed = w.signal.WaitFor(
      kDevice, [](const v1::Envelope& e) { return e.has_notify() && e.notify().event_id() == "in_evt-first"; }, 30s);
  ASSERT_TRUE(pushed) << agent->err();
  EXPECT_EQ(pushed->notify().automation_id(), "a_deploys");
  EXPECT_EQ(pushed->notify().title(), "Deploys: [deploy] POST /deploy/evt-first");
  ASSERT_TRUE(WaitUntil([&] { return w.Runs()["in_evt-first"] == 1; }, 30s)) << agent->err();
  EXPECT_EQ(w.Acks()["evt-first"], 1);

  // A burst, and the agent stopped as soon as the first of it is acknowledged.
  std::vector<std::string> burst;
  for (int i = 0; i < 40; ++i) burst.push_back("evt-" + std::to_string(i));
  for (const auto& id : burst) ASSERT_TRUE(w.Relay(id, pub));
  ASSERT_TRUE(WaitUntil([&] { return w.Acks().count("evt-0") > 0; }, 30s)) << agent->err();
  ASSERT_NE(agent->Stop(), -1) << agent->err();
  agent.reset();
  const auto acked = w.Acks();

  // The service delivers again what it holds no acknowledgement for; a
  // repeat of an acknowledged one is acknowledged again and not run again.
  agent = w.Start();
  ASSERT_TRUE(WaitUntil([&] { return w.signal.Acked(kDevice) >= 2 && w.signal.Connected(kDevice); }, 30s))
      << agent->err();
  for (const auto& id : burst) {
    if (!acked.count(id)) {
      ASSERT_TRUE(w.Relay(id, pub));
    }
  }
  ASSERT_TRUE(w.Relay("evt-0", pub));
  ASSERT_TRUE(WaitUntil(
      [&] {
        auto runs = w.Runs();
        for (const auto& id : burst)
          if (runs["in_" + id] == 0) return false;
        return w.Acks()["evt-0"] == 2;
      },
      30s))
      << agent->err();
  // Every file of the inbox is gone: nothing is left to be routed twice.
  ASSERT_TRUE(WaitUntil(
      [&] {
        auto names = base::ListNames(w.dir.Join("automations-inbox"));
        return names && names->empty();
      },
      30s));
  const auto runs = w.Runs();
  const auto acks = w.Acks();
  EXPECT_EQ(runs.at("in_evt-first"), 1);
  for (const auto& id : burst) {
    EXPECT_EQ(runs.at("in_" + id), 1) << id;
    EXPECT_EQ(acks.at(id), id == "evt-0" ? 2 : 1) << id;
  }
}

TEST(InboundE2E, ABurstOfEventsIsAcknowledgedWithoutCrowdingOutPushes) {
  World w;
  auto agent = w.Start();
  ASSERT_TRUE(w.signal.WaitConnected(kDevice, 30s)) << agent->err();
  ASSERT_TRUE(w.signal.WaitFor(kDevice, [](const v1::Envelope& e) { return e.has_automation_routes(); }, 30s))
      << agent->err();

  // 5,000 events; the first 20 run the automation, whose pushes go out on
  // the same queue as the acknowledgements while the rest of the burst is
  // still arriving (events are routed one at a time, in order).
  constexpr int kEvents = 5000;
  std::set<std::string> pushes;
  for (int i = 0; i < kEvents; ++i) {
    const std::string id = "burst-" + std::to_string(i);
    const bool deploy = i < 20;
    if (deploy) pushes.insert("in_" + id);
    v1::Envelope env;
    auto* ev = env.mutable_inbound_event();
    ev->set_event_id(id);
    ev->set_channel("webhook");
    ev->set_tag(deploy ? "deploy" : "other");
    ev->set_received_unix(1767261000);
    ev->set_payload(R"({"method":"post","path":"/deploy/)" + id + R"(","body":"{}"})");
    ASSERT_TRUE(w.signal.Send(kDevice, std::move(env)));
  }
  auto pushed = [&] {
    std::set<std::string> out;
    for (const auto& e : w.signal.Received(kDevice))
      if (e.has_notify() && pushes.count(e.notify().event_id())) out.insert(e.notify().event_id());
    return out;
  };
  ASSERT_TRUE(WaitUntil([&] { return w.Acks().size() == kEvents && pushed() == pushes; }, 120s))
      << w.Acks().size() << " acknowledged, " << pushed().size() << " pushed\n" << agent->err();
  for (const auto& [id, n] : w.Acks()) EXPECT_EQ(n, 1) << id;
  int envelopes = 0;
  for (const auto& e : w.signal.Received(kDevice)) envelopes += e.has_inbound_ack();
  RecordProperty("ack_envelopes", envelopes);
  // One acknowledgement per received batch: while a batch's files are
  // written and synced the next events queue up behind it, so a burst takes
  // far fewer messages than events (26 for the 5,000 here, against 5,000 one
  // id at a time).
  EXPECT_LT(envelopes, kEvents / 4);
  const std::string err = agent->err();
  EXPECT_EQ(err.find("signal send queue full"), std::string::npos) << err;
  EXPECT_EQ(err.find("not sent"), std::string::npos) << err;
}

}  // namespace
}  // namespace quenlor::cmd
