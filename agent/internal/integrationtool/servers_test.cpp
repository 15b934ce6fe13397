// The servers, enable/disable, status and remove_server actions through
// Tool::Run over a real Manager and real files in a temp folder.
#include <memory>
#include <set>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/internal/integrations/manager.h"
#include "agent/internal/integrations/servers.h"
#include "agent/internal/integrationtool/tool.h"
#include "pkg/base/file.h"
#include "pkg/base/stop.h"
#include "testsupport/tempdir.h"

namespace quenlor::integrationtool {
namespace {

using nlohmann::json;

struct ServersFixture : ::testing::Test {
  testsupport::TempDir dir;
  std::string config = dir.Join("config");
  std::string project = dir.Join("project");
  std::string other = dir.Join("other");
  std::shared_ptr<integrations::Manager> manager;
  Tool tool;

  void SetUp() override {
    ASSERT_TRUE(base::MkdirAll(config, 0700));
    ASSERT_TRUE(base::MkdirAll(project + "/.quenlor", 0755));
    manager = std::make_shared<integrations::Manager>(config + "/integrations-credentials.json");
    tool.vault = ManagerVault(manager);
    tool.Servers = ManagerStore(manager);
    tool.VaultPath = manager->VaultPath();
    tool.ConfigDir = config;
  }

  json Run(const std::string& action, const std::string& name = "", bool everywhere = false) {
    Args a;
    a.Action = action;
    a.Name = name;
    a.Everywhere = everywhere;
    auto out = tool.Run(base::Stop(), project, a);
    EXPECT_TRUE(out.has_value());
    return out ? json::parse(*out) : json();
  }

