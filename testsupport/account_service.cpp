#include "testsupport/account_service.h"

#include <nlohmann/json.hpp>

#include "pkg/base/strings.h"

namespace quenlor::testsupport {
namespace {

using Reply = StandIn::Reply;
using Json = nlohmann::json;

std::string Text(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string Bearer(const StandIn::Request& req) {
  std::string h = req.Header("Authorization");
  return h.starts_with("Bearer ") ? h.substr(7) : std::string();
}

// The query's state value, percent-decoded.
std::string StateOf(const std::string& query) {
  if (!query.starts_with("state=")) return "";
  return base::PercentDecode(query.substr(6)).value_or("");
}

}  // namespace

AccountService::AccountService() {
  server_.Route("*", "/v1/*", [this](const StandIn::Request& req) { return Handle(req); });
}

AccountService::~AccountService() { server_.Stop(); }

std::optional<std::string> AccountService::Code(const std::string& email) const {
  std::lock_guard lock(mu_);
  auto it = codes_.find(email);
  if (it == codes_.end()) return std::nullopt;
  return it->second;
}

void AccountService::SetAccountEmail(const std::string& sent, const std::string& known) {
  std::lock_guard lock(mu_);
  known_[sent] = known;
}

void AccountService::AddProvider(const std::string& provider, const std::string& email) {
  std::lock_guard lock(mu_);
  providers_[provider] = email;
}

std::vector<std::string> AccountService::States() const {
  std::lock_guard lock(mu_);
  return order_;
}

bool AccountService::FinishBrowser(const std::string& state) {
  std::lock_guard lock(mu_);
  auto it = states_.find(state);
  if (it == states_.end()) return false;
  it->second.code = "code-" + std::to_string(next_++);
  return true;
}

std::vector<std::string> AccountService::LoggedOut() const {
  std::lock_guard lock(mu_);
  return logged_out_;
}

std::set<std::string> AccountService::Minters() const {
  std::lock_guard lock(mu_);
  std::set<std::string> out;
  for (const auto& [minter, device] : minters_) out.insert(minter);
  return out;
}

void AccountService::Revoke(const std::string& minter) {
  std::lock_guard lock(mu_);
  minters_.erase(minter);
}

StandIn::Reply AccountService::Handle(const StandIn::Request& req) {
  Json body = Json::parse(req.body, nullptr, /*allow_exceptions=*/false);
  if (body.is_discarded()) body = Json::object();
  const std::string& path = req.path;
  std::lock_guard lock(mu_);
  auto tokens = [&](const std::string& email, bool nested) {
    const int n = next_++;
    std::string access = "access-" + std::to_string(n);
    access_.insert(access);
    Json j = {{"access_token", access}, {"refresh_token", "refresh-" + std::to_string(n)}};
    if (nested) {
      j["user"] = {{"email", email}};
    } else {
      j["email"] = email;
    }
    return Reply::JSON(200, j.dump());
  };

  if (req.method == "POST" && path == "/v1/auth/magic-link") {
    codes_[Text(body, "email")] = std::to_string(100000 + next_++);
    return Reply::JSON(200, "{}");
  }
  if (req.method == "POST" && path == "/v1/auth/verify") {
    const std::string email = Text(body, "email");
    auto it = codes_.find(email);
    if (it == codes_.end() || it->second != Text(body, "code")) {
      return Reply::JSON(401, R"({"error":"invalid code"})");
    }
    codes_.erase(it);
    auto k = known_.find(email);
    return tokens(k == known_.end() ? email : k->second, /*nested=*/true);
  }
  if (req.method == "GET" && path == "/v1/auth/pending") {
    auto it = states_.find(StateOf(req.query));
    return Reply::JSON(200, Json{{"code", it == states_.end() ? "" : it->second.code}}.dump());
  }
  if (req.method == "POST" && path == "/v1/auth/logout") {
    logged_out_.push_back(Text(body, "refresh_token"));
    return Reply::JSON(200, "{}");
  }
  if (path.starts_with("/v1/auth/")) {
    const std::string rest = path.substr(9);
    const size_t slash = rest.find('/');
    if (slash != std::string::npos) {
      const std::string provider = base::PercentDecode(rest.substr(0, slash)).value_or(""),
                        step = rest.substr(slash + 1);
      auto p = providers_.find(provider);
      if (req.method == "GET" && step == "start") {
        if (p == providers_.end()) return Reply::JSON(404, R"({"error":"unknown provider"})");
        const std::string state = "state-" + std::to_string(next_++);
        states_[state] = {provider, ""};
        order_.push_back(state);
        return Reply::JSON(200, Json{{"authUrl", "https://sign-in.test/" + provider + "?state=" + state},
                                     {"state", state}}.dump());
      }
      if (req.method == "POST" && step == "exchange") {
        auto s = states_.find(Text(body, "state"));
        if (p == providers_.end() || s == states_.end() || s->second.provider != provider ||
            s->second.code.empty() || s->second.code != Text(body, "code")) {
          return Reply::JSON(400, R"({"error":"invalid sign-in code"})");
        }
        states_.erase(s);
        return tokens(p->second, /*nested=*/false);
      }
    }
  }
  if (req.method == "DELETE" && path.starts_with("/v1/devices/")) return Reply::JSON(200, "{}");
  if (req.method == "POST" && path == "/v1/hosting/ticket-minters") {
    if (!access_.contains(Bearer(req))) return Reply::JSON(401, R"({"error":"not signed in"})");
    const std::string minter = "minter-" + std::to_string(next_++);
    minters_[minter] = Text(body, "device_id");
    return Reply::JSON(200, Json{{"minter", minter}}.dump());
  }
  if (req.method == "DELETE" && path.starts_with("/v1/hosting/ticket-minters/")) {
    const std::string device = base::PercentDecode(path.substr(27)).value_or("");
    std::erase_if(minters_, [&](const auto& m) { return m.second == device; });
    return Reply::JSON(200, "{}");
  }
  if (req.method == "POST" && path == "/v1/hosting/deploy-tickets/desktop") {
    if (!minters_.contains(Bearer(req))) return Reply::JSON(401, R"({"error":"unknown minter"})");
    return Reply::JSON(200, Json{{"ticket", "ticket-" + std::to_string(next_++)},
                                 {"expires_at", "2030-01-01T00:00:00Z"}}.dump());
  }
  return Reply::JSON(404, R"({"error":"not found"})");
}

}  // namespace quenlor::testsupport
