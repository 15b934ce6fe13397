// The daemon's links with the desktop application and, on a managed cloud
// computer, with the service's heartbeat, through the real agent program:
// `run` in a folder of its own against the service stand-in.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/cmd/quenlor/agent_process_test.h"
#include "pkg/base/process.h"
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

constexpr const char* kDevice = "dev-d";
constexpr const char* kToken = "tok-d-71f0a2";

struct Service {
  Service() : signal(api) { signal.AddDevice({kToken, kDevice, v1::DEVICE_KIND_AGENT, std::string(32, 'd')}); }
  StandIn api{StandIn::Options{.tls = false}};
  SignalService signal;
};

// The agent as the desktop application starts it: its standard input is a
// pipe the test holds (the replies), its standard error is collected (the
// log and the requests). The machine's load and background jobs are the
// test's own, so the agent is idle.
class DesktopAgent {
 public:
  DesktopAgent(const std::string& api_url, std::vector<std::string> env) {
    config_ = dir_.Write("config.toml", "log_level = \"info\"\ndevice_id = \"" + std::string(kDevice) +
                                            "\"\ndevice_token = \"" + kToken + "\"\napi_url = \"" + api_url + "\"\n");
    ::chmod(config_.c_str(), 0600);
    env.push_back("QUENLOR_LOADAVG_FILE=" + dir_.Write("loadavg", "0.00 0.00 0.00 1/100 1\n"));
    env.push_back("QUENLOR_BG_DIR=" + dir_.Join("bg"));
    base::Command cmd;
    cmd.program = QUENLOR_AGENT_BIN;
    cmd.args = {"--config", config_, "run"};
    cmd.env = AgentEnv(env);
    cmd.in = base::Stdio::Pipe();
    cmd.err = base::Stdio::Pipe();
    cmd.die_with_parent = true;
    auto p = base::Process::Start(cmd);
    EXPECT_TRUE(p) << p.error().message();
    if (!p) return;
    proc_.emplace(std::move(*p));
    in_ = proc_->TakeFd(base::Process::Stream::kIn);
    int fd = proc_->TakeFd(base::Process::Stream::kErr);
    reader_ = std::thread([this, fd] {
      char buf[4096];
      for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
        std::lock_guard lock(mu_);
        err_.append(buf, static_cast<size_t>(n));
      }
      ::close(fd);
    });
  }
  ~DesktopAgent() {
    if (in_ >= 0) ::close(in_);
    if (proc_) proc_->Terminate(2s);
    if (reader_.joinable()) reader_.join();
  }

  std::string err() {
    std::lock_guard lock(mu_);
    return err_;
  }
  bool Saw(const std::string& text) {
    return WaitUntil([&] { return err().find(text) != std::string::npos; }, 20s);
  }
  int Stop() {
    if (!proc_ || !proc_->Signal(SIGTERM)) return -1;
    auto st = proc_->WaitFor(20s);
    return st ? st->code : -1;
  }

 private:
  TempDir dir_;
  std::string config_;
  std::optional<base::Process> proc_;
  int in_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::string err_;
};

TEST(DaemonDesktop, StartedByTheDesktopAppItReportsBusyAtOnce) {
  Service service;
  DesktopAgent agent(service.api.URL(), {"QUENLOR_DESKTOP_IPC=1"});
  // A line of its own among the log records, at once: no peer, no terminal.
  const std::string busy = "quenlor-desktop-ipc {\"t\":\"busy\",\"reasons\":[]}\n";
  ASSERT_TRUE(WaitUntil([&] { return agent.err().starts_with(busy) || agent.err().find("\n" + busy) != std::string::npos; },
                        20s))
      << agent.err();
  ASSERT_TRUE(agent.Saw("msg=\"signaling connected\"")) << agent.err();
  EXPECT_EQ(agent.err().find("managed cloud-desktop heartbeat enabled"), std::string::npos);
  EXPECT_EQ(agent.Stop(), 0) << agent.err();
}

TEST(DaemonDesktop, AManagedComputerPostsHeartbeats) {
  Service service;
  service.api.Route("POST", "/v1/desktops/heartbeat",
                    [](const StandIn::Request&) { return StandIn::Reply::JSON(200, R"({"storage_gb":40})"); });
  DesktopAgent agent(service.api.URL() + "/",
                     {"QUENLOR_MANAGED=1", "QUENLOR_E2E=1", "QUENLOR_E2E_HEARTBEAT_MS=20"});
  ASSERT_TRUE(agent.Saw("msg=\"managed cloud-desktop heartbeat enabled\"")) << agent.err();
  ASSERT_TRUE(WaitUntil([&] { return service.api.RequestsTo("POST", "/v1/desktops/heartbeat").size() >= 3; }, 20s))
      << agent.err();
  for (const StandIn::Request& r : service.api.RequestsTo("POST", "/v1/desktops/heartbeat")) {
    EXPECT_EQ(r.target, "/v1/desktops/heartbeat");
    EXPECT_EQ(r.Header("Authorization"), std::string("Bearer ") + kToken);
    EXPECT_EQ(r.body, R"({"active":false,"busy":null,"used_bytes":0})");
  }
  EXPECT_EQ(agent.Stop(), 0) << agent.err();
  // Without the desktop application there is no busy line; the token is never logged.
  EXPECT_EQ(agent.err().find("quenlor-desktop-ipc"), std::string::npos);
  EXPECT_EQ(agent.err().find(kToken), std::string::npos);
}

}  // namespace
}  // namespace quenlor::cmd
