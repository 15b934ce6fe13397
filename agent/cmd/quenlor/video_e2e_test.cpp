// The test phone asks the real agent program for video: the agent's peer
// session sends the running Android emulator's screen, which the fake adb's
// screen recorder writes as real H.264, and the phone receives its pictures
// over WebRTC beside its control channel.
#include <gtest/gtest.h>

#include "agent/cmd/quenlor/peer_e2e_test.h"
#include "agent/internal/emulator/video_fake_test.h"
#include "testsupport/h264.h"

namespace quenlor::cmd {
namespace {

TEST(VideoE2E, APhoneThatAsksForVideoReceivesTheEmulatorsScreen) {
  emulator::testing::FakeSdk sdk;
  emulator::testing::ListeningPort port;
  emulator::testing::FakeAdb adb;
  adb.stream_file = sdk.dir().Join("screen.h264");
  testsupport::H264Options o;
  o.frames = 60;
  o.gop = 30;
  ASSERT_TRUE(testsupport::MakeH264(adb.stream_file, o));
  emulator::testing::InstallAdb(sdk, adb);

  testsupport::TempDir dir;
  auto agent_id = identity::LoadOrCreate(dir.Join("identity.key"));
  ASSERT_TRUE(agent_id);
  testsupport::StandIn server;
  testsupport::SignalService service{server};
  service.AddDevice({"tok-agent", "dev-agent", v1::DEVICE_KIND_AGENT, agent_id->Public()});
  const std::string config = dir.Write(
      "config.toml", "log_level = \"debug\"\ndevice_id = \"dev-agent\"\ndevice_token = \"tok-agent\"\napi_url = \"" +
                         server.URL() + "\"\n[[emulators]]\nname = \"pixel\"\nplatform = \"android\"\nstream_port = " +
                         std::to_string(port.port()) + "\nstream_kind = \"ws-scrcpy\"\nstart = \"\"\nstop = \"\"\n");
  AgentProcess agent({"--config", config, "run"},
                     {"ANDROID_HOME=" + sdk.root(), "HOME=" + sdk.home(), "ANDROID_SDK_ROOT="});
  ASSERT_TRUE(service.WaitConnected("dev-agent", 30s)) << agent.err();

  auto id = identity::Generate();
  ASSERT_TRUE(id);
  service.AddDevice({"tok-phone", "phone", v1::DEVICE_KIND_PHONE, id->Public()});
  testsupport::TestPhone::Options po;
  po.api_url = server.URL();
  po.token = "tok-phone";
  po.identity = *id;
  po.agent = "dev-agent";
  po.agent_key = agent_id->Public();
  po.video = true;
  auto phone = testsupport::TestPhone::Start(po);
  ASSERT_TRUE(phone) << phone.error().message();
  auto s = (*phone)->Connect("ctl");
  ASSERT_TRUE(s) << s.error().message() << agent.err();
  EXPECT_TRUE(CtlClient((*s)->First()).Ping()) << "the control channel answers beside the video";

  // More pictures than one recording holds: the next recording follows.
  ASSERT_TRUE((*s)->WaitFrames(90, 30s)) << (*s)->Frames().size() << agent.err();
  auto frames = (*s)->Frames();
  auto first = testsupport::NalUnits(frames[0].bytes);
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first.back().type, 5) << "the first picture is a key frame";
  EXPECT_GE(sdk.CallsOf("adb").size(), 2u);
  EXPECT_FALSE(agent.Saw("emulator video: create track failed", 0s));
  EXPECT_FALSE(agent.Saw("emulator video: add track failed", 0s));
}

}  // namespace
}  // namespace quenlor::cmd
