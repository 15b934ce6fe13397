#include "agent/internal/integrations/refresh.h"

#include <mutex>
#include <utility>

#include "agent/internal/integrations/oauth.h"
#include "pkg/base/digest.h"
#include "pkg/base/format.h"
#include "pkg/base/hex.h"
#include "pkg/base/json.h"
#include "pkg/base/strings.h"
#include "pkg/httpc/httpc.h"

namespace quenlor::integrations {

namespace {

using Clock = std::chrono::system_clock;
using Fields = std::map<std::string, std::string>;

constexpr int64_t kExpiryMarginSeconds = 300;
constexpr auto kFailureBackoff = std::chrono::seconds(1800);
constexpr size_t kMaxAnswerBytes = 1 << 20;
constexpr auto kRequestTimeout = std::chrono::seconds(20);

std::string FailedKey(const std::string& vault_path, const std::string& provider, const std::string& refresh_token) {
  std::string key = vault_path;
  key.push_back('\0');
  key += provider;
  key.push_back('\0');
  key += base::HexEncode(base::Sha256(refresh_token).substr(0, 8));
  return key;
}

std::string Field(const Fields& f, const std::string& name) {
  auto it = f.find(name);
  return it == f.end() ? std::string() : it->second;
}

int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(Clock::now().time_since_epoch()).count();
}

/// Every non-empty value of top written over base.
Fields Overlay(Fields base, const Fields& top) {
  for (const auto& [k, v] : top) {
    if (!v.empty()) base[k] = v;
  }
  return base;
}

const httpc::Client& DefaultClient() {
  static const httpc::Client client(httpc::Client::Options{.timeout = kRequestTimeout});
  return client;
}

base::Result<Fields> RefreshMCPTokenDirect(const base::Stop& stop, const std::string& refresh_token,
                                           const MCPOAuthRefreshMaterial& mat) {
  if (mat.TokenEndpoint.empty() || mat.ClientID.empty() || refresh_token.empty()) {
    return base::Fail("incomplete refresh material");
  }
  std::vector<std::pair<std::string, std::string>> form = {{"grant_type", "refresh_token"},
                                                           {"refresh_token", refresh_token}};
  if (!mat.Resource.empty()) form.emplace_back("resource", mat.Resource);
  auto tok = MCPPostForm(stop, mat.TokenEndpoint, std::move(form),
                         MCPOAuthClient{mat.ClientID, mat.ClientSecret, mat.AuthMethod});
  if (!tok) return base::Fail(tok.error());
  if (tok->access_token.empty()) return base::Fail("refresh response had no access_token");
  Fields out{{"access_token", tok->access_token}};
  if (!tok->refresh_token.empty()) out["refresh_token"] = tok->refresh_token;
  if (tok->expires_in > 0) out["expires_at"] = std::to_string(UnixNow() + tok->expires_in);
  return out;
}

base::Result<Fields> RequestRefresh(const base::Stop& stop, const httpc::Client& http, const std::string& api_url,
                                    const std::string& device_token, const std::string& provider,
                                    const std::string& refresh_token) {
  std::string base_url = api_url;
  while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
  httpc::Request req;
  req.method = "POST";
  req.url = base_url + "/v1/agent/integrations/" + provider + "/oauth/refresh";
  req.headers.emplace_back("Content-Type", "application/json");
  if (!device_token.empty()) req.headers.emplace_back("Authorization", "Bearer " + device_token);
  req.body = base::EncodeJSON(nlohmann::json{{"refresh_token", refresh_token}});
  req.timeout = kRequestTimeout;
  req.maxResponseBytes = kMaxAnswerBytes;
  req.stop = &stop;
  auto resp = http.Do(req);
  if (!resp) return base::Fail(resp.error());
  if (resp->status != 200) {
    return base::Fail(base::Format("refresh %s: %s returned %d", provider, kControlServerName, resp->status));
  }
  auto doc = base::ParseJSON(resp->body);
  if (!doc) return base::Fail(doc.error());
  Fields out;
  if (doc->is_object()) {
    auto it = doc->find("fields");
    if (it != doc->end() && !it->is_null()) {
      if (!it->is_object()) return base::Fail("refresh answer: \"fields\" is not an object");
      for (const auto& [k, v] : it->items()) {
        if (v.is_null()) continue;
        if (!v.is_string()) return base::Fail(base::Format("refresh answer: field %q is not a string", k));
        out[k] = v.get<std::string>();
      }
    }
  } else if (!doc->is_null()) {
    return base::Fail("refresh answer is not a JSON object");
  }
  return out;
}

}  // namespace

