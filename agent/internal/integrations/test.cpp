// The connection test of a provider: an OAuth token near expiry is
// refreshed first, then the provider's MCP server gets an initialize
// request with the stored credential.
#include <cctype>
#include <chrono>
#include <memory>
#include <mutex>

#include "agent/internal/account/status_text.h"
#include "agent/internal/integrations/manager.h"
#include "agent/internal/integrations/refresh.h"
#include "agent/internal/integrations/serverdesc.h"
#include "agent/internal/integrations/vault.h"
#include "pkg/base/stop.h"
#include "pkg/base/strings.h"
#include "pkg/base/url.h"
#include "pkg/httpc/httpc.h"

namespace quenlor::integrations {
namespace {

constexpr std::string_view kInitialize =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},)"
    R"("clientInfo":{"name":"quenlor","version":"1.0.0"}}})";
constexpr auto kProbeTimeout = std::chrono::seconds(12);
constexpr auto kRefreshTimeout = std::chrono::seconds(15);
constexpr int kMaxRedirects = 10;

v1::TestIntegrationResult result(bool ok, std::string message) {
  v1::TestIntegrationResult r;
  r.set_ok(ok);
  r.set_message(std::move(message));
  return r;
}

/// "x-api-KEY" -> "X-Api-Key".
std::string canonicalHeader(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    c = upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
              : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    upper = c == '-';
  }
  return out;
}

/// The probe's own client. Redirects are followed here, hop by hop, so
/// that the credential never goes anywhere but the server's own origin.
std::shared_ptr<httpc::Client> ownClient() {
  static auto client = std::make_shared<httpc::Client>(httpc::Client::Options{.followRedirects = false});
  return client;
}

/// Where the credential may be sent: https, or http to this computer.
bool safeOrigin(const base::URLParts& u) {
  return u.scheme == "https" || (u.scheme == "http" && base::LoopbackHost(u.Host()));
}

bool sameOrigin(const base::URLParts& a, const base::URLParts& b) {
  return a.scheme == b.scheme && base::ToLower(a.HostPort()) == base::ToLower(b.HostPort());
}

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

/// The initialize request to the described server with the provider's
/// credential. A client handed in through the Manager's options should
/// leave redirects to this function (followRedirects off), which follows
/// them only within the server's origin.
static v1::TestIntegrationResult probeMCP(const ManagerOptions& options, const std::map<std::string, std::string>& fields,
                                   const MCPSpec& spec) {
  if (spec.url.empty() || (spec.transport != "http" && spec.transport != "sse")) {
    return result(false, "MCP spec is missing a valid endpoint");
  }
  if (spec.auth.type == "mcp_oauth") {
    return result(true, "configured — the coding agent completes OAuth when it connects");
  }
  if (spec.auth.type != "bearer") return result(false, "unsupported MCP auth type");
  auto auth = BearerHeaders(fields, spec);
  if (!auth) return result(false, "no token stored — reconnect the provider");

  auto origin = base::ParseURL(spec.url);
  if (!origin || !origin->has_authority || origin->Host().empty() ||
      (origin->scheme != "http" && origin->scheme != "https")) {
    return result(false, "could not build the MCP request");
  }
  if (!safeOrigin(*origin)) {
    return result(false, "MCP server address must use https (plain http only on this computer) — the token was not sent");
  }

  httpc::Request req;
  req.method = "POST";
  req.url = spec.url;
  req.body = std::string(kInitialize);
  std::map<std::string, std::string> headers = {{"Content-Type", "application/json"},
                                                {"Accept", "application/json, text/event-stream"}};
  for (const auto& [k, v] : *auth) headers[canonicalHeader(k)] = v;
  for (auto& h : headers) req.headers.emplace_back(h);
  req.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kProbeTimeout);
  // The body is never looked at: the call ends at its first byte, so a
  // server that keeps an event stream open doesn't hold the test.
  req.maxResponseBytes = 1;
  req.keepPartialBody = true;
  const base::Stop root;
  base::DeadlineStop deadline(root, kProbeTimeout);  // for every hop together
  req.stop = &deadline.stop();

  auto client = options.HTTP ? options.HTTP : ownClient();
  for (int hop = 0;; hop++) {
    auto res = client->Do(req);
    if (!res) return result(false, "could not reach the MCP server: " + res.error().message());
    if (isRedirect(res->status) && !res->redirectURL.empty()) {
      auto next = base::ParseURL(res->redirectURL);
      if (!next || !sameOrigin(*origin, *next)) {
        return result(false, "MCP server redirected to another address — the token was not sent there");
      }
      if (hop + 1 >= kMaxRedirects) return result(false, "could not reach the MCP server: too many redirects");
      req.url = res->redirectURL;
      if (res->status != 307 && res->status != 308) {  // as browsers do: the follow-up is a GET
        req.method = "GET";
        req.body.clear();
      }
      continue;
    }
    if (res->status == 401 || res->status == 403) {
      return result(false, "MCP server rejected the token (401/403) — reconnect the provider");
    }
    if (res->status >= 200 && res->status <= 299) {
      return result(true, "connected — the MCP server is reachable and authorized");
    }
    return result(false, "MCP server returned HTTP " + account::StatusText(res->status));
  }
}

v1::TestIntegrationResult Manager::Test(const std::string& provider) {
  if (provider.empty()) return result(false, "provider is required");
  auto vault = LoadVault(path_);
  if (!vault) vault = Providers{};
  auto it = vault->find(provider);
  if (it == vault->end() || it->second.fields.empty()) return result(false, "not connected");
  auto fields = it->second.fields;

  const auto [apiURL, deviceToken] = RefreshCreds();
  if (!apiURL.empty() && BearerExpiring(fields, std::chrono::system_clock::now())) {
    std::lock_guard lk(options_.Refresher->RunMu());
    // Read again: the periodic refresh may have renewed it meanwhile.
    auto again = LoadVault(path_);
    if (again) {
      if (auto a = again->find(provider); a != again->end()) fields = a->second.fields;
    }
    if (BearerExpiring(fields, std::chrono::system_clock::now())) {
      const base::Stop root;
      base::DeadlineStop deadline(root, kRefreshTimeout);
      std::shared_ptr<httpc::Client> http = options_.HTTP;
      if (!http) {
        http = std::make_shared<httpc::Client>(httpc::Client::Options{
            .timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kRefreshTimeout)});
      }
      auto fresh = RefreshCred(deadline.stop(), http.get(), apiURL, deviceToken, provider, fields);
      if (fresh && !fresh->empty()) {
        const auto used = fields.count("refresh_token") ? fields.at("refresh_token") : std::string();
        (void)UpdateVault(path_, false, [&](Providers& p) { return ApplyRefreshed(p, provider, used, *fresh); });
        for (const auto& [k, v] : *fresh) {
          if (!v.empty()) fields[k] = v;
        }
      }
      // A failed refresh isn't reported: the test goes on with what is stored.
    }
  }

  auto raw = fields.find("__mcp");
  if (raw == fields.end() || raw->second.empty()) {
    return result(true, "stored on device (no MCP server for this provider)");
  }
  auto spec = ParseSpec(raw->second);
  if (!spec) return result(false, "stored, but its MCP spec is unreadable");
  return probeMCP(options_, fields, *spec);
}

}  // namespace quenlor::integrations
