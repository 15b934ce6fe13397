#include "agent/internal/pair/pair.h"

#include "agent/internal/account/status_text.h"
#include "pkg/base/format.h"
#include "pkg/base/json.h"
#include "pkg/base/platform.h"
#include "pkg/base/rfc3339.h"
#include "pkg/base/strings.h"
#include "pkg/base/base64.h"

#include <unistd.h>

namespace quenlor::pair {
namespace {

using base::Error;
using base::Errorf;
using base::Fail;
using nlohmann::json;
using account::StatusText;

std::string ErrorBody(const std::string& body) {
  return std::string(base::TrimSpace(std::string_view(body).substr(0, kMaxErrorBody)));
}

std::string Hostname() {
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

// A text member: "" when absent or null, an error for any other type.
base::Result<std::string> TextMember(const json& j, std::string_view key) {
  const json* m = base::GetMember(j, key);
  if (!m || m->is_null()) return std::string();
  if (!m->is_string()) return Fail(Errorf("member %q is not a string", key));
  return m->get<std::string>();
}

base::Result<json> ParseObject(std::string_view body) {
  auto j = base::ParseJSON(body);
  if (!j) return j;
  if (j->is_null()) return json::object();
  if (!j->is_object()) return Fail("invalid JSON: expected an object");
  return j;
}

}  // namespace

Error ErrExpired() { return Error("pairing expired before it was claimed").WithKind(std::string(kExpired)); }
Error Canceled() { return Error("canceled").WithKind(std::string(kCanceled)); }

int64_t MinutesUntil(Clock::time_point t, Clock::time_point now) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t - now).count();
  int64_t whole = ms / 60'000, rest = ms % 60'000;
  if (rest >= 30'000) ++whole;
  if (rest <= -30'000) --whole;
  return whole;
}

std::string Client::base() const {
  std::string_view s = APIURL;
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

base::Result<httpc::Response> Client::Do(const httpc::Request& req) const {
  if (HTTP) return HTTP->Do(req);
  httpc::Client own;
  return own.Do(req);
}

base::Result<CreateResponse> Client::Create(const base::Stop& stop, const identity::Identity& id) const {
  nlohmann::ordered_json body;
  body["public_key"] = base::Base64Encode(id.Public());
  body["hostname"] = Hostname();
  body["platform"] = base::kOS;
  httpc::Request req;
  req.method = "POST";
  req.url = base() + "/v1/pairings";
  req.body = base::EncodeJSON(body);
  req.headers.emplace_back("Content-Type", "application/json");
  req.timeout = kRequestTimeout;
  req.maxResponseBytes = kMaxAnswerBytes;
  req.stop = &stop;
  auto resp = Do(req);
  if (!resp) return Fail(Errorf("POST /v1/pairings: %w", resp.error()));
  if (resp->status != 201) {
    return Fail(Errorf("POST /v1/pairings: %s: %s", StatusText(resp->status), ErrorBody(resp->body)));
  }
  auto j = ParseObject(resp->body);
  if (!j) return Fail(Errorf("decode pairing response: %w", j.error()));
  CreateResponse out;
  auto id_field = TextMember(*j, "pairing_id");
  auto code = TextMember(*j, "code");
  auto expires = TextMember(*j, "expires_at");
  for (auto* r : {&id_field, &code, &expires}) {
    if (!*r) return Fail(Errorf("decode pairing response: %w", r->error()));
  }
  if (!expires->empty()) {
    auto at = base::ParseRFC3339(*expires);
    if (!at) return Fail(Errorf("decode pairing response: expires_at %q is not an RFC 3339 time", *expires));
    out.ExpiresAt = *at;
  }
  out.PairingID = std::move(*id_field);
  out.Code = std::move(*code);
  if (out.PairingID.empty() || out.Code.empty()) return Fail("pairing response missing pairing_id or code");
  return out;
}

base::Result<WaitResponse> Client::Wait(const base::Stop& stop, std::string_view pairing_id) const {
  std::string url = base() + "/v1/pairings/" + httpc::EscapePathSegment(pairing_id) + "/wait";
  while (true) {
    if (stop.Raised()) return Fail(Canceled());
    httpc::Request req;
    req.method = "GET";
    req.url = url;
    req.timeout = kRequestTimeout;
    req.maxResponseBytes = kMaxAnswerBytes;
    req.stop = &stop;
    auto resp = Do(req);
    if (!resp) {
      if (stop.WaitFor(RetryDelay)) return Fail(Canceled());
      continue;
    }
    switch (resp->status) {
      case 200: {
        auto j = ParseObject(resp->body);
        if (!j) return Fail(Errorf("decode wait response: %w", j.error()));
        auto device_id = TextMember(*j, "device_id");
        auto token = TextMember(*j, "device_token");
        for (auto* r : {&device_id, &token}) {
          if (!*r) return Fail(Errorf("decode wait response: %w", r->error()));
        }
        if (device_id->empty() || token->empty()) return Fail("wait response missing device_id or device_token");
        return WaitResponse{std::move(*device_id), std::move(*token)};
      }
      case 204:
        if (stop.WaitFor(RepollDelay)) return Fail(Canceled());
        continue;
      case 410:
        return Fail(ErrExpired());
      default:
        return Fail(Errorf("GET %s: %s: %s", httpc::RedactURL(url), StatusText(resp->status), ErrorBody(resp->body)));
    }
  }
}

}  // namespace quenlor::pair
