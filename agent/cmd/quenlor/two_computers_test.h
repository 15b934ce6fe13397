// Test helpers for two of the user's computers, each the real agent program
// with its own configuration folder and files root, signed in to the same
// stand-in and meeting over real WebRTC sessions through its signalling
// service; a local client of each drives it over client.sock.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/cmd/quenlor/agent_process_test.h"
#include "agent/cmd/quenlor/frame_client_test.h"
#include "agent/cmd/quenlor/peer_e2e_test.h"
#include "agent/internal/git/git_test_support.h"
#include "quenlor/v1/control.pb.h"

namespace quenlor::cmd {

/// One computer: its configuration folder, files root and running agent.
struct Computer {
  std::string device, cfgDir, root;
  std::unique_ptr<AgentProcess> proc;
  std::unique_ptr<FrameClient> client;
};

class TwoComputersTest : public git::testing::GitTest {
 protected:
  /// Signs the device in to the stand-in and starts its agent (with the
  /// extra "KEY=value" environment) and a local client of it.
  Computer Start(const std::string& device, std::vector<std::string> extra_env = {}) {
    namespace fs = std::filesystem;
    Computer a;
    a.device = device;
    a.cfgDir = tmp_.Join(device + "/cfg");
    a.root = tmp_.Join(device + "/root");
    fs::create_directories(a.cfgDir);
    fs::create_directories(a.root);
    auto id = identity::LoadOrCreate(a.cfgDir + "/identity.key");
    EXPECT_TRUE(id) << id.error().message();
    if (!id) return a;
    service_.AddDevice({"tok-" + device, device, v1::DEVICE_KIND_AGENT, id->Public()});
    const std::string cfg = a.cfgDir + "/config.toml";
    git::testing::WriteFile(cfg, "log_level = \"debug\"\ndevice_id = \"" + device + "\"\ndevice_token = \"tok-" +
                                     device + "\"\napi_url = \"" + server_.URL() + "\"\n[files]\nroot = \"" +
                                     a.root + "\"\n");
    a.proc = std::make_unique<AgentProcess>(std::vector<std::string>{"--config", cfg, "run"}, std::move(extra_env));
    EXPECT_TRUE(service_.WaitConnected(device, 30s)) << a.proc->err();
    EXPECT_TRUE(a.proc->Saw("msg=\"local client socket listening\"")) << a.proc->err();
    a.client = std::make_unique<FrameClient>(a.cfgDir, "sync test", true);
    EXPECT_TRUE(a.client->ready()) << a.proc->err();
    return a;
  }

  v1::CtlResponse Ask(Computer& a, const v1::CtlRequest& req) {
    auto r = a.client->Call(req);
    EXPECT_TRUE(r.has_value()) << a.proc->err();
    return r.value_or(v1::CtlResponse());
  }

  /// A new project "app" on the computer: a repository on branch main with
  /// one commit of README.md; gives its folder.
  std::string InitApp(Computer& c) {
    const std::string app = c.root + "/app";
    std::filesystem::create_directories(app);
    git::testing::Git(app, {"init", "-q", "-b", "main"});
    git::testing::Commit(app, "README.md", "hello\n", "first");
    return app;
  }

  /// Pushes source on `from` to target on `to` and follows it to its end.
  v1::GitSyncStatusResult Push(Computer& from, Computer& to, const std::string& source, const std::string& target,
                               bool combine = false) {
    v1::CtlRequest start;
    auto* s = start.mutable_git_sync_start();
    s->set_to_device_id(to.device);
    s->set_source_path(source);
    s->set_target_path(target);
    s->set_combine(combine);
    v1::CtlResponse started = Ask(from, start);
    EXPECT_EQ(started.body_case(), v1::CtlResponse::kGitSyncStartResult) << started.ShortDebugString();
    const std::string id = started.git_sync_start_result().session_id();
    EXPECT_EQ(id.size(), 32u);
    const auto until = std::chrono::steady_clock::now() + 90s;
    while (std::chrono::steady_clock::now() < until) {
      v1::CtlRequest status;
      status.mutable_git_sync_status()->set_session_id(id);
      v1::CtlResponse st = Ask(from, status);
      if (st.body_case() != v1::CtlResponse::kGitSyncStatusResult) {
        ADD_FAILURE() << st.ShortDebugString();
        return {};
      }
      if (st.git_sync_status_result().done()) return st.git_sync_status_result();
      std::this_thread::sleep_for(100ms);
    }
    ADD_FAILURE() << "the push did not end\n" << from.proc->err() << "\n" << to.proc->err();
    return {};
  }

  testsupport::StandIn server_;
  testsupport::SignalService service_{server_};
};

}  // namespace quenlor::cmd
