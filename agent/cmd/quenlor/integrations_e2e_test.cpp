// The integrations through the running agent program: the apps' requests
// over a control channel of the local socket, the assistants' tool over the
// local control pipe, and the token refresh at the daemon's start. Two
// loopback stand-ins play the maker's service (the agent's API address, the
// base of the OAuth callback) and an MCP server with its OAuth
// authorization server.
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/cmd/quenlor/agent_process_test.h"
#include "agent/cmd/quenlor/frame_client_test.h"
#include "agent/cmd/quenlor/pipe_call_test.h"
#include "agent/internal/automations/approvals.h"
#include "agent/internal/automations/records.h"
#include "agent/internal/integrations/servers.h"
#include "agent/internal/integrations/vault.h"
#include "agent/internal/localclient/localclient.h"
#include "pkg/base/file.h"
#include "pkg/base/json.h"
#include "pkg/base/platform.h"
#include "pkg/base/strings.h"
#include "quenlor/v1/exec.pb.h"
#include "quenlor/v1/integrations.pb.h"
#include "testsupport/standin.h"
#include "testsupport/tempdir.h"

namespace quenlor::cmd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::StandIn;

/// The fields of a form-encoded body.
std::map<std::string, std::string> FormFields(const std::string& body) {
  std::map<std::string, std::string> out;
  for (const std::string& pair : base::Split(body, '&')) {
    const size_t eq = pair.find('=');
    if (eq == std::string::npos) continue;
    std::string k = pair.substr(0, eq), v = pair.substr(eq + 1);
    for (std::string* s : {&k, &v})
      for (char& c : *s)
        if (c == '+') c = ' ';
    out[base::PercentDecode(k).value_or(k)] = base::PercentDecode(v).value_or(v);
  }
  return out;
}

/// An MCP server behind OAuth: its challenge, protected-resource and
/// authorization-server metadata, dynamic registration and a token endpoint
/// that hands out "at-N"/"rt-N" and rotates the refresh token.
class OAuthServer {
 public:
  OAuthServer() {
    const std::string base = srv.URL();
    srv.Route("POST", "/mcp", [base](const StandIn::Request&) {
      return StandIn::Reply(401, "", {{"WWW-Authenticate", "Bearer resource_metadata=\"" + base +
                                                               "/.well-known/oauth-protected-resource\""}});
    });
    srv.Route("GET", "/.well-known/oauth-protected-resource", [base](const StandIn::Request&) {
      return StandIn::Reply::JSON(200, json{{"resource", base + "/mcp"},
                                            {"authorization_servers", {base}},
                                            {"scopes_supported", {"notes.read"}}}
                                           .dump());
    });
    srv.Route("GET", "/.well-known/oauth-authorization-server", [base](const StandIn::Request&) {
      return StandIn::Reply::JSON(200, json{{"issuer", base},
                                            {"authorization_endpoint", base + "/authorize"},
                                            {"token_endpoint", base + "/token"},
                                            {"registration_endpoint", base + "/register"},
                                            {"token_endpoint_auth_methods_supported", {"none"}}}
                                           .dump());
    });
    srv.Route("POST", "/register", [](const StandIn::Request&) {
      return StandIn::Reply::JSON(201, R"({"client_id":"client-7","token_endpoint_auth_method":"none"})");
    });
    srv.Route("POST", "/token", [this](const StandIn::Request& r) {
      auto form = FormFields(r.body);
      std::lock_guard lk(mu);
      const bool good = (form["grant_type"] == "authorization_code" && form["code"] == "code-42") ||
                        (form["grant_type"] == "refresh_token" && form["refresh_token"] == refreshToken);
      if (!good) return StandIn::Reply::JSON(400, R"({"error":"invalid_grant"})");
      ++issued;
      refreshToken = "rt-" + std::to_string(issued);
      return StandIn::Reply::JSON(200, json{{"access_token", "at-" + std::to_string(issued)},
                                            {"refresh_token", refreshToken},
                                            {"token_type", "Bearer"},
                                            {"expires_in", 3600}}
                                           .dump());
    });
  }

  StandIn srv;
  std::mutex mu;
  std::string refreshToken = "rt-0";  ///< the one the endpoint takes next
  int issued = 0;
};

