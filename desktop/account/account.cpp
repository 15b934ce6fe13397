#include "desktop/account/account.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <utility>

#include "desktop/config/config.h"
#include "pkg/base/file.h"
#include "pkg/base/json.h"
#include "pkg/base/url.h"

namespace quenlor::desktop::account {

StoredAccount ReadAccount(const std::string& path) {
  auto text = base::ReadFile(path, 1 << 20);
  if (!text) return {};
  auto j = service::DecodeObject(*text);
  if (!j) return {};
  StoredAccount out;
  for (auto [key, field] : {std::pair{"email", &out.email}, std::pair{"access_token", &out.access_token},
                            std::pair{"refresh_token", &out.refresh_token}}) {
    const nlohmann::json* m = base::GetMember(*j, key);
    if (!m) continue;
    if (!m->is_string()) return {};
    *field = m->get<std::string>();
  }
  return out;
}

base::Status WriteAccount(const std::string& path, const std::string& email) {
  const std::string text =
      "{\n  \"email\": " + base::EncodeJSON(nlohmann::json(email), {.escape_html = false}) + "\n}";
  return base::WriteFileAtomicUnique(path, text, 0600);
}

nlohmann::ordered_json ToJson(const AccountView& v) {
  nlohmann::ordered_json j;
  j["email"] = v.email;
  j["needsSignIn"] = v.needs_sign_in;
  return j;
}

Account::Account(Deps deps) : deps_(std::move(deps)) {
  if (!deps_.post || !deps_.post_after || !deps_.open_url) {
    throw std::invalid_argument("account: post, post_after and open_url are required");
  }
  if (!deps_.config_dir) deps_.config_dir = config::ConfigDir;
  if (!deps_.is_paired) deps_.is_paired = config::IsPaired;
  if (!deps_.device_id) deps_.device_id = config::ConfigDeviceId;
  if (!deps_.device_token) deps_.device_token = config::ConfigDeviceToken;
}

std::string Account::Path() const { return base::JoinPath(deps_.config_dir(), kAccountFile); }
bool Account::Paired() const { return deps_.is_paired(); }

void Account::LogoutLater(std::string refresh_token) {
  if (refresh_token.empty()) return;
  deps_.post([api = deps_.api, refresh_token = std::move(refresh_token)] { service::Logout(api, refresh_token); });
}

base::Status Account::OnSignedIn(const service::Tokens& t) {
  const bool paired = Paired();
  std::optional<SignInSession> replaced;
  {
    std::lock_guard lock(mu_);
    // A failed write keeps the earlier session, and the new tokens go unused.
    if (auto st = WriteAccount(Path(), t.email); !st) return st;
    if (!paired) {
      replaced = std::exchange(session_, SignInSession{t.access_token, t.refresh_token});
    } else {
      replaced = std::exchange(session_, std::nullopt);
    }
  }
  if (replaced) LogoutLater(replaced->refresh_token);
  if (paired) {
    // The minter's outcome is the minter's to record; the session has done its work.
    if (deps_.link_minter) (void)deps_.link_minter(t.access_token);
    LogoutLater(t.refresh_token);
  }
  return base::Ok();
}

nlohmann::ordered_json Account::Get() {
  const StoredAccount a = ReadAccount(Path());
  if (a.email.empty()) return nullptr;
  const bool needs = !Paired() && !SessionAccessToken();
  return ToJson({a.email, needs});
}

base::Status Account::StartEmailLogin(const std::string& email) { return service::SendCode(deps_.api, email); }

base::Result<nlohmann::ordered_json> Account::VerifyEmailLogin(const std::string& email, const std::string& code) {
  auto t = service::VerifyCode(deps_.api, email, code);
  if (!t) return base::Fail(t.error());
  if (auto st = OnSignedIn(*t); !st) return base::Fail(st.error());
  return ToJson({t->email, false});
}

namespace {
constexpr const char* kTimedOut = "Timed out waiting for sign-in. Please try again.";
}  // namespace

struct Account::Poll {
  std::string provider;
  std::string state;
  int polls = 0;
  std::chrono::steady_clock::time_point deadline;
  std::function<void(base::Result<nlohmann::ordered_json>)> done;
};

void Account::SocialSignIn(const std::string& provider,
                           std::function<void(base::Result<nlohmann::ordered_json>)> done) {
  auto start = service::StartProvider(deps_.api, provider);
  if (!start) return done(base::Fail(start.error()));
  // The address comes from the network: only a web address goes to the
  // system's opener, never a file or another program's scheme.
  auto parts = base::ParseURL(start->auth_url);
  if (!parts || (parts->scheme != "https" && parts->scheme != "http") || parts->Host().empty()) {
    return done(base::Fail(kNotAWebAddress));
  }
  if (auto st = deps_.open_url(start->auth_url); !st) return done(base::Fail(st.error()));
  auto p = std::make_shared<Poll>();
  p->provider = provider;
  p->state = std::move(start->state);
  p->deadline = std::chrono::steady_clock::now() + deps_.poll_limit;
  p->done = std::move(done);
  PollLater(std::move(p));
}

void Account::PollLater(std::shared_ptr<Poll> p) {
  if (p->polls >= deps_.max_polls || std::chrono::steady_clock::now() + deps_.poll_interval > p->deadline) {
    return p->done(base::Fail(kTimedOut));
  }
  // The wait runs on no thread: the next poll is a task of its own.
  deps_.post_after(deps_.poll_interval, [this, p] { PollOnce(p); });
}

void Account::PollOnce(std::shared_ptr<Poll> p) {
  p->polls++;
  service::Api api = deps_.api;
  // A poll never runs past the sign-in's end.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(p->deadline - std::chrono::steady_clock::now());
  if (left.count() < 1) left = std::chrono::milliseconds(1);
  if (api.cap.count() == 0 || left < api.cap) api.cap = left;
  auto code = service::PollProvider(api, p->state);
  if (!code) {
    // A poll cut short by the sign-in's own end is that end, not a failure of the service.
    if (std::chrono::steady_clock::now() >= p->deadline) return p->done(base::Fail(kTimedOut));
    return p->done(base::Fail(code.error()));
  }
  if (code->empty()) return PollLater(std::move(p));
  auto t = service::ExchangeProvider(deps_.api, p->provider, *code, p->state);
  if (!t) return p->done(base::Fail(t.error()));
  if (auto st = OnSignedIn(*t); !st) return p->done(base::Fail(st.error()));
  p->done(ToJson({t->email, false}));
}

void Account::SignOut() {
  std::optional<SignInSession> taken;
  {
    std::lock_guard lock(mu_);
    taken = std::exchange(session_, std::nullopt);
  }
  const std::string device_id = deps_.device_id();
  std::string token = taken && !taken->access_token.empty() ? taken->access_token : deps_.device_token();
  if (!token.empty() && !device_id.empty()) service::DeleteDevice(deps_.api, device_id, token);
  if (taken && !taken->refresh_token.empty()) service::Logout(deps_.api, taken->refresh_token);
  {
    std::lock_guard lock(mu_);
    (void)::unlink(Path().c_str());
  }
  if (deps_.delete_minter) deps_.delete_minter();
}

void Account::Load() {
  const bool paired = Paired();
  std::string refresh_to_end;
  {
    std::lock_guard lock(mu_);
    const std::string path = Path();
    StoredAccount a = ReadAccount(path);
    if (a.access_token.empty() && a.refresh_token.empty()) return;
    if (!WriteAccount(path, a.email)) (void)::unlink(path.c_str());
    if (paired) {
      refresh_to_end = std::move(a.refresh_token);
    } else {
      session_ = SignInSession{std::move(a.access_token), std::move(a.refresh_token)};
    }
  }
  LogoutLater(std::move(refresh_to_end));
}

std::optional<std::string> Account::SessionAccessToken() const {
  std::lock_guard lock(mu_);
  if (!session_ || session_->access_token.empty()) return std::nullopt;
  return session_->access_token;
}

void Account::OnPaired() {
  std::optional<SignInSession> taken;
  {
    std::lock_guard lock(mu_);
    taken = std::exchange(session_, std::nullopt);
  }
  if (!taken) return;
  deps_.post([this, s = std::move(*taken)] {
    if (deps_.link_minter) (void)deps_.link_minter(s.access_token);
    if (!s.refresh_token.empty()) service::Logout(deps_.api, s.refresh_token);
  });
}

}  // namespace quenlor::desktop::account
