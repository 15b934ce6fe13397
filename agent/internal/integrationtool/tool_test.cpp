#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>

#include "agent/internal/integrationtool/tool_fixture.h"
#include "pkg/base/strings.h"
#include "pkg/httpc/httpc.h"
#include "testsupport/standin.h"

namespace quenlor::integrationtool {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::StandIn;
using testsupport::WaitUntil;

TEST(DecodeArgs, ReadsTheToolsKeysAndRefusesWrongTypes) {
  auto a = DecodeArgs(R"({"action":"add_server","provider":"p","name":"n","label":"L","url":"https://u",
      "transport":"sse","auth":"key","secret":"S","header":"H","template":"T {token}","client_id":"CI",
      "client_secret":"CS","static_headers":{"X":"1"},"command":["a","b"],"env":{"E":"v"},"everywhere":true,
      "unknown":[1]})");
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->Action, "add_server");
  EXPECT_EQ(a->Provider, "p");
  EXPECT_EQ(a->Name, "n");
  EXPECT_EQ(a->Label, "L");
  EXPECT_EQ(a->URL, "https://u");
  EXPECT_EQ(a->Transport, "sse");
  EXPECT_EQ(a->Auth, "key");
  EXPECT_EQ(a->Secret, "S");
  EXPECT_EQ(a->Header, "H");
  EXPECT_EQ(a->Template, "T {token}");
  EXPECT_EQ(a->ClientID, "CI");
  EXPECT_EQ(a->ClientSecret, "CS");
  EXPECT_EQ(a->StaticHeaders, (std::map<std::string, std::string>{{"X", "1"}}));
  EXPECT_EQ(a->Command, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(a->Env, (std::map<std::string, std::string>{{"E", "v"}}));
  EXPECT_TRUE(a->Everywhere);

  for (const char* empty : {"", "  ", "null", "{}", R"({"name":null})"}) {
    SCOPED_TRACE(empty);
    auto e = DecodeArgs(empty);
    ASSERT_TRUE(e);
    EXPECT_TRUE(e->Action.empty() && e->Name.empty() && !e->Everywhere);
  }

  struct Bad {
    const char* json;
    const char* err;  ///< "" when any error text will do
  };
  const Bad bad[] = {
      {R"({"name":5})", "name must be a string"},
      {R"({"everywhere":"yes"})", "everywhere must be true or false"},
      {R"({"command":"npx -y srv"})", "command must be a list of strings"},
      {R"({"command":["npx",1]})", "command must be a list of strings"},
      {R"({"env":{"A":1}})", "env must be an object of strings"},
      {R"({"static_headers":[]})", "static_headers must be an object of strings"},
      {R"(["status"])", "the arguments must be a JSON object"},
      {R"({"name":)", ""},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.json);
    auto r = DecodeArgs(b.json);
    ASSERT_FALSE(r);
    if (*b.err) {
      EXPECT_EQ(r.error().message(), b.err);
    }
  }
}

TEST_F(ToolTest, RunAnswersCompactSortedJSONAndWordsFailures) {
  v1::SetIntegrationCredential req;
  req.mutable_credential()->set_provider("linear");
  req.mutable_credential()->set_label("Linear");
  (*req.mutable_credential()->mutable_fields())["token"] = "t";
  ASSERT_TRUE(mgr->SetCredential(req));

  Args status;
  status.Name = "linear";  // no action, no provider
  auto out = tool->Run(base::Stop(), project, status);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, R"({"connected":true,"enabled_in_project":false,"name":"linear"})");

  EXPECT_EQ(ErrorOf(Call({{"action", "status"}, {"provider", "nothing-here"}, {"name", "linear"}})),
            "nothing connected as \"nothing-here\" (see action servers)");
  EXPECT_EQ(ErrorOf(Call(json::object())), "nothing connected as \"\" (see action servers)");
  EXPECT_EQ(ErrorOf(Call({{"action", "connect"}})),
            "unknown action \"connect\" (status | enable | disable | add_server | servers | test_server | "
            "remove_server)");

  // A switch list with anything but names counts as empty.
  WriteProjectFile(R"({"enabledIntegrations": ["linear", 7]})");
  EXPECT_EQ(Call({{"name", "linear"}})["enabled_in_project"], false);
  WriteProjectFile(R"({"enabledIntegrations": ["linear"]})");
  EXPECT_EQ(Call({{"name", "linear"}})["enabled_in_project"], true);
}

