// The source-host sign-in store: the credentials file, the askpass script,
// the device flow with its background poller, and pasted tokens.
#include "agent/internal/git/signin.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <nlohmann/json.hpp>
#include <utility>

#include "pkg/base/file.h"
#include "pkg/base/format.h"
#include "pkg/base/json.h"
#include "pkg/base/platform.h"
#include "pkg/base/query.h"
#include "pkg/base/strings.h"
#include "pkg/httpc/httpc.h"

namespace quenlor::git {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kNoClientID =
    "this build of Quenlor can't connect GitHub (built without GITHUB_CLIENT_ID); update Quenlor on this computer";
constexpr std::string_view kDeviceGrant = "urn:ietf:params:oauth:grant-type:device_code";
/// What the host's answers may weigh; theirs are a few hundred bytes.
constexpr size_t kMaxAnswer = 1 << 20;
/// Bounds on the host's numbers, so that a wild answer neither overflows
/// the clock nor makes the poller spin.
constexpr int64_t kMaxExpiresIn = 86400;
constexpr int64_t kMaxInterval = 3600;
constexpr int64_t kDefaultExpiresIn = 900;
constexpr int64_t kDefaultInterval = 5;
constexpr int64_t kSlowDownStep = 5;

/// The fields of a form sent to the source host, in order; its spaces are
/// sent as "%20".
using Fields = std::vector<std::pair<std::string, std::string>>;

/// A URL-encoded form: the first value of each key.
std::map<std::string, std::string> ParseForm(std::string_view body) {
  std::map<std::string, std::string> form;
  for (const std::string& pair : base::Split(base::TrimSpace(body), '&')) {
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    std::string key = base::FormDecode(std::string_view(pair).substr(0, eq));
    std::string value = eq == std::string::npos ? std::string() : base::FormDecode(std::string_view(pair).substr(eq + 1));
    form.emplace(std::move(key), std::move(value));
  }
  return form;
}

std::string FormValue(const std::map<std::string, std::string>& form, const std::string& key) {
  auto it = form.find(key);
  return it == form.end() ? std::string() : it->second;
}

/// The decimal number at the start of the text, within [lo, hi]; fallback
/// when the text does not begin with a digit.
int64_t LeadingNumber(std::string_view s, int64_t fallback, int64_t lo, int64_t hi) {
  if (s.empty() || !std::isdigit(static_cast<unsigned char>(s[0]))) return fallback;
  size_t n = 0;
  while (n < s.size() && std::isdigit(static_cast<unsigned char>(s[n]))) ++n;
  if (n > 12) return hi;
  const int64_t v = *base::ParseInt(s.substr(0, n));
  return std::clamp(v, lo, hi);
}

/// "scheme://host[:port]" of an address without path, query or user part,
/// in characters that a double-quoted shell word keeps literally; empty
/// when the address is not of that form.
std::string OriginOf(std::string_view url) {
  std::string_view rest;
  std::string scheme;
  if (base::HasPrefix(url, "https://")) {
    scheme = "https";
    rest = url.substr(8);
  } else if (base::HasPrefix(url, "http://")) {
    scheme = "http";
    rest = url.substr(7);
  } else {
    return {};
  }
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  if (rest.empty()) return {};
  for (char c : rest) {
    const bool ok = std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == ':' || c == '[' ||
                    c == ']';
    if (!ok) return {};
  }
  return scheme + "://" + std::string(rest);
}

}  // namespace

struct AuthStore::deviceFlow {
  std::string deviceCode, userCode, verifyURI;
  Clock::time_point expiresAt;
  /// The polling period; only the poller changes it.
  std::chrono::nanoseconds interval{};
  /// Raised when the attempt ends; never lowered. The poller writes the
  /// result fields before it raises it, nobody reads them before.
  std::atomic<bool> done{false};
  std::string token;
  std::string username;
  std::optional<base::Error> err;
  /// Raised by a sign-out or the store's end: the poller stops at once,
  /// its request in flight included, and stores nothing.
  base::Stop cancel;
  std::thread poller;
};

std::string AskpassScript(std::string_view origin) {
  const std::size_t scheme_end = origin.find("://");
  const std::string_view scheme = origin.substr(0, scheme_end + 3);
  const std::string_view host = origin.substr(scheme_end + 3);
  std::string s;
  s += "#!/bin/sh\n";
  s += "case \"$1\" in\n";
  s += "  \"Username for '";
  s += origin;
  s += "': \") echo \"x-access-token\" ;;\n";
  s += "  \"Password for '";
  s += scheme;
  s += "x-access-token@";
  s += host;
  s += "': \") printf '%s\\n' \"$QUENLOR_GIT_TOKEN\" ;;\n";
  s += "esac\n";
  return s;
}

