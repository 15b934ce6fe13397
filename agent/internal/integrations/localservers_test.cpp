#include <gtest/gtest.h>

#include <map>
#include <string>

#include "agent/internal/integrations/manager.h"
#include "agent/internal/integrations/servers.h"
#include "agent/internal/integrations/vault.h"
#include "pkg/base/file.h"
#include "pkg/base/json.h"
#include "testsupport/tempdir.h"

namespace quenlor::integrations {
namespace {

nlohmann::json Parse(std::string_view text) {
  auto j = base::ParseJSON(text);
  EXPECT_TRUE(j) << text;
  return j ? *j : nlohmann::json();
}

/// A configuration folder (vault, trust file, global list) and a project.
struct Local : ::testing::Test {
  testsupport::TempDir config;
  testsupport::TempDir project;
  Manager m{config.Join(std::string(kVaultFile))};
  std::map<std::string, std::string> env{{"HOME", "/home/u"}, {"secret", "plain-var"}};
  EnvLookup lookup = [this](const std::string& name) {
    auto it = env.find(name);
    return it == env.end() ? std::string() : it->second;
  };

  void saveSecret(const std::string& name, const std::string& value) {
    ASSERT_TRUE(UpdateVault(config.Join(std::string(kVaultFile)), false, [&](Providers& p) {
      p["secret:" + name].fields["value"] = value;
      return true;
    }));
  }
  void projectList(const std::string& text) { project.Write(".quenlor/mcp.json", text); }
  void approve(const std::string& folder, const std::string& name, const std::string& def) {
    ASSERT_TRUE(m.SetMcpTrust(folder, name, SpecFingerprint(Parse(def))));
  }
  std::string resolve(const std::string& name) {
    auto r = ResolveUserServer(config.path(), project.path(), name);
    return r ? StableJSON(*r) : "error: " + r.error().message();
  }
};

const std::string kDefA = R"({"transport":"stdio","command":["a"]})";
const std::string kDefOff = R"({"transport":"stdio","command":["a"],"enabled":false})";
const std::string kDefOn = R"({"transport":"stdio","command":["a"],"enabled":true})";
const std::string kGlobal = R"({"transport":"stdio","command":["g"],"enabled":false})";

TEST_F(Local, ProjectServersNeedTheApprovalOfTheirExactDefinition) {
  projectList(R"({"servers":{"a":)" + kDefA + R"(,"off":)" + kDefOff + R"(,"on":)" + kDefOn +
              R"(,"edited":{"transport":"stdio","command":["a","--more"]},"notobj":"x"}})");
  approve(project.path(), "a", kDefA);
  approve(project.path(), "off", kDefOff);
  approve(project.path(), "on", kDefOn);
  approve(project.path(), "edited", kDefA);  // approved before the hand edit
  approve(project.path(), "late", kDefA);  // switched off without a new approval: below

  EXPECT_EQ(resolve("a"), StableJSON(Parse(kDefA)));
  EXPECT_EQ(resolve("on"), StableJSON(Parse(kDefOn)));
  EXPECT_EQ(resolve("off"), "error: the MCP server \"off\" is turned off for this project");
  EXPECT_EQ(resolve("edited"), "error: the MCP server \"edited\" isn't approved on this computer");
  EXPECT_EQ(resolve("notobj"), "error: the MCP server \"notobj\" isn't approved on this computer");
  EXPECT_EQ(resolve("nothing"), "error: no MCP server \"nothing\" for this project");
  EXPECT_TRUE(ResolveUserServer(config.path(), project.path(), "nothing").error().Is(kNoServer));

  // The approval check comes first: a server switched off by hand reports
  // that it isn't approved. And the project key is the folder exactly as
  // given: another spelling of the folder has no approvals.
  projectList(R"({"servers":{"late":)" + kDefOff + "}}");
  EXPECT_EQ(resolve("late"), "error: the MCP server \"late\" isn't approved on this computer");
  projectList(R"({"servers":{"a":)" + kDefA + "}}");
  auto other = ResolveUserServer(config.path(), project.path() + "/", "a");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), "the MCP server \"a\" isn't approved on this computer");
}

TEST_F(Local, GlobalServersAndTheProjectsChoices) {
  ASSERT_TRUE(m.SetGlobalMcp(R"({"servers":{"g":)" + kGlobal + R"(,"both":)" + kGlobal +
                             R"(,"off":)" + kGlobal + R"(,"bad":[1]}})"));
  projectList(R"({"servers":{"both":)" + kDefA + R"(},"disabledGlobal":["off","both"]})");
  approve(project.path(), "both", kDefA);

  // No trust record needed, and the global entry's "enabled" isn't read.
  EXPECT_EQ(resolve("g"), StableJSON(Parse(kGlobal)));
  EXPECT_EQ(resolve("off"), "error: the MCP server \"off\" is turned off for this project");
  EXPECT_EQ(resolve("both"), StableJSON(Parse(kDefA)));  // the project's own list wins
  EXPECT_EQ(resolve("bad"), "error: no MCP server \"bad\" for this project");

  // A damaged project list lists nothing, so it turns nothing off either.
  projectList(R"({"servers":{"off":)" + kDefA + R"(},"disabledGlobal":"off"})");
  EXPECT_EQ(resolve("off"), StableJSON(Parse(kGlobal)));
  EXPECT_EQ(resolve("both"), StableJSON(Parse(kGlobal)));
}

