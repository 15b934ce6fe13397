// The Apple ID web client: its call routine and the sign-in with its
// second factor. The web API of the signed-in user is in webapi.cpp.
#include <algorithm>

#include "agent/internal/appleid/internal.h"
#include "pkg/base/base64.h"
#include "pkg/base/format.h"
#include "pkg/base/json.h"
#include "pkg/base/strings.h"
#include "pkg/base/url.h"

namespace quenlor::appleid {

namespace {
constexpr int64_t kMaxIterations = 5'000'000;
}  // namespace

namespace {

using nlohmann::json;
constexpr std::chrono::milliseconds kCallLimit{60000};
constexpr std::chrono::milliseconds kHeadLimit{30000};
constexpr size_t kMaxBody = 4 * 1024 * 1024;
const std::string kAppleASC = "https://appstoreconnect.apple.com";
const std::string kApplePortal = "https://developer.apple.com/services-account/QH65B2";
constexpr std::string_view kLegacyASCHost = "itunesconnect.apple.com";

void SetHeader(httpc::Headers& h, std::string name, std::string value) {
  for (auto& [k, v] : h)
    if (base::EqualFold(k, name)) {
      v = std::move(value);
      return;
    }
  h.emplace_back(std::move(name), std::move(value));
}

bool Contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

base::Error Unreachable(const base::Error& cause) {
  return base::Error("couldn't reach Apple's sign-in: " + cause.message(), cause);
}

/// The first non-empty message of serviceErrors, then service_errors.
std::string ServiceError(std::string_view body) {
  json j = ParseJSON(body);
  if (!j.is_object()) return "";
  for (const char* list : {"serviceErrors", "service_errors"}) {
    const json& l = JMember(j, list);
    if (!l.is_array()) continue;
    for (const json& e : l) {
      std::string m = JString(e, "message");
      if (!m.empty()) return m;
    }
  }
  return "";
}

/// The value of one query parameter of a URL, "" when absent.
std::string QueryParam(std::string_view url, std::string_view name) {
  auto parts = base::ParseURL(url);
  if (!parts) return "";
  for (const std::string& kv : base::Split(parts->query, '&')) {
    size_t eq = kv.find('=');
    std::string k = base::FormDecode(kv.substr(0, eq));
    if (k != name || eq == std::string::npos) continue;
    return base::FormDecode(kv.substr(eq + 1));
  }
  return "";
}

}  // namespace

// ---- errors ----

base::Error ErrWrongPassword() { return base::Error("That Apple ID or password didn't work.").WithKind(std::string(kWrongPassword)); }
base::Error ErrWrongCode() { return base::Error("That code didn't work. Check it and try again.").WithKind(std::string(kWrongCode)); }
base::Error ErrLocked() {
  return base::Error("Apple has locked this Apple ID for security. Unlock it at iforgot.apple.com, then try again.")
      .WithKind(std::string(kLocked));
}
base::Error ErrBusy() {
  return base::Error("Apple is limiting sign-ins right now. Wait about 15 minutes, then try again.").WithKind(std::string(kBusy));
}
base::Error ErrNeedsTerms() {
  return base::Error("Apple needs you to review your Apple ID first. Sign in once at appleid.apple.com, then try again.")
      .WithKind(std::string(kNeedsTerms));
}
base::Error ErrNoASC() {
  return base::Error("This Apple ID isn't part of a developer team yet. Join the Apple Developer Program, then try again.")
      .WithKind(std::string(kNoASC));
}

base::Error SignInError(int status, std::string_view body) {
  if (status == 401 || Contains(body, "-20101") || Contains(body, "invalid=\"true\"")) return ErrWrongPassword();
  if (status == 403 || Contains(body, "-20209") || Contains(body, "locked")) return ErrLocked();
  if (status == 412) return ErrNeedsTerms();
  if (status == 429 || status == 503 || Contains(body, "-900007")) return ErrBusy();
  if (std::string m = ServiceError(body); !m.empty()) return base::Error("Apple said: " + m);
  return base::Errorf("Apple's sign-in failed (%d)", status);
}

// ---- JSON ----

std::string JSONText(const json& body) { return base::EncodeJSON(body, {.escape_html = false}); }
json ParseJSON(std::string_view text) { return base::ParseJSON(text).value_or(json(json::value_t::discarded)); }

const json& JMember(const json& j, std::string_view key) {
  static const json kNull;  // the absent member's value
  if (!j.is_object()) return kNull;
  auto it = j.find(key);
  return it == j.end() ? kNull : *it;
}
std::string JString(const json& j, std::string_view key) {
  const json& v = JMember(j, key);
  return v.is_string() ? v.get<std::string>() : "";
}
int64_t JInt(const json& j, std::string_view key, int64_t fallback) {
  const json& v = JMember(j, key);
  if (v.is_number_integer()) return v.get<int64_t>();
  return fallback;
}
bool JBool(const json& j, std::string_view key) {
  const json& v = JMember(j, key);
  return v.is_boolean() && v.get<bool>();
}
std::vector<std::string> JStrings(const json& j, std::string_view key) {
  std::vector<std::string> out;
  const json& v = JMember(j, key);
  if (!v.is_array()) return out;
  for (const json& e : v)
    if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

// ---- the call routine ----

std::string Answer::Header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (base::EqualFold(k, name)) return v;
  return "";
}

std::chrono::milliseconds CallTimeout(TimePoint deadline, std::chrono::milliseconds cap) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return std::min(cap, left);
}

