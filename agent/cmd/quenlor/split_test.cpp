// The program's two parts: the short commands run without loading the full
// command tree and its libraries; every other command line reaches the full
// tree and reads as it always did.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/cmd/quenlor/agent_process_test.h"
#include "pkg/base/process.h"
#include "testsupport/tempdir.h"

namespace quenlor::cmd {
namespace {

using namespace std::chrono_literals;
using testsupport::TempDir;

// Runs the agent with the dynamic loader naming every library it loads on
// standard error.
base::Output AgentTracingLoads(std::vector<std::string> args, std::vector<std::string> env = {}) {
  env.push_back("LD_DEBUG=libs");
  base::Command cmd;
  cmd.program = QUENLOR_AGENT_BIN;
  cmd.args = std::move(args);
  cmd.env = AgentEnv(env);
  auto out = base::RunCapture(cmd, 60s);
  EXPECT_TRUE(out) << out.error().message();
  return out ? *out : base::Output{};
}

bool Loaded(const base::Output& r, const std::string& lib) {
  return r.err.find("calling init: ") != std::string::npos && r.err.find(lib) != std::string::npos;
}

const char* const kFullOnly[] = {"quenlor-agent-full.so", "libgstreamer-1.0", "libnice", "libprotobuf",
                                 "libssl", "libcrypto", "libre2"};

TEST(Split, ShortCommandsLoadNothingOfTheFullProgram) {
  TempDir dir;
  std::string cfg = dir.Join("config.toml");
  const struct {
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {{"--version"}, 0},
      {{"version"}, 0},
      {{"storage"}, 0},
      // No daemon runs at the configuration's socket.
      {{"--config", cfg, "notify", "Build finished", "--title", "shop"}, 1},
      {{"alert", "Tests failed", "--level", "high"}, 1},
      {{"alert", "Tests failed", "--level", "warning"}, 1},
      {{"storage", "make-room", "--need", "2GB"}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    auto r = AgentTracingLoads(c.args, {"QUENLOR_NOTIFY_SOCKET=" + dir.Join("agent.sock")});
    EXPECT_EQ(r.status.code, c.status) << r.err;
    EXPECT_TRUE(Loaded(r, "libc.so")) << "no loader trace: " << r.err;
    for (const char* lib : kFullOnly) EXPECT_FALSE(Loaded(r, lib)) << lib;
  }
}

// Lines that hold a short command but read differently, or only, with the
// whole tree: each reaches the full program and ends as before.
TEST(Split, OtherLinesRunTheFullProgramAsBefore) {
  const struct {
    std::vector<std::string> args;
    int status;
    std::string out, err;  // expected beginnings
  } cases[] = {
      {{}, 0, "Quenlor PC agent", ""},
      {{"--help"}, 0, "Quenlor PC agent", ""},
      {{"run", "--help"}, 0, "Run the agent daemon", ""},
      {{"notify"}, 1, "", "quenlor: message is required"},
      {{"version", "x"}, 1, "", "quenlor: The following argument was not expected: x"},
      {{"nosuchcommand"}, 1, "", "quenlor: "},
      // The whole tree reads "run" here as a second command.
      {{"storage", "run"}, 0, "Disk space on this computer", ""},
      {{"alert", "deploy", "--level", "warning"}, 1, "", "quenlor: --level must be info, high or critical"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args.front() + " " + c.args.back());
    auto r = AgentTracingLoads(c.args);
    EXPECT_EQ(r.status.code, c.status) << r.err;
    EXPECT_TRUE(Loaded(r, "quenlor-agent-full.so")) << r.err;
    EXPECT_EQ(r.out.rfind(c.out, 0), 0u) << r.out;
    // The loader's trace lines start with the process id and a tab.
    std::string err;
    for (size_t at = 0; at < r.err.size();) {
      size_t end = r.err.find('\n', at);
      if (end == std::string::npos) end = r.err.size();
      std::string line = r.err.substr(at, end - at);
      if (line.find(":\t") == std::string::npos) err += line + "\n";
      at = end + 1;
    }
    EXPECT_EQ(err.rfind(c.err, 0), 0u) << err;
  }
}

}  // namespace
}  // namespace quenlor::cmd