TEST_F(ToolTest, EnableAndDisableEditTheProjectsSwitchList) {
  v1::SetIntegrationCredential req;
  req.mutable_credential()->set_provider("linear");
  (*req.mutable_credential()->mutable_fields())["token"] = "t";
  ASSERT_TRUE(mgr->SetCredential(req));

  struct Case {
    std::string initial;  ///< project file; "" for none
    std::string action, name;
    std::string err;  ///< a prefix of the error; "" for success
    json wantList;    ///< "enabledIntegrations" after; null: the key is absent
  };
  const Case cases[] = {
      {"", "enable", "linear", "", {"linear"}},
      {R"({"enabledIntegrations":["linear","x"]})", "enable", "linear", "", {"x", "linear"}},
      {R"({"enabledIntegrations":["linear"],"servers":{}})", "disable", "linear", "", nullptr},
      {R"({"enabledIntegrations":["ghost"]})", "disable", "ghost", "", nullptr},
      {R"({"enabledIntegrations":[1,"x"]})", "enable", "linear", "", {"x", "linear"}},
      {"null", "enable", "linear", "", {"linear"}},
      {"", "enable", "ghost", "nothing connected as \"ghost\" yet: add it first (add_server)", nullptr},
      {R"({"enabledIntegrations":["x"]})", "disable", "ghost", "nothing connected as \"ghost\" (see action servers)",
       {"x"}},
      {"", "disable", "", "name is required", nullptr},
      {"{bad", "enable", "linear", "the project's integration list (.quenlor/mcp.json) is unreadable: ", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.initial + " " + c.action + " " + c.name);
    std::remove(ProjectPath().c_str());
    if (!c.initial.empty()) WriteProjectFile(c.initial);
    auto out = Call({{"action", c.action}, {"name", c.name}});
    if (!c.err.empty()) {
      EXPECT_TRUE(ErrorOf(out).starts_with(c.err)) << out;
      if (!c.initial.empty()) {
        EXPECT_EQ(*base::ReadFile(ProjectPath()), c.initial);
      }
      continue;
    }
    EXPECT_EQ(ErrorOf(out), "");
    const bool on = c.action == "enable";
    EXPECT_EQ(out["enabled_in_project"], on);
    EXPECT_EQ(out["note"], on ? "Its tools appear in this chat from the next message."
                              : "Kept, with its key or sign-in: enable turns it back on. Its tools leave this chat from "
                                "the next message.");
    auto file = ProjectFile();
    if (c.wantList.is_null()) {
      EXPECT_FALSE(file.contains("enabledIntegrations")) << file;
    } else {
      EXPECT_EQ(file["enabledIntegrations"], c.wantList);
    }
    if (c.initial.find("servers") != std::string::npos) {
      EXPECT_EQ(file["servers"], json::object());
    }
  }
}

// ---- sign-in links ----

/// The service (its pending-code endpoint, and here also the authorization
/// server) and an MCP server over TLS whose resource metadata names it.
class SignInWorld {
 public:
  StandIn svc;
  StandIn mcp{StandIn::Options{.tls = true}};
  std::atomic<bool> cimd{true};
  std::atomic<int> tokenStatus{200};
  std::atomic<bool> pendingBroken{false};

