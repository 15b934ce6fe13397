// The control channels as the daemon registers them: each "ctl" channel gets
// a control object over the services, the computer sync while it exists, and
// the automations service set last.
#include "agent/internal/ctl/ctl_channels.h"

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/internal/ctl/ctl_fixture_test.h"
#include "quenlor/v1/control.pb.h"
#include "quenlor/v1/git.pb.h"
#include "testsupport/recording_sync.h"

namespace quenlor::ctl {
namespace {

using peer::testing::FakeChannel;
using peer::testing::FakeOpener;
using testsupport::WaitUntil;

using testsupport::RecordingSync;

/// The answer to the request on a channel a control object is bound to.
v1::CtlResponse Ask(FakeChannel& ch, v1::CtlRequest req, uint64_t id) {
  req.set_req_id(id);
  ch.Deliver(req.SerializeAsString());
  v1::CtlResponse resp;
  EXPECT_TRUE(WaitUntil(
      [&] {
        for (const auto& m : ch.Sent())
          if (resp.ParseFromString(m) && resp.req_id() == id) return true;
        return false;
      },
      std::chrono::seconds(30)));
  return resp;
}

class CtlChannels : public testing::CtlFixture {};

TEST_F(CtlChannels, ControlChannelsReachTheComputerSyncWhileItExists) {
  Deps deps;
  deps.Files = files_;
  deps.Git = git_;
  deps.Features.Files = true;
  deps.Features.Git = true;
  auto sync = std::make_shared<RecordingSync>();
  Channels channels(deps, nullptr, sync);
  auto ctl = std::make_shared<FakeChannel>("ctl");
  channels.Serve(ctl, std::make_shared<FakeOpener>(), {});

  v1::CtlRequest status;
  status.mutable_git_status()->set_path("/app");
  (void)Ask(*ctl, status, 1);
  v1::CtlRequest start;
  start.mutable_git_sync_start()->set_to_device_id("dev");
  start.mutable_git_sync_start()->set_source_path("/app");
  start.mutable_git_sync_start()->set_combine(true);
  start.mutable_git_sync_start()->set_prefer("target");
  EXPECT_EQ(Ask(*ctl, start, 2).git_sync_start_result().session_id(), "0123456789abcdef0123456789abcdef");
  start.mutable_git_sync_start()->set_prefer("bad");
  auto refused = Ask(*ctl, start, 3);
  EXPECT_EQ(refused.error().code(), 3);
  EXPECT_EQ(refused.error().message(), "prefer must be source, target or empty");
  v1::CtlRequest known;
  known.mutable_git_sync_status()->set_session_id("known");
  EXPECT_EQ(Ask(*ctl, known, 4).git_sync_status_result().state(), "merging");
  known.mutable_git_sync_status()->set_session_id("other");
  auto nf = Ask(*ctl, known, 5);
  EXPECT_EQ(nf.error().code(), 1);
  EXPECT_EQ(nf.error().message(), "unknown sync session");
  EXPECT_EQ(sync->Calls(), (std::vector<std::string>{"watch /app", "start dev /app  combine target",
                                                     "start dev /app  combine bad"}));

  // Held weakly: once it is gone (and no control channel holds it), a new
  // control channel has no sync.
  std::weak_ptr<RecordingSync> gone = sync;
  (void)ctl->Close();
  ctl.reset();
  sync.reset();
  ASSERT_TRUE(WaitUntil([&] { return gone.expired(); }));  // the object's last task has let go of it
  auto late = std::make_shared<FakeChannel>("ctl");
  channels.Serve(late, std::make_shared<FakeOpener>(), {});
  EXPECT_EQ(Ask(*late, start, 6).error().code(), kCodeFeatureDisabled);
  (void)late->Close();
}

class CountingAutomations : public AutomationsService {
 public:
  base::Result<std::string> Call(std::string_view op, std::string_view) override {
    return std::string(R"({"op":")") + std::string(op) + "\"}";
  }
};

std::string AutomationsAnswer(FakeChannel& ch, uint64_t id) {
  v1::CtlRequest req;
  req.mutable_automations_call()->set_op("list");
  const v1::CtlResponse r = Ask(ch, req, id);
  EXPECT_TRUE(r.has_automations_result()) << r.ShortDebugString();
  return r.automations_result().error().empty() ? r.automations_result().json() : r.automations_result().error();
}

TEST(CtlChannelsAutomations, AutomationsReachControlChannelsMadeAfterTheyAreSet) {
  Channels channels(Deps{}, nullptr, {});
  auto before = std::make_shared<FakeChannel>("ctl");
  channels.Serve(before, std::make_shared<FakeOpener>(), {});
  channels.SetAutomations(std::make_shared<CountingAutomations>());
  auto after = std::make_shared<FakeChannel>("ctl");
  channels.Serve(after, std::make_shared<FakeOpener>(), {});

  EXPECT_EQ(AutomationsAnswer(*before, 1),
            "automations are not available on this computer \u2014 update the desktop app");
  EXPECT_EQ(AutomationsAnswer(*after, 2), R"({"op":"list"})");
  (void)before->Close();
  (void)after->Close();
}

}  // namespace
}  // namespace quenlor::ctl