class IntegrationsE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    cfgDir_ = tmp_.Join("cfg");
    root_ = tmp_.Join("root");
    for (const char* sub : {"cfg", "run", "root/app"}) {
      fs::create_directories(tmp_.Join(sub));
      ::chmod(tmp_.Join(sub).c_str(), 0700);
    }
    app_ = root_ + "/app";
    vault_ = cfgDir_ + "/" + std::string(integrations::kVaultFile);
  }

  void Start(const std::string& sections = "", std::vector<std::string> env = {}) {
    const std::string cfg =
        tmp_.Write("cfg/config.toml", AgentConfig("dev-integrations", service_.URL(), root_, sections));
    ::chmod(cfg.c_str(), 0600);
    env.push_back("XDG_RUNTIME_DIR=" + tmp_.Join("run"));
    ASSERT_NO_FATAL_FAILURE(StartWithClient(cfgDir_, env, "integrations test", true, agent_, client_));
    ASSERT_TRUE(agent_->Saw("msg=\"notify pipe listening\"")) << agent_->err();
  }

  v1::CtlResponse Ctl(const v1::CtlRequest& req) {
    auto a = client_->Call(req);
    EXPECT_TRUE(a.has_value()) << agent_->err();
    return a.value_or(v1::CtlResponse());
  }
  void ExpectOk(const v1::CtlRequest& req) {
    auto a = Ctl(req);
    EXPECT_TRUE(a.has_ok()) << req.ShortDebugString() << " -> " << a.ShortDebugString();
  }
  void ExpectError(const v1::CtlRequest& req, int code, const std::string& message) {
    auto a = Ctl(req);
    ASSERT_EQ(a.body_case(), v1::CtlResponse::kError) << req.ShortDebugString() << " -> " << a.ShortDebugString();
    EXPECT_EQ(a.error().code(), code) << req.ShortDebugString();
    EXPECT_EQ(a.error().message(), message) << req.ShortDebugString();
  }
  /// One request of the assistants' tool from a chat in the project.
  json Tool(const json& args) {
    json req = {{"type", "integrations"}, {"cwd", app_}, {"args", args}};
    json a = ParsedJSON(PipeCall(cfgDir_ + "/agent.sock", req.dump()));
    EXPECT_TRUE(a.is_object()) << agent_->err();
    EXPECT_EQ(a.value("ok", false), true) << a.dump();
    return a.contains("result") ? a["result"] : json();
  }
  /// The server entry of the tool's listing, or null.
  json Listed(const std::string& name) {
    json list = Tool({{"action", "servers"}});
    if (list["servers"].is_array())
      for (const auto& s : list["servers"])
        if (s.value("name", "") == name) return s;
    return json();
  }
  std::map<std::string, std::string> Trust(const std::string& project) {
    v1::CtlRequest req;
    req.mutable_get_mcp_trust()->set_project(project);
    auto a = Ctl(req);
    EXPECT_TRUE(a.has_get_mcp_trust_result()) << a.ShortDebugString();
    const auto& m = a.get_mcp_trust_result().servers();
    return {m.begin(), m.end()};
  }
  v1::ListIntegrationsResult List() {
    v1::CtlRequest req;
    req.mutable_list_integrations();
    auto a = Ctl(req);
    EXPECT_TRUE(a.has_list_integrations_result()) << a.ShortDebugString();
    return a.list_integrations_result();
  }
  std::map<std::string, std::string> StoredFields(const std::string& provider) {
    auto p = integrations::LoadVault(vault_);
    if (!p || !p->count(provider)) return {};
    return p->at(provider).fields;
  }

  testsupport::TempDir tmp_;
  StandIn service_;
  OAuthServer oauth_;
  std::string cfgDir_, root_, app_, vault_;
  std::unique_ptr<AgentProcess> agent_;
  std::unique_ptr<FrameClient> client_;
};

v1::CtlRequest SetCredential(const std::string& provider, const std::map<std::string, std::string>& fields,
                             const std::string& label = "") {
  v1::CtlRequest req;
  auto* c = req.mutable_set_integration_credential()->mutable_credential();
  c->set_provider(provider);
  c->set_label(label);
  for (const auto& [k, v] : fields) (*c->mutable_fields())[k] = v;
  return req;
}

