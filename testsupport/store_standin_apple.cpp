// The Apple web side of StoreStandIn: the Apple ID sign-in service under
// "/idmsa", App Store Connect's web front under "/asc" and the developer
// portal under "/portal".
//
// The SRP server side runs in apple_srp.py, a child process started with
// the first Apple ID and spoken to in JSON lines; this file keeps no
// password.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <set>
#include <stdexcept>

#include "pkg/base/base64.h"
#include "pkg/base/digest.h"
#include "pkg/base/json.h"
#include "pkg/base/process.h"
#include "pkg/base/random.h"
#include "pkg/base/rfc3339.h"
#include "pkg/base/strings.h"
#include "testsupport/store_keys.h"
#include "testsupport/store_standin.h"
#include "testsupport/store_standin_asc_internal.h"
#include "testsupport/store_standin_internal.h"
#include "testsupport/tempdir.h"

#ifndef QUENLOR_TESTSUPPORT_DIR
#error "QUENLOR_TESTSUPPORT_DIR names the folder of apple_srp.py"
#endif

namespace quenlor::testsupport {
namespace {

using Reply = StandIn::Reply;
using Request = StandIn::Request;
using json = nlohmann::json;

std::string RandomToken(size_t bytes) {
  auto r = base::RandomHex(bytes);
  if (!r) throw std::runtime_error("no random bytes");
  return *r;
}

// The sign-in service's refusal body.
Reply ServiceError(int status, std::string code, std::string message) {
  return JSONReply(status, OJson{{"serviceErrors", OJson::array({OJson{{"code", std::move(code)},
                                                                       {"message", std::move(message)},
                                                                       {"suppressDismissal", false}}})}});
}

// The web front's JSON:API refusal body.
Reply IrisError(int status, std::string code, std::string title, std::string detail) {
  return JSONReply(status, OJson{{"errors", OJson::array({OJson{{"status", std::to_string(status)},
                                                                {"code", std::move(code)},
                                                                {"title", std::move(title)},
                                                                {"detail", std::move(detail)}}})}});
}

using asc::OrNull;

Reply WrongPassword() { return ServiceError(401, "-20101", "Your Apple ID or password was incorrect."); }

// The value of one cookie of the Cookie header, "" when absent.
std::string CookieValue(const Request& req, std::string_view name) {
  for (const auto& [k, v] : req.headers) {
    if (!base::EqualFold(k, "Cookie")) continue;
    for (const auto& part : base::Split(v, ';')) {
      auto p = std::string(base::TrimSpace(part));
      auto eq = p.find('=');
      if (eq != std::string::npos && p.substr(0, eq) == name) return p.substr(eq + 1);
    }
  }
  return "";
}

// Leading zero bits of a digest, counted from its first byte.
int LeadingZeroBits(std::string_view digest) {
  int n = 0;
  for (unsigned char c : digest) {
    if (c == 0) {
      n += 8;
      continue;
    }
    for (int bit = 7; bit >= 0 && (c & (1 << bit)) == 0; --bit) ++n;
    break;
  }
  return n;
}

// The Base64 body of a PEM block, without line breaks: Base64 of its DER.
std::string PemBodyBase64(const std::string& pem) {
  std::string out;
  for (const auto& line : base::Split(pem, '\n')) {
    auto l = base::TrimSpace(line);
    if (l.empty() || base::HasPrefix(l, "-----")) continue;
    out += l;
  }
  return out;
}

bool IsAdmin(const std::vector<std::string>& roles) {
  for (const auto& r : roles)
    if (r == "ADMIN" || r == "ACCOUNT_HOLDER") return true;
  return false;
}

}  // namespace

struct AppleSide {
  using Store = StoreStandIn;

  struct Account {
    Store::AppleIDOptions options;
  };
  enum class Stage { Started, AwaitingCode, CodeVerified, Done };
  struct SignIn {
    std::string email;
    std::string scnt;
    Stage stage = Stage::Started;
    int64_t smsPhone = 0;  ///< the phone a code went to by SMS
  };
  struct WebSession {
    std::string email;
    size_t team = 0;
    std::string csrf, csrfTs;  ///< "" until a session answer gave them
  };
  struct Key {
    Store::AppleAPIKey record;
  };

  explicit AppleSide(StoreStandIn::Impl* impl) : store(impl) {
    auto& s = store->server;
    s.Route("*", "/idmsa", [this](const Request& r) { return Idmsa(r); });
    s.Route("*", "/idmsa/*", [this](const Request& r) { return Idmsa(r); });
    s.Route("*", "/asc/*", [this](const Request& r) { return Asc(r); });
    s.Route("*", "/portal/*", [this](const Request& r) { return Portal(r); });
    challenge = RandomToken(16);
  }
  ~AppleSide() {
    std::lock_guard lock(pyMu);
    if (py) {
      py->CloseFd(base::Process::Stream::kIn);
      if (!py->WaitFor(std::chrono::seconds(5))) py->Terminate(std::chrono::seconds(1));
    }
  }

  // ---- the SRP server ----