AuthStore::AuthStore(std::string configDir, HostOptions options)
    : opts_(std::move(options)),
      credPath_(base::JoinPath(configDir, kCredentialsFile)),
      askpass_(base::JoinPath(configDir, kAskpassFile)) {
  httpc::Client::Options http;
  http.caFile = opts_.caFile;
  http_ = std::make_unique<httpc::Client>(std::move(http));
}

AuthStore::~AuthStore() {
  std::vector<std::shared_ptr<deviceFlow>> all;
  {
    std::lock_guard l(flowMu_);
    all = std::move(retired_);
    if (flow_) all.push_back(std::move(flow_));
  }
  for (auto& f : all) {
    f->cancel.Raise();
    if (f->poller.joinable()) f->poller.join();
  }
}

base::Result<std::shared_ptr<AuthStore>> NewAuth(const std::string& configDir, HostOptions options) {
  auto store = std::make_shared<AuthStore>(configDir, std::move(options));
  if (auto st = store->Open(); !st) return base::Fail(st.error());
  return store;
}

base::Status AuthStore::Open() {
  load();
  if (auto st = ensureAskpass(); !st) return base::Fail(base::Errorf("write askpass: %w", st.error()));
  return base::Ok();
}

std::string AuthStore::Token() const {
  std::shared_lock l(mu_);
  return token_;
}

std::string AuthStore::Username() const {
  std::shared_lock l(mu_);
  return username_;
}

bool AuthStore::IsAuthenticated() const {
  std::shared_lock l(mu_);
  return !token_.empty();
}

v1::GitHubAuthStatusResult AuthStore::AuthStatus() const {
  v1::GitHubAuthStatusResult r;
  r.set_installed(true);
  std::shared_lock l(mu_);
  r.set_authenticated(!token_.empty());
  r.set_username(username_);
  return r;
}

std::vector<std::string> AuthStore::EnvForGit() const {
  std::string token = Token();
  if (token.empty()) return {};
  return {"GIT_TERMINAL_PROMPT=0",
          "GIT_ASKPASS=" + askpass_,
          "QUENLOR_GIT_TOKEN=" + token,
          "GIT_CONFIG_COUNT=1",
          "GIT_CONFIG_KEY_0=credential.helper",
          "GIT_CONFIG_VALUE_0="};
}

void AuthStore::load() {
  auto text = base::ReadSecretFile(credPath_, opts_.log, kMaxAnswer);
  if (!text) return;
  auto j = base::ParseJSON(*text);
  if (!j || !j->is_object()) return;
  std::string token = base::GetString(*j, "token").value_or("");
  if (token.empty()) return;
  std::unique_lock l(mu_);
  token_ = std::move(token);
  username_ = base::GetString(*j, "username").value_or("");
}

base::Status AuthStore::save() const {
  std::lock_guard f(fileMu_);
  nlohmann::ordered_json j;
  {
    std::shared_lock l(mu_);
    j["token"] = token_;
    j["username"] = username_;
  }
  // Signed out meanwhile: the file goes, as a sign-out leaves it.
  if (j["token"].get_ref<const std::string&>().empty()) {
    if (::unlink(credPath_.c_str()) != 0 && errno != ENOENT) return base::Fail(base::PathError("remove", credPath_, errno));
    return base::Ok();
  }
  return base::WriteFileAtomic(credPath_, base::EncodeJSON(j), 0600);
}

base::Status AuthStore::ensureAskpass() const {
  const std::string origin = OriginOf(opts_.webURL);
  if (origin.empty()) return base::Fail(base::Format("source host address %q is not a scheme and host", opts_.webURL));
  const std::string want = AskpassScript(origin);
  struct stat st{};
  if (auto have = base::ReadFile(askpass_, 1 << 16); have && *have == want && ::lstat(askpass_.c_str(), &st) == 0 &&
                                                      S_ISREG(st.st_mode) && (st.st_mode & 0777) == 0700) {
    return base::Ok();
  }
  return base::WriteFileAtomic(askpass_, want, 0700);
}