TEST_F(IntegrationsE2E, CredentialsAreListedByFieldNameTestedAndDeleted) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::string secret = "sk-live-0123456789";
  ExpectOk(SetCredential("acme", {{"api_key", secret}, {"region", "eu"}}, "Acme"));
  auto list = List();
  ASSERT_EQ(list.integrations_size(), 1) << list.ShortDebugString();
  const auto& st = list.integrations(0);
  EXPECT_EQ(st.provider(), "acme");
  EXPECT_TRUE(st.connected());
  EXPECT_EQ(st.label(), "Acme");
  EXPECT_GT(st.updated_at_unix(), 0);
  EXPECT_EQ(std::vector<std::string>(st.field_names().begin(), st.field_names().end()),
            (std::vector<std::string>{"api_key", "region"}));
  EXPECT_EQ(list.ShortDebugString().find(secret), std::string::npos);
  // At rest the value is sealed, not the text the user typed.
  EXPECT_EQ(base::ReadFile(vault_).value_or("").find(secret), std::string::npos);
  EXPECT_EQ(StoredFields("acme")["api_key"], secret);

  v1::CtlRequest test;
  test.mutable_test_integration()->set_provider("nobody");
  auto t = Ctl(test);
  ASSERT_TRUE(t.has_test_integration_result()) << t.ShortDebugString();
  EXPECT_FALSE(t.test_integration_result().ok());
  EXPECT_FALSE(t.test_integration_result().message().empty());

  v1::CtlRequest del;
  del.mutable_delete_integration()->set_provider("acme");
  ExpectOk(del);
  EXPECT_EQ(List().integrations_size(), 0);
  EXPECT_EQ(agent_->err().find(secret), std::string::npos) << "a credential value reached the log";
}

