#include "agent/internal/account/account.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>

#include "agent/internal/account/status_text.h"
#include "pkg/base/file.h"
#include "pkg/base/format.h"
#include "pkg/base/hex.h"
#include "pkg/base/json.h"
#include "pkg/base/platform.h"
#include "pkg/base/strings.h"
#include "pkg/base/base64.h"

namespace quenlor::account {
namespace {

using base::Error;
using base::Errorf;
using base::Fail;
using nlohmann::json;

// A text member: "" when absent or null, an error for any other type.
base::Result<std::string> TextMember(const json& j, std::string_view key) {
  const json* m = base::GetMember(j, key);
  if (!m || m->is_null()) return std::string();
  if (!m->is_string()) return Fail(Errorf("member %q is not a string", key));
  return m->get<std::string>();
}

// A whole-number member: 0 when absent or null, an error for anything else.
base::Result<int64_t> IntMember(const json& j, std::string_view key) {
  const json* m = base::GetMember(j, key);
  if (!m || m->is_null()) return int64_t{0};
  if (auto v = base::GetInt(j, key)) return *v;
  return Fail(Errorf("member %q is not a whole number", key));
}

// Parses an answer that must be a JSON object.
base::Result<json> ParseObject(std::string_view body) {
  auto j = base::ParseJSON(body);
  if (!j) return j;
  if (!j->is_object() && !j->is_null()) return Fail("invalid JSON: expected an object");
  if (j->is_null()) return json::object();
  return j;
}

std::string TrimSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

bool OwnedByOtherAccount(const Error& e) { return APIStatus(e) == 409; }

base::Status SaveKey(const std::string& folder, const identity::Identity& id) {
  return identity::Save(base::JoinPath(folder, base::HexEncode(id.Public()) + ".key"), id);
}

// Every "*.key" file of the folder that loads, in ascending order of name.
std::vector<identity::Identity> LoadSavedKeys(const std::string& folder) {
  std::vector<std::string> names;
  if (DIR* d = opendir(folder.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n.size() > 4 && base::HasSuffix(n, ".key")) names.push_back(std::move(n));
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  std::vector<identity::Identity> out;
  for (const auto& n : names) {
    if (auto id = identity::Load(base::JoinPath(folder, n))) out.push_back(std::move(*id));
  }
  return out;
}

}  // namespace

Error ErrApprovalUnsupported() {
  return Error("approve-on-phone sign-in isn't available").WithKind(std::string(kApprovalUnsupported));
}
Error ErrApprovalDenied() {
  return Error("the sign-in was denied on the phone").WithKind(std::string(kApprovalDenied));
}
Error ErrApprovalExpired() {
  return Error("the phone approval request expired").WithKind(std::string(kApprovalExpired));
}
Error Canceled() { return Error("canceled").WithKind(std::string(kCanceled)); }

int APIStatus(const Error& err) {
  const Error* e = err.Find(kAPIError);
  return e ? e->code() : 0;
}

std::string Hostname() {
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

std::string Client::url(std::string_view path) const { return TrimSlashes(APIURL) + std::string(path); }

base::Result<std::string> Client::postJSON(const base::Stop& stop, std::string_view path, const std::string& body,
                                           std::string_view bearer) const {
  httpc::Request req;
  req.method = "POST";
  req.url = url(path);
  req.body = body;
  req.headers.emplace_back("Content-Type", "application/json");
  if (!bearer.empty()) req.headers.emplace_back("Authorization", "Bearer " + std::string(bearer));
  req.timeout = kRequestTimeout;
  req.maxResponseBytes = kMaxAnswerBytes;
  req.stop = &stop;
  base::Result<httpc::Response> resp;
  if (HTTP) {
    resp = HTTP->Do(req);
  } else {
    httpc::Client own;
    resp = own.Do(req);
  }
  if (!resp) return Fail(Errorf("POST %s: %w", path, resp.error()));
  if (resp->status >= 200 && resp->status <= 299) return std::move(resp->body);

  std::string message;
  if (auto j = base::ParseJSON(resp->body); j && j->is_object()) {
    if (auto m = base::GetString(*j, "error")) message = *m;
  }
  if (message.empty()) message = Errorf("POST %s: %s", path, StatusText(resp->status)).message();
  return Fail(Error(std::move(message)).WithKind(std::string(kAPIError)).WithCode(resp->status));
}

base::Status Client::StartMagicLink(const base::Stop& stop, std::string_view email) const {
  json body = {{"email", email}};
  auto answer = postJSON(stop, "/v1/auth/magic-link", base::EncodeJSON(body), "");
  if (!answer) return Fail(answer.error());
  return base::Ok();
}

base::Result<std::string> Client::VerifyMagicLink(const base::Stop& stop, std::string_view email,
                                                  std::string_view code) const {
  json body = {{"code", code}, {"email", email}};
  auto answer = postJSON(stop, "/v1/auth/verify", base::EncodeJSON(body), "");
  if (!answer) return Fail(answer.error());
  auto j = ParseObject(*answer);
  if (!j) return Fail(Errorf("decode verify response: %w", j.error()));
  auto token = TextMember(*j, "access_token");
  if (!token) return Fail(Errorf("decode verify response: %w", token.error()));
  if (token->empty()) return Fail("verify response missing access_token");
  return token;
}

base::Result<Approval> Client::StartApproval(const base::Stop& stop, std::string_view email,
                                             std::string_view device_name, std::string_view os) const {
  json body = {{"device_name", device_name}, {"email", email}, {"os", os}};
  auto answer = postJSON(stop, "/v1/auth/login-approval/start", base::EncodeJSON(body), "");
  if (!answer) {
    int status = APIStatus(answer.error());
    if (status == 404 || status == 405) return Fail(ErrApprovalUnsupported());
    return Fail(answer.error());
  }
  auto fail = [](const Error* why) {
    return Fail(why ? Errorf("decode approval response: %w", *why) : Error("decode approval response: missing request_id or poll_secret"));
  };
  auto j = ParseObject(*answer);
  if (!j) return fail(&j.error());
  Approval a;
  auto id = TextMember(*j, "request_id");
  auto secret = TextMember(*j, "poll_secret");
  auto match = IntMember(*j, "match_code");
  auto expires = IntMember(*j, "expires_in");
  for (const auto* r : {&id, &secret}) {
    if (!*r) return fail(&r->error());
  }
  for (const auto* r : {&match, &expires}) {
    if (!*r) return fail(&r->error());
  }
  if (id->empty() || secret->empty()) return fail(nullptr);
  a.RequestID = std::move(*id);
  a.PollSecret = std::move(*secret);
  a.MatchCode = *match;
  a.ExpiresIn = std::chrono::seconds(std::clamp<int64_t>(*expires, -1, int64_t{1} << 40));
  return a;
}

base::Result<std::optional<std::string>> Client::PollApproval(const base::Stop& stop,
                                                              const Approval& approval) const {
  json body = {{"poll_secret", approval.PollSecret}, {"request_id", approval.RequestID}};
  auto answer = postJSON(stop, "/v1/auth/login-approval/poll", base::EncodeJSON(body), "");
  if (!answer) {
    if (APIStatus(answer.error()) == 404) return Fail(ErrApprovalExpired());
    return Fail(answer.error());
  }
  auto j = ParseObject(*answer);
  if (!j) return Fail(Errorf("decode approval poll: %w", j.error()));
  auto status = TextMember(*j, "status");
  if (!status) return Fail(Errorf("decode approval poll: %w", status.error()));
  auto token = TextMember(*j, "access_token");
  if (!token) return Fail(Errorf("decode approval poll: %w", token.error()));
  if (*status == "approved") {
    if (token->empty()) return Fail("approval response missing access_token");
    return std::optional<std::string>(std::move(*token));
  }
  if (*status == "denied") return Fail(ErrApprovalDenied());
  if (*status == "expired") return Fail(ErrApprovalExpired());
  return std::optional<std::string>();
}

base::Result<std::string> Client::WaitApproval(const base::Stop& stop, const Approval& approval,
                                               std::chrono::milliseconds interval) const {
  using Clock = std::chrono::steady_clock;
  auto life = approval.ExpiresIn.count() > 0 ? std::chrono::duration_cast<Clock::duration>(approval.ExpiresIn)
                                             : std::chrono::duration_cast<Clock::duration>(std::chrono::minutes(10));
  auto deadline = Clock::now() + life;
  while (true) {
    auto polled = PollApproval(stop, approval);
    if (polled && *polled) return std::move(**polled);
    if (!polled && (polled.error().Is(kApprovalDenied) || polled.error().Is(kApprovalExpired))) {
      return Fail(polled.error());
    }
    if (Clock::now() > deadline) return Fail(ErrApprovalExpired());
    if (stop.WaitFor(interval)) return Fail(Canceled());
  }
}

base::Result<RegisterResult> Client::Register(const base::Stop& stop, const identity::Identity& id,
                                              std::string_view access_token, bool managed) const {
  std::string name = Hostname();
  if (base::TrimSpace(name).empty()) name = "agent";
  json body = {{"kind", "agent"},
               {"managed", managed},
               {"name", name},
               {"platform", base::kOS},
               {"public_key", base::Base64Encode(id.Public())}};
  auto answer = postJSON(stop, "/v1/devices/register", base::EncodeJSON(body), access_token);
  if (!answer) return Fail(answer.error());
  auto j = ParseObject(*answer);
  if (!j) return Fail(Errorf("decode register response: %w", j.error()));
  RegisterResult r;
  if (const json* dev = base::GetMember(*j, "device"); dev && !dev->is_null()) {
    if (!dev->is_object()) return Fail(Error("decode register response: member \"device\" is not an object"));
    auto device_id = TextMember(*dev, "id");
    if (!device_id) return Fail(Errorf("decode register response: %w", device_id.error()));
    r.DeviceID = std::move(*device_id);
  }
  auto token = TextMember(*j, "device_token");
  if (!token) return Fail(Errorf("decode register response: %w", token.error()));
  r.DeviceToken = std::move(*token);
  if (r.DeviceID.empty() || r.DeviceToken.empty()) return Fail("register response missing device id or token");
  return r;
}

base::Result<RegisterResult> Client::RegisterWithSavedKeys(const base::Stop& stop, const std::string& identity_path,
                                                           std::string_view access_token, bool managed) const {
  auto active = identity::LoadOrCreate(identity_path);
  if (!active) return Fail(active.error());
  auto first = Register(stop, *active, access_token, managed);
  if (managed) return first;
  if (first || !OwnedByOtherAccount(first.error())) return first;

  // The key belongs to another account: keep it, then try the saved keys.
  std::string folder = base::JoinPath(base::DirName(identity_path), "identity-keys");
  if (auto st = SaveKey(folder, *active); !st) return Fail(st.error());
  auto make_active = [&](const identity::Identity& id, RegisterResult r) -> base::Result<RegisterResult> {
    if (auto st = identity::Save(identity_path, id); !st) return Fail(Errorf("save identity: %w", st.error()));
    return r;
  };
  for (const auto& saved : LoadSavedKeys(folder)) {
    if (saved.Public() == active->Public()) continue;
    auto r = Register(stop, saved, access_token, false);
    if (r) return make_active(saved, std::move(*r));
    if (!OwnedByOtherAccount(r.error())) return Fail(r.error());
  }
  auto fresh = identity::Generate();
  if (!fresh) return Fail(fresh.error());
  if (auto st = SaveKey(folder, *fresh); !st) return Fail(st.error());
  auto r = Register(stop, *fresh, access_token, false);
  if (!r) return Fail(r.error());
  return make_active(*fresh, std::move(*r));
}

}  // namespace quenlor::account
