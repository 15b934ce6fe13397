#include "desktop/service/service.h"

#include <nlohmann/json.hpp>

#include <set>
#include <vector>

#include "agent/internal/account/status_text.h"
#include "desktop/config/config.h"
#include "pkg/base/json.h"
#include "pkg/base/strings.h"
#include "pkg/httpc/httpc.h"

namespace quenlor::desktop::service {
namespace {

using Json = nlohmann::json;

std::string Address(const Api& api, std::string_view path) {
  std::string base = api.base_url ? api.base_url() : config::ConfigApiUrl();
  base.append(path);
  return base;
}

struct Call {
  std::string method;
  std::string path;
  std::string bearer;
  std::optional<nlohmann::ordered_json> body;
  std::chrono::milliseconds limit;
};

// Sends one call with a client of its own. An answer of any status is a
// Response; no answer is the client's error text.
base::Result<httpc::Response> Send(const Api& api, const Call& c, std::string* url_out = nullptr) {
  httpc::Request req;
  req.method = c.method;
  req.url = Address(api, c.path);
  if (url_out) *url_out = req.url;
  req.timeout = c.limit;
  if (api.cap.count() > 0 && api.cap < req.timeout) req.timeout = api.cap;
  req.maxResponseBytes = 1 << 20;
  if (!c.bearer.empty()) req.headers.emplace_back("Authorization", "Bearer " + c.bearer);
  if (c.body) {
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = base::EncodeJSON(*c.body, {.escape_html = false});
  }
  httpc::Client client;
  auto r = client.Do(req);
  if (!r) return base::Fail(r.error().message());
  return std::move(*r);
}

}  // namespace

std::optional<Json> DecodeObject(std::string_view text) {
  std::vector<std::set<std::string>> open;
  bool twice = false;
  auto watch = [&](int, Json::parse_event_t ev, Json& parsed) {
    switch (ev) {
      case Json::parse_event_t::object_start:
        open.emplace_back();
        break;
      case Json::parse_event_t::object_end:
        if (!open.empty()) open.pop_back();
        break;
      case Json::parse_event_t::key:
        if (!open.empty() && !open.back().insert(parsed.get<std::string>()).second) twice = true;
        break;
      default:
        break;
    }
    return true;
  };
  Json j = Json::parse(text.begin(), text.end(), watch, /*allow_exceptions=*/false);
  if (twice || j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

namespace {

// The required text members of an object; nullopt when one is missing or not a text.
std::optional<std::vector<std::string>> Texts(const Json& j, std::initializer_list<const char*> keys) {
  std::vector<std::string> out;
  for (const char* k : keys) {
    auto v = base::GetString(j, k);
    if (!v) return std::nullopt;
    out.push_back(std::move(*v));
  }
  return out;
}

bool Success(int status) { return status >= 200 && status <= 299; }
bool Refused(int status) { return status >= 400 && status <= 599; }

std::string StatusError(int status, const std::string& url) {
  return std::string("HTTP status ") + (status < 500 ? "client" : "server") + " error (" +
         account::StatusText(status) + ") for url (" + httpc::RedactURL(url) + ")";
}

base::Result<Tokens> TokensFrom(const std::string& body, bool nested_user) {
  auto j = DecodeObject(body);
  if (!j) return base::Fail(kDecodeError);
  auto t = Texts(*j, {"access_token", "refresh_token"});
  if (!t) return base::Fail(kDecodeError);
  std::optional<std::string> email;
  if (nested_user) {
    const Json* user = base::GetMember(*j, "user");
    if (user) email = base::GetString(*user, "email");
  } else {
    email = base::GetString(*j, "email");
  }
  if (!email) return base::Fail(kDecodeError);
  return Tokens{(*t)[0], (*t)[1], *email};
}

}  // namespace

base::Status SendCode(const Api& api, std::string_view email) {
  std::string url;
  auto r = Send(api, {"POST", "/v1/auth/magic-link", "", nlohmann::ordered_json{{"email", email}}, kSignInLimit}, &url);
  if (!r) return base::Fail(r.error());
  if (Refused(r->status)) return base::Fail(StatusError(r->status, url));
  return base::Ok();
}

base::Result<Tokens> VerifyCode(const Api& api, std::string_view email, std::string_view code) {
  auto r = Send(api, {"POST", "/v1/auth/verify", "", nlohmann::ordered_json{{"email", email}, {"code", code}},
                      kSignInLimit});
  if (!r) return base::Fail(r.error());
  if (!Success(r->status)) return base::Fail(kWrongCode);
  return TokensFrom(r->body, /*nested_user=*/true);
}

base::Result<ProviderStart> StartProvider(const Api& api, std::string_view provider) {
  auto r = Send(api, {"GET", "/v1/auth/" + base::PercentEncode(provider) + "/start", "", std::nullopt, kSignInLimit});
  if (!r) return base::Fail(r.error());
  if (Refused(r->status)) return base::Fail(kNotConfigured);
  auto j = DecodeObject(r->body);
  if (!j) return base::Fail(kDecodeError);
  auto t = Texts(*j, {"authUrl", "state"});
  if (!t) return base::Fail(kDecodeError);
  return ProviderStart{(*t)[0], (*t)[1]};
}

base::Result<std::string> PollProvider(const Api& api, std::string_view state) {
  auto r = Send(api, {"GET", "/v1/auth/pending?state=" + base::PercentEncode(state), "", std::nullopt, kPollLimit});
  if (!r) return base::Fail(r.error());
  auto j = DecodeObject(r->body);
  if (!j) return base::Fail(kDecodeError);
  auto code = base::GetString(*j, "code");
  if (!code) return base::Fail(kDecodeError);
  return *code;
}

base::Result<Tokens> ExchangeProvider(const Api& api, std::string_view provider, std::string_view code,
                                      std::string_view state) {
  auto r = Send(api, {"POST", "/v1/auth/" + base::PercentEncode(provider) + "/exchange", "",
                      nlohmann::ordered_json{{"code", code}, {"state", state}}, kSignInLimit});
  if (!r) return base::Fail(r.error());
  if (Success(r->status)) return TokensFrom(r->body, /*nested_user=*/false);
  auto j = base::ParseJSON(r->body);
  if (j) {
    if (auto e = base::GetString(*j, "error")) return base::Fail(*e);
  }
  return base::Fail(kSignInFailed);
}

void Logout(const Api& api, std::string_view refresh_token) {
  (void)Send(api, {"POST", "/v1/auth/logout", "", nlohmann::ordered_json{{"refresh_token", refresh_token}},
                   kLogoutLimit});
}

void DeleteDevice(const Api& api, std::string_view device_id, std::string_view token) {
  (void)Send(api, {"DELETE", "/v1/devices/" + base::PercentEncode(device_id), std::string(token), std::nullopt,
                   kDeviceLimit});
}

base::Result<std::string> CreateMinter(const Api& api, std::string_view access_token, std::string_view device_id) {
  auto r = Send(api, {"POST", "/v1/hosting/ticket-minters", std::string(access_token),
                      nlohmann::ordered_json{{"device_id", device_id}}, kLinkLimit});
  if (!r) return base::Fail(r.error());
  if (!Success(r->status)) return base::Fail("the Quenlor server refused (" + std::to_string(r->status) + ")");
  auto j = DecodeObject(r->body);
  if (!j) return base::Fail(kDecodeError);
  auto minter = base::GetString(*j, "minter");
  if (!minter) return base::Fail(kDecodeError);
  if (minter->empty()) return base::Fail("the Quenlor server sent an empty minter");
  return *minter;
}

void DeleteMinter(const Api& api, std::string_view device_id, std::string_view device_token) {
  (void)Send(api, {"DELETE", "/v1/hosting/ticket-minters/" + base::PercentEncode(device_id),
                   std::string(device_token), std::nullopt, kUnlinkLimit});
}

base::Result<MintAnswer> MintDeployTicket(const Api& api, std::string_view minter, std::string_view slug) {
  auto r = Send(api, {"POST", "/v1/hosting/deploy-tickets/desktop", std::string(minter),
                      nlohmann::ordered_json{{"slug", slug}}, kMintLimit});
  if (!r) return base::Fail(r.error());
  MintAnswer a;
  a.status = r->status;
  if (a.status == 401) return a;
  if (auto j = DecodeObject(r->body)) {
    a.ticket = base::GetString(*j, "ticket").value_or("");
    a.expires_at = base::GetString(*j, "expires_at").value_or("");
    a.error = base::GetString(*j, "error").value_or("");
  }
  return a;
}

}  // namespace quenlor::desktop::service