TEST_F(IntegrationsE2E, RefusalsOfTheVaultAreCode3OnlyWhereTheyAreItsOwn) {
  ASSERT_NO_FATAL_FAILURE(Start());
  v1::CtlRequest trustNoName;
  trustNoName.mutable_set_mcp_trust()->set_project("app");
  trustNoName.mutable_set_mcp_trust()->set_fingerprint("ab");
  v1::CtlRequest unknownState;
  unknownState.mutable_mcp_oauth_complete()->set_provider("notes");
  unknownState.mutable_mcp_oauth_complete()->set_code("code-42");
  unknownState.mutable_mcp_oauth_complete()->set_state("never-issued");
  v1::CtlRequest startNoProvider;
  startNoProvider.mutable_mcp_oauth_start()->set_mcp_spec(R"({"url":"http://127.0.0.1:1/mcp"})");
  v1::CtlRequest cancel;
  cancel.mutable_cli_login_cancel()->set_provider("firebase");
  struct Case {
    std::string name;
    v1::CtlRequest req;
    int code;
    std::string message;
  } cases[] = {
      {"no provider", SetCredential("", {{"k", "v"}}), 3, "provider is required"},
      {"only empty values", SetCredential("acme", {{"k", ""}}), 3, "at least one non-empty field is required"},
      {"trust without a name", trustNoName, 4, "project, name, and fingerprint are required"},
      {"a state never issued", unknownState, 4, "unknown or expired oauth state"},
      {"a sign-in without a provider", startNoProvider, 3, "provider is required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectError(c.req, c.code, c.message);
  }
  ExpectOk(cancel);
}

TEST_F(IntegrationsE2E, GlobalServersAndTrustRecordsOfAProjectNamedEitherWay) {
  ASSERT_NO_FATAL_FAILURE(Start());
  v1::CtlRequest get;
  get.mutable_get_global_mcp();
  auto empty = Ctl(get);
  ASSERT_TRUE(empty.has_get_global_mcp_result()) << empty.ShortDebugString();
  EXPECT_EQ(empty.get_global_mcp_result().json(), "");

  const json servers = {{"db", {{"transport", "stdio"}, {"command", {"db-mcp", "--read-only"}}}}};
  v1::CtlRequest set;
  set.mutable_set_global_mcp()->set_json(json{{"servers", servers}}.dump());
  ExpectOk(set);
  auto got = Ctl(get);
  ASSERT_TRUE(got.has_get_global_mcp_result()) << got.ShortDebugString();
  EXPECT_EQ(ParsedJSON(got.get_global_mcp_result().json())["servers"], servers);

  const std::string fp(64, 'a');
  v1::CtlRequest trust;
  trust.mutable_set_mcp_trust()->set_project("app");  // relative to the files root
  trust.mutable_set_mcp_trust()->set_name("db");
  trust.mutable_set_mcp_trust()->set_fingerprint(fp);
  ExpectOk(trust);
  EXPECT_EQ(Trust(app_), (std::map<std::string, std::string>{{"db", fp}}));
  v1::CtlRequest untrust;
  untrust.mutable_remove_mcp_trust()->set_project(app_);  // the same folder, absolute
  untrust.mutable_remove_mcp_trust()->set_name("db");
  ExpectOk(untrust);
  EXPECT_TRUE(Trust("app").empty());
}

TEST_F(IntegrationsE2E, AnOAuthSignInStartedAndCompletedOverTheControlChannel) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::string mcp = oauth_.srv.URL() + "/mcp";
  v1::CtlRequest start;
  start.mutable_mcp_oauth_start()->set_provider("notes");
  start.mutable_mcp_oauth_start()->set_label("Notes");
  start.mutable_mcp_oauth_start()->set_mcp_spec(
      json{{"transport", "http"}, {"url", mcp}, {"auth", {{"type", "mcp_oauth"}}}}.dump());
  auto s = Ctl(start);
  ASSERT_TRUE(s.has_mcp_oauth_start_result()) << s.ShortDebugString() << agent_->err();
  const std::string url = s.mcp_oauth_start_result().authorization_url();
  const std::string state = s.mcp_oauth_start_result().state();
  ASSERT_TRUE(url.starts_with(oauth_.srv.URL() + "/authorize?")) << url;
  auto query = FormFields(url.substr(url.find('?') + 1));
  EXPECT_EQ(query["client_id"], "client-7");
  EXPECT_EQ(query["state"], state);
  EXPECT_EQ(query["redirect_uri"], service_.URL() + "/v1/integrations/oauth/callback");
  EXPECT_EQ(query["code_challenge_method"], "S256");
  EXPECT_EQ(query["resource"], mcp);
  EXPECT_EQ(oauth_.srv.RequestsTo("POST", "/register").size(), 1u);

  v1::CtlRequest complete;
  complete.mutable_mcp_oauth_complete()->set_provider("notes");
  complete.mutable_mcp_oauth_complete()->set_code("code-42");
  complete.mutable_mcp_oauth_complete()->set_state(state);
  ExpectOk(complete);
  auto exchange = oauth_.srv.RequestsTo("POST", "/token");
  ASSERT_EQ(exchange.size(), 1u);
  EXPECT_FALSE(FormFields(exchange[0].body)["code_verifier"].empty());

  auto fields = StoredFields("notes");
  EXPECT_EQ(fields["access_token"], "at-1");
  EXPECT_EQ(fields["refresh_token"], "rt-1");
  EXPECT_EQ(ParsedJSON(fields["__mcp_oauth"])["token_endpoint"], oauth_.srv.URL() + "/token");
  auto list = List();
  ASSERT_EQ(list.integrations_size(), 1);
  EXPECT_EQ(list.integrations(0).label(), "Notes");
  for (const auto& name : list.integrations(0).field_names()) EXPECT_FALSE(name.starts_with("__")) << name;
  // The state serves once.
  ExpectError(complete, 4, "unknown or expired oauth state");
  EXPECT_EQ(agent_->err().find("code-42"), std::string::npos) << "the authorization code reached the log";
  EXPECT_EQ(agent_->err().find("at-1"), std::string::npos) << "a token reached the log";
}

TEST_F(IntegrationsE2E, PendingOAuthSignInsAreBoundedInNumberAndSize) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::string mcp = oauth_.srv.URL() + "/mcp";
  auto start = [&](const std::string& pad) {
    v1::CtlRequest req;
    req.mutable_mcp_oauth_start()->set_provider("notes");
    req.mutable_mcp_oauth_start()->set_mcp_spec(json{{"url", mcp}, {"pad", pad}}.dump());
    return req;
  };
  // Descriptions of 4 MiB are refused at once, however many come.
  for (int i = 0; i < 60; ++i)
    ExpectError(start(std::string(4u << 20, 'x')), 3, "mcp spec is too large (at most 64 KiB)");
  EXPECT_TRUE(oauth_.srv.RequestsTo("POST", "/register").empty()) << "a refused sign-in reached the server";

  // Of a flood of sign-ins the newest are kept, as many as the bound takes.
  std::vector<std::string> states;
  for (int i = 0; i < 30; ++i) {
    auto s = Ctl(start("p" + std::to_string(i)));
    ASSERT_TRUE(s.has_mcp_oauth_start_result()) << s.ShortDebugString() << agent_->err();
    states.push_back(s.mcp_oauth_start_result().state());
  }
  auto complete = [&](const std::string& state) {
    v1::CtlRequest req;
    req.mutable_mcp_oauth_complete()->set_provider("notes");
    req.mutable_mcp_oauth_complete()->set_code("code-42");
    req.mutable_mcp_oauth_complete()->set_state(state);
    return req;
  };
  ExpectError(complete(states.front()), 4, "unknown or expired oauth state");
  ExpectError(complete(states[states.size() - 17]), 4, "unknown or expired oauth state");
  ExpectOk(complete(states[states.size() - 16]));
  ExpectOk(complete(states.back()));
  EXPECT_EQ(ParsedJSON(StoredFields("notes")["__mcp"])["pad"], "p29");
}

