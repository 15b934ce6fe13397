// The running agent program plans the preview tasks: a probe asked for in a
// terminal prints the project's preview kind through the real shell, and
// the Mac preview is refused on a computer that is not a Mac.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "agent/cmd/quenlor/agent_process_test.h"
#include "agent/cmd/quenlor/frame_client_test.h"
#include "pkg/base/file.h"
#include "quenlor/v1/control.pb.h"
#include "testsupport/closed_port.h"
#include "testsupport/tempdir.h"

namespace quenlor::cmd {
namespace {

class PreviewE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.Join("root");
    std::filesystem::create_directories(root_ + "/my 'app' $(x)");
    ASSERT_TRUE(base::WriteFileAtomic(root_ + "/my 'app' $(x)/package.json",
                                      R"({"dependencies":{"expo":"~52.0.0","expo-dev-client":"~5.0.0"}})"));
    const std::string cfgDir = tmp_.Join("cfg");
    std::filesystem::create_directories(cfgDir);
    const std::string cfg = cfgDir + "/config.toml";
    ASSERT_TRUE(base::WriteFileAtomic(cfg, "device_id = \"dev-preview\"\ndevice_token = \"tok\"\napi_url = \"" +
                                               api_.URL() + "\"\n[files]\nroot = \"" + root_ + "\"\n"));
    agent_ = std::make_unique<AgentProcess>(std::vector<std::string>{"--config", cfg, "run"});
    ASSERT_TRUE(agent_->Saw("msg=\"local client socket listening\"")) << agent_->err();
    client_ = std::make_unique<FrameClient>(cfgDir, "preview test");
    ASSERT_TRUE(client_->ready()) << agent_->err();
  }

  v1::CtlResponse Create(const std::vector<std::string>& args, const std::string& cwd) {
    v1::CtlRequest req;
    auto* c = req.mutable_terminal_create();
    c->set_command("@quenlor-task");
    for (const auto& a : args) c->add_args(a);
    c->set_cwd(cwd);
    auto r = client_->Call(req);
    EXPECT_TRUE(r) << agent_->err();
    return r ? *r : v1::CtlResponse();
  }

  std::string Screen(const std::string& id) {
    v1::CtlRequest req;
    req.mutable_terminal_attach()->set_session_id(id);
    req.mutable_terminal_attach()->set_client("preview test");
    auto r = client_->Call(req);
    EXPECT_TRUE(r && r->has_terminal_attached()) << (r ? r->ShortDebugString() : agent_->err());
    auto out = client_->Stream("term-" + id);
    EXPECT_TRUE(out) << agent_->err();
    return out ? *out : "";
  }

  testsupport::TempDir tmp_;
  testsupport::ClosedPort api_;
  std::string root_;
  std::unique_ptr<AgentProcess> agent_;
  std::unique_ptr<FrameClient> client_;
};

TEST_F(PreviewE2E, TheProbeRunsInATerminalAndTheMacPreviewIsRefusedHere) {
  auto created = Create({"preview-native-probe"}, "/my 'app' $(x)");
  ASSERT_TRUE(created.has_terminal_created()) << created.ShortDebugString();
  const std::string out = Screen(created.terminal_created().session_id());
  EXPECT_NE(out.find("{\"kind\":\"dev-build\",\"sdk\":52}"), std::string::npos) << out;
  EXPECT_NE(out.find("__QUENLOR_DONE_0__"), std::string::npos) << out;

  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"preview-mac-build", R"({"family":"phone"})"},
       "the Native engine runs the app on a Mac; this computer isn't one"},
      {{"preview-native-server", R"({"port":1023})"},
       "preview-native-server: pick a port between 1024 and 65535 (got 1023)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto r = Create(c.args, "/my 'app' $(x)");
    ASSERT_TRUE(r.has_error()) << r.ShortDebugString();
    EXPECT_EQ(r.error().message(), c.message);
  }
}

}  // namespace
}  // namespace quenlor::cmd
