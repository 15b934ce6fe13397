#include "agent/internal/integrations/oauth.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "agent/internal/integrations/manager.h"
#include "agent/internal/integrations/vault.h"
#include "pkg/base/base64.h"
#include "pkg/base/digest.h"
#include "pkg/base/format.h"
#include "pkg/base/json.h"
#include "pkg/base/query.h"
#include "pkg/base/random.h"
#include "pkg/base/strings.h"
#include "pkg/base/url.h"
#include "pkg/base/utf8.h"
#include "pkg/httpc/httpc.h"

namespace quenlor::integrations {

namespace {

using Clock = std::chrono::system_clock;
using Form = std::vector<std::pair<std::string, std::string>>;

constexpr auto kPendingLife = std::chrono::seconds(600);
constexpr size_t kMaxJSONBytes = 1 << 20;
constexpr size_t kProbeBytes = 64 << 10;
constexpr auto kRequestTimeout = std::chrono::seconds(20);
/// How much of a server's refusal an error text carries: enough to read the
/// reason, too little to carry much of what a broken server might echo.
constexpr size_t kAnswerInError = 300;

/// The form as a query, keys in sorted order (stable for equal keys).
std::string EncodeForm(Form form) {
  std::stable_sort(form.begin(), form.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return base::EncodeForm(form);
}

std::string TrimAnswer(std::string_view body) {
  return std::string(base::TruncateUTF8(base::TrimSpace(body), kAnswerInError));
}

std::string TrimSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

bool OneOf(const std::vector<std::string>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

/// About the bytes a pending sign-in keeps.
size_t PendingBytes(const MCPPending& p) {
  size_t n = p.verifier.size() + p.client.ClientID.size() + p.client.ClientSecret.size() +
             p.client.AuthMethod.size() + p.scope.size() + p.label.size() + p.spec.size();
  const MCPOAuthMeta& m = p.meta;
  n += m.authorizationEndpoint.size() + m.tokenEndpoint.size() + m.registrationEndpoint.size() + m.resource.size();
  for (const auto* list : {&m.scopes, &m.authMethods})
    for (const auto& s : *list) n += s.size();
  return n;
}

/// The first of post, basic and none that the server lists; post when none.
std::string PreferredMethod(const std::vector<std::string>& methods) {
  for (const char* m : {"client_secret_post", "client_secret_basic", "none"}) {
    if (OneOf(methods, m)) return m;
  }
  return "client_secret_post";
}

std::vector<std::string> SplitFields(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && base::IsSpaceRune(static_cast<unsigned char>(s[i]))) ++i;
    size_t j = i;
    while (j < s.size() && !base::IsSpaceRune(static_cast<unsigned char>(s[j]))) ++j;
    if (j > i) out.emplace_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

/// Reads the string members and string-list members of a metadata answer
/// over what earlier answers set; a member of the wrong type is an error,
/// the others are still read.
struct DocReader {
  const nlohmann::json& doc;
  bool bad = false;
  void Str(const char* key, std::string& out) {
    auto* m = base::GetMember(doc, key);
    if (!m || m->is_null()) return;
    if (!m->is_string()) {
      bad = true;
      return;
    }
    out = m->get<std::string>();
  }
  void List(const char* key, std::vector<std::string>& out) {
    auto* m = base::GetMember(doc, key);
    if (!m || m->is_null()) return;
    if (!m->is_array()) {
      bad = true;
      return;
    }
    std::vector<std::string> v;
    for (const auto& e : *m) {
      if (!e.is_string()) {
        bad = true;
        return;
      }
      v.push_back(e.get<std::string>());
    }
    out = std::move(v);
  }
  void Bool(const char* key, bool& out) {
    auto* m = base::GetMember(doc, key);
    if (!m || m->is_null()) return;
    if (!m->is_boolean()) {
      bad = true;
      return;
    }
    out = m->get<bool>();
  }
};

base::Status TypeError(const nlohmann::json& doc) {
  if (!doc.is_object()) return base::Fail("invalid JSON: the answer is not an object");
  return base::Fail("invalid JSON: a member of the answer has the wrong type");
}

const httpc::Client& GetClient(const Manager& m) {
  if (m.Options().HTTP) return *m.Options().HTTP;
  return MCPOAuthHTTP(true);
}

base::Result<nlohmann::json> MCPGetJSON(const base::Stop& stop, const httpc::Client& http, const std::string& url) {
  if (auto ok = CheckOAuthEndpoint(url); !ok) return base::Fail(ok.error());
  httpc::Request req;
  req.url = url;
  req.headers = {{"Accept", "application/json"}};
  req.timeout = kRequestTimeout;
  req.maxResponseBytes = kMaxJSONBytes;
  req.stop = &stop;
  auto resp = http.Do(req);
  if (!resp) return base::Fail(resp.error());
  if (resp->status < 200 || resp->status > 299) {
    return base::Fail(base::Format("GET %s: HTTP %d", httpc::RedactURL(url), resp->status));
  }
  return base::ParseJSON(resp->body);
}

base::Result<nlohmann::json> MCPPostJSON(const base::Stop& stop, const std::string& url, const nlohmann::json& body) {
  if (auto ok = CheckOAuthEndpoint(url); !ok) return base::Fail(ok.error());
  httpc::Request req;
  req.method = "POST";
  req.url = url;
  req.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
  req.body = base::EncodeJSON(body);
  req.timeout = kRequestTimeout;
  req.maxResponseBytes = kMaxJSONBytes;
  req.stop = &stop;
  auto resp = MCPOAuthHTTP(false).Do(req);
  if (!resp) return base::Fail(resp.error());
  if (resp->status < 200 || resp->status > 299) {
    return base::Fail(
        base::Format("POST %s: HTTP %d: %s", httpc::RedactURL(url), resp->status, TrimAnswer(resp->body)));
  }
  return base::ParseJSON(resp->body);
}

/// The client authentication of a token request: basic authentication, or
/// the client's id (and secret) in the form.
void SetClientAuth(httpc::Request& req, Form& form, const std::string& id, const std::string& secret,
                   const std::string& method) {
  if (method == "client_secret_basic" && !secret.empty()) {
    req.headers.emplace_back("Authorization",
                             "Basic " + base::Base64Encode(base::QueryEscape(id) + ":" + base::QueryEscape(secret)));
    return;
  }
  form.emplace_back("client_id", id);
  if (!secret.empty() && method != "none") form.emplace_back("client_secret", secret);
}

}  // namespace

// ---- the sign-in's parts (declared in oauth.h for the tests) ----

std::map<std::string, std::string> ParseAuthParams(std::string_view value) {
  std::map<std::string, std::string> out;
  auto is_blank = [](char c) { return c == ' ' || c == '\t'; };
  std::string_view s = base::TrimSpace(value);
  size_t blank = s.find_first_of(" \t");
  if (blank != std::string_view::npos && s.substr(0, blank).find('=') == std::string_view::npos) {
    s = s.substr(blank + 1);
  }
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (is_blank(s[i]) || s[i] == ',')) ++i;
    if (i >= s.size()) break;
    size_t eq = s.find('=', i);
    if (eq == std::string_view::npos || eq == i) break;
    std::string key = base::ToLower(base::TrimSpace(s.substr(i, eq - i)));
    i = eq + 1;
    while (i < s.size() && is_blank(s[i])) ++i;
    std::string val;
    if (i < s.size() && s[i] == '"') {
      ++i;
      while (i < s.size() && s[i] != '"') {
        if (s[i] == '\\' && i + 1 < s.size()) ++i;
        val += s[i++];
      }
      if (i < s.size()) ++i;  // the closing quote
    } else {
      size_t comma = s.find(',', i);
      if (comma == std::string_view::npos) comma = s.size();
      val = std::string(base::TrimSpace(s.substr(i, comma - i)));
      i = comma;
    }
    out[key] = std::move(val);
  }
  return out;
}

std::vector<std::string> AuthServerMetadataURLs(const std::string& issuer) {
  std::string trimmed = TrimSlashes(issuer);
  auto u = base::ParseURL(issuer);
  if (u && !u->path.empty() && u->path != "/") {
    std::string origin = u->scheme + "://" + u->HostPort();
    std::string path = TrimSlashes(u->path);
    return {origin + "/.well-known/oauth-authorization-server" + path,
            trimmed + "/.well-known/oauth-authorization-server",
            origin + "/.well-known/openid-configuration" + path, trimmed + "/.well-known/openid-configuration"};
  }
  return {trimmed + "/.well-known/oauth-authorization-server", trimmed + "/.well-known/openid-configuration"};
}

std::string BuildAuthorizeURL(const MCPOAuthClient& client, const std::string& redirect_uri, const MCPOAuthMeta& meta,
                              const std::string& scope, const std::string& state, const std::string& challenge) {
  Form q = {{"response_type", "code"},     {"client_id", client.ClientID}, {"redirect_uri", redirect_uri},
            {"state", state},              {"code_challenge", challenge},  {"code_challenge_method", "S256"}};
  if (!scope.empty()) q.emplace_back("scope", scope);
  if (!meta.resource.empty()) q.emplace_back("resource", meta.resource);
  const std::string& ep = meta.authorizationEndpoint;
  return ep + (ep.find('?') == std::string::npos ? "?" : "&") + EncodeForm(std::move(q));
}

namespace {

struct Challenge {
  std::string resourceMetadata;
  std::vector<std::string> scopes;
};

bool AcceptableMetadataURL(const std::string& v) {
  auto u = base::ParseURL(v);
  if (!u || u->Host().empty()) return false;
  if (u->scheme == "https") return true;
  return u->scheme == "http" && base::LoopbackHost(u->Host());
}

Challenge ProbeMCPChallenge(const base::Stop& stop, const httpc::Client& http, const std::string& mcp_url) {
  Challenge out;
  httpc::Request req;
  req.method = "POST";
  req.url = mcp_url;
  req.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json, text/event-stream"}};
  nlohmann::ordered_json body = {
      {"jsonrpc", "2.0"},
      {"id", 1},
      {"method", "initialize"},
      {"params",
       {{"protocolVersion", "2025-06-18"},
        {"capabilities", nlohmann::ordered_json::object()},
        {"clientInfo", {{"name", "Quenlor"}, {"version", "1"}}}}}};
  req.body = base::EncodeJSON(body);
  req.timeout = kRequestTimeout;
  req.maxResponseBytes = kProbeBytes;
  req.keepPartialBody = true;
  req.stop = &stop;
  auto resp = http.Do(req);
  if (!resp || (resp->status != 401 && resp->status != 403)) return out;
  for (const auto& [name, value] : resp->headers) {
    if (base::ToLower(name) != "www-authenticate") continue;
    auto params = ParseAuthParams(value);
    if (out.resourceMetadata.empty()) {
      auto it = params.find("resource_metadata");
      if (it != params.end() && AcceptableMetadataURL(it->second)) out.resourceMetadata = it->second;
    }
    if (out.scopes.empty()) {
      auto it = params.find("scope");
      if (it != params.end() && !it->second.empty()) out.scopes = SplitFields(it->second);
    }
  }
  return out;
}

}  // namespace

base::Result<MCPOAuthMeta> DiscoverMCPOAuth(const base::Stop& stop, const httpc::Client& http,
                                            const std::string& mcp_url) {
  auto u = base::ParseURL(mcp_url);
  if (!u || u->Host().empty()) return base::Fail(base::Format("invalid mcp url %q", mcp_url));
  const std::string origin = u->scheme + "://" + u->HostPort();
  Challenge ch = ProbeMCPChallenge(stop, http, mcp_url);

  struct {
    std::vector<std::string> servers, scopes;
    std::string resource;
  } prm;
  std::vector<std::string> prm_urls;
  if (!ch.resourceMetadata.empty()) prm_urls.push_back(ch.resourceMetadata);
  prm_urls.push_back(origin + "/.well-known/oauth-protected-resource" + u->path);
  prm_urls.push_back(origin + "/.well-known/oauth-protected-resource");
  for (const auto& url : prm_urls) {
    auto doc = MCPGetJSON(stop, http, url);
    if (!doc) continue;
    DocReader r{*doc};
    r.List("authorization_servers", prm.servers);
    r.List("scopes_supported", prm.scopes);
    r.Str("resource", prm.resource);
    if (doc->is_object() && !r.bad && !prm.servers.empty()) break;
  }
  std::string issuer = prm.servers.empty() ? origin : TrimSlashes(prm.servers.front());

  struct {
    std::string authorization, token, registration;
    std::vector<std::string> scopes, methods;
    bool cimd = false;
  } as;
  bool found = false;
  base::Status last;
  for (const auto& url : AuthServerMetadataURLs(issuer)) {
    auto doc = MCPGetJSON(stop, http, url);
    if (!doc) {
      last = base::Fail(doc.error());
      continue;
    }
    DocReader r{*doc};
    r.Str("authorization_endpoint", as.authorization);
    r.Str("token_endpoint", as.token);
    r.Str("registration_endpoint", as.registration);
    r.List("scopes_supported", as.scopes);
    r.List("token_endpoint_auth_methods_supported", as.methods);
    r.Bool("client_id_metadata_document_supported", as.cimd);
    if (!doc->is_object() || r.bad) {
      last = TypeError(*doc);
      continue;
    }
    last = base::Ok();
    if (!as.authorization.empty()) {
      found = true;
      break;
    }
  }
  if (!found) {
    if (!last) return base::Fail(base::Errorf("discover authorization server: %w", last.error()));
    return base::Fail("authorization server metadata missing endpoints");
  }
  if (as.token.empty()) return base::Fail("authorization server metadata missing endpoints");
  for (const std::string* ep : {&as.authorization, &as.token, &as.registration}) {
    if (ep->empty()) continue;
    if (auto ok = CheckOAuthEndpoint(*ep); !ok) return base::Fail(ok.error());
  }

  MCPOAuthMeta meta;
  meta.authorizationEndpoint = as.authorization;
  meta.tokenEndpoint = as.token;
  meta.registrationEndpoint = as.registration;
  meta.scopes = !ch.scopes.empty() ? ch.scopes : !prm.scopes.empty() ? prm.scopes : as.scopes;
  meta.resource = prm.resource.empty() ? mcp_url : prm.resource;
  meta.authMethods = as.methods;
  meta.cimd = as.cimd;
  return meta;
}

base::Result<MCPOAuthClient> RegisterMCPClient(const base::Stop& stop, const std::string& client_uri,
                                               const std::string& redirect_uri, const MCPOAuthMeta& meta) {
  if (meta.registrationEndpoint.empty()) return base::Fail("authorization server has no registration endpoint");
  std::string method = PreferredMethod(meta.authMethods);
  nlohmann::json body = {{"client_name", "Quenlor"},
                         {"client_uri", client_uri},
                         {"redirect_uris", {redirect_uri}},
                         {"grant_types", {"authorization_code", "refresh_token"}},
                         {"response_types", {"code"}},
                         {"token_endpoint_auth_method", method}};
  auto doc = MCPPostJSON(stop, meta.registrationEndpoint, body);
  if (!doc) return base::Fail(base::Errorf("dynamic client registration: %w", doc.error()));
  MCPOAuthClient c;
  DocReader r{*doc};
  r.Str("client_id", c.ClientID);
  r.Str("client_secret", c.ClientSecret);
  r.Str("token_endpoint_auth_method", c.AuthMethod);
  if (!doc->is_object() || r.bad) {
    return base::Fail(base::Errorf("dynamic client registration: %w", TypeError(*doc).error()));
  }
  if (c.ClientID.empty()) return base::Fail("registration returned no client_id");
  if (c.AuthMethod.empty()) c.AuthMethod = method;
  if (c.ClientSecret.empty()) c.AuthMethod = "none";
  return c;
}

base::Error ErrNeedsOwnApp() {
  return base::Error("this service's sign-in doesn't let Quenlor register itself: it needs the user's own OAuth app")
      .WithKind(std::string(kNeedsOwnApp));
}

std::string MCPOAuthRedirectURI(std::string_view api_url) {
  return TrimSlashes(std::string(api_url)) + "/v1/integrations/oauth/callback";
}
std::string MCPClientMetadataURL(std::string_view api_url) {
  return TrimSlashes(std::string(api_url)) + "/v1/integrations/oauth/client.json";
}

const httpc::Client& MCPOAuthHTTP(bool follow_redirects) {
  static const httpc::Client following(httpc::Client::Options{.followRedirects = true, .timeout = kRequestTimeout});
  static const httpc::Client staying(httpc::Client::Options{.followRedirects = false, .timeout = kRequestTimeout});
  return follow_redirects ? following : staying;
}

base::Status CheckOAuthEndpoint(std::string_view url) {
  auto u = base::ParseURL(url);
  if (u && !u->Host().empty()) {
    if (u->scheme == "https") return base::Ok();
    if (u->scheme == "http" && base::LoopbackHost(u->Host())) return base::Ok();
  }
  return base::Fail(base::Format("refusing OAuth endpoint %q: it must be an https address", httpc::RedactURL(url)));
}

std::optional<MCPOAuthRefreshMaterial> ParseRefreshMaterial(std::string_view text) {
  auto doc = base::ParseJSON(text);
  if (!doc || !doc->is_object()) return std::nullopt;
  MCPOAuthRefreshMaterial m;
  DocReader r{*doc};
  r.Str("client_id", m.ClientID);
  r.Str("client_secret", m.ClientSecret);
  r.Str("token_endpoint", m.TokenEndpoint);
  r.Str("resource", m.Resource);
  r.Str("token_endpoint_auth_method", m.AuthMethod);
  if (r.bad) return std::nullopt;
  return m;
}

base::Result<MCPToken> MCPPostForm(const base::Stop& stop, const std::string& url, Form form,
                                   const MCPOAuthClient& client) {
  if (auto ok = CheckOAuthEndpoint(url); !ok) return base::Fail(ok.error());
  httpc::Request req;
  req.method = "POST";
  req.url = url;
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}};
  SetClientAuth(req, form, client.ClientID, client.ClientSecret, client.AuthMethod);
  req.body = EncodeForm(std::move(form));
  req.timeout = kRequestTimeout;
  req.maxResponseBytes = kMaxJSONBytes;
  req.stop = &stop;
  auto resp = MCPOAuthHTTP(false).Do(req);
  if (!resp) return base::Fail(resp.error());
  if (resp->status < 200 || resp->status > 299) {
    return base::Fail(base::Format("token endpoint: HTTP %d: %s", resp->status, TrimAnswer(resp->body)));
  }
  auto doc = base::ParseJSON(resp->body);
  if (!doc) return base::Fail(base::Errorf("token response: %w", doc.error()));
  MCPToken t;
  DocReader r{*doc};
  r.Str("access_token", t.access_token);
  r.Str("refresh_token", t.refresh_token);
  if (auto* m = base::GetMember(*doc, "expires_in"); m && !m->is_null()) {
    if (auto v = base::GetInt(*doc, "expires_in")) {
      t.expires_in = *v;
    } else {
      r.bad = true;
    }
  }
  if (!doc->is_object() || r.bad) return base::Fail(base::Errorf("token response: %w", TypeError(*doc).error()));
  return t;
}

