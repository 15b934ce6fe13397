#include "agent/internal/integrations/oauth.h"

#include <gtest/gtest.h>

#include "agent/internal/integrations/manager.h"
#include "agent/internal/integrations/refresh.h"
#include "agent/internal/integrations/vault.h"
#include "pkg/base/digest.h"
#include "pkg/base/json.h"
#include "pkg/base/strings.h"
#include "pkg/httpc/httpc.h"
#include "testsupport/standin.h"
#include "testsupport/tempdir.h"

namespace quenlor::integrations {
namespace {

using Reply = testsupport::StandIn::Reply;
using Req = testsupport::StandIn::Request;
using StrMap = std::map<std::string, std::string>;
using testsupport::StandIn;
using testsupport::TempDir;

const std::string kAPI = "https://api.quenlor.test";
const std::string kRedirect = kAPI + "/v1/integrations/oauth/callback";

/// The pairs of a form or query, in their order.
std::vector<std::pair<std::string, std::string>> Pairs(const std::string& text) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& kv : base::Split(text, '&')) {
    auto eq = kv.find('=');
    out.emplace_back(base::FormDecode(kv.substr(0, eq)), eq == std::string::npos ? "" : base::FormDecode(kv.substr(eq + 1)));
  }
  return out;
}
StrMap MapOf(const std::string& text) {
  StrMap m;
  for (auto& [k, v] : Pairs(text)) m[k] = v;
  return m;
}

std::string B64URL(std::string_view data) {
  static constexpr char kAlpha[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : data) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) out += kAlpha[(acc >> (bits -= 6)) & 63];
  }
  if (bits > 0) out += kAlpha[(acc << (6 - bits)) & 63];
  return out;
}

std::vector<std::string> GetPaths(const StandIn& s) {
  std::vector<std::string> out;
  for (const auto& r : s.Requests()) {
    if (r.method == "GET") out.push_back(r.path);
  }
  return out;
}

