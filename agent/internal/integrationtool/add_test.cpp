#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "agent/internal/integrations/servers.h"
#include "agent/internal/integrationtool/tool_fixture.h"
#include "pkg/base/strings.h"

namespace quenlor::integrationtool {
namespace {

using nlohmann::json;

json SpecOf(const integrations::StoredCred& cred) {
  auto it = cred.fields.find("__mcp");
  if (it == cred.fields.end()) return nullptr;
  auto doc = base::ParseJSON(it->second);
  return doc ? *doc : json();
}

TEST_F(ToolTest, AddServerChecksTheName) {
  struct Case {
    std::string name;
    std::string err;  ///< "" when the add is accepted
  };
  const std::string pattern = "name must be lowercase letters, digits and dashes (e.g. linear), up to 40";
  const Case cases[] = {
      {std::string(40, 'a'), ""},
      {std::string(41, 'a'), pattern},
      {"-linear", pattern},
      {"Linear", pattern},
      {"my_server", pattern},
      {"", pattern},
      {"quenlor", "\"quenlor\" is reserved: pick another name"},
      {"secret", "\"secret\" is reserved: pick another name"},
      {"secrets-db", "\"secrets-db\" is reserved: pick another name"},
      {"my-secret", ""},
      {"  linear  ", ""},
      {"9lives", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = Call({{"action", "add_server"}, {"name", c.name}, {"url", "https://mcp.example.test/mcp"}});
    EXPECT_EQ(ErrorOf(out), c.err);
    if (c.err.empty()) {
      EXPECT_EQ(out["name"], std::string(base::TrimSpace(c.name)));
    }
  }
  EXPECT_TRUE(Vault().contains("linear"));
}

TEST_F(ToolTest, AddServerNeedsExactlyOneKind) {
  EXPECT_EQ(ErrorOf(Call({{"action", "add_server"}, {"name", "x"}})), "give the server's url, or the command that starts it");
  EXPECT_EQ(ErrorOf(Call({{"action", "add_server"}, {"name", "x"}, {"url", "https://a.test"}, {"command", {"npx"}}})),
            "give either url (a web server) or command (a local server), not both");
  tool->Servers = nullptr;
  EXPECT_EQ(ErrorOf(Call({{"action", "add_server"}, {"name", "x"}, {"url", "https://a.test"}})),
            "adding MCP servers isn't available on this computer");
}

TEST_F(ToolTest, AddRemoteRecordsAddressTransportAndAuth) {
  struct Case {
    json args;
    std::string err;
    json wantSpec;  ///< the stored spec when accepted
  };
  const json oauth = {{"type", "mcp_oauth"}};
  const Case cases[] = {
      {{{"url", "HTTPS://mcp.test"}}, "the server's address must start with https://", nullptr},
      {{{"url", "http://mcp.test"}}, "the server's address must start with https://", nullptr},
      {{{"url", " https://mcp.test/x "}}, "", {{"transport", "http"}, {"url", "https://mcp.test/x"}, {"auth", oauth}}},
      {{{"url", "https://mcp.test"}, {"transport", "sse"}, {"auth", "none"}},
       "",
       {{"transport", "sse"}, {"url", "https://mcp.test"}, {"auth", oauth}}},
      {{{"url", "https://mcp.test"}, {"transport", "SSE"}}, "", {{"transport", "http"}, {"url", "https://mcp.test"}, {"auth", oauth}}},
      {{{"url", "https://mcp.test"}, {"transport", "websocket"}, {"static_headers", {{"X-Team", "core"}}}},
       "",
       {{"transport", "http"}, {"url", "https://mcp.test"}, {"auth", oauth}, {"staticHeaders", {{"X-Team", "core"}}}}},
      {{{"url", "https://mcp.test"}, {"auth", "Key"}}, "auth is none, key, signin or github", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    json args = c.args;
    args["action"] = "add_server";
    args["name"] = "remote";
    auto out = Call(args);
    EXPECT_EQ(ErrorOf(out), c.err);
    if (!c.err.empty()) {
      EXPECT_FALSE(Vault().contains("remote"));
      continue;
    }
    EXPECT_EQ(out["where"], "this project");
    EXPECT_EQ(out["note"], "remote's tools appear in this chat from the next message. Run test_server to check it answers.");
    EXPECT_EQ(SpecOf(Vault()["remote"]), c.wantSpec);
    EXPECT_EQ(ProjectFile()["enabledIntegrations"], json::array({"remote"}));
    ASSERT_TRUE(mgr->DeleteCredential("remote"));
  }
}

TEST_F(ToolTest, AddRemoteWithKeyMovesTheSavedSecretIntoTheCredential) {
  struct Case {
    std::string header, tmpl;
    std::string err;
    std::string wantHeader, wantTemplate;
  };
  const Case cases[] = {
      {"", "", "", "Authorization", "Bearer {token}"},
      {"X-Api-Key", "", "", "X-Api-Key", "{token}"},
      {"authorization", "", "", "authorization", "{token}"},
      {"Authorization", "Token {token}", "", "Authorization", "Token {token}"},
      {"X-Api-Key", "Bearer", "template must contain {token}", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header + "|" + c.tmpl);
    SaveSecret("LINEAR_KEY", "  lin_123  ");
    auto out = Call({{"action", "add_server"},
                     {"name", "linear"},
                     {"label", "Linear"},
                     {"url", "https://mcp.linear.test/mcp"},
                     {"auth", "key"},
                     {"secret", "LINEAR_KEY"},
                     {"header", c.header},
                     {"template", c.tmpl}});
    EXPECT_EQ(ErrorOf(out), c.err);
    if (!c.err.empty()) {
      EXPECT_TRUE(SecretSaved("LINEAR_KEY"));
      continue;
    }
    auto cred = Vault()["linear"];
    EXPECT_EQ(cred.label, "Linear");
    EXPECT_EQ(cred.fields["token"], "lin_123");
    EXPECT_EQ(SpecOf(cred)["auth"], (json{{"type", "bearer"},
                                          {"field", "token"},
                                          {"header", c.wantHeader},
                                          {"valueTemplate", c.wantTemplate}}));
    EXPECT_FALSE(SecretSaved("LINEAR_KEY"));
    EXPECT_EQ(out["note"], "Linear's tools appear in this chat from the next message. Run test_server to check it answers.");
  }
}

TEST_F(ToolTest, AddRemoteWithKeyRefusesWithoutASavedSecret) {
  const json base = {{"action", "add_server"}, {"name", "linear"}, {"url", "https://mcp.linear.test"}, {"auth", "key"}};
  json args = base;
  EXPECT_EQ(ErrorOf(Call(args)), "auth key needs secret: ask for the key with request_user_secret and pass its name");
  args["secret"] = "MISSING";
  EXPECT_EQ(ErrorOf(Call(args)), "nothing saved as MISSING: ask the user with request_user_secret first");
  SaveSecret("BLANK", "   ");
  args["secret"] = "BLANK";
  EXPECT_EQ(ErrorOf(Call(args)), "nothing saved as BLANK: ask the user with request_user_secret first");
  tool->TakeSecret = nullptr;
  EXPECT_EQ(ErrorOf(Call(args)), "secure input isn't available on this computer");
  EXPECT_FALSE(Vault().contains("linear"));
}

/// The Manager as the vault, except that writing a credential fails.
class FailingWrites final : public Vault {
 public:
  explicit FailingWrites(std::shared_ptr<Vault> inner) : inner_(std::move(inner)) {}
  v1::ListIntegrationsResult List() override { return inner_->List(); }
  base::Status McpOAuthComplete(const base::Stop& s, const std::string& p, const std::string& c,
                                const std::string& st) override {
    return inner_->McpOAuthComplete(s, p, c, st);
  }
  base::Result<std::pair<std::string, std::string>> McpOAuthStart(const base::Stop& s, const std::string& p,
                                                                  const std::string& l, const std::string& j) override {
    return inner_->McpOAuthStart(s, p, l, j);
  }
  base::Status SetCredential(const v1::SetIntegrationCredential&) override { return base::Fail("disk full"); }

 private:
  std::shared_ptr<Vault> inner_;
};

TEST_F(ToolTest, AddRemoteKeepsTheSavedSecretWhenTheCredentialIsntWritten) {
  SaveSecret("LINEAR_KEY", "lin_123");
  tool->vault = std::make_shared<FailingWrites>(tool->vault);
  auto out = Call({{"action", "add_server"},
                   {"name", "linear"},
                   {"url", "https://mcp.linear.test"},
                   {"auth", "key"},
                   {"secret", "LINEAR_KEY"}});
  EXPECT_EQ(ErrorOf(out), "disk full");
  EXPECT_TRUE(SecretSaved("LINEAR_KEY"));
  EXPECT_EQ(ProjectFile(), nullptr);
}

TEST_F(ToolTest, AddRemoteAgainReplacesTheWholeEntry) {
  SaveSecret("K1", "first");
  auto first = Call({{"action", "add_server"}, {"name", "docs"}, {"label", "Docs"}, {"url", "https://one.test"},
                     {"auth", "key"}, {"secret", "K1"}, {"header", "X-Key"}});
  EXPECT_EQ(first["replaced"], false);
  auto second = Call({{"action", "add_server"}, {"name", "docs"}, {"label", "Docs 2"}, {"url", "https://two.test"}});
  EXPECT_EQ(ErrorOf(second), "");
  EXPECT_EQ(second["replaced"], true);
  auto cred = Vault()["docs"];
  EXPECT_EQ(cred.label, "Docs 2");
  EXPECT_FALSE(cred.fields.contains("token"));
  EXPECT_EQ(SpecOf(cred), (json{{"transport", "http"}, {"url", "https://two.test"}, {"auth", {{"type", "mcp_oauth"}}}}));
  EXPECT_EQ(ProjectFile()["enabledIntegrations"], json::array({"docs"}));
  struct stat st{};  // the tool made the folder and the file
  ASSERT_EQ(::stat(base::DirName(ProjectPath()).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(::stat(ProjectPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(ToolTest, AddLocalWritesTheProjectListAndWaitsForTheUsersApproval) {
  SaveSecret("GH_TOKEN", "ghp_x");
  WriteProjectFile(R"({"other": {"keep": 1}})");
  auto out = Call({{"action", "add_server"},
                   {"name", "files"},
                   {"label", "ignored"},
                   {"command", {" npx ", "-y", "@acme/files-mcp"}},
                   {"env", {{"TOKEN", "secret:GH_TOKEN"}, {"RAW", "${secret:GH_TOKEN}-x"}, {"PLAIN", " a b "}}}});
  EXPECT_EQ(ErrorOf(out), "");
  EXPECT_EQ(out, (json{{"name", "files"},
                       {"added", true},
                       {"where", "this project"},
                       {"replaced", false},
                       {"approved", false},
                       {"note", "It starts once the user approves it in the Quenlor app (Integrations → MCP servers). "
                                "Then run test_server to check it starts."}}));
  const json spec = {{"transport", "stdio"},
                     {"command", {"npx", "-y", "@acme/files-mcp"}},
                     {"env", {{"TOKEN", "${secret:GH_TOKEN}"}, {"RAW", "${secret:GH_TOKEN}-x"}, {"PLAIN", " a b "}}}};
  auto file = ProjectFile();
  EXPECT_EQ(file["servers"]["files"], spec);
  EXPECT_EQ(file["other"], (json{{"keep", 1}}));
  EXPECT_TRUE(mgr->GetMcpTrust(project).empty());
  EXPECT_TRUE(SecretSaved("GH_TOKEN"));

  auto text = base::ReadFile(ProjectPath());
  ASSERT_TRUE(text);
  EXPECT_EQ(text->back(), '\n');
  EXPECT_NE(text->find("\n  \"other\""), std::string::npos) << *text;
  struct stat st{};
  ASSERT_EQ(::stat(ProjectPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // Once the user approved it, adding the same definition again keeps it approved.
  ASSERT_TRUE(mgr->SetMcpTrust(project, "files", integrations::SpecFingerprint(spec)));
  auto again = Call({{"action", "add_server"},
                     {"name", "files"},
                     {"command", {"npx", "-y", "@acme/files-mcp"}},
                     {"env", {{"TOKEN", "secret:GH_TOKEN"}, {"RAW", "${secret:GH_TOKEN}-x"}, {"PLAIN", " a b "}}}});
  EXPECT_EQ(again["replaced"], true);
  EXPECT_EQ(again["approved"], true);
  EXPECT_EQ(again["note"], "Its tools appear in this chat from the next message. Run test_server to check it starts.");
}

TEST_F(ToolTest, AddLocalRefusals) {
  SaveSecret("KEY", "v");
  struct Case {
    json args;
    std::string err;
  };
  const Case cases[] = {
      {{{"command", {"npx", "   "}}}, "command has an empty part"},
      {{{"command", {"npx", "--token=${secret:KEY}"}}},
       "a saved key can't go on the MCP server's command line, where other users of this computer can read it: pass "
       "it in env instead"},
      {{{"command", {"npx"}}, {"env", {{"A", "secret:KEY"}, {"B", "secret:NOPE"}}}},
       "nothing saved as NOPE: ask the user with request_user_secret (destination vault) first"},
      {{{"command", {"npx"}}, {"env", {{"B", "x ${secret:GONE}"}}}, {"everywhere", true}},
       "nothing saved as GONE: ask the user with request_user_secret (destination vault) first"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    json args = c.args;
    args["action"] = "add_server";
    args["name"] = "local";
    EXPECT_EQ(ErrorOf(Call(args)), c.err);
    EXPECT_EQ(ProjectFile(), nullptr);
    EXPECT_EQ(mgr->GetGlobalMcp().value_or(""), "");
  }
  tool->ReadSecret = nullptr;
  EXPECT_EQ(ErrorOf(Call({{"action", "add_server"}, {"name", "local"}, {"command", {"npx"}}, {"env", {{"A", "secret:KEY"}}}})),
            "secure input isn't available on this computer");
}

TEST_F(ToolTest, AddLocalRefusesADamagedProjectFileAndLeavesIt) {
  WriteProjectFile("{not json");
  auto out = Call({{"action", "add_server"}, {"name", "local"}, {"command", {"npx"}}});
  EXPECT_TRUE(ErrorOf(out).starts_with("the project's server list (.quenlor/mcp.json) is unreadable: ")) << out;
  EXPECT_EQ(*base::ReadFile(ProjectPath()), "{not json");
  WriteProjectFile("[1, 2]");
  EXPECT_TRUE(ErrorOf(Call({{"action", "add_server"}, {"name", "local"}, {"command", {"npx"}}}))
                  .starts_with("the project's server list (.quenlor/mcp.json) is unreadable: "));
}

TEST_F(ToolTest, AddLocalEverywhereMovesTheProjectsServerToTheGlobalList) {
  auto first = Call({{"action", "add_server"}, {"name", "db"}, {"command", {"db-mcp", "--local"}}});
  ASSERT_EQ(ErrorOf(first), "");
  ASSERT_TRUE(mgr->SetMcpTrust(project, "db", integrations::SpecFingerprint(ProjectFile()["servers"]["db"])));

  auto out = Call({{"action", "add_server"}, {"name", "db"}, {"command", {"db-mcp"}}, {"everywhere", true}});
  EXPECT_EQ(ErrorOf(out), "");
  EXPECT_EQ(out["where"], "every project on this computer");
  EXPECT_EQ(out["approved"], false);
  auto global = base::ParseJSON(*mgr->GetGlobalMcp());
  ASSERT_TRUE(global);
  EXPECT_EQ((*global)["servers"]["db"], (json{{"transport", "stdio"}, {"command", {"db-mcp"}}}));
  EXPECT_EQ((*global)["origins"]["db"], project);
  EXPECT_FALSE(ProjectFile()["servers"].contains("db"));
  EXPECT_TRUE(mgr->GetMcpTrust(project).empty());
}

TEST_F(ToolTest, EditGlobalDropsEmptyOriginsAndRefusesADamagedList) {
  ASSERT_TRUE(tool->editGlobal([](json& servers, json& origins) {
    servers["a"] = {{"transport", "stdio"}, {"command", {"a"}}};
    origins["a"] = "/p";
  }));
  ASSERT_TRUE(tool->editGlobal([](json& servers, json& origins) {
    servers.erase("a");
    origins.erase("a");
  }));
  auto global = base::ParseJSON(*mgr->GetGlobalMcp());
  ASSERT_TRUE(global);
  EXPECT_EQ(*global, (json{{"servers", json::object()}}));
  EXPECT_EQ(tool->globalServers(), json::object());

  ASSERT_TRUE(base::WriteFileAtomic(mgr->GlobalMcpPath(), "{oops"));
  auto st = tool->editGlobal([](json&, json&) {});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("this computer's server list is unreadable: ")) << st.error().message();
  EXPECT_EQ(*base::ReadFile(mgr->GlobalMcpPath()), "{oops");
}

}  // namespace
}  // namespace quenlor::integrationtool
