// The running agent program answers a local client's requests about the
// computer and the desktop application: the hardware summary with the local
// model server's parallelism from the default configuration folder, the
// parallelism and update of the local model server and the desktop restart,
// each ending in the bare log line the desktop application reads from the
// agent's standard error, and the context sizes per model kept beside the
// configuration file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "agent/cmd/quenlor/agent_process_test.h"
#include "agent/cmd/quenlor/frame_client_test.h"
#include "pkg/base/file.h"
#include "testsupport/closed_port.h"
#include "testsupport/tempdir.h"

namespace quenlor::cmd {
namespace {

namespace fs = std::filesystem;
using R = v1::CtlRequest;
using A = v1::CtlResponse;

/// An agent with its configuration file in a folder of its own and the
/// user's configuration folder (where local-llm.json lives) in another.
class SystemE2E : public ::testing::Test {
 protected:
  void Start(std::vector<std::string> env = {}) {
    cfgDir_ = tmp_.Join("cfg");
    xdg_ = tmp_.Join("xdg");
    fs::create_directories(cfgDir_);
    fs::create_directories(xdg_);
    const std::string cfg = tmp_.Write("cfg/config.toml", "log_level = \"info\"\ndevice_id = \"dev-sys\"\n"
                                                          "device_token = \"tok\"\napi_url = \"" +
                                                              api_.URL() + "\"\n");
    ::chmod(cfg.c_str(), 0600);
    env.push_back("XDG_CONFIG_HOME=" + xdg_);
    ASSERT_NO_FATAL_FAILURE(StartWithClient(cfgDir_, env, "system test", true, agent_, client_));
  }
  A Ask(const R& req) {
    auto a = client_->Call(req);
    EXPECT_TRUE(a.has_value()) << agent_->err();
    return a.value_or(A());
  }
  /// Whether standard error has the desktop application's line for the name.
  bool Asked(const std::string& name) { return agent_->Saw(" level=WARN msg=" + name + "\n"); }
  bool Mentions(const std::string& name) { return agent_->err().find(name) != std::string::npos; }

  testsupport::TempDir tmp_;
  testsupport::ClosedPort api_;
  std::string cfgDir_, xdg_;
  std::unique_ptr<AgentProcess> agent_;
  std::unique_ptr<FrameClient> client_;
};

TEST_F(SystemE2E, SystemInfoAndTheLocalModelServerSettings) {
  base::WriteFileAtomic(tmp_.Join("xdg/quenlor/local-llm.json"), R"({"ollama_parallel": 12})");
  Start({"QUENLOR_DESKTOP_IPC=1"});
  R info;
  info.mutable_system_info();
  A a = Ask(info);
  ASSERT_EQ(a.body_case(), A::kSystemInfoResult) << a.ShortDebugString();
  EXPECT_EQ(a.system_info_result().os(), "linux");
  EXPECT_GT(a.system_info_result().ram_bytes(), 0u);
  EXPECT_GT(a.system_info_result().disk_total_bytes(), 0u);
  EXPECT_FALSE(a.system_info_result().agent_version().empty());
  EXPECT_EQ(a.system_info_result().ollama_parallel(), 8u);

  // Storing what is stored asks for no restart; a change does.
  R set;
  set.mutable_local_llm_set()->set_ollama_parallel(20);
  EXPECT_EQ(Ask(set).body_case(), A::kOk);
  set.mutable_local_llm_set()->set_ollama_parallel(3);
  EXPECT_EQ(Ask(set).body_case(), A::kOk);
  EXPECT_TRUE(Asked("ollama_restart_requested")) << agent_->err();
  EXPECT_EQ(*base::ReadFile(tmp_.Join("xdg/quenlor/local-llm.json")), R"({"ollama_parallel":3})");
  EXPECT_EQ(Ask(info).system_info_result().ollama_parallel(), 3u);
  // Only the change made a line.
  const std::string err = agent_->err();
  const size_t first = err.find("msg=ollama_restart_requested");
  EXPECT_EQ(err.find("msg=ollama_restart_requested", first + 1), std::string::npos) << err;

  R update;
  update.mutable_local_llm_update();
  EXPECT_EQ(Ask(update).body_case(), A::kOk);
  EXPECT_TRUE(Asked("ollama_update_requested")) << agent_->err();

  R restart;
  restart.mutable_restart_desktop();
  EXPECT_EQ(Ask(restart).body_case(), A::kOk);
  EXPECT_TRUE(Asked("desktop_restart_requested")) << agent_->err();
  EXPECT_EQ(agent_->Stop(), 0) << agent_->err();
}

TEST_F(SystemE2E, WithoutTheDesktopAppTheModelServerIsNotUpdated) {
  Start();
  R info;
  info.mutable_system_info();
  EXPECT_EQ(Ask(info).system_info_result().ollama_parallel(), 1u);  // no local-llm.json
  R update;
  update.mutable_local_llm_update();
  A a = Ask(update);
  ASSERT_EQ(a.body_case(), A::kError) << a.ShortDebugString();
  EXPECT_EQ(a.error().code(), 5);
  EXPECT_EQ(a.error().message(), "Ollama is updated by the Quenlor desktop app; update Ollama on your computer");
  R ping;
  ping.mutable_ping();
  EXPECT_EQ(Ask(ping).body_case(), A::kOk);
  EXPECT_FALSE(Mentions("ollama_update_requested")) << agent_->err();
}

TEST_F(SystemE2E, ContextSizesAreKeptBesideTheConfigurationFile) {
  Start();
  auto call = [&](const std::string& op, const std::string& body) {
    return WorkspacesCall(*client_, *agent_, op, body);
  };
  EXPECT_EQ(call("local_context_set", R"({"model":" llama3:8b ","numCtx":8192})").json,
            R"({"models":{"llama3:8b":8192}})");
  EXPECT_EQ(call("local_context_set", R"({"model":"llama 3","numCtx":8192})").error, "that isn't a model name");
  EXPECT_EQ(call("local_context_get", "").json, R"({"models":{"llama3:8b":8192}})");
  auto text = base::ReadFile(cfgDir_ + "/local-context.json");
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text, "{\n  \"models\": {\n    \"llama3:8b\": 8192\n  }\n}");
  EXPECT_FALSE(fs::exists(xdg_ + "/quenlor/local-context.json"));
  EXPECT_EQ(agent_->Stop(), 0) << agent_->err();
}

}  // namespace
}  // namespace quenlor::cmd
