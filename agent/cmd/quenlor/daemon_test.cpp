// The daemon as a service manager, a user and the operating system meet it:
// the real agent program running `run` in a folder of its own, stopped by
// signals, faulted on chosen threads, and asked through its sockets.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "agent/cmd/quenlor/agent_process_test.h"
#include "agent/internal/localclient/localclient.h"
#include "pkg/base/file.h"
#include "testsupport/closed_port.h"
#include "testsupport/tempdir.h"

namespace quenlor::cmd {
namespace {

using namespace std::chrono_literals;
using testsupport::TempDir;
using testsupport::WaitUntil;

/// A configuration folder, a signed-in config.toml (with extra lines) and
/// the exit note the desktop application would ask for.
struct AgentFolder {
  explicit AgentFolder(const std::string& extra = "") {
    config = dir.Write("config.toml", "log_level = \"info\"\ndevice_id = \"dev-d\"\ndevice_token = \"tok-d\"\n"
                                      "api_url = \"" + api.URL() + "\"\n" + extra);
    ::chmod(config.c_str(), 0600);
    note = dir.Join("agent-exit.log");
  }
  std::vector<std::string> Run() const { return {"--config", config, "run"}; }
  std::vector<std::string> Env(std::vector<std::string> more = {}) const {
    more.push_back("QUENLOR_EXIT_FILE=" + note);
    return more;
  }
  std::string Note() const {
    auto text = base::ReadFile(note);
    return text ? *text : "";
  }

  testsupport::ClosedPort api;
  TempDir dir;
  std::string config, note;
};

/// The agent's status once it has ended, -1 when it did not within the time.
int Ended(AgentProcess& agent, std::chrono::seconds d = 20s) {
  auto st = agent.proc().WaitFor(d);
  return st ? st->code : -1;
}

TEST(DaemonSignals, AHangUpStopsInOrder) {
  AgentFolder f;
  AgentProcess agent(f.Run(), f.Env());
  ASSERT_TRUE(agent.Saw("msg=\"local client socket listening\"")) << agent.err();
  ASSERT_TRUE(agent.Saw("msg=\"notify pipe listening\"")) << agent.err();
  ASSERT_TRUE(agent.proc().Signal(SIGHUP));
  EXPECT_EQ(Ended(agent), 0) << agent.err();
  EXPECT_TRUE(agent.Saw("msg=\"quenlor agent stopped\"")) << agent.err();
  EXPECT_NE(f.Note().find(" received signal: hangup\n"), std::string::npos) << f.Note();
  EXPECT_FALSE(base::FileExists(f.dir.Join("client.sock")));
  EXPECT_FALSE(base::FileExists(f.dir.Join("agent.sock")));
}

}  // namespace
}  // namespace quenlor::cmd
