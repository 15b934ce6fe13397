// Held inbound events through the real agent program: `run` loads (or makes)
// its seal key in the configuration folder, and the service stand-in relays
// events sealed to it and to other keys. With no automation to take them,
// the ones it can open end in the unsorted list; every one is acknowledged.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "agent/cmd/quenlor/agent_process_test.h"
#include "pkg/base/file.h"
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

constexpr const char* kDevice = "dev-seal";
constexpr const char* kToken = "tok-seal-71d2";

struct World {
  World() : api(StandIn::Options{.tls = false}), signal(api) {
    signal.AddDevice({kToken, kDevice, v1::DEVICE_KIND_AGENT, std::string(32, 's')});
    config = dir.Write("config.toml", "log_level = \"debug\"\ndevice_id = \"" + std::string(kDevice) +
                                          "\"\ndevice_token = \"" + kToken + "\"\napi_url = \"" + api.URL() + "\"\n");
    ::chmod(config.c_str(), 0600);
  }
  std::vector<std::string> Run() const { return {"--config", config, "run"}; }
  bool SendSealed(const std::string& id, const std::string& public_key, const std::string& content) {
    v1::Envelope env;
    env.mutable_inbound_event()->set_event_id(id);
    env.mutable_inbound_event()->set_channel("webhook");
    env.mutable_inbound_event()->set_sealed(sealbox::Seal({public_key}, id, content).value());
    return signal.Send(kDevice, std::move(env));
  }
  // Whether the agent acknowledged the event (alone or among the others of
  // its batch).
  bool WaitAcked(const std::string& id) {
    return signal
        .WaitFor(
            kDevice,
            [&](const v1::Envelope& e) {
              if (!e.has_inbound_ack()) return false;
              const auto& ids = e.inbound_ack().event_ids();
              return std::find(ids.begin(), ids.end(), id) != ids.end();
            },
            30s)
        .has_value();
  }
  // Whether the event's id shows up in the unsorted list.
  bool WaitUnsorted(const std::string& id) {
    return testsupport::WaitUntil(
        [&] {
          auto text = base::ReadFile(dir.Join("automations-unsorted.jsonl"));
          return text && text->find("\"id\":\"in_" + id + "\"") != std::string::npos;
        },
        30s);
  }
  StandIn api;
  SignalService signal;
  TempDir dir;
  std::string config;
};

TEST(SealedInbound, OpensEventsSealedToItsKeyAndDropsOthers) {
  World w;
  std::string public_key;
  {
    AgentProcess agent(w.Run());
    ASSERT_TRUE(w.signal.WaitConnected(kDevice, 30s)) << agent.err();
    const std::string key_path = w.dir.Join("automations-seal.key");
    auto key = base::ReadFile(key_path);
    ASSERT_TRUE(key) << key.error().message();
    struct stat st{};
    ASSERT_EQ(::stat(key_path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto pub = sealbox::PublicKey(*key);
    ASSERT_TRUE(pub) << pub.error().message();
    public_key = *pub;
    auto stranger = sealbox::GenerateKey();
    ASSERT_TRUE(stranger);

    const std::string content = R"({"method":"POST","path":"/hook","body":"hello"})";
    ASSERT_TRUE(w.SendSealed("evt-ours", public_key, content));
    ASSERT_TRUE(w.SendSealed("evt-theirs", stranger->public_key, content));
    EXPECT_TRUE(w.WaitAcked("evt-ours")) << agent.err();
    EXPECT_TRUE(w.WaitUnsorted("evt-ours")) << agent.err();
    EXPECT_TRUE(w.WaitAcked("evt-theirs")) << agent.err();
    EXPECT_TRUE(agent.Saw("level=WARN msg=\"held event can't be decrypted; dropping\" component=automations "
                          "event=evt-theirs err=\"sealbox: not sealed to this key\"",
                          30s))
        << agent.err();
    auto unsorted = base::ReadFile(w.dir.Join("automations-unsorted.jsonl"));
    ASSERT_TRUE(unsorted);
    EXPECT_EQ(unsorted->find("evt-theirs"), std::string::npos);
  }

  // The next start keeps the key: events sealed to it still open.
  AgentProcess again(w.Run());
  ASSERT_TRUE(testsupport::WaitUntil([&] { return w.signal.Acked(kDevice) >= 2; }, 30s)) << again.err();
  ASSERT_TRUE(w.signal.WaitConnected(kDevice, 30s)) << again.err();
  ASSERT_TRUE(w.SendSealed("evt-later", public_key, "{}"));
  EXPECT_TRUE(w.WaitAcked("evt-later")) << again.err();
  EXPECT_TRUE(w.WaitUnsorted("evt-later")) << again.err();
}

TEST(SealedInbound, UnreadableKeyFileLeavesTheAgentRunningWithoutKey) {
  World w;
  ASSERT_TRUE(base::MkdirAll(w.dir.Join("automations-seal.key")));
  AgentProcess agent(w.Run());
  EXPECT_TRUE(agent.Saw("level=WARN msg=\"no seal key: events held while offline won't be encrypted\" "
                        "component=automations err=",
                        30s))
      << agent.err();
  ASSERT_TRUE(w.signal.WaitConnected(kDevice, 30s)) << agent.err();
  auto someone = sealbox::GenerateKey();
  ASSERT_TRUE(someone);
  ASSERT_TRUE(w.SendSealed("evt-nokey", someone->public_key, "{}"));
  EXPECT_TRUE(agent.Saw("msg=\"held event can't be decrypted; dropping\" component=automations event=evt-nokey "
                        "err=\"no seal key\"",
                        30s))
      << agent.err();
  EXPECT_TRUE(w.WaitAcked("evt-nokey")) << agent.err();
}

}  // namespace
}  // namespace quenlor::cmd