bool BearerExpiring(const Fields& fields, Clock::time_point now) {
  if (Field(fields, "refresh_token").empty()) return false;
  auto at = base::ParseInt(Field(fields, "expires_at"));
  if (!at) return false;
  int64_t now_unix = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  return now_unix + kExpiryMarginSeconds >= *at;
}

bool ApplyRefreshed(Providers& stored, const std::string& provider, const std::string& used, const Fields& fields) {
  auto it = stored.find(provider);
  if (it == stored.end()) return false;
  if (Field(it->second.fields, "refresh_token") != used) return false;
  for (const auto& [k, v] : fields) {
    if (!v.empty()) it->second.fields[k] = v;
  }
  it->second.updatedAt = UnixNow();
  return true;
}

base::Result<Fields> RefreshCred(const base::Stop& stop, httpc::Client* http, const std::string& api_url,
                                 const std::string& device_token, const std::string& provider, const Fields& fields) {
  std::string refresh_token = Field(fields, "refresh_token");
  std::string material = Field(fields, "__mcp_oauth");
  if (!material.empty()) {
    if (auto mat = ParseRefreshMaterial(material)) return RefreshMCPTokenDirect(stop, refresh_token, *mat);
  }
  return RequestRefresh(stop, http ? *http : DefaultClient(), api_url, device_token, provider, refresh_token);
}

struct Refresher::Pending {
  std::string provider;
  std::string used;  ///< the refresh token stored in the vault when the run read it
  Fields fields;
};

std::optional<Fields> Refresher::takeUnsaved(const std::string& key) {
  std::lock_guard lk(mu_);
  auto it = unsaved_.find(key);
  if (it == unsaved_.end()) return std::nullopt;
  return it->second;
}

/// Writes the results, keeping those of a failed write in memory for the
/// next try and forgetting the kept ones that were written.
base::Result<int> Refresher::saveResults(const std::string& vault_path, const std::vector<Pending>& results) {
  int applied = 0;
  auto st = UpdateVault(vault_path, false, [&](Providers& stored) {
    applied = 0;
    for (const auto& r : results) {
      if (ApplyRefreshed(stored, r.provider, r.used, r.fields)) ++applied;
    }
    return applied > 0;
  });
  std::lock_guard lk(mu_);
  for (const auto& r : results) {
    auto key = FailedKey(vault_path, r.provider, r.used);
    if (st) {
      unsaved_.erase(key);
    } else {
      unsaved_[key] = r.fields;
    }
  }
  if (!st) return base::Fail(st.error());
  return applied;
}

base::Result<RefreshRun> Refresher::RefreshExpiring(const base::Stop& stop, const std::string& config_dir,
                                                    const std::string& api_url, const std::string& device_token,
                                                    std::shared_ptr<httpc::Client> http) {
  return RefreshExpiring(stop, config_dir, api_url, device_token, std::move(http), RefreshClock());
}