base::Result<std::string> AuthStore::fetchGitHubUsername(std::string_view token, const base::Stop* stop) const {
  httpc::Request req;
  req.method = "GET";
  req.url = opts_.apiURL + "/user";
  req.headers = {{"Authorization", "Bearer " + std::string(token)}, {"Accept", "application/vnd.github+json"}};
  req.timeout = opts_.requestTimeout;
  req.maxResponseBytes = kMaxAnswer;
  req.stop = stop;
  auto resp = http_->Do(req);
  if (!resp) return base::Fail(resp.error());
  if (resp->status != 200) return base::Fail(base::Format("github API returned %d", resp->status));
  auto j = base::ParseJSON(resp->body);
  if (!j) return base::Fail(j.error());
  std::string login = j->is_object() ? base::GetString(*j, "login").value_or("") : "";
  if (login.empty()) return base::Fail("empty username in response");
  return login;
}

base::Status AuthStore::SetToken(std::string_view token) {
  auto login = fetchGitHubUsername(token, nullptr);
  if (!login) return base::Fail(base::Errorf("invalid token: %w", login.error()));
  {
    std::unique_lock l(mu_);
    token_ = std::string(token);
    username_ = std::move(*login);
  }
  return save();
}

void AuthStore::reapLocked() {
  std::erase_if(retired_, [](const std::shared_ptr<deviceFlow>& f) {
    if (!f->done.load()) return false;
    if (f->poller.joinable()) f->poller.join();
    return true;
  });
}

base::Result<v1::GitAuthDeviceStartResult> AuthStore::StartDeviceFlow() {
  if (opts_.clientID.empty()) return base::Fail(std::string(kNoClientID));
  const auto unit = opts_.second;

  std::unique_lock l(flowMu_);
  // One start talks to the host at a time; the others wait for its codes
  // (without holding the lock: polls and a sign-out go on meanwhile).
  startCv_.wait(l, [&] { return !starting_; });
  if (flow_ && !flow_->done.load()) {
    v1::GitAuthDeviceStartResult r;
    r.set_user_code(flow_->userCode);
    r.set_verification_uri(flow_->verifyURI);
    r.set_expires_in(static_cast<int32_t>((flow_->expiresAt - Clock::now()) / unit));
    return r;
  }
  starting_ = true;
  const uint64_t generation = generation_;
  l.unlock();
  // Every way out lets the waiting starts go on.
  struct StartGuard {
    AuthStore* s;
    bool armed = true;
    ~StartGuard() {
      if (!armed) return;
      std::lock_guard g(s->flowMu_);
      s->starting_ = false;
      s->startCv_.notify_all();
    }
  } guard{this};

  httpc::Request req;
  req.method = "POST";
  req.url = opts_.webURL + "/login/device/code";
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  req.body = base::EncodeForm(Fields{{"client_id", opts_.clientID}, {"scope", "repo workflow"}}, base::FormSpace::kPercent);
  req.timeout = opts_.requestTimeout;
  req.maxResponseBytes = kMaxAnswer;
  auto resp = http_->Do(req);
  if (!resp) return base::Fail(base::Errorf("github device code request: %w", resp.error()));

  // The reply is a form whatever its status; an error reply names itself.
  const auto form = ParseForm(resp->body);
  const std::string error = FormValue(form, "error");
  if (!error.empty()) {
    const std::string description = FormValue(form, "error_description");
    if (!description.empty()) return base::Fail(base::Format("github: %s — %s", error, description));
    return base::Fail(base::Format("github: %s", error));
  }
  auto flow = std::make_shared<deviceFlow>();
  flow->deviceCode = FormValue(form, "device_code");
  flow->userCode = FormValue(form, "user_code");
  flow->verifyURI = FormValue(form, "verification_uri");
  const int64_t expiresIn = LeadingNumber(FormValue(form, "expires_in"), kDefaultExpiresIn, 0, kMaxExpiresIn);
  // A period of zero would poll without pause: the default instead.
  int64_t interval = LeadingNumber(FormValue(form, "interval"), kDefaultInterval, 0, kMaxInterval);
  if (interval == 0) interval = kDefaultInterval;
  if (flow->deviceCode.empty() || flow->userCode.empty())
    return base::Fail("github device flow: missing device_code or user_code in response");
  flow->expiresAt = Clock::now() + expiresIn * unit;
  flow->interval = interval * unit;

  v1::GitAuthDeviceStartResult r;
  r.set_user_code(flow->userCode);
  r.set_verification_uri(flow->verifyURI);
  r.set_expires_in(static_cast<int32_t>(expiresIn));

  l.lock();
  guard.armed = false;
  starting_ = false;
  startCv_.notify_all();
  // Signed out while the host answered: that sign-in is not wanted any more.
  if (generation != generation_) return base::Fail("the sign-in was cancelled by a sign-out");
  reapLocked();
  if (flow_) retired_.push_back(std::move(flow_));
  flow_ = flow;
  flow->poller = std::thread([this, flow] {
    base::SetThreadName("git.signin");
    pollGitHub(flow);
  });
  return r;
}