TEST(ParseAuthParamsTest, Cases) {
  struct Case {
    const char* in;
    StrMap want;
  };
  const Case cases[] = {
      {R"(Bearer resource_metadata="https://x/.well-known/oauth-protected-resource", scope="read write")",
       {{"resource_metadata", "https://x/.well-known/oauth-protected-resource"}, {"scope", "read write"}}},
      {R"(Bearer realm="a \"b\" \\c", error=invalid_token)", {{"realm", R"(a "b" \c)"}, {"error", "invalid_token"}}},
      {"resource_metadata=https://x/m", {{"resource_metadata", "https://x/m"}}},
      {"  Bearer   Key = v1 , key=v2  ", {{"key", "v2"}}},
      {R"(Bearer a="unterminated, b=c)", {{"a", "unterminated, b=c"}}},
      {"Bearer =x, a=b", {}},
      {"Bearer", {}},
      {"Bearer a=1,,, b = 2 ,c", {{"a", "1"}, {"b", "2"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ParseAuthParams(c.in), c.want);
  }
}

TEST(AuthServerMetadataURLsTest, PathInsertedBeforeAppendedOAuthBeforeOpenID) {
  struct Case {
    std::string issuer;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"https://auth.example",
       {"https://auth.example/.well-known/oauth-authorization-server",
        "https://auth.example/.well-known/openid-configuration"}},
      {"https://auth.example/",
       {"https://auth.example/.well-known/oauth-authorization-server",
        "https://auth.example/.well-known/openid-configuration"}},
      {"https://auth.example:8443/tenant/t1",
       {"https://auth.example:8443/.well-known/oauth-authorization-server/tenant/t1",
        "https://auth.example:8443/tenant/t1/.well-known/oauth-authorization-server",
        "https://auth.example:8443/.well-known/openid-configuration/tenant/t1",
        "https://auth.example:8443/tenant/t1/.well-known/openid-configuration"}},
      {"https://auth.example/t1/",
       {"https://auth.example/.well-known/oauth-authorization-server/t1",
        "https://auth.example/t1/.well-known/oauth-authorization-server",
        "https://auth.example/.well-known/openid-configuration/t1",
        "https://auth.example/t1/.well-known/openid-configuration"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.issuer);
    EXPECT_EQ(AuthServerMetadataURLs(c.issuer), c.want);
  }
}

TEST(BuildAuthorizeURLTest, SortedFormQueryAfterTheEndpointsOwn) {
  MCPOAuthMeta meta;
  meta.authorizationEndpoint = "https://a.example/authorize?tenant=t 1";
  meta.resource = "https://m.example/mcp";
  std::string url = BuildAuthorizeURL({"cid", "", "none"}, kRedirect, meta, "read write", "st", "ch");
  EXPECT_EQ(url,
            "https://a.example/authorize?tenant=t 1&client_id=cid&code_challenge=ch&code_challenge_method=S256"
            "&redirect_uri=https%3A%2F%2Fapi.quenlor.test%2Fv1%2Fintegrations%2Foauth%2Fcallback"
            "&resource=https%3A%2F%2Fm.example%2Fmcp&response_type=code&scope=read+write&state=st");
  meta.authorizationEndpoint = "https://a.example/authorize";
  meta.resource.clear();
  EXPECT_EQ(BuildAuthorizeURL({"cid", "", "none"}, kRedirect, meta, "", "st", "ch"),
            "https://a.example/authorize?client_id=cid&code_challenge=ch&code_challenge_method=S256"
            "&redirect_uri=https%3A%2F%2Fapi.quenlor.test%2Fv1%2Fintegrations%2Foauth%2Fcallback"
            "&response_type=code&state=st");
}

TEST(DiscoverMCPOAuthTest, ChallengeNamesTheMetadataAndScopes) {
  StandIn s;
  const std::string base = s.URL();
  s.Route("POST", "/mcp", [&](const Req& r) {
    // The probe is an MCP initialize request.
    auto body = base::ParseJSON(r.body);
    if (!body || (*body)["method"] != "initialize" || r.Header("Accept") != "application/json, text/event-stream") {
      return Reply(400);
    }
    return std::move(Reply(401).With("WWW-Authenticate", "Basic realm=\"x\"")
                         .With("WWW-Authenticate", "Bearer error=\"invalid_token\", resource_metadata=\"" + base +
                                                       "/meta/prm\", scope=\"files:read  files:write\""));
  });
  s.Route("GET", "/meta/prm", [&](const Req&) {
    return Reply::JSON(200, "{\"authorization_servers\":[\"" + base + "/\"],\"scopes_supported\":[\"ignored\"]}");
  });
  s.Route("GET", "/.well-known/oauth-authorization-server", [&](const Req&) {
    return Reply::JSON(200, "{\"authorization_endpoint\":\"" + base + "/authorize\",\"token_endpoint\":\"" + base +
                                "/token\",\"registration_endpoint\":\"" + base +
                                "/register\",\"token_endpoint_auth_methods_supported\":[\"none\"],"
                                "\"client_id_metadata_document_supported\":true}");
  });
  httpc::Client http;
  base::Stop stop;
  auto meta = DiscoverMCPOAuth(stop, http, base + "/mcp");
  ASSERT_TRUE(meta) << meta.error().message();
  EXPECT_EQ(GetPaths(s), (std::vector<std::string>{"/meta/prm", "/.well-known/oauth-authorization-server"}));
  EXPECT_EQ(meta->scopes, (std::vector<std::string>{"files:read", "files:write"}));
  EXPECT_EQ(meta->resource, base + "/mcp");
  EXPECT_EQ(meta->authorizationEndpoint, base + "/authorize");
  EXPECT_EQ(meta->tokenEndpoint, base + "/token");
  EXPECT_EQ(meta->registrationEndpoint, base + "/register");
  EXPECT_EQ(meta->authMethods, std::vector<std::string>{"none"});
  EXPECT_TRUE(meta->cimd);
}

TEST(DiscoverMCPOAuthTest, MetadataOnPlainHTTPElsewhereIsIgnoredAndTenantPathsAreTried) {
  StandIn s;
  const std::string base = s.URL();
  s.Route("POST", "/v2/mcp", [&](const Req&) {
    return std::move(Reply(401).With("WWW-Authenticate", "Bearer resource_metadata=\"http://example.com/prm\""));
  });
  s.Route("GET", "/.well-known/oauth-protected-resource/v2/mcp", [&](const Req&) {
    return Reply::JSON(200, "{\"resource\":\"https://mcp.example/v2\",\"authorization_servers\":[\"" + base +
                                "/tenant/t1/\"],\"scopes_supported\":[\"a\",\"b\"]}");
  });
  s.Route("GET", "/tenant/t1/.well-known/openid-configuration", [&](const Req&) {
    return Reply::JSON(200, "{\"authorization_endpoint\":\"https://login.example/authorize\",\"token_endpoint\":"
                            "\"https://login.example/token\",\"scopes_supported\":[\"openid\"]}");
  });
  httpc::Client http;
  base::Stop stop;
  auto meta = DiscoverMCPOAuth(stop, http, base + "/v2/mcp");
  ASSERT_TRUE(meta) << meta.error().message();
  EXPECT_EQ(GetPaths(s), (std::vector<std::string>{
                             "/.well-known/oauth-protected-resource/v2/mcp",
                             "/.well-known/oauth-authorization-server/tenant/t1",
                             "/tenant/t1/.well-known/oauth-authorization-server",
                             "/.well-known/openid-configuration/tenant/t1",
                             "/tenant/t1/.well-known/openid-configuration",
                         }));
  EXPECT_EQ(meta->scopes, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(meta->resource, "https://mcp.example/v2");
  EXPECT_EQ(meta->registrationEndpoint, "");
  EXPECT_FALSE(meta->cimd);
}

TEST(DiscoverMCPOAuthTest, Failures) {
  StandIn s;
  const std::string base = s.URL();
  std::string as_doc;
  s.Route("GET", "/.well-known/oauth-authorization-server", [&](const Req&) {
    return as_doc.empty() ? Reply(404) : Reply::JSON(200, as_doc);
  });
  httpc::Client http;
  base::Stop stop;
  struct Case {
    const char* name;
    std::string doc;
    std::string mcp;
    std::string err;
  };
  const Case cases[] = {
      {"no metadata anywhere", "", base + "/mcp",
       "discover authorization server: GET " + base + "/.well-known/openid-configuration: HTTP 404"},
      {"no token endpoint", R"({"authorization_endpoint":"https://a.example/auth"})", base + "/mcp",
       "authorization server metadata missing endpoints"},
      {"plain http token endpoint elsewhere",
       R"({"authorization_endpoint":"https://a.example/auth","token_endpoint":"http://a.example/token"})", base + "/mcp",
       "refusing OAuth endpoint \"http://a.example/token\": it must be an https address"},
      {"not a url", "", "mcp.example/mcp", "invalid mcp url \"mcp.example/mcp\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    as_doc = c.doc;
    auto meta = DiscoverMCPOAuth(stop, http, c.mcp);
    ASSERT_FALSE(meta);
    EXPECT_EQ(meta.error().message(), c.err);
  }
}

/// An MCP server with its authorization server on one stand-in, and a
/// Manager over a vault in a temporary folder.
class SignInTest : public ::testing::Test {
 protected:
  SignInTest() : manager_(dir_.Join(std::string(kVaultFile))) {
    manager_.SetRefreshCreds(kAPI, "devtok");
    s_.Route("POST", "/register", [this](const Req&) { return Reply::JSON(201, registration_); });
    s_.Route("GET", "/.well-known/oauth-authorization-server", [this](const Req&) {
      nlohmann::json doc = {{"authorization_endpoint", s_.URL() + "/authorize"},
                            {"token_endpoint", s_.URL() + "/token"},
                            {"token_endpoint_auth_methods_supported", methods_},
                            {"client_id_metadata_document_supported", cimd_}};
      if (registers_) doc["registration_endpoint"] = s_.URL() + "/register";
      return Reply::JSON(200, base::EncodeJSON(doc));
    });
    s_.Route("POST", "/token", [this](const Req&) { return Reply::JSON(200, token_); });
  }
  std::string MCPURL() const { return s_.URL() + "/mcp"; }
  std::string Spec(const std::string& extra = "") const {
    return "{\"url\":\"" + MCPURL() + "\",\"name\":\"linear\",\"auth\":{\"type\":\"oauth\"}" + extra + "}";
  }
  /// The query of an authorization URL, checked to follow the endpoint.
  StrMap Query(const std::string& url) {
    const std::string prefix = s_.URL() + "/authorize?";
    EXPECT_TRUE(base::HasPrefix(url, prefix)) << url;
    return MapOf(url.substr(std::min(prefix.size(), url.size())));
  }

  TempDir dir_;
  StandIn s_;
  Manager manager_;
  base::Stop stop_;
  std::vector<std::string> methods_;
  bool cimd_ = false;
  bool registers_ = true;
  std::string registration_ = R"({"client_id":"dyn-1","client_secret":"dyn-secret"})";
  std::string token_ = R"({"access_token":"at","refresh_token":"rt","expires_in":3600,"token_type":"Bearer"})";
};

TEST_F(SignInTest, StartThenComplete) {
  methods_ = {"client_secret_basic"};
  auto start = manager_.McpOAuthStart(stop_, "mcp:linear", "Linear", Spec());
  ASSERT_TRUE(start) << start.error().message();
  EXPECT_EQ(start->state.size(), 24u);

  // The registration asks for the method the server lists.
  auto reg = s_.RequestsTo("POST", "/register");
  ASSERT_EQ(reg.size(), 1u);
  auto reg_body = base::ParseJSON(reg[0].body);
  ASSERT_TRUE(reg_body);
  EXPECT_EQ(*reg_body, (nlohmann::json{{"client_name", "Quenlor"},
                                       {"client_uri", "https://quenlor.dev"},
                                       {"redirect_uris", {kRedirect}},
                                       {"grant_types", {"authorization_code", "refresh_token"}},
                                       {"response_types", {"code"}},
                                       {"token_endpoint_auth_method", "client_secret_basic"}}));

  StrMap q = Query(start->authorizationURL);
  EXPECT_EQ(q, (StrMap{{"client_id", "dyn-1"},
                       {"code_challenge", q["code_challenge"]},
                       {"code_challenge_method", "S256"},
                       {"redirect_uri", kRedirect},
                       {"resource", MCPURL()},
                       {"response_type", "code"},
                       {"state", start->state}}));
  EXPECT_EQ(q["code_challenge"].size(), 43u);

  ASSERT_TRUE(manager_.McpOAuthComplete(stop_, "mcp:linear", "the-code", start->state));
  auto tok = s_.RequestsTo("POST", "/token");
  ASSERT_EQ(tok.size(), 1u);
  EXPECT_EQ(tok[0].Header("Authorization"), "Basic ZHluLTE6ZHluLXNlY3JldA==");  // dyn-1:dyn-secret
  StrMap form = MapOf(tok[0].body);
  const std::string verifier = form["code_verifier"];
  EXPECT_EQ(verifier.size(), 43u);
  EXPECT_EQ(B64URL(base::Sha256(verifier)), q["code_challenge"]);
  EXPECT_EQ(form, (StrMap{{"grant_type", "authorization_code"},
                          {"code", "the-code"},
                          {"redirect_uri", kRedirect},
                          {"code_verifier", verifier},
                          {"resource", MCPURL()}}));

  auto vault = LoadVault(manager_.VaultPath());
  ASSERT_TRUE(vault) << vault.error().message();
  const StoredCred& cred = (*vault)["mcp:linear"];
  EXPECT_EQ(cred.label, "Linear");
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_NEAR(cred.updatedAt, now, 5);
  StrMap f = cred.fields;
  EXPECT_NEAR(std::stoll(f["expires_at"]), now + 3600, 5);
  EXPECT_EQ(f, (StrMap{{"access_token", "at"},
                       {"refresh_token", "rt"},
                       {"expires_at", f["expires_at"]},
                       {"__mcp", "{\"auth\":{\"field\":\"access_token\",\"type\":\"bearer\"},\"name\":\"linear\",\"url\":\"" +
                                     MCPURL() + "\"}"},
                       {"__mcp_oauth", "{\"client_id\":\"dyn-1\",\"client_secret\":\"dyn-secret\",\"resource\":\"" +
                                           MCPURL() + "\",\"token_endpoint\":\"" + s_.URL() +
                                           "/token\",\"token_endpoint_auth_method\":\"client_secret_basic\"}"}}));

  // The state is spent.
  auto again = manager_.McpOAuthComplete(stop_, "mcp:linear", "the-code", start->state);
  ASSERT_FALSE(again);
  EXPECT_TRUE(IsInvalidArg(again.error()));
  EXPECT_EQ(again.error().message(), "unknown or expired oauth state");
}

TEST_F(SignInTest, ClientChoiceAndAuthentication) {
  const std::string meta_url = kAPI + "/v1/integrations/oauth/client.json";
  struct Case {
    const char* name;
    std::vector<std::string> methods;
    bool cimd;
    bool registers;
    std::string registration;
    std::string own;  ///< the description's "__client", or ""
    std::string clientID;
    bool registered;
    std::string basic;  ///< the token request's Authorization header
    StrMap formAuth;    ///< the form's client_id and client_secret
  };
  const Case cases[] = {
      {"metadata document", {}, true, true, "", "", meta_url, false, "", {{"client_id", meta_url}}},
      {"public registration", {}, false, true, R"({"client_id":"pub"})", "", "pub", true, "", {{"client_id", "pub"}}},
      {"registration with post", {"client_secret_post"}, false, true, R"({"client_id":"c","client_secret":"s"})", "",
       "c", true, "", {{"client_id", "c"}, {"client_secret", "s"}}},
      {"registration answer names basic", {"client_secret_post"}, false, true,
       R"({"client_id":"c","client_secret":"s","token_endpoint_auth_method":"client_secret_basic"})", "", "c", true,
       "Basic Yzpz", {}},
      {"own client, basic only", {"client_secret_basic"}, true, true, "",
       R"({"client_id":" own ","client_secret":" s&c "})", "own", false, "Basic b3duOnMlMjZj", {}},
      {"own client, post and basic", {"client_secret_basic", "client_secret_post"}, false, true, "",
       R"({"client_id":"own","client_secret":"sec"})", "own", false, "", {{"client_id", "own"}, {"client_secret", "sec"}}},
      {"own client, no methods", {}, false, false, "", R"({"client_id":"own","client_secret":"sec"})", "own", false, "",
       {{"client_id", "own"}, {"client_secret", "sec"}}},
      {"own client, only none listed", {"none"}, false, false, "", R"({"client_id":"own","client_secret":"sec"})",
       "own", false, "", {{"client_id", "own"}, {"client_secret", "sec"}}},
      {"own client without secret", {"client_secret_basic"}, false, false, "", R"({"client_id":"own","client_secret":7})",
       "own", false, "", {{"client_id", "own"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    s_.ClearRequests();
    methods_ = c.methods;
    cimd_ = c.cimd;
    registers_ = c.registers;
    registration_ = c.registration;
    auto start = manager_.McpOAuthStart(stop_, "p", "", Spec(c.own.empty() ? "" : ",\"__client\":" + c.own));
    ASSERT_TRUE(start) << start.error().message();
    EXPECT_EQ(Query(start->authorizationURL)["client_id"], c.clientID);
    EXPECT_EQ(s_.RequestsTo("POST", "/register").size(), c.registered ? 1u : 0u);
    ASSERT_TRUE(manager_.McpOAuthComplete(stop_, "p", "code", start->state));
    auto tok = s_.RequestsTo("POST", "/token");
    ASSERT_EQ(tok.size(), 1u);
    EXPECT_EQ(tok[0].Header("Authorization"), c.basic);
    StrMap form = MapOf(tok[0].body);
    StrMap auth;
    for (const char* k : {"client_id", "client_secret"}) {
      if (form.count(k)) auth[k] = form[k];
    }
    EXPECT_EQ(auth, c.formAuth);
    // The own client never reaches the stored server description.
    auto vault = LoadVault(manager_.VaultPath());
    ASSERT_TRUE(vault);
    EXPECT_EQ((*vault)["p"].fields["__mcp"].find("__client"), std::string::npos);
  }
}

TEST_F(SignInTest, TheStoredMaterialRefreshesAtTheTokenEndpoint) {
  methods_ = {"client_secret_basic"};
  token_ = R"({"access_token":"at1","refresh_token":"rt1","expires_in":60})";
  auto start = manager_.McpOAuthStart(stop_, "mcp:linear", "Linear", Spec());
  ASSERT_TRUE(start) << start.error().message();
  ASSERT_TRUE(manager_.McpOAuthComplete(stop_, "mcp:linear", "code", start->state));
  s_.Script("POST", "/token", {Reply::JSON(200, R"({"access_token":"at2","refresh_token":"rt2","expires_in":3600})")});
  // The service address is needed for a run but not asked on this road.
  auto run = Refresher().RefreshExpiring(stop_, dir_.path(), kAPI, "devtok");
  ASSERT_TRUE(run) << run.error().message();
  EXPECT_EQ(run->refreshed, 1);
  auto tok = s_.RequestsTo("POST", "/token");
  ASSERT_EQ(tok.size(), 2u);
  EXPECT_EQ(tok[1].Header("Authorization"), "Basic ZHluLTE6ZHluLXNlY3JldA==");
  EXPECT_EQ(MapOf(tok[1].body),
            (StrMap{{"grant_type", "refresh_token"}, {"refresh_token", "rt1"}, {"resource", MCPURL()}}));
  auto vault = LoadVault(manager_.VaultPath());
  ASSERT_TRUE(vault);
  EXPECT_EQ((*vault)["mcp:linear"].fields["access_token"], "at2");
  EXPECT_EQ((*vault)["mcp:linear"].fields["refresh_token"], "rt2");
}

TEST_F(SignInTest, NoWayToGetAClient) {
  registers_ = false;
  auto start = manager_.McpOAuthStart(stop_, "p", "", Spec());
  ASSERT_FALSE(start);
  EXPECT_TRUE(start.error().Is(kNeedsOwnApp));
  EXPECT_EQ(start.error().message(),
            "this service's sign-in doesn't let Quenlor register itself: it needs the user's own OAuth app");
}

TEST_F(SignInTest, RefusedInput) {
  struct Case {
    std::string provider, spec, err;
  };
  const Case cases[] = {
      {"", Spec(), "provider is required"},
      {"p", "[1]", "invalid mcp spec"},
      {"p", "{", "invalid mcp spec"},
      {"p", "{}", "mcp spec has no url"},
      {"p", R"({"url":""})", "mcp spec has no url"},
      {"p", R"({"url":5})", "mcp spec has no url"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.spec);
    auto start = manager_.McpOAuthStart(stop_, c.provider, "", c.spec);
    ASSERT_FALSE(start);
    EXPECT_TRUE(IsInvalidArg(start.error()));
    EXPECT_EQ(start.error().message(), c.err);
  }
  for (auto [p, code, state] : {std::tuple{"", "c", "s"}, {"p", "", "s"}, {"p", "c", ""}}) {
    auto done = manager_.McpOAuthComplete(stop_, p, code, state);
    ASSERT_FALSE(done);
    EXPECT_TRUE(IsInvalidArg(done.error()));
    EXPECT_EQ(done.error().message(), "provider, code and state are required");
  }
  EXPECT_TRUE(s_.Requests().empty());
}

TEST_F(SignInTest, PendingSignInsAreBoundedInNumberAndSize) {
  // A description over the limit is refused before the server is asked.
  auto big = manager_.McpOAuthStart(stop_, "p", "", Spec(",\"pad\":\"" + std::string(4u << 20, 'x') + "\""));
  ASSERT_FALSE(big);
  EXPECT_TRUE(IsInvalidArg(big.error()));
  EXPECT_EQ(big.error().message(), "mcp spec is too large (at most 64 KiB)");
  EXPECT_TRUE(s_.Requests().empty());

  // A flood of sign-ins keeps the newest ones, as many as the count and
  // the bytes allow; the older ones are gone.
  struct Case {
    const char* name;
    size_t pad;
    size_t kept;
  } cases[] = {
      {"small ones, by their number", 0, kMaxPendingSignIns},
      {"large ones, by their size", 60u << 10, kMaxPendingBytes / (60u << 10)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string spec = Spec(",\"pad\":\"" + std::string(c.pad, 'x') + "\"");
    ASSERT_LE(spec.size(), kMaxSignInSpecBytes);
    std::vector<std::string> states;
    for (int i = 0; i < 60; ++i) {
      auto start = manager_.McpOAuthStart(stop_, "p", "", spec);
      ASSERT_TRUE(start) << start.error().message();
      states.push_back(start->state);
    }
    for (size_t i = 0; i < states.size(); ++i) {
      SCOPED_TRACE(i);
      auto done = manager_.McpOAuthComplete(stop_, "p", "code", states[i]);
      if (i + c.kept < states.size()) {
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error().message(), "unknown or expired oauth state");
      } else {
        EXPECT_TRUE(done) << done.error().message();
      }
    }
    auto vault = LoadVault(manager_.VaultPath());
    ASSERT_TRUE(vault);
    EXPECT_NE((*vault)["p"].fields["__mcp"].find(std::string(c.pad, 'x')), std::string::npos)
        << "the description came through whole";
  }
}

TEST_F(SignInTest, TokenAnswers) {
  s_.Route("POST", "/elsewhere", [](const Req&) { return Reply::JSON(200, R"({"access_token":"stolen"})"); });
  struct Case {
    const char* name;
    Reply reply;
    std::string err;  ///< "" when the completion succeeds
    StrMap fields;    ///< the stored token fields
  };
  const std::string long_body = "{\"error\":\"invalid_grant\",\"error_description\":\"" + std::string(2000, 'x') + "\"}";
  const Case cases[] = {
      {"no expiry and no refresh token", Reply::JSON(200, R"({"access_token":"a","expires_in":0})"), "",
       {{"access_token", "a"}}},
      {"no access token", Reply::JSON(200, R"({"refresh_token":"r"})"), "token response had no access_token", {}},
      {"not JSON", Reply(200, "<html>"), "token response: invalid JSON", {}},
      {"refusal", Reply::JSON(400, long_body), "token endpoint: HTTP 400: " + long_body.substr(0, 300), {}},
      {"redirect", std::move(Reply(307).With("Location", s_.URL() + "/elsewhere")), "token endpoint: HTTP 307: ", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(UpdateVault(manager_.VaultPath(), true, [](Providers& p) {
      p.clear();
      return true;
    }));
    s_.Script("POST", "/token", {c.reply});
    auto start = manager_.McpOAuthStart(stop_, "p", "", Spec());
    ASSERT_TRUE(start) << start.error().message();
    auto done = manager_.McpOAuthComplete(stop_, "p", "code", start->state);
    if (c.err.empty()) {
      ASSERT_TRUE(done) << done.error().message();
      auto vault = LoadVault(manager_.VaultPath());
      ASSERT_TRUE(vault);
      StrMap f = (*vault)["p"].fields;
      f.erase("__mcp");
      f.erase("__mcp_oauth");
      EXPECT_EQ(f, c.fields);
    } else {
      ASSERT_FALSE(done);
      EXPECT_TRUE(base::HasPrefix(done.error().message(), c.err)) << done.error().message();
      EXPECT_LE(done.error().message().size(), c.err.size() + 300);
      auto vault = LoadVault(manager_.VaultPath());
      ASSERT_TRUE(vault);
      EXPECT_EQ(vault->count("p"), 0u);
    }
  }
  // A redirect answer of the token endpoint is not followed with the code.
  EXPECT_TRUE(s_.RequestsTo("*", "/elsewhere").empty());
}

}  // namespace
}  // namespace quenlor::integrations