  void WriteProject(const json& file) {
    ASSERT_TRUE(base::WriteFileAtomic(project + "/.quenlor/mcp.json", file.dump(), 0644));
  }
  json ReadProject() { return json::parse(base::ReadFile(project + "/.quenlor/mcp.json").value_or("null")); }
  void Approve(const std::string& where, const std::string& name, const json& spec) {
    ASSERT_TRUE(manager->SetMcpTrust(where, name, integrations::SpecFingerprint(spec)));
  }
  void WriteGlobal(const json& doc) { ASSERT_TRUE(manager->SetGlobalMcp(doc.dump(2))); }
  json ReadGlobal() { return json::parse(manager->GetGlobalMcp().value_or("null")); }
  void AddAccount(const std::string& name, const std::string& label, const json& spec) {
    v1::SetIntegrationCredential req;
    auto* c = req.mutable_credential();
    c->set_provider(name);
    c->set_label(label);
    (*c->mutable_fields())["token"] = "account-token";
    (*c->mutable_fields())["__mcp"] = spec.dump();
    ASSERT_TRUE(manager->SetCredential(req));
  }
};

const json kLocal = {{"transport", "stdio"},
                     {"command", {"npx", "-y", "@acme/files", 7}},
                     {"env", {{"TOKEN", "${secret:ACME_KEY}"}, {"API_BASE", "https://api.example"}}}};
const json kRemoteSpec = {{"transport", "http"}, {"url", "https://mcp.example/v1"}, {"auth", {{"type", "bearer"}}}};

TEST_F(ServersFixture, NothingAnywhereListsNull) {
  EXPECT_EQ(Run("servers"), (json{{"servers", nullptr}}));
}

TEST_F(ServersFixture, WithoutAServerStoreTheServerActionsAreRefused) {
  tool.Servers = nullptr;
  for (const char* action : {"servers", "remove_server", "test_server"}) {
    SCOPED_TRACE(action);
    EXPECT_EQ(Run(action, "x"), (json{{"error", "MCP servers aren't available on this computer"}}));
  }
}

TEST_F(ServersFixture, TheListingCoversTheProjectTheComputerAndTheAccount) {
  json off = {{"command", {"tool"}}, {"enabled", false}};
  json changed = {{"command", {"tool", "--new"}}};
  json web = {{"url", "https://project.example/mcp"}};
  WriteProject({{"servers",
                 {{"files", kLocal},        // approved
                  {"quiet", off},           // approved, turned off
                  {"changed", changed},     // approved as something else
                  {"web", web},             // no trust record
                  {"broken", "not an object"},
                  {"shared", {{"command", {"project-copy"}}}}}},
                {"disabledGlobal", {"muted"}},
                {"enabledIntegrations", {"acme"}}});
  Approve(project, "files", kLocal);
  Approve(project, "quiet", off);
  Approve(project, "changed", {{"command", {"tool"}}});

  json fromHere = {{"command", {"here"}}};
  json fromThere = {{"command", {"there"}}};
  WriteGlobal({{"servers",
                {{"shared", {{"command", {"global-copy"}}}},
                 {"muted", {{"command", {"m"}}}},
                 {"plain", {{"url", "https://global.example"}}},
                 {"addedhere", fromHere},
                 {"addedthere", fromThere}}},
               {"origins", {{"addedhere", project}, {"addedthere", other}}}});
  Approve(project, "addedhere", fromHere);  // addedthere: its project never approved it

  AddAccount("acme", "Acme", kRemoteSpec);
  AddAccount("shared", "", {{"url", "https://shared.example"}});
  AddAccount("secret:NOT_A_SERVER", "", {{"url", "https://x"}});
  AddAccount("nourl", "No URL", {{"transport", "http"}});

  const std::string P = "this project", G = "every project on this computer",
                    A = "your account (turned on per project)";
  json want = json::array({
      {{"name", "acme"}, {"where", A}, {"kind", "web"}, {"url", "https://mcp.example/v1"}, {"label", "Acme"},
       {"on_here", true}},
      {{"name", "addedhere"}, {"where", G}, {"kind", "local"}, {"command", "here"}, {"approved", true},
       {"on_here", true}},
      {{"name", "addedthere"}, {"where", G}, {"kind", "local"}, {"command", "there"}, {"approved", false},
       {"on_here", true}},
      {{"name", "broken"}, {"where", P}, {"approved", false}, {"on_here", false}},
      {{"name", "changed"}, {"where", P}, {"kind", "local"}, {"command", "tool --new"}, {"approved", false},
       {"on_here", true}},
      {{"name", "files"}, {"where", P}, {"kind", "local"}, {"command", "npx -y @acme/files "},
       {"env", {"API_BASE", "TOKEN"}}, {"approved", true}, {"on_here", true}},
      {{"name", "muted"}, {"where", G}, {"kind", "local"}, {"command", "m"}, {"on_here", false}},
      {{"name", "plain"}, {"where", G}, {"kind", "web"}, {"url", "https://global.example"}, {"on_here", true}},
      {{"name", "quiet"}, {"where", P}, {"kind", "local"}, {"command", "tool"}, {"approved", true},
       {"on_here", false}},
      // The project's "shared" hides the global one; the account's is listed beside it.
      {{"name", "shared"}, {"where", P}, {"kind", "local"}, {"command", "project-copy"}, {"approved", false},
       {"on_here", true}},
      {{"name", "shared"}, {"where", A}, {"kind", "web"}, {"url", "https://shared.example"}, {"label", ""},
       {"on_here", false}},
      {{"name", "web"}, {"where", P}, {"kind", "web"}, {"url", "https://project.example/mcp"}, {"approved", false},
       {"on_here", true}},
  });
  auto got = Run("servers");
  ASSERT_TRUE(got["servers"].is_array()) << got.dump();
  // Two entries of one name have no fixed order between them.
  auto& list = got["servers"];
  for (size_t i = 0; i + 1 < list.size(); ++i) {
    if (list[i]["name"] == list[i + 1]["name"] && list[i]["where"] != P) std::swap(list[i], list[i + 1]);
  }
  EXPECT_EQ(got, (json{{"servers", want}}));
  EXPECT_EQ(got.dump().find("api.example"), std::string::npos) << "environment values are never listed";

  // The status of a local server is its listing entry.
  EXPECT_EQ(Run("status", "quiet"), want[8]);
  EXPECT_EQ(Run("status", "addedhere"), want[1]);
}

TEST_F(ServersFixture, ProjectServersAreSwitchedOnlyWhenApproved) {
  json spec = {{"command", {"tool"}}, {"env", {{"A", "1"}}}};
  WriteProject({{"servers", {{"tool", spec}, {"stranger", spec}}}});
  Approve(project, "tool", spec);

  for (const char* action : {"enable", "disable"}) {
    EXPECT_EQ(Run(action, "stranger"),
              (json{{"error", "stranger isn't approved on this computer: the user must approve it in the Quenlor "
                              "app (Integrations → MCP servers) first"}}));
  }
  EXPECT_EQ(ReadProject()["servers"]["stranger"], spec);

  EXPECT_EQ(Run("disable", "tool"),
            (json{{"name", "tool"},
                  {"enabled_in_project", false},
                  {"note", "Kept, with its key or sign-in: enable turns it back on. Its tools leave this chat from "
                           "the next message."}}));
  json offSpec = spec;
  offSpec["enabled"] = false;
  EXPECT_EQ(ReadProject()["servers"]["tool"], offSpec);
  auto entry = Run("status", "tool");
  EXPECT_EQ(entry["on_here"], false);
  EXPECT_EQ(entry["approved"], true);

  EXPECT_EQ(Run("enable", "tool"), (json{{"name", "tool"},
                                         {"enabled_in_project", true},
                                         {"note", "Its tools appear in this chat from the next message."}}));
  EXPECT_EQ(ReadProject()["servers"]["tool"], spec);
  EXPECT_EQ(Run("status", "tool")["approved"], true);
}

TEST_F(ServersFixture, GlobalServersAreSwitchedThroughTheProjectsList) {
  WriteProject({{"disabledGlobal", {"keep", 3}}});
  WriteGlobal({{"servers", {{"g", {{"command", {"g"}}}}}}});

  Run("disable", "g");
  Run("disable", "g");
  EXPECT_EQ(ReadProject()["disabledGlobal"], (json{"keep", 3, "g"}));
  EXPECT_EQ(Run("status", "g")["on_here"], false);
  Run("enable", "g");
  EXPECT_EQ(ReadProject()["disabledGlobal"], (json{"keep", 3}));

  WriteProject({{"disabledGlobal", {"g"}}});
  EXPECT_EQ(Run("enable", "g")["enabled_in_project"], true);
  EXPECT_FALSE(ReadProject().contains("disabledGlobal"));
  EXPECT_EQ(ReadGlobal()["servers"].size(), 1u);
}

TEST_F(ServersFixture, RemovingTakesTheServerOutOfTheListThatHoldsIt) {
  json keyed = {{"command", {"run", "--key=${secret:FIRST}"}},
                {"env", {{"A", "${secret:SECOND}"}, {"B", "${secret:FIRST}x"}}}};
  json plain = {{"command", {"plain"}}};
  WriteProject({{"servers", {{"keyed", keyed}, {"plain", plain}, {"both", plain}}}, {"enabledIntegrations", {"acme"}}});
  Approve(project, "keyed", keyed);
  Approve(project, "both", plain);
  WriteGlobal({{"servers", {{"g", plain}, {"both", plain}}}, {"origins", {{"g", other}}}});
  AddAccount("acme", "Acme", kRemoteSpec);
  AddAccount("acme2", "Acme 2", kRemoteSpec);

  struct Case {
    std::string name;
    bool everywhere;
    json want;
  };
  const Case cases[] = {
      {"keyed",
       false,
       {{"name", "keyed"},
        {"removed", "from this project"},
        {"keys_kept", {"FIRST", "SECOND"}},
        {"note", "Its keys stay saved (other servers may use them); the user can delete them in Integrations → "
                 "Saved secrets."}}},
      {" plain ", false, {{"name", "plain"}, {"removed", "from this project"}}},
      // The project's copy goes first; a second removal reaches the global one.
      {"both", true, {{"name", "both"}, {"removed", "from this project"}}},
      {"both", true, {{"name", "both"}, {"removed", "from every project"}}},
      {"g",
       false,
       {{"name", "g"},
        {"removed", "turned off for this project (other projects keep it; everywhere:true removes it from all)"}}},
      {"g",
       false,
       {{"name", "g"},
        {"removed", "turned off for this project (other projects keep it; everywhere:true removes it from all)"}}},
      {"acme",
       false,
       {{"name", "acme"}, {"removed", "turned off for this project (everywhere:true deletes it and its key)"}}},
      {"acme2", true, {{"name", "acme2"}, {"removed", "from every project, and its key or sign-in is deleted"}}},
      {"nowhere", false, {{"error", R"(no MCP server "nowhere" here (see action servers))"}}},
      {"", false, {{"error", "name is required"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Run("remove_server", c.name, c.everywhere), c.want);
  }

  auto file = ReadProject();
  EXPECT_EQ(file["servers"], json::object());
  EXPECT_EQ(file["disabledGlobal"], (json{"g"}));
  EXPECT_FALSE(file.contains("enabledIntegrations"));
  EXPECT_EQ(manager->GetMcpTrust(project), (std::map<std::string, std::string>{}));
  EXPECT_EQ(ReadGlobal()["servers"], (json{{"g", plain}}));
  EXPECT_EQ(ReadGlobal()["origins"], (json{{"g", other}}));

  // "acme" stays in the vault, "acme2" is gone with its key.
  std::set<std::string> providers;
  auto listed = manager->List();
  for (const auto& i : listed.integrations()) providers.insert(i.provider());
  EXPECT_EQ(providers, (std::set<std::string>{"acme"}));

  // The global server removed everywhere leaves the origins when it had one.
  EXPECT_EQ(Run("remove_server", "g", true), (json{{"name", "g"}, {"removed", "from every project"}}));
  EXPECT_FALSE(ReadGlobal().contains("origins"));
}

TEST_F(ServersFixture, ADamagedProjectFileListsNoProjectServersAndIsNotRewritten) {
  ASSERT_TRUE(base::WriteFileAtomic(project + "/.quenlor/mcp.json", "{not json", 0644));
  WriteGlobal({{"servers", {{"g", {{"command", {"g"}}}}}}});
  auto list = Run("servers");
  ASSERT_EQ(list["servers"].size(), 1u);
  EXPECT_EQ(list["servers"][0]["on_here"], true);
  auto got = Run("remove_server", "g");
  EXPECT_TRUE(got.contains("error")) << got.dump();
  EXPECT_EQ(base::ReadFile(project + "/.quenlor/mcp.json").value_or(""), "{not json");
}

}  // namespace
}  // namespace quenlor::integrationtool
