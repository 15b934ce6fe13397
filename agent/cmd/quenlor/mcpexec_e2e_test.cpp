// The mcp-exec command through the real program: an approved project server
// started in place of the command with its saved key in its environment,
// and the refusals.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "agent/internal/integrations/servers.h"
#include "pkg/base/file.h"
#include "pkg/base/json.h"
#include "pkg/base/process.h"
#include "pkg/base/strings.h"
#include "testsupport/tempdir.h"

namespace quenlor::cmd {
namespace {

using testsupport::TempDir;

const std::string kServer = std::string(QUENLOR_TESTDATA) + "/mcp-stand-in-server.sh";

/// A configuration folder with a saved key and a project whose servers are
/// approved as `approve` says.
struct McpExec : ::testing::Test {
  TempDir home, config, project;

  McpExec() {
    // An older vault's plain value: the reader takes it as it is.
    config.Write("integrations-credentials.json",
                 R"({"providers":{"secret:K":{"fields":{"value":"sk-live-0123456789"},"updated_at_unix":1}}})");
  }

  /// Writes the project's list and approves the named servers' definitions.
  void servers(const nlohmann::json& list, const std::vector<std::string>& approve) {
    project.Write(".quenlor/mcp.json", list.dump(2));
    nlohmann::json trust = nlohmann::json::object();
    for (const auto& name : approve) trust[project.path()][name] = integrations::SpecFingerprint(list["servers"][name]);
    config.Write("mcp-trusted.json", trust.dump(2));
  }

  base::Output run(std::vector<std::string> args, std::string_view input = "") {
    base::Command c;
    c.program = QUENLOR_AGENT_BIN;
    c.args = std::move(args);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string_view kv = *e;
      if (!kv.starts_with("QUENLOR_") && !kv.starts_with("HOME=") && !kv.starts_with("P=")) env.emplace_back(kv);
    }
    env.push_back("HOME=" + home.path());
    env.push_back("P=from-the-caller");
    c.env = env;
    auto r = base::RunCapture(c, {.timeout = std::chrono::seconds(60), .input = input});
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : base::Output{};
  }