TEST_F(IntegrationsE2E, TheFeatureOffClosesBothDoors) {
  ASSERT_NO_FATAL_FAILURE(Start("[features]\nintegrations = false\n"));
  v1::CtlRequest list;
  list.mutable_list_integrations();
  v1::CtlRequest start;
  start.mutable_mcp_oauth_start()->set_provider("notes");
  for (const auto& req : {list, start, SetCredential("acme", {{"k", "v"}})})
    ExpectError(req, 5, "integrations feature is disabled on this agent");
  json req = {{"type", "integrations"}, {"cwd", app_}, {"args", {{"action", "servers"}}}};
  json a = ParsedJSON(PipeCall(cfgDir_ + "/agent.sock", req.dump()));
  EXPECT_EQ(a.value("ok", true), false) << a.dump();
  EXPECT_EQ(a.value("error", ""), "integrations aren't turned on for this computer's Quenlor");
  EXPECT_FALSE(fs::exists(vault_));
}

TEST_F(IntegrationsE2E, TheAssistantsToolAddsSwitchesTestsAndRemovesALocalServer) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::string script = std::string(QUENLOR_TESTDATA) + "/mcp-stdio-server.py";
  json added = Tool({{"action", "add_server"}, {"name", "notes-local"}, {"command", {"python3", script}}});
  ASSERT_EQ(added.value("added", false), true) << added.dump() << agent_->err();
  EXPECT_EQ(added["where"], "this project");
  EXPECT_TRUE(agent_->Saw("msg=\"integrations tool\"")) << agent_->err();

  // It waits for the user: the phone shows the definition from the project
  // file, and the user approves exactly that over the control channel.
  EXPECT_EQ(added["approved"], false);
  EXPECT_EQ(Listed("notes-local")["approved"], false);
  EXPECT_TRUE(Trust("app").empty());
  // Until then the assistant can't switch it, and is told who can approve it.
  for (const char* action : {"enable", "disable"})
    EXPECT_EQ(Tool({{"action", action}, {"name", "notes-local"}}),
              (json{{"error", "notes-local isn't approved on this computer: the user must approve it in the Quenlor "
                              "app (Integrations → MCP servers) first"}}));
  const json project = ParsedJSON(base::ReadFile(app_ + "/.quenlor/mcp.json").value_or(""));
  ASSERT_TRUE(project["servers"].contains("notes-local")) << project.dump();
  const std::string fp = integrations::SpecFingerprint(project["servers"]["notes-local"]);
  v1::CtlRequest approve;
  approve.mutable_set_mcp_trust()->set_project("app");
  approve.mutable_set_mcp_trust()->set_name("notes-local");
  approve.mutable_set_mcp_trust()->set_fingerprint(fp);
  ExpectOk(approve);
  EXPECT_EQ(Trust(app_), (std::map<std::string, std::string>{{"notes-local", fp}}));
  json entry = Listed("notes-local");
  EXPECT_EQ(entry["kind"], "local");
  EXPECT_EQ(entry["approved"], true);
  EXPECT_EQ(entry["on_here"], true);

  json tested = Tool({{"action", "test_server"}, {"name", "notes-local"}});
  EXPECT_EQ(tested["ok"], true) << tested.dump();
  EXPECT_EQ(tested["tools"], json::array({"echo"}));

  EXPECT_EQ(Tool({{"action", "disable"}, {"name", "notes-local"}})["enabled_in_project"], false);
  EXPECT_EQ(Listed("notes-local")["on_here"], false);
  EXPECT_EQ(Tool({{"action", "enable"}, {"name", "notes-local"}})["enabled_in_project"], true);
  entry = Listed("notes-local");
  EXPECT_EQ(entry["on_here"], true);
  EXPECT_EQ(entry["approved"], true) << "a switch keeps the approval";

  EXPECT_EQ(Tool({{"action", "remove_server"}, {"name", "notes-local"}})["removed"], "from this project");
  EXPECT_TRUE(Listed("notes-local").is_null());
  EXPECT_EQ(Trust(app_).count("notes-local"), 0u);
}