void AuthStore::pollGitHub(const std::shared_ptr<deviceFlow>& f) {
  auto end = [&](std::optional<base::Error> err) {
    f->err = std::move(err);
    f->done.store(true);
  };
  const auto unit = opts_.second;
  auto interval = f->interval;
  auto next = Clock::now() + interval;
  for (;;) {
    const auto now = Clock::now();
    if (next > now && f->cancel.WaitFor(next - now)) return end(base::Error("the sign-in was cancelled"));
    if (f->cancel.Raised()) return end(base::Error("the sign-in was cancelled"));
    next = std::max(next + interval, Clock::now());
    if (Clock::now() > f->expiresAt) return end(base::Error("device flow expired"));

    httpc::Request req;
    req.method = "POST";
    req.url = opts_.webURL + "/login/oauth/access_token";
    req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
    req.body = base::EncodeForm(
        Fields{{"client_id", opts_.clientID}, {"device_code", f->deviceCode}, {"grant_type", std::string(kDeviceGrant)}},
        base::FormSpace::kPercent);
    // No request outlives the code it asks about by much.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(f->expiresAt - Clock::now());
    req.timeout = std::clamp(left, std::chrono::milliseconds(200), opts_.requestTimeout);
    req.maxResponseBytes = kMaxAnswer;
    req.stop = &f->cancel;
    auto resp = http_->Do(req);
    if (!resp) continue;  // unreachable or slow: the next tick asks again

    const auto form = ParseForm(resp->body);
    const std::string error = FormValue(form, "error");
    if (error.empty()) {
      const std::string token = FormValue(form, "access_token");
      if (token.empty()) continue;
      auto login = fetchGitHubUsername(token, &f->cancel);
      std::string username = login ? *login : "unknown";
      {
        // The check and the store are one step under the writer lock, which
        // a sign-out takes to cancel: either the sign-out comes after and
        // clears this, or it came before and nothing is stored.
        std::unique_lock l(mu_);
        if (f->cancel.Raised()) return end(base::Error("the sign-in was cancelled"));
        token_ = token;
        username_ = username;
      }
      (void)save();
      f->token = token;
      f->username = std::move(username);
      return end(std::nullopt);
    }
    if (error == "authorization_pending") continue;
    if (error == "slow_down") {
      interval += kSlowDownStep * unit;
      f->interval = interval;
      next = Clock::now() + interval;
      continue;
    }
    if (error == "access_denied") return end(base::Error("user denied authorization"));
    if (error == "expired_token") return end(base::Error("device flow expired"));
    return end(base::Error(base::Format("github: %s", FormValue(form, "error_description"))));
  }
}

v1::GitAuthDeviceFinishResult AuthStore::PollDeviceFlow() const {
  v1::GitAuthDeviceFinishResult r;
  std::lock_guard l(flowMu_);
  if (!flow_) {
    r.set_error("no device flow in progress");
    return r;
  }
  if (!flow_->done.load()) return r;
  if (flow_->err) {
    r.set_error(flow_->err->message());
  } else {
    r.set_complete(true);
    r.set_username(flow_->username);
  }
  return r;
}

base::Status AuthStore::Logout() {
  std::shared_ptr<deviceFlow> flow;
  {
    std::lock_guard l(flowMu_);
    ++generation_;
    flow = flow_;
    if (flow_) retired_.push_back(std::move(flow_));
    flow_.reset();
  }
  {
    std::unique_lock l(mu_);
    if (flow) flow->cancel.Raise();
    token_.clear();
    username_.clear();
  }
  {
    std::lock_guard f(fileMu_);
    (void)::unlink(credPath_.c_str());
  }
  return base::Ok();
}

AuthStore* StoreOf(const Service& svc) {
  // Every store is made by NewAuth, never as a constant object; the service
  // holds it as the runner's read-only view.
  return const_cast<AuthStore*>(dynamic_cast<const AuthStore*>(svc.Auth()));
}

}  // namespace quenlor::git