// ---- the Manager's two steps ----

base::Result<Manager::OAuthStart> Manager::McpOAuthStart(const base::Stop& stop, const std::string& provider,
                                                         const std::string& label, const std::string& mcp_spec) {
  if (provider.empty()) return base::Fail(InvalidArg("provider is required"));
  if (mcp_spec.size() > kMaxSignInSpecBytes) {
    return base::Fail(InvalidArg(base::Format("mcp spec is too large (at most %d KiB)", kMaxSignInSpecBytes >> 10)));
  }
  auto parsed = base::ParseJSON(mcp_spec);
  if (!parsed || !parsed->is_object()) return base::Fail(InvalidArg("invalid mcp spec"));
  nlohmann::json spec = std::move(*parsed);
  auto mcp_url = base::GetString(spec, "url");
  if (!mcp_url || mcp_url->empty()) return base::Fail(InvalidArg("mcp spec has no url"));

  std::optional<MCPOAuthClient> own;
  if (auto* c = base::GetMember(spec, "__client"); c && c->is_object()) {
    auto id = base::GetString(*c, "client_id");
    if (id && !base::TrimSpace(*id).empty()) {
      own = MCPOAuthClient{std::string(base::TrimSpace(*id)),
                           std::string(base::TrimSpace(base::GetString(*c, "client_secret").value_or(""))), ""};
    }
  }
  spec.erase("__client");

  const httpc::Client& http = GetClient(*this);
  auto meta = DiscoverMCPOAuth(stop, http, *mcp_url);
  if (!meta) return base::Fail(meta.error());

  const std::string api_url = RefreshCreds().first;
  const std::string redirect = MCPOAuthRedirectURI(api_url);
  MCPOAuthClient client;
  if (own) {
    client = *own;
    if (client.ClientSecret.empty()) {
      client.AuthMethod = "none";
    } else {
      client.AuthMethod = PreferredMethod(meta->authMethods);
      if (client.AuthMethod == "none") client.AuthMethod = "client_secret_post";
    }
  } else if (meta->cimd) {  // the redirect is always the service's callback here
    client = MCPOAuthClient{MCPClientMetadataURL(api_url), "", "none"};
  } else if (!meta->registrationEndpoint.empty()) {
    auto reg = RegisterMCPClient(stop, options_.ClientURI, redirect, *meta);
    if (!reg) return base::Fail(reg.error());
    client = *reg;
  } else {
    return base::Fail(ErrNeedsOwnApp());
  }

  std::string raw(32, '\0');
  if (auto ok = base::RandomFill(raw.data(), raw.size()); !ok) return base::Fail(ok.error());
  std::string verifier = base::Base64Encode(raw, base::kBase64RawURL);
  std::string challenge = base::Base64Encode(base::Sha256(verifier), base::kBase64RawURL);
  std::string state_raw(18, '\0');
  if (auto ok = base::RandomFill(state_raw.data(), state_raw.size()); !ok) return base::Fail(ok.error());
  std::string state = base::Base64Encode(state_raw, base::kBase64RawURL);

  std::string scope = base::Join(meta->scopes, ' ');
  std::string url = BuildAuthorizeURL(client, redirect, *meta, scope, state, challenge);

  MCPPending pending{std::move(verifier), client, *meta, scope, label, base::EncodeJSON(spec), Clock::now()};
  const size_t bytes = PendingBytes(pending);
  if (bytes > kMaxPendingBytes) {
    return base::Fail(base::Format("the server's sign-in details are too large to keep (over %d KiB)",
                                   kMaxPendingBytes >> 10));
  }
  {
    std::unique_lock lk(mu_);
    const auto now = pending.created;
    std::erase_if(mcpPending_, [&](const auto& kv) { return now - kv.second.created > kPendingLife; });
    // The newest sign-in is the one the user is going through: the oldest
    // make room for it.
    size_t held = 0;
    for (const auto& [_, p] : mcpPending_) held += PendingBytes(p);
    while (!mcpPending_.empty() && (mcpPending_.size() >= kMaxPendingSignIns || held + bytes > kMaxPendingBytes)) {
      auto oldest = std::min_element(mcpPending_.begin(), mcpPending_.end(), [](const auto& a, const auto& b) {
        return a.second.created < b.second.created;
      });
      held -= PendingBytes(oldest->second);
      mcpPending_.erase(oldest);
    }
    mcpPending_[state] = std::move(pending);
  }
  return OAuthStart{std::move(url), std::move(state)};
}