base::Result<Answer> Client::Impl::Do(TimePoint deadline, const std::string& method, const std::string& url,
                                      const httpc::Headers& headers, const std::string& body) {
  httpc::Request req{.method = method, .url = url};
  req.headers.emplace_back("User-Agent", std::string(kUserAgent));
  for (const auto& [k, v] : headers) SetHeader(req.headers, k, v);
  req.body = body;
  req.timeout = CallTimeout(deadline, kCallLimit);
  if (req.timeout.count() <= 0)
    return base::Fail(base::Error(method + " " + httpc::RedactURL(url) + ": timed out").WithKind(std::string(httpc::kTimeout)));
  req.maxResponseBytes = kMaxBody;
  req.keepPartialBody = true;
  req.stop = &stop;
  auto r = hc.Do(req);
  if (!r) return base::Fail(std::move(r.error()));
  Answer a{.status = r->status, .headers = std::move(r->headers), .body = std::move(r->body)};
  if (auto v = a.Header("scnt"); !v.empty()) scnt = v;
  if (auto v = a.Header("X-Apple-ID-Session-Id"); !v.empty()) sessionID = v;
  for (const char* name : {"csrf", "csrf_ts"})
    if (auto v = a.Header(name); !v.empty()) csrf[name] = v;
  return a;
}

httpc::Headers Client::Impl::IdmsaHeaders() const {
  httpc::Headers h = {{"Content-Type", "application/json"},
                      {"Accept", "application/json, text/javascript"},
                      {"X-Requested-With", "XMLHttpRequest"},
                      {"X-Apple-Widget-Key", widgetKey}};
  if (!sessionID.empty()) h.emplace_back("X-Apple-ID-Session-Id", sessionID);
  if (!scnt.empty()) h.emplace_back("scnt", scnt);
  return h;
}

base::Status Client::Impl::FetchWidgetKey(TimePoint deadline) {
  if (!widgetKey.empty()) return base::Ok();
  httpc::Request head{.method = "HEAD", .url = hosts.asc + "/logout"};
  head.headers = {{"User-Agent", std::string(kUserAgent)}};
  head.timeout = CallTimeout(deadline, kHeadLimit);
  head.stop = &stop;
  if (head.timeout.count() > 0) {
    if (auto r = plain.Do(head); r) widgetKey = QueryParam(r->Header("Location"), "widgetKey");
  }
  if (widgetKey.empty()) {
    auto r = Do(deadline, "GET", hosts.asc + "/olympus/v1/app/config?hostname=" + base::QueryEscape(kLegacyASCHost), {}, "");
    if (r) widgetKey = JString(ParseJSON(r->body), "authServiceKey");
  }
  if (widgetKey.empty()) return base::Fail("couldn't reach Apple's sign-in. Check this computer's internet connection");
  return base::Ok();
}