  json Srp(const json& request) {
    std::lock_guard lock(pyMu);
    if (!py) {
      base::Command cmd;
      cmd.program = "/usr/bin/python3";
      cmd.args = {std::string(QUENLOR_TESTSUPPORT_DIR) + "/apple_srp.py"};
      cmd.in = base::Stdio::Pipe();
      cmd.out = base::Stdio::Pipe();
      cmd.err = base::Stdio::Inherit();
      auto p = base::Process::Start(cmd);
      if (!p) throw std::runtime_error("apple_srp.py: " + p.error().message());
      py.emplace(std::move(*p));
    }
    std::string line = request.dump() + "\n";
    int in = py->fd(base::Process::Stream::kIn);
    for (size_t off = 0; off < line.size();) {
      ssize_t n = ::write(in, line.data() + off, line.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw std::runtime_error("apple_srp.py: write failed");
      off += static_cast<size_t>(n);
    }
    int out = py->fd(base::Process::Stream::kOut);
    for (;;) {
      auto nl = pyBuf.find('\n');
      if (nl != std::string::npos) {
        std::string answer = pyBuf.substr(0, nl);
        pyBuf.erase(0, nl + 1);
        auto j = json::parse(answer, nullptr, false);
        if (!j.is_object()) throw std::runtime_error("apple_srp.py answered " + answer);
        return j;
      }
      char buf[4096];
      ssize_t n = ::read(out, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw std::runtime_error("apple_srp.py ended");
      pyBuf.append(buf, static_cast<size_t>(n));
    }
  }

  // ---- shared ----

  // Gives the sign-in new scnt and session id values and puts them on the answer.
  Reply Rotate(const std::string& old_id, Reply reply) {
    // Callers hold mu.
    auto node = signIns.extract(old_id);
    std::string id = RandomToken(16);
    node.key() = id;
    node.mapped().scnt = RandomToken(12);
    std::string scnt = node.mapped().scnt;
    signIns.insert(std::move(node));
    return std::move(reply).With("scnt", scnt).With("X-Apple-ID-Session-Id", id);
  }

  // Ends a sign-in: the web session's cookies go on the answer.
  Reply SignedIn(const std::string& email, Reply reply) {
    // Callers hold mu.
    std::string token = RandomToken(24);
    web[token] = WebSession{email, 0, "", ""};
    return std::move(reply)
        .With("Set-Cookie", "myacinfo=" + token + "; Path=/; HttpOnly")
        .With("Set-Cookie", "dslang=US-EN; Path=/");
  }

  // ---- /idmsa ----

  Reply Idmsa(const Request& req) {
    Store::AppleWebOptions opt;
    {
      std::lock_guard lock(mu);
      opt = options;
    }
    const std::string& m = req.method;
    std::string path = req.path.substr(std::string("/idmsa").size());
    if (path == "/signin" && m == "GET") {
      auto q = ParseQuery(req.query);
      if (q["widgetKey"] != opt.widgetKey)
        return ServiceError(400, "-20000", "widgetKey is not the sign-in widget's key");
      Reply r(200, "<html><body>sign in</body></html>", {{"Content-Type", "text/html"}});
      if (opt.hashcashBits > 0) {
        std::lock_guard lock(mu);
        r.headers.emplace_back("X-Apple-HC-Bits", std::to_string(opt.hashcashBits));
        r.headers.emplace_back("X-Apple-HC-Challenge", challenge);
      }
      return r;
    }
    if (req.Header("X-Apple-Widget-Key") != opt.widgetKey)
      return ServiceError(400, "-20000", "X-Apple-Widget-Key is missing or not the sign-in widget's key");
    if (path == "/signin/init" && m == "POST") return Init(req);
    if (path == "/signin/complete" && m == "POST") return Complete(req, opt);
    if (path.empty() && m == "GET") return Options(req);
    if (path == "/verify/phone" && m == "PUT") return SendSMS(req);
    if (path == "/verify/phone/securitycode" && m == "POST") return VerifyCode(req, true);
    if (path == "/verify/trusteddevice/securitycode" && m == "POST") return VerifyCode(req, false);
    if (path == "/2sv/trust" && m == "GET") return Trust(req);
    return ServiceError(404, "-20404", "no such sign-in route: " + m + " " + req.path);
  }

  Reply Init(const Request& req) {
    auto body = json::parse(req.body, nullptr, false);
    if (!body.is_object() || !body.contains("a") || !body["a"].is_string() || !body.contains("accountName") ||
        !body["accountName"].is_string() || !body.contains("protocols") || !body["protocols"].is_array())
      return ServiceError(400, "-20000", "init needs {\"a\", \"accountName\", \"protocols\"}");
    std::string email = body["accountName"];
    std::string protocol;
    {
      std::lock_guard lock(mu);
      auto acct = accounts.find(email);
      if (acct == accounts.end()) return WrongPassword();
      protocol = acct->second.options.protocol;
    }
    bool offered = false;
    for (const auto& p : body["protocols"])
      if (p == protocol) offered = true;
    if (!offered) return ServiceError(400, "-20000", "the protocols offered do not include " + protocol);
    json r = Srp({{"op", "init"}, {"user", email}, {"a", body["a"]}});
    if (!r.value("ok", false)) return ServiceError(400, "-20000", "init refused: " + r.value("why", std::string()));
    r.erase("ok");
    std::lock_guard lock(mu);
    std::string id = RandomToken(16);
    signIns[id] = SignIn{email, "", Stage::Started, 0};
    return Rotate(id, JSONReply(200, OJson::parse(r.dump())));
  }

  // The sign-in of the session headers; nullptr with *refusal set when
  // they are missing or stale. Callers hold mu.
  SignIn* Find(const Request& req, std::string* id, Reply* refusal) {
    *id = req.Header("X-Apple-ID-Session-Id");
    auto it = signIns.find(*id);
    if (id->empty() || it == signIns.end()) {
      *refusal = ServiceError(400, "-20000", "X-Apple-ID-Session-Id is missing or not the last one given");
      return nullptr;
    }
    if (req.Header("scnt") != it->second.scnt) {
      *refusal = ServiceError(400, "-20000", "scnt is missing or not the last one given");
      return nullptr;
    }
    return &it->second;
  }

  // Find, for a step of the second factor: also refused (with new session
  // headers) when no code is awaited. Callers hold mu.
  SignIn* FindAwaitingCode(const Request& req, std::string* id, Reply* refusal) {
    SignIn* si = Find(req, id, refusal);
    if (si != nullptr && si->stage != Stage::AwaitingCode) {
      *refusal = Rotate(*id, ServiceError(400, "-20000", "no second factor is pending"));
      return nullptr;
    }
    return si;
  }

  std::string HashcashProblem(const Request& req, int bits) {
    std::string hc = req.Header("X-Apple-HC");
    if (hc.empty()) return "X-Apple-HC is missing";
    auto parts = base::Split(hc, ':');
    if (parts.size() != 6 || parts[0] != "1" || !parts[4].empty())
      return "X-Apple-HC is not 1:bits:date:challenge::counter: " + hc;
    if (parts[1] != std::to_string(bits)) return "X-Apple-HC has bits " + parts[1] + ", not " + std::to_string(bits);
    if (parts[2].size() != 14 || parts[2].find_first_not_of("0123456789") != std::string::npos)
      return "X-Apple-HC's date is not 14 digits: " + parts[2];
    {
      std::lock_guard lock(mu);
      if (parts[3] != challenge) return "X-Apple-HC's challenge is not the one given";
    }
    if (!base::ParseUint(parts[5])) return "X-Apple-HC's counter is not a number";
    int zeros = LeadingZeroBits(base::Sha1(hc));
    if (zeros < bits)
      return "X-Apple-HC's SHA-1 has " + std::to_string(zeros) + " leading zero bits, fewer than " +
             std::to_string(bits);
    return "";
  }

  Reply Complete(const Request& req, const Store::AppleWebOptions& opt) {
    std::string id;
    std::string email;
    Store::AppleIDOptions acct;
    {
      std::lock_guard lock(mu);
      Reply refusal;
      SignIn* si = Find(req, &id, &refusal);
      if (si == nullptr) return refusal;
      if (si->stage != Stage::Started)
        return Rotate(id, ServiceError(400, "-20000", "this sign-in is already completed"));
      email = si->email;
      acct = accounts[email].options;
    }
    if (req.query != "isRememberMeEnabled=false")
      return ServiceError(400, "-20000", "complete wants the query isRememberMeEnabled=false, not " + req.query);
    if (opt.hashcashBits > 0) {
      std::string why = HashcashProblem(req, opt.hashcashBits);
      if (!why.empty()) {
        std::lock_guard lock(mu);
        outcomes.push_back({email, false, why});
        return Rotate(id, ServiceError(400, "-20000", why));
      }
    }
    auto body = json::parse(req.body, nullptr, false);
    auto str = [&](const char* k) { return body.is_object() && body.contains(k) && body[k].is_string(); };
    if (!str("accountName") || !str("c") || !str("m1") || !str("m2") || !body.contains("rememberMe") ||
        body["rememberMe"] != false) {
      return ServiceError(400, "-20000",
                          "complete needs {\"accountName\", \"c\", \"m1\", \"m2\", \"rememberMe\": false}");
    }
    json r = Srp(
        {{"op", "complete"}, {"user", body["accountName"]}, {"c", body["c"]}, {"m1", body["m1"]}, {"m2", body["m2"]}});
    bool ok = r.value("ok", false) && body["accountName"] == email;
    std::lock_guard lock(mu);
    outcomes.push_back({email, ok, ok ? "" : r.value("why", std::string("accountName differs from init's"))});
    if (!ok || acct.wrongPassword) {
      signIns.erase(id);
      return WrongPassword();
    }
    if (acct.locked)
      return Rotate(id, ServiceError(403, "-20209", "This Apple ID has been locked for security reasons."));
    if (acct.needsTerms) return Rotate(id, JSONReply(412, OJson{{"authType", "sa"}}));
    if (acct.busy) return Rotate(id, ServiceError(503, "-900007", "Too many sign-in attempts. Try again later."));
    if (acct.secondFactor == Store::AppleSecondFactor::None) {
      signIns[id].stage = Stage::Done;
      return Rotate(id, SignedIn(email, JSONReply(200, OJson{{"authType", "non-sa"}})));
    }
    signIns[id].stage = Stage::AwaitingCode;
    return Rotate(id, JSONReply(409, OJson{{"authType", "hsa2"}}));
  }

  OJson PhoneJSON(const Store::ApplePhone& p) {
    return OJson{
        {"id", p.id}, {"numberWithDialCode", p.number}, {"pushMode", p.pushMode}, {"obfuscatedNumber", p.number}};
  }

  Reply Options(const Request& req) {
    std::lock_guard lock(mu);
    std::string id;
    Reply refusal;
    SignIn* si = FindAwaitingCode(req, &id, &refusal);
    if (si == nullptr) return refusal;
    const auto& o = accounts[si->email].options;
    OJson phones = OJson::array();
    for (const auto& p : o.phones) phones.push_back(PhoneJSON(p));
    bool devices = o.secondFactor == Store::AppleSecondFactor::TrustedDevices ||
                   o.secondFactor == Store::AppleSecondFactor::TwoStep;
    OJson devs = OJson::array();
    if (devices) devs.push_back(OJson{{"name", "iPhone"}, {"modelName", "iPhone 15"}, {"id", "1"}});
    if (o.secondFactor == Store::AppleSecondFactor::SmsSent && o.phones.size() == 1) si->smsPhone = o.phones[0].id;
    OJson answer = {{"trustedPhoneNumbers", phones},
                    {"noTrustedDevices", !devices},
                    {"securityCode", {{"length", o.codeLength}, {"tooManyCodesSent", false}}},
                    {"trustedDevices", devs}};
    return Rotate(id, JSONReply(200, answer));
  }

  Reply SendSMS(const Request& req) {
    std::lock_guard lock(mu);
    std::string id;
    Reply refusal;
    SignIn* si = FindAwaitingCode(req, &id, &refusal);
    if (si == nullptr) return refusal;
    auto body = json::parse(req.body, nullptr, false);
    if (!body.is_object() || !body.contains("phoneNumber") || !body["phoneNumber"].is_object() ||
        !body["phoneNumber"].contains("id") || !body["phoneNumber"]["id"].is_number_integer() ||
        !body.contains("mode") || !body["mode"].is_string())
      return Rotate(id, ServiceError(400, "-20000", "verify/phone needs {\"phoneNumber\": {\"id\"}, \"mode\"}"));
    int64_t phone = body["phoneNumber"]["id"];
    for (const auto& p : accounts[si->email].options.phones) {
      if (p.id != phone) continue;
      std::string mode = p.pushMode.empty() ? "sms" : p.pushMode;
      if (body["mode"] != mode) return Rotate(id, ServiceError(400, "-20000", "that phone's mode is " + mode));
      si->smsPhone = phone;
      return Rotate(id, JSONReply(200, OJson{{"trustedPhoneNumber", PhoneJSON(p)},
                                             {"securityCode", {{"length", accounts[si->email].options.codeLength}}}}));
    }
    return Rotate(id, ServiceError(400, "-20000", "no trusted phone has the id " + std::to_string(phone)));
  }

  Reply VerifyCode(const Request& req, bool by_phone) {
    std::lock_guard lock(mu);
    std::string id;
    Reply refusal;
    SignIn* si = FindAwaitingCode(req, &id, &refusal);
    if (si == nullptr) return refusal;
    const auto& o = accounts[si->email].options;
    auto body = json::parse(req.body, nullptr, false);
    if (!body.is_object() || !body.contains("securityCode") || !body["securityCode"].is_object() ||
        !body["securityCode"].contains("code") || !body["securityCode"]["code"].is_string())
      return Rotate(id, ServiceError(400, "-20000", "the body needs {\"securityCode\": {\"code\"}}"));
    if (by_phone) {
      bool shaped = body.contains("phoneNumber") && body["phoneNumber"].is_object() &&
                    body["phoneNumber"].contains("id") && body["phoneNumber"]["id"].is_number_integer() &&
                    body.value("mode", std::string()) == "sms";
      if (!shaped)
        return Rotate(id, ServiceError(400, "-20000", "the body needs {\"phoneNumber\": {\"id\"}, \"mode\": \"sms\"}"));
      if (si->smsPhone == 0 || body["phoneNumber"]["id"] != si->smsPhone)
        return Rotate(id, ServiceError(400, "-21669", "No security code was sent to that phone."));
    } else if (o.secondFactor != Store::AppleSecondFactor::TrustedDevices) {
      return Rotate(id, ServiceError(400, "-21669", "No security code was sent to trusted devices."));
    }
    if (body["securityCode"]["code"] != o.code)
      return Rotate(id, ServiceError(400, "-21669", "Incorrect verification code."));
    si->stage = Stage::CodeVerified;
    return Rotate(id, SignedIn(si->email, Reply(204)));
  }

  Reply Trust(const Request& req) {
    std::lock_guard lock(mu);
    std::string id;
    Reply refusal;
    SignIn* si = Find(req, &id, &refusal);
    if (si == nullptr) return refusal;
    if (si->stage != Stage::CodeVerified) return Rotate(id, ServiceError(400, "-20000", "no code was verified"));
    si->stage = Stage::Done;
    return Rotate(id, Reply(204));
  }

  // ---- /asc and /portal ----

  // The web session of the request's cookie; nullptr when there is none. Callers hold mu.
  WebSession* Session(const Request& req) {
    auto it = web.find(CookieValue(req, "myacinfo"));
    return it == web.end() ? nullptr : &it->second;
  }

  static Reply NoCookie() {
    return IrisError(401, "NOT_AUTHORIZED", "Authentication credentials are missing or invalid.",
                     "This request needs the myacinfo cookie of a finished sign-in");
  }

  // Why the request lacks the web session's csrf headers; "" when it has them.
  static std::string CsrfProblem(const Request& req, const WebSession& ws, bool iris) {
    if (ws.csrf.empty()) return "no session answer has given csrf and csrf_ts yet";
    if (req.Header("csrf") != ws.csrf || req.Header("csrf_ts") != ws.csrfTs)
      return "the csrf and csrf_ts headers are missing or not those of the last session answer";
    if (iris && req.Header("x-csrf-itc") != "[asc-ui]") return "the x-csrf-itc header is not [asc-ui]";
    return "";
  }

  OJson ProviderJSON(const Store::AppleTeam& t) {
    return OJson{{"providerId", t.providerId},
                 {"publicProviderId", t.publicProviderId},
                 {"name", t.name},
                 {"contentTypes", OJson::array({"SOFTWARE"})}};
  }

  Reply Asc(const Request& req) {
    std::string path = req.path.substr(std::string("/asc").size());
    const std::string& m = req.method;
    Store::AppleWebOptions opt;
    {
      std::lock_guard lock(mu);
      opt = options;
    }
    if (path == "/logout" && (m == "HEAD" || m == "GET")) {
      if (opt.logoutFails) return Reply(500, "", {{"Content-Type", "text/html"}});
      return Reply(302, "", {{"Location", store->url + "/asc/?widgetKey=" + base::QueryEscape(opt.widgetKey)}});
    }
    if (path == "/olympus/v1/app/config" && m == "GET") {
      if (ParseQuery(req.query)["hostname"].empty())
        return IrisError(400, "PARAMETER_ERROR", "hostname", "no hostname");
      return JSONReply(200, OJson{{"authServiceUrl", store->url + "/idmsa"}, {"authServiceKey", opt.widgetKey}});
    }
    std::unique_lock lock(mu);
    WebSession* ws = Session(req);
    if (ws == nullptr) return NoCookie();
    const auto& acct = accounts[ws->email].options;
    if (path == "/olympus/v1/session" && m == "GET") {
      if (acct.teams.empty() && acct.noTeamStatus != 0)
        return IrisError(acct.noTeamStatus, "FORBIDDEN", "No developer team", "This Apple ID has no developer team");
      ws->csrf = RandomToken(16);
      ws->csrfTs = std::to_string(NowSeconds()) + "000";
      OJson user = {{"emailAddress", ws->email}, {"fullName", "Test User"}};
      OJson answer = {{"user", user}};
      if (!acct.teams.empty()) {
        const auto& t = acct.teams[ws->team];
        answer["user"]["roles"] = t.roles;
        answer["provider"] = ProviderJSON(t);
        OJson all = OJson::array();
        for (const auto& each : acct.teams) all.push_back(ProviderJSON(each));
        answer["availableProviders"] = all;
        answer["roles"] = t.roles;
      } else {
        answer["availableProviders"] = OJson::array();
        answer["roles"] = OJson::array();
      }
      return JSONReply(200, answer).With("csrf", ws->csrf).With("csrf_ts", ws->csrfTs);
    }
    if (path == "/olympus/v1/session" && m == "POST") {
      auto body = json::parse(req.body, nullptr, false);
      if (!body.is_object() || !body.contains("provider") || !body["provider"].is_object() ||
          !body["provider"].contains("providerId") || !body["provider"]["providerId"].is_number_integer())
        return IrisError(400, "PARAMETER_ERROR", "Bad body", "the body needs {\"provider\": {\"providerId\"}}");
      int64_t want = body["provider"]["providerId"];
      for (size_t i = 0; i < acct.teams.size(); ++i) {
        if (acct.teams[i].providerId != want) continue;
        ws->team = i;
        return JSONReply(200, OJson::object());
      }
      return IrisError(403, "FORBIDDEN", "Not a team of this user",
                       "no team has the provider id " + std::to_string(want));
    }
    if (base::HasPrefix(path, "/iris/")) {
      std::string why = CsrfProblem(req, *ws, true);
      if (!why.empty()) return IrisError(401, "NOT_AUTHORIZED", "Missing csrf", why);
      if (acct.teams.empty()) return IrisError(403, "FORBIDDEN", "No developer team", "This Apple ID has no team");
      auto segs = PathSegments(req.path, "/asc/iris");
      if (!segs || segs->size() < 2 || (*segs)[0] != "v1")
        return IrisError(404, "NOT_FOUND", "The specified resource does not exist", "no such path");
      Store::AppleTeam team = acct.teams[ws->team];
      if ((*segs)[1] == "apiKeys") {
        lock.unlock();
        return ApiKeys(req, *segs, team, opt);
      }
      if ((*segs)[1] == "apps" && segs->size() == 2 && m == "POST") {
        lock.unlock();
        return CreateApp(req, team);
      }
      if (auto r = PrivacyAndMessages(req, *segs)) return *r;
      return IrisError(404, "NOT_FOUND", "The specified resource does not exist", "no such path " + req.path);
    }
    return IrisError(404, "NOT_FOUND", "The specified resource does not exist", "no such path " + req.path);
  }

  // ---- App Privacy and App Review messages (callers hold mu) ----

  static const std::set<std::string>& DataCategories() {
    static const auto* ids = new std::set<std::string>{
        "PHONE_NUMBER",       "EMAIL_ADDRESS",       "NAME",
        "PHYSICAL_ADDRESS",   "OTHER_CONTACT_INFO",  "HEALTH",
        "FITNESS",            "PAYMENT_INFORMATION", "CREDIT_INFO",
        "OTHER_FINANCIAL_INFO", "PRECISE_LOCATION",  "COARSE_LOCATION",
        "SENSITIVE_INFO",     "CONTACTS",            "EMAILS_OR_TEXT_MESSAGES",
        "PHOTOS_OR_VIDEOS",   "AUDIO",               "GAMEPLAY_CONTENT",
        "CUSTOMER_SUPPORT",   "OTHER_USER_CONTENT",  "BROWSING_HISTORY",
        "SEARCH_HISTORY",     "USER_ID",             "DEVICE_ID",
        "PURCHASE_HISTORY",   "PRODUCT_INTERACTION", "ADVERTISING_DATA",
        "OTHER_USAGE_DATA",   "CRASH_DATA",          "PERFORMANCE_DATA",
        "OTHER_DIAGNOSTIC_DATA", "OTHER_DATA_TYPES"};
    return *ids;
  }
  static const std::set<std::string>& DataPurposes() {
    static const auto* ids = new std::set<std::string>{"THIRD_PARTY_ADVERTISING", "DEVELOPERS_ADVERTISING", "ANALYTICS",
                                                       "PRODUCT_PERSONALIZATION", "APP_FUNCTIONALITY", "OTHER_PURPOSES"};
    return *ids;
  }
  static const std::set<std::string>& DataProtections() {
    static const auto* ids = new std::set<std::string>{"DATA_NOT_COLLECTED", "DATA_LINKED_TO_YOU",
                                                       "DATA_NOT_LINKED_TO_YOU", "DATA_USED_TO_TRACK_YOU"};
    return *ids;
  }

  std::string NextWebId(std::string_view prefix) { return std::string(prefix) + "-" + std::to_string(++nextWebId); }

  // 400 for a parameter outside allowed, an include outside includes or a
  // limit above max_limit.
  static std::optional<Reply> IrisQueryProblem(const std::map<std::string, std::string>& q,
                                               const std::set<std::string>& allowed,
                                               const std::set<std::string>& includes, int max_limit) {
    for (const auto& [k, v] : q) {
      if (!allowed.count(k))
        return IrisError(400, "PARAMETER_ERROR.ILLEGAL", "A parameter isn't allowed",
                         "The parameter '" + k + "' can not be used with this request");
      if (k == "include")
        for (const auto& inc : base::Split(v, ','))
          if (!includes.count(inc))
            return IrisError(400, "PARAMETER_ERROR.INVALID", "A parameter has an invalid value",
                             "'" + inc + "' is not a valid relationship name");
      if (k == "limit") {
        auto n = base::ParseInt(v);
        if (!n || *n < 1 || *n > max_limit)
          return IrisError(400, "PARAMETER_ERROR.INVALID", "A parameter has an invalid value",
                           "'" + v + "' is not a valid value for 'limit'");
      }
    }
    return std::nullopt;
  }

  static Reply IrisNotFound(std::string_view type, const std::string& id) {
    return IrisError(404, "NOT_FOUND", "The specified resource does not exist",
                     "There is no resource of type '" + std::string(type) + "' with id '" + id + "'");
  }
  static Reply IrisEntity(std::string detail) {
    return IrisError(409, "ENTITY_ERROR", "The provided entity is invalid", std::move(detail));
  }

  bool AppKnown(const std::string& id) {
    std::lock_guard slock(store->mu);
    return FindById(store->apps, id) != nullptr;
  }

  Store::ApplePrivacyState& PrivacyOf(const std::string& app_id) {
    auto& st = privacy[app_id];
    if (st.id.empty()) st.id = NextWebId("dups");
    return st;
  }

  static OJson IrisList(OJson data, OJson included) {
    OJson out = {{"data", data}};
    if (!included.empty()) out["included"] = std::move(included);
    out["meta"] = {{"paging", {{"total", data.size()}}}};
    return out;
  }

  // The iris routes of App Privacy and of App Review's messages; nullopt
  // for a path that is not theirs.
  std::optional<Reply> PrivacyAndMessages(const Request& req, const std::vector<std::string>& segs) {
    const std::string& m = req.method;
    auto q = ParseQuery(req.query);
    if (segs[1] == "apps" && segs.size() == 4 && segs[3] == "dataUsages" && m == "GET") {
      if (auto bad = IrisQueryProblem(q, {"include", "limit"}, {"category", "purpose", "dataProtection"}, 500))
        return bad;
      if (!AppKnown(segs[2])) return IrisNotFound("apps", segs[2]);
      std::set<std::string> inc;
      for (const auto& i : base::Split(q["include"], ','))
        if (!i.empty()) inc.insert(i);
      size_t limit = q.count("limit") ? static_cast<size_t>(*base::ParseInt(q["limit"])) : 50;
      OJson data = OJson::array(), included = OJson::array();
      std::set<std::pair<std::string, std::string>> seen;
      for (const auto& u : usages) {
        if (u.appId != segs[2] || data.size() >= limit) continue;
        OJson rels = OJson::object();
        auto rel = [&](const char* name, const char* type, const std::string& id) {
          OJson r = {{"links", {{"related", "/v1/appDataUsages/" + u.id + "/" + name}}}};
          if (inc.count(name)) {
            r["data"] = id.empty() ? OJson(nullptr) : OJson{{"type", type}, {"id", id}};
            if (!id.empty() && seen.insert({type, id}).second)
              included.push_back(OJson{{"type", type}, {"id", id}, {"attributes", OJson::object()}});
          }
          rels[name] = std::move(r);
        };
        rel("category", "appDataUsageCategories", u.category);
        rel("purpose", "appDataUsagePurposes", u.purpose);
        rel("dataProtection", "appDataUsageDataProtections", u.protection);
        data.push_back(OJson{{"type", "appDataUsages"}, {"id", u.id}, {"relationships", rels}});
      }
      return JSONReply(200, IrisList(std::move(data), std::move(included)));
    }
    if (segs[1] == "apps" && segs.size() == 4 && segs[3] == "dataUsagePublishState" && m == "GET") {
      if (auto bad = IrisQueryProblem(q, {}, {}, 0)) return bad;
      if (!AppKnown(segs[2])) return IrisNotFound("apps", segs[2]);
      return JSONReply(200, OJson{{"data", PublishStateJSON(PrivacyOf(segs[2]))}});
    }
    if (segs[1] == "appDataUsages" && segs.size() == 2 && m == "POST") return PostDataUsage(req);
    if (segs[1] == "appDataUsages" && segs.size() == 3 && m == "DELETE") {
      auto it = std::find_if(usages.begin(), usages.end(), [&](const auto& u) { return u.id == segs[2]; });
      if (it == usages.end()) return IrisNotFound("appDataUsages", segs[2]);
      PrivacyOf(it->appId).published = false;
      usages.erase(it);
      return Reply(204);
    }
    if (segs[1] == "appDataUsagesPublishState" && segs.size() == 3 && m == "PATCH") {
      Store::ApplePrivacyState* st = nullptr;
      for (auto& [app, each] : privacy)
        if (each.id == segs[2]) st = &each;
      if (st == nullptr) return IrisNotFound("appDataUsagesPublishState", segs[2]);
      auto body = json::parse(req.body, nullptr, false);
      const json* d = body.is_object() && body.contains("data") && body["data"].is_object() ? &body["data"] : nullptr;
      bool shaped = d != nullptr && d->value("type", "") == "appDataUsagesPublishState" &&
                    d->value("id", "") == segs[2] && d->contains("attributes") && (*d)["attributes"].is_object() &&
                    (*d)["attributes"].contains("published") && (*d)["attributes"]["published"].is_boolean();
      if (!shaped)
        return IrisEntity(
            "a publish is {\"data\": {\"type\": \"appDataUsagesPublishState\", \"id\", \"attributes\": {\"published\"}}}");
      st->published = (*d)["attributes"]["published"].get<bool>();
      if (st->published)
        st->lastPublished = base::FormatRFC3339(std::chrono::system_clock::now(), base::TimeZone::kUTC, 3);
      return JSONReply(200, OJson{{"data", PublishStateJSON(*st)}});
    }
    if (segs[1] == "resolutionCenterThreads" && segs.size() == 2 && m == "GET") {
      if (auto bad = IrisQueryProblem(q, {"filter[appStoreVersion]", "limit"}, {}, 200)) return bad;
      if (q["filter[appStoreVersion]"].empty())
        return IrisError(400, "PARAMETER_ERROR.REQUIRED", "A parameter is required",
                         "You must provide a value for the parameter 'filter[appStoreVersion]'");
      auto versions = base::Split(q["filter[appStoreVersion]"], ',');
      size_t limit = q.count("limit") ? static_cast<size_t>(*base::ParseInt(q["limit"])) : 50;
      OJson data = OJson::array();
      for (const auto& th : threads) {
        if (std::find(versions.begin(), versions.end(), th.versionId) == versions.end() || data.size() >= limit)
          continue;
        data.push_back(OJson{{"type", "resolutionCenterThreads"},
                             {"id", th.id},
                             {"attributes", {{"threadType", th.threadType}, {"createdDate", OrNull(th.createdDate)}}}});
      }
      return JSONReply(200, IrisList(std::move(data), OJson::array()));
    }
    if (segs[1] == "resolutionCenterThreads" && segs.size() == 4 && segs[3] == "resolutionCenterMessages" &&
        m == "GET") {
      if (auto bad = IrisQueryProblem(q, {"include", "limit"}, {"fromActor"}, 200)) return bad;
      auto th = std::find_if(threads.begin(), threads.end(), [&](const auto& t) { return t.id == segs[2]; });
      if (th == threads.end()) return IrisNotFound("resolutionCenterThreads", segs[2]);
      bool with_actor = q["include"] == "fromActor";
      size_t limit = q.count("limit") ? static_cast<size_t>(*base::ParseInt(q["limit"])) : 50;
      OJson data = OJson::array(), included = OJson::array();
      std::set<std::string> seen;
      for (const auto& msg : th->messages) {
        if (data.size() >= limit) break;
        OJson rel = OJson::object();
        if (with_actor) rel["data"] = msg.actorId.empty() ? OJson(nullptr) : OJson{{"type", "actors"}, {"id", msg.actorId}};
        data.push_back(OJson{{"type", "resolutionCenterMessages"},
                             {"id", msg.id},
                             {"attributes", {{"messageBody", msg.messageBody}, {"createdDate", msg.createdDate}}},
                             {"relationships", {{"fromActor", rel}}}});
        if (!with_actor || msg.actorId.empty() || !seen.insert(msg.actorId).second) continue;
        for (const auto& a : actors)
          if (a.id == msg.actorId)
            included.push_back(OJson{{"type", "actors"},
                                     {"id", a.id},
                                     {"attributes",
                                      {{"actorType", a.actorType},
                                       {"userFirstName", OrNull(a.userFirstName)},
                                       {"userLastName", OrNull(a.userLastName)}}}});
      }
      return JSONReply(200, IrisList(std::move(data), std::move(included)));
    }
    if (segs[1] == "reviewRejections" && segs.size() == 2 && m == "GET") {
      const std::string key = "filter[resolutionCenterMessage.resolutionCenterThread]";
      if (auto bad = IrisQueryProblem(q, {key, "limit"}, {}, 200)) return bad;
      if (q[key].empty())
        return IrisError(400, "PARAMETER_ERROR.REQUIRED", "A parameter is required",
                         "You must provide a value for the parameter '" + key + "'");
      OJson data = OJson::array();
      for (const auto& th : threads) {
        if (th.id != q[key]) continue;
        for (size_t i = 0; i < th.rejections.size(); ++i) {
          OJson reasons = OJson::array();
          for (const auto& r : th.rejections[i])
            reasons.push_back(OJson{{"reasonSection", OrNull(r.reasonSection)},
                                    {"reasonDescription", OrNull(r.reasonDescription)},
                                    {"reasonCode", OrNull(r.reasonCode)}});
          data.push_back(OJson{{"type", "reviewRejections"},
                               {"id", th.id + "-" + std::to_string(i)},
                               {"attributes", {{"reasons", reasons}}}});
        }
      }
      return JSONReply(200, IrisList(std::move(data), OJson::array()));
    }
    return std::nullopt;
  }

  static OJson PublishStateJSON(const Store::ApplePrivacyState& st) {
    return OJson{{"type", "appDataUsagesPublishState"},
                 {"id", st.id},
                 {"attributes", {{"published", st.published}, {"lastPublished", OrNull(st.lastPublished)}}}};
  }

  // The id of a to-one relationship of the right type; "" when absent,
  // nullopt when present but not such a linkage.
  static std::optional<std::string> RelOf(const json& rels, const char* name, const char* type) {
    if (!rels.contains(name)) return std::string();
    const json& r = rels[name];
    if (!r.is_object() || !r.contains("data") || !r["data"].is_object() || r["data"].value("type", "") != type ||
        !r["data"].contains("id") || !r["data"]["id"].is_string() || r["data"]["id"].get<std::string>().empty())
      return std::nullopt;
    return r["data"]["id"].get<std::string>();
  }

  Reply PostDataUsage(const Request& req) {
    auto body = json::parse(req.body, nullptr, false);
    const json* d = body.is_object() && body.contains("data") && body["data"].is_object() ? &body["data"] : nullptr;
    if (d == nullptr || d->value("type", "") != "appDataUsages" || d->contains("id") || !d->contains("relationships") ||
        !(*d)["relationships"].is_object())
      return IrisEntity("a new data usage is {\"data\": {\"type\": \"appDataUsages\", \"relationships\"}}");
    const json& rels = (*d)["relationships"];
    for (const auto& [k, v] : rels.items())
      if (k != "app" && k != "category" && k != "purpose" && k != "dataProtection")
        return IrisEntity("'" + k + "' is not a relationship of appDataUsages");
    auto app = RelOf(rels, "app", "apps");
    auto category = RelOf(rels, "category", "appDataUsageCategories");
    auto purpose = RelOf(rels, "purpose", "appDataUsagePurposes");
    auto protection = RelOf(rels, "dataProtection", "appDataUsageDataProtections");
    if (!app || !category || !purpose || !protection)
      return IrisEntity("a relationship of the data usage is not {\"data\": {\"type\", \"id\"}} of its type");
    if (app->empty() || protection->empty()) return IrisEntity("a data usage needs app and dataProtection");
    if (!AppKnown(*app)) return IrisNotFound("apps", *app);
    if (!DataProtections().count(*protection)) return IrisEntity("'" + *protection + "' is not a data protection");
    bool none = *protection == "DATA_NOT_COLLECTED";
    if (none && (!category->empty() || !purpose->empty()))
      return IrisEntity("DATA_NOT_COLLECTED takes neither category nor purpose");
    if (!none && (category->empty() || purpose->empty()))
      return IrisEntity(*protection + " needs a category and a purpose");
    if (!none && !DataCategories().count(*category)) return IrisEntity("'" + *category + "' is not a data category");
    if (!none && !DataPurposes().count(*purpose)) return IrisEntity("'" + *purpose + "' is not a data purpose");
    for (const auto& u : usages) {
      if (u.appId != *app) continue;
      if (u.category == *category && u.purpose == *purpose && u.protection == *protection)
        return IrisEntity("the app has this data usage already");
      if (none != (u.protection == "DATA_NOT_COLLECTED"))
        return IrisEntity("DATA_NOT_COLLECTED can't stand beside other data usages");
    }
    Store::AppleDataUsage u{NextWebId("adu"), *app, *category, *purpose, *protection};
    usages.push_back(u);
    PrivacyOf(*app).published = false;
    return JSONReply(201, OJson{{"data", {{"type", "appDataUsages"}, {"id", u.id}}}});
  }

  OJson KeyJSON(const Store::AppleAPIKey& k) {
    return OJson{{"type", "apiKeys"},
                 {"id", k.id},
                 {"attributes",
                  {{"nickname", k.nickname},
                   {"roles", k.roles},
                   {"allAppsVisible", true},
                   {"keyType", k.keyType},
                   {"isActive", k.active},
                   {"lastUsed", nullptr},
                   {"canDownload", !k.downloaded}}}};
  }

  Reply ApiKeys(const Request& req, const std::vector<std::string>& segs, const Store::AppleTeam& team,
                const Store::AppleWebOptions& opt) {
    const std::string& m = req.method;
    auto q = ParseQuery(req.query);
    if (segs.size() == 2 && m == "GET") {
      if (q["limit"].empty() || q["fields[apiKeys]"].empty())
        return IrisError(400, "PARAMETER_ERROR", "A parameter is missing", "list wants limit and fields[apiKeys]");
      std::lock_guard lock(mu);
      OJson data = OJson::array();
      for (const auto& k : keys)
        if (k.record.issuer == team.publicProviderId) data.push_back(KeyJSON(k.record));
      return JSONReply(200, OJson{{"data", data}, {"meta", {{"paging", {{"total", data.size()}, {"limit", 200}}}}}});
    }
    if (segs.size() == 2 && m == "POST") {
      auto body = json::parse(req.body, nullptr, false);
      const json* attrs = nullptr;
      if (body.is_object() && body.contains("data") && body["data"].is_object() &&
          body["data"].value("type", "") == "apiKeys" && !body["data"].contains("id") &&
          body["data"].contains("attributes") && body["data"]["attributes"].is_object())
        attrs = &body["data"]["attributes"];
      bool shaped = attrs != nullptr && attrs->contains("nickname") && (*attrs)["nickname"].is_string() &&
                    !(*attrs)["nickname"].get<std::string>().empty() && attrs->contains("roles") &&
                    (*attrs)["roles"].is_array() && !(*attrs)["roles"].empty() &&
                    attrs->value("allAppsVisible", json()) == true && attrs->value("keyType", json()) == "PUBLIC_API";
      if (shaped)
        for (const auto& r : (*attrs)["roles"]) shaped = shaped && r.is_string();
      if (!shaped)
        return IrisError(
            409, "ENTITY_ERROR", "The provided entity is invalid",
            "an apiKeys document needs attributes nickname, roles, allAppsVisible true and keyType PUBLIC_API");
      if (!team.apiAccess)
        return IrisError(403, "FORBIDDEN_ERROR", "This request is forbidden for security reasons",
                         "Team is not yet enabled for App Store Connect API access.");
      if (!IsAdmin(team.roles))
        return IrisError(403, "FORBIDDEN_ERROR", "This request is forbidden for security reasons",
                         "The user does not have the role needed to make keys.");
      Store::AppleAPIKey k;
      k.id = NewKeyId();
      k.nickname = (*attrs)["nickname"];
      k.roles = (*attrs)["roles"].get<std::vector<std::string>>();
      k.keyType = "PUBLIC_API";
      k.issuer = team.publicProviderId;
      k.pem = MakeAscKey(keyDir.path(), k.id).pem;
      PKey pub = LoadPublicKey(k.pem);
      {
        std::lock_guard slock(store->mu);
        store->ascKeys[k.id] = StoreStandIn::Impl::AscKeyEntry{k.issuer, std::move(pub), opt.keyRefusalsBeforeValid};
      }
      std::lock_guard lock(mu);
      keys.push_back({k});
      return JSONReply(201, OJson{{"data", KeyJSON(k)}});
    }
    if (segs.size() != 3) return IrisError(404, "NOT_FOUND", "The specified resource does not exist", "no such path");
    std::lock_guard lock(mu);
    Key* key = nullptr;
    for (auto& k : keys)
      if (k.record.id == segs[2] && k.record.issuer == team.publicProviderId) key = &k;
    if (key == nullptr)
      return IrisError(404, "NOT_FOUND", "The specified resource does not exist",
                       "There is no resource of type 'apiKeys' with id '" + segs[2] + "'");
    if (m == "GET") {
      if (req.query != "fields[apiKeys]=privateKey" && req.query != "fields%5BapiKeys%5D=privateKey")
        return IrisError(400, "PARAMETER_ERROR", "A parameter has an invalid value",
                         "the download wants fields[apiKeys]=privateKey, not " + req.query);
      std::string value;
      if (!key->record.downloaded) value = opt.keyAsPem ? key->record.pem : PemBodyBase64(key->record.pem);
      key->record.downloaded = true;
      return JSONReply(
          200, OJson{{"data", {{"type", "apiKeys"}, {"id", key->record.id}, {"attributes", {{"privateKey", value}}}}}});
    }
    if (m == "PATCH") {
      auto body = json::parse(req.body, nullptr, false);
      bool shaped = body.is_object() && body.contains("data") && body["data"].is_object() &&
                    body["data"].value("type", "") == "apiKeys" && body["data"].value("id", "") == key->record.id &&
                    body["data"].contains("attributes") && body["data"]["attributes"].is_object() &&
                    body["data"]["attributes"].value("isActive", json()) == false;
      if (!shaped)
        return IrisError(
            409, "ENTITY_ERROR", "The provided entity is invalid",
            "a revocation is {\"data\": {\"type\": \"apiKeys\", \"id\", \"attributes\": {\"isActive\": false}}}");
      key->record.active = false;
      {
        std::lock_guard slock(store->mu);
        store->ascKeys.erase(key->record.id);
      }
      return JSONReply(200, OJson{{"data", KeyJSON(key->record)}});
    }
    return IrisError(405, "METHOD_NOT_ALLOWED", "The request method is not allowed", m + " " + req.path);
  }

  std::string NewKeyId() {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    unsigned char raw[10];
    if (!base::RandomFill(raw, sizeof raw)) throw std::runtime_error("no random bytes");
    std::string id;
    for (unsigned char c : raw) id += kAlphabet[c % 36];
    return id;
  }

  // Checks the compound document that makes an app, its app info and its
  // first version; "" when it is right, else what is wrong.
  static std::string AppDocumentProblem(const json& body) {
    if (!body.is_object() || !body.contains("data") || !body["data"].is_object() || !body.contains("included") ||
        !body["included"].is_array())
      return "the document needs data and included";
    const json& d = body["data"];
    auto ref = [](const json& rel, const char* type, const char* id) {
      return rel.is_object() && rel.contains("data") && rel["data"] == json::array({{{"type", type}, {"id", id}}});
    };
    auto rels = [](const json& r) {
      return r.contains("relationships") && r["relationships"].is_object() ? r["relationships"] : json::object();
    };
    auto attrs = [](const json& r) {
      return r.contains("attributes") && r["attributes"].is_object() ? r["attributes"] : json::object();
    };
    auto text = [](const json& a, const char* k) {
      return a.contains(k) && a[k].is_string() && !a[k].get<std::string>().empty();
    };
    if (d.value("type", "") != "apps" || d.contains("id")) return "data is not a new apps record";
    if (!text(attrs(d), "sku") || !text(attrs(d), "primaryLocale") || !text(attrs(d), "bundleId"))
      return "data's attributes need sku, primaryLocale and bundleId";
    if (!ref(rels(d).value("appStoreVersions", json()), "appStoreVersions", "${store-version-IOS}") ||
        !ref(rels(d).value("appInfos", json()), "appInfos", "${new-appInfo-id}"))
      return "data's relationships need appStoreVersions ${store-version-IOS} and appInfos ${new-appInfo-id}";
    const json& inc = body["included"];
    if (inc.size() != 4) return "included needs 4 records, not " + std::to_string(inc.size());
    for (const auto& r : inc)
      if (!r.is_object()) return "an included record is not an object";
    if (inc[0].value("type", "") != "appInfos" || inc[0].value("id", "") != "${new-appInfo-id}" ||
        !ref(rels(inc[0]).value("appInfoLocalizations", json()), "appInfoLocalizations",
             "${new-appInfoLocalization-id}"))
      return "included[0] is not the appInfos ${new-appInfo-id} with its localization";
    if (inc[1].value("type", "") != "appInfoLocalizations" ||
        inc[1].value("id", "") != "${new-appInfoLocalization-id}" || !text(attrs(inc[1]), "locale") ||
        !text(attrs(inc[1]), "name"))
      return "included[1] is not the appInfoLocalizations ${new-appInfoLocalization-id} with locale and name";
    if (inc[2].value("type", "") != "appStoreVersions" || inc[2].value("id", "") != "${store-version-IOS}" ||
        attrs(inc[2]).value("platform", json()) != "IOS" || !text(attrs(inc[2]), "versionString") ||
        !ref(rels(inc[2]).value("appStoreVersionLocalizations", json()), "appStoreVersionLocalizations",
             "${new-IOSVersionLocalization-id}"))
      return "included[2] is not the appStoreVersions ${store-version-IOS} for IOS with its localization";
    if (inc[3].value("type", "") != "appStoreVersionLocalizations" ||
        inc[3].value("id", "") != "${new-IOSVersionLocalization-id}" || !text(attrs(inc[3]), "locale"))
      return "included[3] is not the appStoreVersionLocalizations ${new-IOSVersionLocalization-id} with locale";
    std::string locale = attrs(d)["primaryLocale"];
    if (attrs(inc[1])["locale"] != locale || attrs(inc[3])["locale"] != locale)
      return "the localizations' locales differ from primaryLocale";
    return "";
  }

  Reply CreateApp(const Request& req, const Store::AppleTeam& team) {
    auto body = json::parse(req.body, nullptr, false);
    std::string why = AppDocumentProblem(body);
    if (!why.empty()) return IrisError(409, "ENTITY_ERROR", "The provided entity is invalid", why);
    Store::AppleCreatedApp app;
    const json& a = body["data"]["attributes"];
    app.sku = a["sku"];
    app.primaryLocale = a["primaryLocale"];
    app.bundleId = a["bundleId"];
    app.name = body["included"][1]["attributes"]["name"];
    app.versionString = body["included"][2]["attributes"]["versionString"];
    app.issuer = team.publicProviderId;
    std::unique_lock slock(store->mu);
    bool registered = false;
    for (const auto& b : store->bundleIds) registered = registered || b.identifier == app.bundleId;
    if (!registered)
      return IrisError(409, "ENTITY_ERROR.ATTRIBUTE.INVALID", "An attribute value is invalid.",
                       "The bundle ID " + app.bundleId + " is not registered");
    for (const auto& existing : store->apps) {
      if (existing.name == app.name)
        return IrisError(409, "ENTITY_ERROR.ATTRIBUTE.INVALID.DUPLICATE",
                         "The provided entity includes an attribute with a value that has already been used",
                         "The app name you entered is already being used. If you have trademark rights to this "
                         "name and would like it released for your use, submit a claim.");
      if (existing.bundleId == app.bundleId)
        return IrisError(409, "ENTITY_ERROR.ATTRIBUTE.INVALID.DUPLICATE",
                         "The provided entity includes an attribute with a value that has already been used",
                         "An app with the bundle ID " + app.bundleId + " exists already.");
    }
    app.id = store->NewId("");
    store->apps.push_back(StoreStandIn::AscApp{app.id, app.name, app.bundleId, app.sku, app.primaryLocale});
    StoreStandIn::AscVersion v;
    v.id = store->NewId("c0c0c0c0");
    v.appId = app.id;
    v.versionString = app.versionString;
    store->versions.push_back(v);
    store->localizations.push_back(
        StoreStandIn::AscLocalization{store->NewId("e0e0e0e0"), v.id, app.primaryLocale, {}});
    slock.unlock();
    {
      std::lock_guard lock(mu);
      created.push_back(app);
    }
    return JSONReply(201, OJson{{"data",
                                 {{"type", "apps"},
                                  {"id", app.id},
                                  {"attributes",
                                   {{"name", app.name},
                                    {"bundleId", app.bundleId},
                                    {"sku", app.sku},
                                    {"primaryLocale", app.primaryLocale}}}}}});
  }

  Reply Portal(const Request& req) {
    std::lock_guard lock(mu);
    WebSession* ws = Session(req);
    if (ws == nullptr) return NoCookie();
    if (req.path != "/portal/account/listTeams.action" || req.method != "POST")
      return Reply(404, "no such portal route", {{"Content-Type", "text/plain"}});
    std::string why = CsrfProblem(req, *ws, false);
    if (!why.empty()) return IrisError(401, "NOT_AUTHORIZED", "Missing csrf", why);
    auto body = json::parse(req.body, nullptr, false);
    if (!body.is_object()) return Reply(400, "the body is not a JSON object", {{"Content-Type", "text/plain"}});
    OJson teams = OJson::array();
    for (const auto& t : accounts[ws->email].options.teams)
      teams.push_back(
          OJson{{"teamId", t.portalTeamId}, {"name", t.name}, {"type", t.portalType}, {"status", "active"}});
    return JSONReply(200, OJson{{"teams", teams}, {"resultCode", 0}});
  }

  StoreStandIn::Impl* store;
  mutable std::mutex mu;  // taken before store->mu when both are held
  Store::AppleWebOptions options;
  std::string challenge;
  std::map<std::string, Account> accounts;
  std::map<std::string, SignIn> signIns;  // by current session id
  std::map<std::string, WebSession> web;  // by myacinfo cookie
  std::vector<Key> keys;
  std::vector<Store::AppleCreatedApp> created;
  std::vector<Store::SrpOutcome> outcomes;
  int64_t nextProvider = 118000000;
  // App Privacy and App Review messages.
  std::vector<Store::AppleDataUsage> usages;
  std::map<std::string, Store::ApplePrivacyState> privacy;  // by app id
  std::vector<Store::AppleReviewActor> actors;
  std::vector<Store::AppleReviewThread> threads;
  uint64_t nextWebId = 0;
  TempDir keyDir;

  std::mutex pyMu;
  std::optional<base::Process> py;
  std::string pyBuf;
};

std::shared_ptr<AppleSide> StoreStandIn::Impl::MakeApple(Impl* impl) { return std::make_shared<AppleSide>(impl); }

void StoreStandIn::AddAppleID(std::string email, std::string password, AppleIDOptions options) {
  auto& a = *impl_->apple;
  if (options.protocol != "s2k" && options.protocol != "s2k_fo")
    throw std::invalid_argument("AddAppleID: protocol is s2k or s2k_fo");
  using SF = AppleSecondFactor;
  if (options.phones.empty() &&
      (options.secondFactor == SF::TrustedDevices || options.secondFactor == SF::TrustedPhones)) {
    options.phones = {{1, "+1 (•••) •••-••12", "sms"}, {2, "+44 ••••• ••••34", "sms"}};
  }
  if (options.phones.empty() && options.secondFactor == SF::SmsSent) options.phones = {{1, "+1 (•••) •••-••12", "sms"}};
  if (options.secondFactor == SF::TwoStep) options.phones.clear();
  {
    std::lock_guard lock(a.mu);
    for (auto& t : options.teams) {
      ++a.nextProvider;
      if (t.providerId == 0) t.providerId = a.nextProvider;
      if (t.publicProviderId.empty()) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "69a6de%02llx-e7b3-47e3-e053-5b8c7c11a4d1",
                      static_cast<unsigned long long>(a.nextProvider % 256));
        t.publicProviderId = buf;
      }
      if (t.portalTeamId.empty()) {
        std::string raw = std::to_string(a.nextProvider * 7919);
        t.portalTeamId = "T" + raw.substr(raw.size() - 9);
      }
    }
  }
  json r = a.Srp({{"op", "seed"},
                  {"user", email},
                  {"password", password},
                  {"protocol", options.protocol},
                  {"iterations", options.iterations}});
  if (!r.value("ok", false)) throw std::runtime_error("apple_srp.py refused the seed: " + r.dump());
  std::lock_guard lock(a.mu);
  a.accounts[std::move(email)] = AppleSide::Account{std::move(options)};
}

std::vector<StoreStandIn::AppleTeam> StoreStandIn::AppleTeams(const std::string& email) const {
  std::lock_guard lock(impl_->apple->mu);
  auto it = impl_->apple->accounts.find(email);
  if (it == impl_->apple->accounts.end()) return {};
  return it->second.options.teams;
}

void StoreStandIn::SetAppleWeb(AppleWebOptions options) {
  std::lock_guard lock(impl_->apple->mu);
  impl_->apple->options = std::move(options);
}
StoreStandIn::AppleWebOptions StoreStandIn::AppleWeb() const {
  std::lock_guard lock(impl_->apple->mu);
  return impl_->apple->options;
}
std::string StoreStandIn::IdmsaBase() const { return impl_->url + "/idmsa"; }
std::string StoreStandIn::AscWebBase() const { return impl_->url + "/asc"; }
std::string StoreStandIn::PortalBase() const { return impl_->url + "/portal"; }

std::vector<StoreStandIn::AppleAPIKey> StoreStandIn::AppleAPIKeys() const {
  std::lock_guard lock(impl_->apple->mu);
  std::vector<AppleAPIKey> out;
  for (const auto& k : impl_->apple->keys) out.push_back(k.record);
  return out;
}
std::string StoreStandIn::AddAppleAPIKey(AppleAPIKey key) {
  std::lock_guard lock(impl_->apple->mu);
  if (key.id.empty()) key.id = impl_->apple->NewKeyId();
  if (key.keyType.empty()) key.keyType = "PUBLIC_API";
  impl_->apple->keys.push_back({key});
  return key.id;
}
std::vector<StoreStandIn::AppleCreatedApp> StoreStandIn::AppleCreatedApps() const {
  std::lock_guard lock(impl_->apple->mu);
  return impl_->apple->created;
}
std::vector<StoreStandIn::SrpOutcome> StoreStandIn::SrpOutcomes() const {
  std::lock_guard lock(impl_->apple->mu);
  return impl_->apple->outcomes;
}

std::string StoreStandIn::AddDataUsage(AppleDataUsage usage) {
  std::lock_guard lock(impl_->apple->mu);
  if (usage.id.empty()) usage.id = impl_->apple->NextWebId("adu");
  impl_->apple->usages.push_back(usage);
  return usage.id;
}
std::vector<StoreStandIn::AppleDataUsage> StoreStandIn::DataUsages(const std::string& app_id) const {
  std::lock_guard lock(impl_->apple->mu);
  std::vector<AppleDataUsage> out;
  for (const auto& u : impl_->apple->usages)
    if (u.appId == app_id) out.push_back(u);
  return out;
}
void StoreStandIn::SetPrivacyState(const std::string& app_id, ApplePrivacyState state) {
  std::lock_guard lock(impl_->apple->mu);
  if (state.id.empty()) state.id = impl_->apple->NextWebId("dups");
  impl_->apple->privacy[app_id] = std::move(state);
}
std::optional<StoreStandIn::ApplePrivacyState> StoreStandIn::PrivacyState(const std::string& app_id) const {
  std::lock_guard lock(impl_->apple->mu);
  auto it = impl_->apple->privacy.find(app_id);
  if (it == impl_->apple->privacy.end()) return std::nullopt;
  return it->second;
}
std::string StoreStandIn::AddReviewActor(AppleReviewActor actor) {
  std::lock_guard lock(impl_->apple->mu);
  if (actor.id.empty()) actor.id = impl_->apple->NextWebId("actor");
  impl_->apple->actors.push_back(actor);
  return actor.id;
}
std::string StoreStandIn::AddReviewThread(AppleReviewThread thread) {
  std::lock_guard lock(impl_->apple->mu);
  if (thread.id.empty()) thread.id = impl_->apple->NextWebId("rct");
  for (auto& msg : thread.messages)
    if (msg.id.empty()) msg.id = impl_->apple->NextWebId("rcm");
  impl_->apple->threads.push_back(thread);
  return thread.id;
}

}  // namespace quenlor::testsupport