  SignInWorld() {
    mcp.Route("GET", "/.well-known/oauth-protected-resource/mcp", [this](const StandIn::Request&) {
      return StandIn::Reply::JSON(200, json{{"authorization_servers", {svc.URL()}}, {"resource", MCPURL()}}.dump());
    });
    svc.Route("GET", "/.well-known/oauth-authorization-server", [this](const StandIn::Request&) {
      return StandIn::Reply::JSON(200, json{{"issuer", svc.URL()},
                                            {"authorization_endpoint", svc.URL() + "/authorize"},
                                            {"token_endpoint", svc.URL() + "/token"},
                                            {"client_id_metadata_document_supported", cimd.load()}}
                                           .dump());
    });
    svc.Route("POST", "/token", [this](const StandIn::Request&) {
      if (tokenStatus != 200) return StandIn::Reply::JSON(tokenStatus, R"({"error":"invalid_grant"})");
      return StandIn::Reply::JSON(200, R"({"access_token":"at-1","token_type":"Bearer"})");
    });
    svc.Route("GET", "/v1/auth/pending", [this](const StandIn::Request& r) {
      if (pendingBroken) return StandIn::Reply(404, "no");
      std::lock_guard lock(mu_);
      auto it = codes_.find(StateOf(r.query));
      return StandIn::Reply::JSON(200, json{{"code", it == codes_.end() ? "" : it->second}}.dump());
    });
  }

  std::string MCPURL() const { return mcp.URL() + "/mcp"; }

  /// The user finished the sign-in whose authorization URL is given.
  void Finish(const std::string& link, const std::string& code) {
    std::lock_guard lock(mu_);
    codes_[StateOf(link.substr(link.find('?') + 1))] = code;
  }

  /// The polls of the pending endpoint for the state of the link.
  size_t Polls(const std::string& link) const {
    const std::string state = StateOf(link.substr(link.find('?') + 1));
    size_t n = 0;
    for (const auto& r : svc.RequestsTo("GET", "/v1/auth/pending")) n += StateOf(r.query) == state;
    return n;
  }

  static std::string StateOf(const std::string& query) {
    for (const auto& part : base::Split(query, '&')) {
      if (part.starts_with("state=")) return base::FormDecode(part.substr(6));
    }
    return "";
  }

  integrations::ManagerOptions Options() const {
    integrations::ManagerOptions o;
    o.HTTP = std::make_shared<httpc::Client>(httpc::Client::Options{.caFile = mcp.CAFile()});
    return o;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string> codes_;
};

class LinkTest : public ToolTest {
 protected:
  SignInWorld world;

  void SetUp() override {
    ToolTest::SetUp();
    Reset(world.Options());
    mgr->SetRefreshCreds(world.svc.URL(), "device-token");
    tool->APIURL = world.svc.URL() + "/";
    tool->Poll = 10ms;
  }