base::Status Manager::McpOAuthComplete(const base::Stop& stop, const std::string& provider, const std::string& code,
                                       const std::string& state) {
  if (provider.empty() || code.empty() || state.empty()) {
    return base::Fail(InvalidArg("provider, code and state are required"));
  }
  MCPPending p;
  {
    std::unique_lock lk(mu_);
    auto it = mcpPending_.find(state);
    if (it == mcpPending_.end()) return base::Fail(InvalidArg("unknown or expired oauth state"));
    p = std::move(it->second);
    mcpPending_.erase(it);
  }
  if (Clock::now() - p.created > kPendingLife) return base::Fail(InvalidArg("oauth state expired"));

  Form form = {{"grant_type", "authorization_code"},
               {"code", code},
               {"redirect_uri", MCPOAuthRedirectURI(RefreshCreds().first)},
               {"code_verifier", p.verifier}};
  if (!p.meta.resource.empty()) form.emplace_back("resource", p.meta.resource);
  auto tok = MCPPostForm(stop, p.meta.tokenEndpoint, std::move(form), p.client);
  if (!tok) return base::Fail(tok.error());
  if (tok->access_token.empty()) return base::Fail("token response had no access_token");

  const int64_t now_unix = std::chrono::duration_cast<std::chrono::seconds>(Clock::now().time_since_epoch()).count();
  StoredCred cred;
  cred.label = p.label;
  cred.updatedAt = now_unix;
  cred.fields["access_token"] = tok->access_token;
  if (!tok->refresh_token.empty()) cred.fields["refresh_token"] = tok->refresh_token;
  if (tok->expires_in > 0) cred.fields["expires_at"] = std::to_string(now_unix + tok->expires_in);
  auto spec = base::ParseJSON(p.spec);
  if (!spec) return base::Fail(base::Errorf("mcp spec: %w", spec.error()));
  (*spec)["auth"] = {{"field", "access_token"}, {"type", "bearer"}};
  cred.fields["__mcp"] = base::EncodeJSON(*spec);
  cred.fields["__mcp_oauth"] = base::EncodeJSON(nlohmann::json{{"client_id", p.client.ClientID},
                                                               {"client_secret", p.client.ClientSecret},
                                                               {"resource", p.meta.resource},
                                                               {"token_endpoint", p.meta.tokenEndpoint},
                                                               {"token_endpoint_auth_method", p.client.AuthMethod}});
  return UpdateVault(path_, true, [&](Providers& stored) {
    stored[provider] = cred;
    return true;
  });
}

}  // namespace quenlor::integrations