  static std::vector<std::string> lines(const std::string& out) { return base::Split(out, '\n'); }
  static bool has(const std::vector<std::string>& ls, const std::string& line) {
    return std::find(ls.begin(), ls.end(), line) != ls.end();
  }
};

nlohmann::json standIn(nlohmann::json env) {
  return {{"transport", "stdio"}, {"command", {"sh", kServer, "two words", "${HOME}/arg"}}, {"env", std::move(env)}};
}

TEST_F(McpExec, StartsTheApprovedServerInPlaceWithItsKeyInTheEnvironment) {
  servers({{"servers", {{"srv", standIn({{"API_KEY", "${secret:K}"}, {"P", "${HOME}/x"}, {"EXIT_WITH", "3"}})}}}},
          {"srv"});
  auto out = run({"mcp-exec", "--project=" + project.path(), "--server=srv", "--dir=" + config.path()}, "ping\n");
  EXPECT_EQ(out.status.code, 3) << out.err;  // the server's status passes through
  EXPECT_EQ(out.err, "");
  auto ls = lines(out.out);
  EXPECT_TRUE(has(ls, "API_KEY=sk-live-0123456789")) << out.out;
  EXPECT_TRUE(has(ls, "P=" + home.path() + "/x")) << out.out;
  EXPECT_TRUE(has(ls, "P_ENTRIES=1")) << out.out;  // the server's entry replaced the caller's
  EXPECT_TRUE(has(ls, "ARG=two words")) << out.out;
  EXPECT_TRUE(has(ls, "ARG=" + home.path() + "/arg")) << out.out;
  EXPECT_TRUE(has(ls, "IN=ping")) << out.out;  // our standard input is the server's
  // The server took the command's place: its parent is whoever ran mcp-exec.
  EXPECT_TRUE(has(ls, "PPID=" + std::to_string(getpid()))) << out.out;
  // It starts with no signal ignored or blocked, whatever the agent did.
  // Signals 32 and 33 are the C library's own: no program can change their
  // disposition, so one that the caller's environment ignores stays so.
  auto mask = [&](std::string_view key) -> uint64_t {
    for (const auto& l : ls)
      if (l.starts_with(std::string(key) + "=")) return std::stoull(l.substr(key.size() + 1), nullptr, 16);
    ADD_FAILURE() << "no " << key << " in " << out.out;
    return ~0ull;
  };
  constexpr uint64_t kLibcOwn = (1ull << 31) | (1ull << 32);
  EXPECT_EQ(mask("SIGIGN") & ~kLibcOwn, 0u) << out.out;
  EXPECT_EQ(mask("SIGBLK"), 0u) << out.out;
  // The key is nowhere on the command line, which other users can read.
  for (const auto& l : ls) {
    if (l.starts_with("ARG=") || l.starts_with("CMDLINE=")) {
      EXPECT_EQ(l.find("sk-live"), std::string::npos) << l;
    }
  }
}

TEST_F(McpExec, FindsTheConfigFolderBesideTheConfigFile) {
  servers({{"servers", {{"srv", standIn({{"API_KEY", "${secret:K}"}})}}}}, {"srv"});
  auto out = run({"--config=" + config.Join("config.toml"), "mcp-exec", "--project=" + project.path(), "--server=srv"});
  EXPECT_EQ(out.status.code, 0) << out.err;
  EXPECT_TRUE(has(lines(out.out), "API_KEY=sk-live-0123456789")) << out.out;
}

TEST_F(McpExec, RefusesWithTheReason) {
  const nlohmann::json keyed = standIn({{"API_KEY", "${secret:K}"}});
  nlohmann::json off = keyed;
  off["enabled"] = false;
  servers({{"servers",
            {{"srv", keyed},
             {"unapproved", keyed},
             {"off", off},
             {"nokey", standIn({{"API_KEY", "${secret:GONE}"}})},
             {"argkey", {{"transport", "stdio"}, {"command", {"sh", kServer, "--key=${secret:K}"}}}},
             {"remote", {{"transport", "http"}, {"url", "http://127.0.0.1:1/mcp"}}},
             {"missing", {{"transport", "stdio"}, {"command", {"no-such-mcp-program-q7"}}}}}}},
          {"srv", "off", "nokey", "argkey", "remote", "missing"});
  struct Case {
    std::vector<std::string> flags;
    std::string err;
  };
  const std::string p = "--project=" + project.path(), d = "--dir=" + config.path();
  const Case cases[] = {
      {{"--server=srv", d}, "--project and --server are required"},
      {{p, d}, "--project and --server are required"},
      {{p, "--server=unapproved", d}, "the MCP server \"unapproved\" isn't approved on this computer"},
      {{"--project=" + project.path() + "/.", "--server=srv", d},
       "the MCP server \"srv\" isn't approved on this computer"},
      {{p, "--server=off", d}, "the MCP server \"off\" is turned off for this project"},
      {{p, "--server=unknown", d}, "no MCP server \"unknown\" for this project"},
      {{p, "--server=nokey", d}, "the key GONE isn't saved on this computer: ask for it again in the chat"},
      {{p, "--server=argkey", d},
       "a saved key can't go on the MCP server's command line, where other users of this computer can read it: "
       "pass it in env instead"},
      {{p, "--server=remote", d}, "not a local (command) MCP server"},
      {{p, "--server=missing", d},
       "can't start the MCP server \"missing\": no-such-mcp-program-q7 isn't installed on this computer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    std::vector<std::string> args{"mcp-exec"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    auto out = run(args);
    EXPECT_EQ(out.status.code, 1);
    EXPECT_EQ(out.err, "quenlor: " + c.err + "\n");
    EXPECT_EQ(out.out, "");  // nothing was started
  }
}

}  // namespace
}  // namespace quenlor::cmd