  json AddSignin(json extra = json::object()) {
    json args = {{"action", "add_server"}, {"name", "acme"}, {"label", "Acme"}, {"url", world.MCPURL()}, {"auth", "signin"}};
    args.update(extra);
    return Call(args);
  }
};

TEST_F(LinkTest, ALinkWaitsForTheUsersCodeAndThenShowsConnected) {
  tool->LinkTTL = 150s;
  auto out = AddSignin();
  ASSERT_EQ(ErrorOf(out), "");
  const std::string link = out["link"];
  EXPECT_TRUE(link.starts_with(world.svc.URL() + "/authorize?")) << link;
  EXPECT_EQ(out["name"], "acme");
  EXPECT_EQ(out["note"], "Share this link with the user as a tappable link: they sign in to Acme and allow access. It "
                         "works for 3m0s. Then call status (or test_server) to see it connected.");
  EXPECT_EQ(ProjectFile()["enabledIntegrations"], json::array({"acme"}));

  ASSERT_TRUE(WaitUntil([&] { return world.Polls(link) >= 2; }));
  EXPECT_EQ(Call({{"name", "acme"}}),
            (json{{"name", "acme"}, {"connected", false}, {"enabled_in_project", true}, {"link_waiting", true}, {"link", link}}));

  world.Finish(link, "code-1");
  ASSERT_TRUE(WaitUntil([&] { return Call({{"name", "acme"}})["connected"] == true; }));
  EXPECT_EQ(Call({{"name", "acme"}}), (json{{"name", "acme"}, {"connected", true}, {"enabled_in_project", true}}));
  EXPECT_EQ(Vault()["acme"].fields["access_token"], "at-1");
  for (const auto& r : world.svc.RequestsTo("GET", "/v1/auth/pending")) EXPECT_EQ(r.Header("Authorization"), "");
  auto tokens = world.svc.RequestsTo("POST", "/token");
  ASSERT_EQ(tokens.size(), 1u);
  EXPECT_NE(tokens[0].body.find("code=code-1"), std::string::npos);
}

TEST_F(LinkTest, ALinkExpiresWhenTheServiceNeverHasACode) {
  world.pendingBroken = true;
  tool->LinkTTL = 300ms;
  auto out = AddSignin();
  ASSERT_EQ(ErrorOf(out), "");
  EXPECT_NE(out["note"].get<std::string>().find("It works for 0s."), std::string::npos);
  ASSERT_TRUE(WaitUntil([&] { return Call({{"name", "acme"}}).contains("link_error"); }));
  EXPECT_EQ(Call({{"name", "acme"}}), (json{{"name", "acme"},
                                            {"connected", false},
                                            {"enabled_in_project", true},
                                            {"link_error", "the sign-in link expired; make a new one"}}));
  EXPECT_GE(world.Polls(out["link"]), 1u);
}

TEST_F(LinkTest, ANewLinkEndsTheWaitOfTheOldOne) {
  auto first = AddSignin();
  const std::string link1 = first["link"];
  ASSERT_TRUE(WaitUntil([&] { return world.Polls(link1) >= 1; }));
  auto second = AddSignin();
  const std::string link2 = second["link"];
  ASSERT_NE(link1, link2);
  const size_t before = world.Polls(link1);
  ASSERT_TRUE(WaitUntil([&] { return world.Polls(link2) >= 5; }));
  EXPECT_LE(world.Polls(link1), before + 1);  // at most the one that was on its way
  EXPECT_EQ(Call({{"name", "acme"}})["link"], link2);

  // The old link's code no longer completes anything; the new one does.
  world.Finish(link1, "old-code");
  world.Finish(link2, "code-2");
  ASSERT_TRUE(WaitUntil([&] { return Call({{"name", "acme"}})["connected"] == true; }));
  auto tokens = world.svc.RequestsTo("POST", "/token");
  ASSERT_EQ(tokens.size(), 1u);
  EXPECT_NE(tokens[0].body.find("code=code-2"), std::string::npos);
}

TEST_F(LinkTest, ASignInThatNeedsTheUsersOwnAppSaysHow) {
  world.cimd = false;
  auto out = AddSignin();
  EXPECT_EQ(ErrorOf(out), "");
  EXPECT_EQ(out["needs_own_app"], true);
  EXPECT_EQ(out["redirect_uri"], world.svc.URL() + "/v1/integrations/oauth/callback");
  EXPECT_TRUE(out["note"].get<std::string>().starts_with(
      "Acme's sign-in doesn't let Quenlor register itself. Walk the user through making an OAuth app (sometimes called "
      "an integration or client) in Acme's developer settings"));
  EXPECT_EQ(ProjectFile(), nullptr);
  EXPECT_EQ(Call({{"name", "acme"}})["error"], "nothing connected as \"acme\" (see action servers)");
}

TEST_F(LinkTest, TheUsersOwnAppsSecretsAreTakenOnlyWhenTheSignInStoredTheServer) {
  world.cimd = false;
  SaveSecret("ACME_ID", " id-1 ");
  SaveSecret("ACME_SECRET", "sec-1");
  EXPECT_EQ(ErrorOf(AddSignin({{"client_secret", "ACME_SECRET"}})), "client_secret needs client_id too");
  EXPECT_EQ(ErrorOf(AddSignin({{"client_id", "NOPE"}})),
            "nothing saved as NOPE: ask the user for the app's client ID with request_user_secret first");
  EXPECT_EQ(ErrorOf(AddSignin({{"client_id", "ACME_ID"}, {"client_secret", "NOPE"}})),
            "nothing saved as NOPE: ask the user for the app's client secret with request_user_secret first");

  // The code exchange fails: the link shows why and the secrets stay saved.
  world.tokenStatus = 400;
  auto failed = AddSignin({{"client_id", "ACME_ID"}, {"client_secret", "ACME_SECRET"}});
  ASSERT_EQ(ErrorOf(failed), "");
  EXPECT_NE(failed["link"].get<std::string>().find("client_id=id-1"), std::string::npos) << failed;
  world.Finish(failed["link"], "code-1");
  ASSERT_TRUE(WaitUntil([&] { return Call({{"name", "acme"}}).contains("link_error"); }));
  EXPECT_TRUE(Call({{"name", "acme"}})["link_error"].get<std::string>().starts_with("Acme's sign-in didn't finish: "));
  EXPECT_TRUE(SecretSaved("ACME_ID"));
  EXPECT_TRUE(SecretSaved("ACME_SECRET"));

  world.tokenStatus = 200;
  auto ok = AddSignin({{"client_id", "ACME_ID"}, {"client_secret", "ACME_SECRET"}});
  world.Finish(ok["link"], "code-2");
  ASSERT_TRUE(WaitUntil([&] { return Call({{"name", "acme"}})["connected"] == true; }));
  ASSERT_TRUE(WaitUntil([&] { return !SecretSaved("ACME_ID") && !SecretSaved("ACME_SECRET"); }));
  EXPECT_EQ(Vault()["acme"].fields["access_token"], "at-1");
}

TEST_F(LinkTest, TheToolsEndEndsEveryWait) {
  tool->Poll = 60s;  // the task sits in its wait
  auto out = AddSignin();
  ASSERT_EQ(ErrorOf(out), "");
  tool.reset();  // returns only once the task has ended
  EXPECT_EQ(world.Polls(out["link"]), 0u);
}

// ---- GitHub sign-in ----

class FakeGitHub final : public GitHubAuth {
 public:
  v1::GitAuthDeviceFinishResult PollDeviceFlow() override {
    std::lock_guard lock(mu);
    ++polls;
    return finish;
  }
  base::Result<v1::GitAuthDeviceStartResult> StartDeviceFlow() override {
    std::lock_guard lock(mu);
    return start;
  }
  std::string Token() override {
    std::lock_guard lock(mu);
    return token;
  }
  int Polls() {
    std::lock_guard lock(mu);
    return polls;
  }