TEST_F(Local, GlobalServersAddedFromAProjectNeedTheUsersApproval) {
  const std::string from = "/work/projects/site";
  ASSERT_TRUE(m.SetGlobalMcp(R"({"servers":{"added":)" + kDefA + R"(,"mine":)" + kGlobal +
                             R"(},"origins":{"added":")" + from + R"("}})"));
  EXPECT_EQ(resolve("mine"), StableJSON(Parse(kGlobal)));
  EXPECT_EQ(resolve("added"), "error: the MCP server \"added\" isn't approved on this computer");

  approve(project.path(), "added", kDefA);  // an approval under another project doesn't count
  EXPECT_EQ(resolve("added"), "error: the MCP server \"added\" isn't approved on this computer");
  approve(from, "added", kGlobal);  // nor one of another definition
  EXPECT_EQ(resolve("added"), "error: the MCP server \"added\" isn't approved on this computer");
  approve(from, "added", kDefA);
  EXPECT_EQ(resolve("added"), StableJSON(Parse(kDefA)));

  // Origins that can't be read leave no global server usable.
  ASSERT_TRUE(m.SetGlobalMcp(R"({"servers":{"mine":)" + kGlobal + R"(},"origins":["x"]})"));
  EXPECT_EQ(resolve("mine"), "error: no MCP server \"mine\" for this project");
}

TEST_F(Local, ExpandsReferencesInOnePass) {
  saveSecret("TOKEN", "s3cr$t");
  saveSecret("TRICK", "${HOME}-${secret:TOKEN}");
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"Bearer ${secret:TOKEN}!", "Bearer s3cr$t!"},
      {"${secret:TOKEN}${secret:TOKEN}", "s3cr$ts3cr$t"},
      {"${HOME}/x", "/home/u/x"},
      {"${UNSET_VAR}|", "|"},
      {"$HOME ${HOME ${1X} ${secret:} $${HOME}", "$HOME ${HOME ${1X} ${secret:} $/home/u"},
      {"${secret}", "plain-var"},
      // A saved value is put in as it is, never read for references itself.
      {"${secret:TRICK}", "${HOME}-${secret:TOKEN}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = ExpandMcpValue(config.path(), c.in, lookup);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
  // The secret stays saved.
  EXPECT_EQ(ReadSecret(config.path(), "TOKEN"), "s3cr$t");
}

TEST_F(Local, AMissingSecretFailsTheWholeValue) {
  saveSecret("HAVE", "v");
  auto got = ExpandMcpValue(config.path(), "${HOME} ${secret:HAVE} ${secret:FIRST} ${secret:SECOND}", lookup);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "the key FIRST isn't saved on this computer: ask for it again in the chat");
}

TEST_F(Local, StdioCommandBuildsArgumentsAndEnvironment) {
  saveSecret("API", "k-123");
  auto def = Parse(R"({"transport":"stdio","command":["node","${HOME}/srv.js",7,"--x=${NOPE}"],
                       "env":{"B":"${secret:API}","A":"${HOME}/a","C":5}})");
  auto got = StdioCommand(config.path(), def, lookup);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->argv, (std::vector<std::string>{"node", "/home/u/srv.js", "", "--x="}));
  EXPECT_EQ(got->env, (std::vector<std::string>{"A=/home/u/a", "B=k-123", "C="}));

  got = StdioCommand(config.path(), Parse(R"({"transport":"stdio","command":["x"]})"), lookup);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->env.empty());
}

TEST_F(Local, StdioCommandRefusals) {
  saveSecret("API", "k-123");
  struct Case {
    std::string def, err;
  };
  const std::string onCmdLine =
      "a saved key can't go on the MCP server's command line, where other users of this computer can read it: "
      "pass it in env instead";
  const Case cases[] = {
      {R"({"transport":"http","command":["x"]})", "not a local (command) MCP server"},
      {R"({"command":["x"]})", "not a local (command) MCP server"},
      {R"({"transport":"stdio","command":[]})", "the MCP server has no command"},
      {R"({"transport":"stdio","command":"x"})", "the MCP server has no command"},
      {R"({"transport":"stdio"})", "the MCP server has no command"},
      {R"({"transport":"stdio","command":["srv","--key=${secret:API}"]})", onCmdLine},
      // Refused before any key is looked up, saved or not.
      {R"({"transport":"stdio","command":["srv","${secret:GONE}"],"env":{"K":"${secret:GONE}"}})", onCmdLine},
      {R"({"transport":"stdio","command":["srv"],"env":{"A":"${secret:GONE}","B":"${secret:LATER}"}})",
       "the key GONE isn't saved on this computer: ask for it again in the chat"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.def);
    auto got = StdioCommand(config.path(), Parse(c.def), lookup);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.err);
  }
}

TEST_F(Local, ReadServersTakesOnlyWellFormedLists) {
  struct Case {
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {R"({"servers":{"a":{}},"disabledGlobal":["x"],"enabledIntegrations":["y"],"other":1})", true},
      {"{}", true},
      {R"({"servers":[]})", false},
      {R"({"disabledGlobal":[1]})", false},
      {"[]", false},
      {"{", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ReadServers(project.Write("list.json", c.text));
    EXPECT_EQ(got.has_value(), c.ok);
  }
  auto got = ReadServers(project.Write("list.json", cases[0].text));
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->servers.contains("a"));
  EXPECT_EQ(got->disabledGlobal, std::vector<std::string>{"x"});
  EXPECT_FALSE(ReadServers(project.Join("missing.json")));
}

}  // namespace
}  // namespace quenlor::integrations