TEST_F(IntegrationsE2E, TheAssistantsToolAddsSwitchesTestsAndRemovesARemoteServer) {
  ASSERT_NO_FATAL_FAILURE(Start());
  // The tool takes https servers only: this one's certificate is the
  // stand-in's own, which the agent does not trust, so nothing gets through.
  StandIn tls(StandIn::Options{.tls = true});
  const std::string url = tls.URL() + "/mcp";
  // The key the user typed into the chat's secure input, saved by name.
  ExpectOk(SetCredential("secret:DOCS_KEY", {{"value", "docs-key-0123456789"}}));
  json added = Tool({{"action", "add_server"},
                     {"name", "docs"},
                     {"label", "Docs"},
                     {"url", url},
                     {"auth", "key"},
                     {"secret", "DOCS_KEY"}});
  ASSERT_EQ(added.value("added", false), true) << added.dump() << agent_->err();
  EXPECT_EQ(added["replaced"], false);
  // The key moved into the server's own credential.
  auto list = List();
  ASSERT_EQ(list.integrations_size(), 1) << list.ShortDebugString();
  EXPECT_EQ(list.integrations(0).provider(), "docs");
  EXPECT_EQ(std::vector<std::string>(list.integrations(0).field_names().begin(),
                                     list.integrations(0).field_names().end()),
            std::vector<std::string>{"token"});
  json entry = Listed("docs");
  EXPECT_EQ(entry["kind"], "web");
  EXPECT_EQ(entry["url"], url);
  EXPECT_EQ(entry["label"], "Docs");
  EXPECT_EQ(entry["on_here"], true);

  json tested = Tool({{"action", "test_server"}, {"name", "docs"}});
  EXPECT_EQ(tested["name"], "docs") << tested.dump();
  EXPECT_EQ(tested["ok"], false) << tested.dump();

  EXPECT_EQ(Tool({{"action", "disable"}, {"name", "docs"}})["enabled_in_project"], false);
  EXPECT_EQ(Listed("docs")["on_here"], false);
  EXPECT_EQ(Tool({{"action", "enable"}, {"name", "docs"}})["enabled_in_project"], true);
  json removed = Tool({{"action", "remove_server"}, {"name", "docs"}, {"everywhere", true}});
  EXPECT_EQ(removed["removed"], "from every project, and its key or sign-in is deleted") << removed.dump();
  EXPECT_EQ(List().integrations_size(), 0);

  // A sign-in reaches the server's discovery, which cannot be completed here.
  json signin = Tool({{"action", "add_server"}, {"name", "notes"}, {"label", "Notes"}, {"url", url}, {"auth", "signin"}});
  EXPECT_TRUE(signin.value("error", "").starts_with("couldn't start Notes's sign-in: ")) << signin.dump();
  EXPECT_EQ(agent_->err().find("docs-key-0123456789"), std::string::npos) << "a key reached the log";
}

TEST_F(IntegrationsE2E, TheAssistantsToolSignsInToARemoteServerThroughALink) {
  // An https MCP server whose certificate the agent trusts through the
  // standard OpenSSL variable; it takes only the token of the sign-in.
  StandIn mcp(StandIn::Options{.tls = true});
  const std::string url = mcp.URL() + "/mcp";
  mcp.Route("POST", "/mcp", [base = mcp.URL()](const StandIn::Request& r) {
    if (r.Header("Authorization") == "Bearer at-1")
      return StandIn::Reply::JSON(200, R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-06-18"}})");
    return StandIn::Reply(401, "", {{"WWW-Authenticate", "Bearer resource_metadata=\"" + base +
                                                             "/.well-known/oauth-protected-resource\""}});
  });
  mcp.Route("GET", "/.well-known/oauth-protected-resource", [url, as = oauth_.srv.URL()](const StandIn::Request&) {
    return StandIn::Reply::JSON(200, json{{"resource", url}, {"authorization_servers", {as}}}.dump());
  });
  // The maker's service hands out the code once the user finished in the browser.
  struct Pending {
    std::mutex mu;
    std::map<std::string, std::string> codes;  ///< by state
  };
  auto pending = std::make_shared<Pending>();
  service_.Route("GET", "/v1/auth/pending", [pending](const StandIn::Request& r) {
    std::lock_guard lk(pending->mu);
    return StandIn::Reply::JSON(200, json{{"code", pending->codes[FormFields(r.query)["state"]]}}.dump());
  });
  ASSERT_NO_FATAL_FAILURE(Start("", {"SSL_CERT_FILE=" + mcp.CAFile()}));

  json added = Tool({{"action", "add_server"}, {"name", "notes"}, {"label", "Notes"}, {"url", url}, {"auth", "signin"}});
  ASSERT_TRUE(added.contains("link")) << added.dump() << agent_->err();
  const std::string link = added["link"];
  ASSERT_TRUE(link.starts_with(oauth_.srv.URL() + "/authorize?")) << link;
  const std::string state = FormFields(link.substr(link.find('?') + 1))["state"];
  ASSERT_FALSE(state.empty()) << link;
  EXPECT_EQ(oauth_.srv.RequestsTo("POST", "/register").size(), 1u);
  auto status = [&] { return Tool({{"action", "status"}, {"name", "notes"}}); };
  EXPECT_EQ(status()["link_waiting"], true) << status().dump();

  {
    std::lock_guard lk(pending->mu);
    pending->codes[state] = "code-42";
  }
  ASSERT_TRUE(testsupport::WaitUntil([&] { return status()["connected"] == true; }, 30s))
      << status().dump() << agent_->err();
  auto fields = StoredFields("notes");
  EXPECT_EQ(fields["access_token"], "at-1");
  const json spec = ParsedJSON(fields["__mcp"]);
  EXPECT_EQ(spec["auth"]["type"], "bearer") << spec.dump();
  EXPECT_EQ(spec["url"], url);
  json entry = Listed("notes");
  EXPECT_EQ(entry["kind"], "web") << entry.dump();
  EXPECT_EQ(entry["url"], url);
  EXPECT_EQ(entry["on_here"], true);

  json tested = Tool({{"action", "test_server"}, {"name", "notes"}});
  EXPECT_EQ(tested["ok"], true) << tested.dump();
  auto calls = mcp.RequestsTo("POST", "/mcp");
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back().Header("Authorization"), "Bearer at-1");

  json removed = Tool({{"action", "remove_server"}, {"name", "notes"}, {"everywhere", true}});
  EXPECT_EQ(removed["removed"], "from every project, and its key or sign-in is deleted") << removed.dump();
  EXPECT_TRUE(StoredFields("notes").empty());
  EXPECT_TRUE(Listed("notes").is_null());
  for (const char* secret : {"code-42", "at-1", "rt-1"})
    EXPECT_EQ(agent_->err().find(secret), std::string::npos) << "a secret reached the log: " << secret;
}