base::Result<RefreshRun> Refresher::RefreshExpiring(const base::Stop& stop, const std::string& config_dir,
                                                    const std::string& api_url, const std::string& device_token,
                                                    std::shared_ptr<httpc::Client> http, const RefreshClock& clock) {
  RefreshRun run;
  if (api_url.empty()) return run;
  std::lock_guard run_lock(run_mu_);
  const std::string vault_path = config_dir + "/" + std::string(kVaultFile);
  auto vault = LoadVault(vault_path);
  if (!vault) return base::Fail(vault.error());
  const Clock::time_point now = clock ? clock() : Clock::now();
  httpc::Client* client = http.get();

  std::vector<Pending> results;
  for (const auto& [provider, cred] : *vault) {
    if (stop.Raised()) break;
    const std::string stored_token = Field(cred.fields, "refresh_token");
    // New values of an earlier run whose write failed come first: with a
    // rotating refresh token only they still hold a usable one.
    auto kept = stored_token.empty() ? std::nullopt : takeUnsaved(FailedKey(vault_path, provider, stored_token));
    Fields current = kept ? Overlay(cred.fields, *kept) : cred.fields;
    if (!BearerExpiring(current, now)) {
      if (kept) results.push_back({provider, stored_token, *kept});
      continue;
    }
    const std::string key = FailedKey(vault_path, provider, Field(current, "refresh_token"));
    {
      std::lock_guard lk(mu_);
      auto it = failed_at_.find(key);
      if (it != failed_at_.end() && now - it->second < kFailureBackoff) {
        if (kept) results.push_back({provider, stored_token, *kept});
        continue;
      }
    }
    auto fresh = RefreshCred(stop, client, api_url, device_token, provider, current);
    {
      std::lock_guard lk(mu_);
      if (fresh) {
        failed_at_.erase(key);
      } else {
        failed_at_[key] = now;
      }
    }
    if (!fresh) {
      run.failed.push_back(provider);
      if (kept) results.push_back({provider, stored_token, *kept});
      continue;
    }
    results.push_back({provider, stored_token, kept ? Overlay(*kept, *fresh) : *fresh});
  }
  if (results.empty()) return run;
  auto applied = saveResults(vault_path, results);
  if (!applied) return base::Fail(applied.error());
  run.refreshed = *applied;
  return run;
}

SingleRefresh Refresher::RefreshStored(const base::Stop& stop, httpc::Client* http, const std::string& vault_path,
                                       const std::string& api_url, const std::string& device_token,
                                       const std::string& provider, const Fields& stored) {
  SingleRefresh out;
  const std::string stored_token = Field(stored, "refresh_token");
  auto kept = stored_token.empty() ? std::nullopt : takeUnsaved(FailedKey(vault_path, provider, stored_token));
  out.fields = kept ? Overlay(stored, *kept) : stored;
  Fields fresh_values = kept ? *kept : Fields();
  if (BearerExpiring(out.fields, Clock::now())) {
    auto fresh = RefreshCred(stop, http, api_url, device_token, provider, out.fields);
    if (fresh) {
      fresh_values = Overlay(std::move(fresh_values), *fresh);
      out.fields = Overlay(std::move(out.fields), *fresh);
    } else {
      out.refreshed = base::Fail(fresh.error());
    }
  }
  bool any_new = false;
  for (const auto& [k, v] : fresh_values) any_new = any_new || !v.empty();
  if (any_new) {
    auto applied = saveResults(vault_path, {{provider, stored_token, fresh_values}});
    if (!applied) out.written = base::Fail(applied.error());
  }
  return out;
}

void Refresher::RefreshAndLog(const base::Stop& stop, const std::string& config_dir, const std::string& api_url,
                              const std::string& device_token, const base::Logger& log) {
  base::DeadlineStop limit(stop, kRefreshLimit);
  auto run = RefreshExpiring(limit.stop(), config_dir, api_url, device_token);
  if (!run) {
    log.Warn("integrations token refresh failed", {{"err", run.error()}});
    return;
  }
  if (run->refreshed == 0 && run->failed.empty()) return;
  log.Log(run->failed.empty() ? base::Level::Info : base::Level::Warn, "integrations tokens refreshed",
          {{"refreshed", run->refreshed}, {"failed", base::Join(run->failed, ',')}});
}

}  // namespace quenlor::integrations