  std::mutex mu;
  std::string token;
  base::Result<v1::GitAuthDeviceStartResult> start;
  v1::GitAuthDeviceFinishResult finish;
  int polls = 0;
};

v1::GitAuthDeviceStartResult DeviceStart(const std::string& uri, int expires_in) {
  v1::GitAuthDeviceStartResult r;
  r.set_user_code("ABCD-1234");
  r.set_verification_uri(uri);
  r.set_expires_in(expires_in);
  return r;
}

class GitHubTest : public ToolTest {
 protected:
  std::shared_ptr<FakeGitHub> gh = std::make_shared<FakeGitHub>();
  void SetUp() override {
    ToolTest::SetUp();
    tool->GitHub = gh;
    tool->Poll = 10ms;
  }
  json Add() {
    return Call({{"action", "add_server"},
                 {"name", "gh"},
                 {"label", "GitHub"},
                 {"url", "https://api.githubcopilot.test/mcp/"},
                 {"auth", "github"}});
  }
  const json wantAuth = {{"type", "bearer"}, {"field", "token"}, {"header", "Authorization"}, {"valueTemplate", "Bearer {token}"}};
};

TEST_F(GitHubTest, TheComputersSignInIsUsedAtOnce) {
  gh->token = "gho_signed";
  auto out = Add();
  EXPECT_EQ(out, (json{{"name", "gh"},
                       {"added", true},
                       {"where", "this project"},
                       {"note", "Connected with the computer's GitHub sign-in. Its tools appear in this chat from the "
                                "next message."}}));
  auto cred = Vault()["gh"];
  EXPECT_EQ(cred.label, "GitHub");
  EXPECT_EQ(cred.fields["token"], "gho_signed");
  EXPECT_EQ((*base::ParseJSON(cred.fields["__mcp"]))["auth"], wantAuth);
  EXPECT_EQ(ProjectFile()["enabledIntegrations"], json::array({"gh"}));
}

TEST_F(GitHubTest, TheDeviceSignInCompletesTheAddInTheBackground) {
  gh->start = DeviceStart("https://github.com/login/device", 0);
  auto out = Add();
  ASSERT_EQ(ErrorOf(out), "");
  EXPECT_EQ(out["link"], "https://github.com/login/device");
  EXPECT_EQ(out["code"], "ABCD-1234");
  EXPECT_TRUE(out["note"].get<std::string>().starts_with("The user already approved adding it."));
  EXPECT_FALSE(Vault().contains("gh"));
  EXPECT_EQ(ProjectFile(), nullptr);

  // expires_in 0 gives the sign-in its 900 seconds: still waiting after many polls.
  ASSERT_TRUE(WaitUntil([&] { return gh->Polls() >= 5; }));
  EXPECT_EQ(Call({{"name", "gh"}}), (json{{"name", "gh"},
                                          {"connected", false},
                                          {"enabled_in_project", false},
                                          {"link_waiting", true},
                                          {"link", "https://github.com/login/device"}}));
  {
    std::lock_guard lock(gh->mu);
    gh->token = "gho_new";
    gh->finish.set_complete(true);
  }
  ASSERT_TRUE(WaitUntil([&] { return Call({{"name", "gh"}})["connected"] == true; }));
  EXPECT_EQ(Vault()["gh"].fields["token"], "gho_new");
  EXPECT_EQ(ProjectFile()["enabledIntegrations"], json::array({"gh"}));
}

TEST_F(GitHubTest, FailedSignInsShowWhy) {
  struct Case {
    std::string name;
    int expires_in;
    bool complete;
    std::string gitError;
    std::string want;
  };
  const Case cases[] = {
      {"expired", 1, false, "", "the GitHub sign-in code expired; add it again for a new one"},
      {"denied", 900, false, "user denied authorization", "user denied authorization"},
      {"no token", 900, true, "", "GitHub signed in but no token was saved"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(gh->mu);
      gh->start = DeviceStart("https://github.com/login/device", c.expires_in);
      gh->finish.set_complete(c.complete);
      gh->finish.set_error(c.gitError);
    }
    ASSERT_EQ(ErrorOf(Add()), "");
    ASSERT_TRUE(WaitUntil([&] { return Call({{"name", "gh"}}).contains("link_error"); }));
    EXPECT_EQ(Call({{"name", "gh"}})["link_error"], c.want);
    EXPECT_FALSE(Vault().contains("gh"));
  }

  gh->start = base::Fail("rate limited");
  EXPECT_EQ(ErrorOf(Add()), "couldn't start the GitHub sign-in: rate limited");
  tool->GitHub = nullptr;
  EXPECT_EQ(ErrorOf(Add()), "GitHub sign-in isn't available on this computer: use auth key with a GitHub token instead");
}

TEST_F(GitHubTest, AddingAgainReplacesTheWaitingSignIn) {
  gh->start = DeviceStart("https://github.com/login/device?first", 900);
  ASSERT_EQ(ErrorOf(Add()), "");
  {
    std::lock_guard lock(gh->mu);
    gh->start = DeviceStart("https://github.com/login/device?second", 900);
  }
  ASSERT_EQ(ErrorOf(Add()), "");
  // The first task ends as its record is replaced; what it leaves on its own
  // record must not reach the new one.
  const int polls = gh->Polls();
  ASSERT_TRUE(WaitUntil([&] { return gh->Polls() >= polls + 5; }));
  EXPECT_EQ(Call({{"name", "gh"}}), (json{{"name", "gh"},
                                          {"connected", false},
                                          {"enabled_in_project", false},
                                          {"link_waiting", true},
                                          {"link", "https://github.com/login/device?second"}}));
}

}  // namespace
}  // namespace quenlor::integrationtool
