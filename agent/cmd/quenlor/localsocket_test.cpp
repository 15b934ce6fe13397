// The running agent program serves its local client socket: the
// command line's client connects to a real daemon process, calls the
// control service, hears events, and sees the end when the daemon stops.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include "agent/internal/localclient/localclient.h"
#include "pkg/base/file.h"
#include "pkg/base/process.h"
#include "agent/cmd/quenlor/agent_process_test.h"
#include "pkg/base/strings.h"
#include "testsupport/closed_port.h"
#include "testsupport/tempdir.h"

namespace quenlor::cmd {
namespace {

using namespace std::chrono_literals;
using testsupport::TempDir;
using testsupport::WaitUntil;

/// The agent program running "run" on a configuration.
class Daemon : public AgentProcess {
 public:
  explicit Daemon(const std::string& config) : AgentProcess({"--config", config, "run"}) {}
};

TEST(LocalSocket, TheDaemonServesLocalClients) {
  TempDir dir;
  testsupport::ClosedPort api;
  std::string cfg = dir.Write("config.toml", "log_level = \"info\"\ndevice_id = \"dev-local\"\ndevice_token = \"tok\"\n"
                                             "api_url = \"" + api.URL() + "\"\n");
  // Opened to others here; the agent closes the folder of its sockets again.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  Daemon agent(cfg);
  ASSERT_TRUE(agent.Saw("msg=\"local client socket listening\"")) << agent.err();

  // The secret and the endpoint are the owner's alone.
  struct stat st {};
  ASSERT_EQ(::stat(dir.Join("client-token").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::lstat(dir.Join("client.sock").c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir.path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto token = base::ReadFile(dir.Join("client-token"));
  ASSERT_TRUE(token);
  EXPECT_EQ(token->size(), 65u);

  auto a = localclient::Dial(dir.path(), "quenlor attach");
  ASSERT_TRUE(a) << a.error().message() << "\n" << agent.err();
  auto b = localclient::Dial(dir.path(), "desktop");
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_TRUE(agent.Saw("client=\"quenlor attach\""));

  v1::CtlRequest ping;
  ping.mutable_ping();
  auto pong = (*a)->Call(ping, 10s);
  ASSERT_TRUE(pong) << pong.error().message();
  EXPECT_EQ(pong->req_id(), 1u);
  EXPECT_TRUE(pong->has_ok());

  v1::CtlRequest info;
  info.mutable_system_info();
  auto facts = (*b)->Call(info, 10s);
  ASSERT_TRUE(facts) << facts.error().message();
  EXPECT_EQ(facts->system_info_result().os(), "linux");
  EXPECT_EQ(facts->system_info_result().agent_version(), "0.1.0");

  // An unknown label is closed by the agent.
  auto odd = (*a)->Open("nothing-here");
  ASSERT_TRUE(odd);
  EXPECT_EQ((*odd)->Msgs.RecvFor(10s), std::nullopt);
  EXPECT_TRUE((*odd)->Msgs.ended());
  auto events = (*a)->Open("events");
  ASSERT_TRUE(events) << events.error().message();

  // A client with the wrong secret is refused; the others carry on.
  TempDir other;
  ASSERT_TRUE(base::WriteFileAtomic(other.Join("client-token"), std::string(64, '0') + "\n"));
  ASSERT_EQ(::symlink(dir.Join("client.sock").c_str(), other.Join("client.sock").c_str()), 0);
  auto refused = localclient::Dial(other.path(), "intruder");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Quenlor on this computer didn't accept the connection (is it up to date?)");
  EXPECT_TRUE(agent.Saw("local client rejected: bad token"));
  EXPECT_TRUE((*a)->Call(ping, 10s));

  // The daemon stops: the clients see the end, the socket goes away.
  ASSERT_TRUE(agent.proc().Signal(SIGTERM));
  auto status = agent.proc().WaitFor(20s);
  ASSERT_TRUE(status) << agent.err();
  EXPECT_EQ(status->code, 0) << agent.err();
  EXPECT_TRUE(WaitUntil([&] { return (*a)->closed() && (*b)->closed(); }));
  auto late = (*b)->Call(ping, 10s);
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().Is(localclient::kNotRunning));
  EXPECT_FALSE(base::FileExists(dir.Join("client.sock")));
  EXPECT_EQ(agent.err().find(std::string(base::TrimSpace(*token))), std::string::npos) << "the token is never logged";
}

}  // namespace
}  // namespace quenlor::cmd
