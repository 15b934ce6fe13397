// Test fixture: the real agent program with a files root, and a local client
// on its client.sock that starts tasks in terminals and reads their screens.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "agent/cmd/quenlor/agent_process_test.h"
#include "pkg/base/file.h"
#include "quenlor/v1/control.pb.h"
#include "testsupport/closed_port.h"
#include "testsupport/tempdir.h"

namespace quenlor::cmd {

class TaskTerminalTest : public ::testing::Test {
 protected:
  /// Starts the agent as device `device` with root_ as its files root and
  /// `env` over its environment, then dials it as `client`. Call it under
  /// ASSERT_NO_FATAL_FAILURE.
  void StartAgent(const std::string& device, const std::string& client, const std::vector<std::string>& env = {}) {
    clientName_ = client;
    std::filesystem::create_directories(cfgDir_);
    const std::string cfg = cfgDir_ + "/config.toml";
    ASSERT_TRUE(base::WriteFileAtomic(cfg, "device_id = \"" + device + "\"\ndevice_token = \"tok\"\napi_url = \"" +
                                               api_.URL() + "\"\n[files]\nroot = \"" + root_ + "\"\n"));
    ASSERT_NO_FATAL_FAILURE(StartWithClient(cfgDir_, env, client, false, agent_, client_));
  }

  /// Asks for a terminal running the task command line args in cwd.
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

  /// Attaches a screen to the session and gives everything it showed until
  /// the task ended (a task that already ended replays its output).
  std::string Screen(const std::string& id) {
    v1::CtlRequest req;
    req.mutable_terminal_attach()->set_session_id(id);
    req.mutable_terminal_attach()->set_client(clientName_);
    auto r = client_->Call(req);
    EXPECT_TRUE(r && r->has_terminal_attached()) << (r ? r->ShortDebugString() : agent_->err());
    auto out = client_->Stream("term-" + id);
    EXPECT_TRUE(out) << agent_->err();
    return out ? *out : "";
  }

  testsupport::TempDir tmp_;
  testsupport::ClosedPort api_;
  std::string root_ = tmp_.Join("root"), cfgDir_ = tmp_.Join("cfg");
  std::unique_ptr<AgentProcess> agent_;
  std::unique_ptr<FrameClient> client_;

 private:
  std::string clientName_;
};

}  // namespace quenlor::cmd