TEST_F(IntegrationsE2E, TheCommandLineSignInRunsThroughTheControlChannel) {
  // The fake npx stands in for the Firebase tool and answers from the files in npx/.
  const std::string npxBin =
      (fs::path(QUENLOR_TESTDATA) / "../../../internal/integrations/testdata/fakenpx").lexically_normal().string();
  ASSERT_TRUE(fs::exists(npxBin + "/npx")) << npxBin;
  const std::string npx = tmp_.Join("npx");
  fs::create_directories(npx);
  tmp_.Write("npx/start.out", "Visit this URL on any device to log in:\nhttps://auth.firebase.tools/login?session=42\n");
  tmp_.Write("npx/start.exit", "1");
  tmp_.Write("npx/good-code", "4/xyz");
  ASSERT_NO_FATAL_FAILURE(
      Start("", {"PATH=" + npxBin + ":" + base::Getenv("PATH"), "FAKE_NPX_DIR=" + npx}));

  v1::CtlRequest status;
  status.mutable_cli_login_status()->set_provider("firebase");
  auto before = Ctl(status);
  ASSERT_TRUE(before.has_cli_login_status_result()) << before.ShortDebugString() << agent_->err();
  EXPECT_FALSE(before.cli_login_status_result().signed_in());

  v1::CtlRequest start;
  start.mutable_cli_login_start()->set_provider("firebase");
  auto started = Ctl(start);
  ASSERT_TRUE(started.has_cli_login_start_result()) << started.ShortDebugString() << agent_->err();
  EXPECT_EQ(started.cli_login_start_result().url(), "https://auth.firebase.tools/login?session=42");

  v1::CtlRequest complete;
  complete.mutable_cli_login_complete()->set_provider("firebase");
  complete.mutable_cli_login_complete()->set_session_id(started.cli_login_start_result().session_id());
  complete.mutable_cli_login_complete()->set_code("4/xyz");
  auto done = Ctl(complete);
  ASSERT_TRUE(done.has_cli_login_complete_result()) << done.ShortDebugString() << agent_->err();
  EXPECT_TRUE(done.cli_login_complete_result().ok()) << done.ShortDebugString();
  EXPECT_EQ(done.cli_login_complete_result().account(), "dev@example.com");
  auto after = Ctl(status);
  EXPECT_TRUE(after.cli_login_status_result().signed_in()) << after.ShortDebugString();

  v1::CtlRequest refused;
  refused.mutable_cli_login_start()->set_provider("github");
  ExpectError(refused, 3, "no CLI sign-in for this provider");
  v1::CtlRequest cancel;
  cancel.mutable_cli_login_cancel()->set_provider("firebase");
  ExpectOk(cancel);
  EXPECT_EQ(agent_->err().find("4/xyz"), std::string::npos) << "the sign-in code reached the log";
}