base::Result<std::optional<std::string>> Client::Impl::Hashcash(TimePoint deadline) {
  auto r = Do(deadline, "GET", hosts.idmsa + "/signin?widgetKey=" + base::QueryEscape(widgetKey), {}, "");
  if (!r) return std::optional<std::string>();
  const std::string bits_text(base::TrimSpace(r->Header("X-Apple-HC-Bits")));
  const std::string challenge = r->Header("X-Apple-HC-Challenge");
  if (bits_text.empty() || !std::all_of(bits_text.begin(), bits_text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::optional<std::string>();
  int64_t bits = 0;  // saturates: any huge demand is above the ceiling
  for (char d : bits_text) bits = std::min<int64_t>(bits * 10 + (d - '0'), INT32_MAX);
  if (bits <= 0 || challenge.empty()) return std::optional<std::string>();
  auto v = MakeHashcash(static_cast<int>(bits), challenge, LocalDate14(), limits, deadline, stop);
  if (!v) return base::Fail(std::move(v.error()));
  return std::optional<std::string>(std::move(*v));
}

// ---- sign-in ----

Client::Client(Hosts hosts, base::Stop stop, HashcashLimits limits) : impl_(std::make_unique<Impl>()) {
  if (hosts.portal.empty()) {
    if (hosts.asc == kAppleASC) {
      hosts.portal = kApplePortal;
    } else {
      std::string_view asc = hosts.asc;
      if (base::HasSuffix(asc, "/asc")) asc.remove_suffix(4);
      hosts.portal = std::string(asc) + "/portal";
    }
  }
  impl_->hosts = std::move(hosts);
  impl_->stop = std::move(stop);
  impl_->limits = limits;
}
Client::~Client() = default;

base::Result<std::optional<Challenge>> Client::SignIn(TimePoint deadline, const std::string& email_in,
                                                      const std::string& password) {
  Impl& c = *impl_;
  const std::string email(base::TrimSpace(email_in));
  if (email.empty() || password.empty()) return base::Fail(ErrWrongPassword());
  if (auto s = c.FetchWidgetKey(deadline); !s) return base::Fail(std::move(s.error()));
  auto srp = SRPClient::New();
  if (!srp) return base::Fail(std::move(srp.error()));

  json init = {{"a", base::Base64Encode(srp->A())}, {"accountName", email}, {"protocols", json::array({"s2k", "s2k_fo"})}};
  auto r = c.Do(deadline, "POST", c.hosts.idmsa + "/signin/init", c.IdmsaHeaders(), JSONText(init));
  if (!r) return base::Fail(Unreachable(r.error()));
  json ans = ParseJSON(r->body);
  const std::string b64B = JString(ans, "b");
  if (r->status != 200 || b64B.empty()) return base::Fail(SignInError(r->status, r->body));
  auto salt = base::Base64Decode(JString(ans, "salt"));
  auto B = base::Base64Decode(b64B);
  const json& cval = JMember(ans, "c");
  const json& iteration = JMember(ans, "iteration");
  // The iteration count is the server's: a count far beyond any Apple uses
  // (tens of thousands) would keep the derivation busy past every deadline.
  if (!salt || !B || !iteration.is_number_integer() || iteration.get<int64_t>() > kMaxIterations)
    return base::Fail("Apple's sign-in answered unexpectedly");
  auto key = DerivePassword(password, *salt, static_cast<int>(iteration.get<int64_t>()), JString(ans, "protocol"));
  if (!key) return base::Fail(std::move(key.error()));
  auto proof = srp->Proof(email, *key, *salt, *B);
  if (!proof) return base::Fail(std::move(proof.error()));

  httpc::Headers headers = c.IdmsaHeaders();
  auto hc = c.Hashcash(deadline);
  if (!hc) return base::Fail(std::move(hc.error()));
  if (*hc) headers.emplace_back("X-Apple-HC", **hc);
  json complete = {{"accountName", email},
                   {"c", cval},
                   {"m1", base::Base64Encode(proof->m1)},
                   {"m2", base::Base64Encode(proof->m2)},
                   {"rememberMe", false}};
  r = c.Do(deadline, "POST", c.hosts.idmsa + "/signin/complete?isRememberMeEnabled=false", headers, JSONText(complete));
  if (!r) return base::Fail(Unreachable(r.error()));
  if (r->status == 200) return std::optional<Challenge>();
  if (r->status == 409) return c.TwoFactorOptions(deadline);
  return base::Fail(SignInError(r->status, r->body));
}

base::Result<std::optional<Challenge>> Client::Impl::TwoFactorOptions(TimePoint deadline) {
  httpc::Headers h = IdmsaHeaders();
  SetHeader(h, "Accept", "application/json");
  auto r = Do(deadline, "GET", hosts.idmsa, h, "");
  if (!r) return base::Fail(Unreachable(r.error()));
  if (r->status >= 300) return base::Fail(SignInError(r->status, r->body));
  json j = ParseJSON(r->body);
  Challenge ch;
  const json& phones = JMember(j, "trustedPhoneNumbers");
  if (phones.is_array())
    for (const json& p : phones)
      if (p.is_object())
        ch.Phones.push_back({.ID = JInt(p, "id"), .Number = JString(p, "numberWithDialCode"), .PushMode = JString(p, "pushMode")});
  const json& devices = JMember(j, "trustedDevices");
  if (devices.is_array() && !devices.empty() && ch.Phones.empty())
    return base::Fail(
        "This Apple ID uses the older two-step verification. Turn on two-factor authentication for it, then try again.");
  int64_t len = JInt(JMember(j, "securityCode"), "length");
  ch.CodeLength = len > 0 && len < 100 ? static_cast<int>(len) : 6;
  if (JBool(j, "noTrustedDevices") && ch.Phones.size() == 1) {
    ch.SMSSent = true;
    phoneSMS = ch.Phones[0].ID;
  }
  return std::optional<Challenge>(std::move(ch));
}

base::Status Client::SendSMS(TimePoint deadline, const Phone& phone) {
  Impl& c = *impl_;
  httpc::Headers h = c.IdmsaHeaders();
  SetHeader(h, "Accept", "application/json");
  json body = {{"phoneNumber", {{"id", phone.ID}}}, {"mode", phone.PushMode.empty() ? "sms" : phone.PushMode}};
  auto r = c.Do(deadline, "PUT", c.hosts.idmsa + "/verify/phone", h, JSONText(body));
  if (!r) return base::Fail(std::move(r.error()));
  if (r->status >= 300) return base::Fail(SignInError(r->status, r->body));
  c.phoneSMS = phone.ID;
  return base::Ok();
}

base::Status Client::VerifyCode(TimePoint deadline, const std::string& code_in) {
  Impl& c = *impl_;
  const std::string code(base::TrimSpace(code_in));
  httpc::Headers h = c.IdmsaHeaders();
  SetHeader(h, "Accept", "application/json");
  std::string url;
  json body;
  if (c.phoneSMS != 0) {
    url = c.hosts.idmsa + "/verify/phone/securitycode";
    body = {{"securityCode", {{"code", code}}}, {"phoneNumber", {{"id", c.phoneSMS}}}, {"mode", "sms"}};
  } else {
    url = c.hosts.idmsa + "/verify/trusteddevice/securitycode";
    body = {{"securityCode", {{"code", code}}}};
  }
  auto r = c.Do(deadline, "POST", url, h, JSONText(body));
  if (!r) return base::Fail(std::move(r.error()));
  if (r->status < 300) {
    (void)c.Do(deadline, "GET", c.hosts.idmsa + "/2sv/trust", h, "");  // its outcome doesn't matter
    return base::Ok();
  }
  if (r->status == 400 || Contains(base::ToLower(r->body), "code")) return base::Fail(ErrWrongCode());
  return base::Fail(base::Errorf("Apple didn't accept the code (%d)", r->status));
}

}  // namespace quenlor::appleid