TEST_F(IntegrationsE2E, AnExpiringSignInIsRefreshedAtStartAndBeforeAProgramStarts) {
  const std::string material = json{{"client_id", "client-7"},
                                    {"client_secret", ""},
                                    {"resource", oauth_.srv.URL() + "/mcp"},
                                    {"token_endpoint", oauth_.srv.URL() + "/token"},
                                    {"token_endpoint_auth_method", "none"}}
                                   .dump();
  auto expireSoon = [&](const std::string& refresh) {
    const int64_t soon = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count() +
                         60;
    EXPECT_TRUE(integrations::UpdateVault(vault_, true, [&](integrations::Providers& p) {
      p["notes"].fields = {{"access_token", "old"},
                           {"refresh_token", refresh},
                           {"expires_at", std::to_string(soon)},
                           {"__mcp_oauth", material}};
      p["notes"].label = "Notes";
      return true;
    }));
    return soon;
  };
  const int64_t soon = expireSoon("rt-0");
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_TRUE(testsupport::WaitUntil([&] { return StoredFields("notes")["access_token"] == "at-1"; }, 30s))
      << agent_->err();
  auto fields = StoredFields("notes");
  EXPECT_EQ(fields["refresh_token"], "rt-1");
  EXPECT_GT(std::stoll(fields["expires_at"].empty() ? "0" : fields["expires_at"]), soon);
  EXPECT_EQ(fields["__mcp_oauth"], material);
  auto sent = oauth_.srv.RequestsTo("POST", "/token");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(FormFields(sent[0].body)["refresh_token"], "rt-0");
  EXPECT_TRUE(agent_->Saw("msg=\"integrations tokens refreshed\"")) << agent_->err();
  EXPECT_NE(agent_->err().find("refreshed=1"), std::string::npos) << agent_->err();

  // The token nears its end again; the next program a client starts waits
  // for a fresh one (the daemon's own timer is ten minutes away).
  expireSoon("rt-1");
  auto local = localclient::Dial(cfgDir_, "exec refresh test");
  ASSERT_TRUE(local) << local.error().message() << agent_->err();
  auto ch = (*local)->Open("exec-refresh");
  ASSERT_TRUE(ch) << ch.error().message();
  v1::ExecStart start;
  start.add_argv("/bin/true");
  ASSERT_TRUE((*ch)->Send(start.SerializeAsString()));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return StoredFields("notes")["access_token"] == "at-2"; }, 30s))
      << agent_->err();
  EXPECT_EQ(StoredFields("notes")["refresh_token"], "rt-2");
  for (const char* token : {"rt-1", "rt-2", "at-2"})
    EXPECT_EQ(agent_->err().find(token), std::string::npos) << "a token reached the log: " << token;
}

TEST_F(IntegrationsE2E, AnAutomationsScriptGetsItsSecretFromTheVaultWithTheFeatureOff) {
  ASSERT_TRUE(integrations::UpdateVault(vault_, true, [](integrations::Providers& p) {
    p["secret:weather-key"].fields = {{"value", "wk-0123456789"}};
    return true;
  }));
  auto state = base::UserStateDir();
  ASSERT_TRUE(state) << state.error().message();
  fs::create_directories(*state + "/quenlor");
  const std::string key(32, 'k');
  ASSERT_TRUE(base::WriteFileAtomic(*state + "/quenlor/automations-approval.key", key));
  automations::Automation a;
  a.ID = "a_weather";
  a.Name = "Weather";
  a.Enabled = true;
  a.CreatedBy = "user";
  a.Src.Type = "script";
  a.Src.Cwd = tmp_.path();
  a.Src.Command = "printf %s \"$WEATHER_KEY\" > got.txt; exec sleep 300";
  a.Src.Secrets = {{"WEATHER_KEY", "weather-key"}};
  automations::Action notify;
  notify.Type = "notify";
  notify.Level = "info";
  a.Actions.push_back(notify);
  a.Approval = automations::signature(key, a);
  automations::File file;
  file.Automations.push_back(a);
  tmp_.Write("cfg/automations.json", base::EncodeJSON(automations::ToJSON(file), {.indent = 2}));

  ASSERT_NO_FATAL_FAILURE(Start("[features]\nintegrations = false\n"));
  EXPECT_TRUE(testsupport::WaitUntil(
      [&] { return base::ReadFile(tmp_.Join("got.txt")).value_or("") == "wk-0123456789"; }, 30s))
      << agent_->err();
  EXPECT_EQ(agent_->err().find("wk-0123456789"), std::string::npos) << "a secret reached the log";
}

}  // namespace
}  // namespace quenlor::cmd
