#include "agent/internal/desktopbusy/heartbeat.h"

#include <algorithm>
#include <charconv>

#include "agent/internal/cloudplan/cloudplan.h"
#include "pkg/base/json.h"
#include "pkg/base/strings.h"

namespace quenlor::desktopbusy {

namespace {

// The most of an answer that is read.
constexpr size_t kMaxAnswer = 4096;

}  // namespace

std::chrono::milliseconds HeartbeatEvery() {
  constexpr std::chrono::milliseconds kDefault = std::chrono::seconds(30);
  if (base::Getenv("QUENLOR_E2E") != "1") return kDefault;
  std::string ms = base::Getenv("QUENLOR_E2E_HEARTBEAT_MS");
  int64_t n = 0;
  auto [end, ec] = std::from_chars(ms.data(), ms.data() + ms.size(), n);
  if (ms.empty() || ec != std::errc() || end != ms.data() + ms.size() || n <= 0) return kDefault;
  return std::chrono::milliseconds(n);
}

std::string HeartbeatURL(std::string_view api_url) {
  while (api_url.ends_with('/')) api_url.remove_suffix(1);
  return std::string(api_url) + "/v1/desktops/heartbeat";
}

std::string BeatBody(const std::vector<std::string>& reasons, int64_t used_bytes,
                     const std::optional<AutomationsPlan>& plan) {
  nlohmann::json body;  // written with its keys sorted
  body["active"] = !reasons.empty();
  body["busy"] = reasons.empty() ? nlohmann::json(nullptr) : nlohmann::json(reasons);
  body["used_bytes"] = used_bytes;
  if (plan) {
    body["automations"] = plan->enabled;
    body["next_wake_at"] = plan->next_wake_at;
  }
  return base::EncodeJSON(body);
}

void DesktopBeat(const base::Stop& stop, const httpc::Client& client, const std::string& url,
                 const std::string& device_token, int64_t used_bytes, const std::vector<std::string>& reasons,
                 cloudplan::Store* plan_record, const base::Logger& log, const AutomationHooks& automations) {
  const bool peer = std::find(reasons.begin(), reasons.end(), "peer") != reasons.end();
  std::optional<AutomationsPlan> plan;
  if (automations.plan) plan = automations.plan();
  // A user at the computer ends the time it was awake for automations alone.
  if (peer && automations.end_wake) automations.end_wake();
  httpc::Request req;
  req.method = "POST";
  req.url = url;
  req.headers = {{"Authorization", "Bearer " + device_token}, {"Content-Type", "application/json"}};
  req.body = BeatBody(reasons, used_bytes, plan);
  req.stop = &stop;
  auto resp = client.Do(req);
  if (!resp) {
    log.Debug("heartbeat failed", {{"err", resp.error()}});
    return;
  }
  if (resp->status != 200) return;
  int64_t storage_gb = 0;
  std::string woke_for;
  // An answer that does not decode leaves every field empty.
  if (auto j = base::ParseJSON(std::string_view(resp->body).substr(0, kMaxAnswer)); j && j->is_object()) {
    storage_gb = base::GetInt(*j, "storage_gb").value_or(0);
    woke_for = base::GetString(*j, "woke_for").value_or("");
  }
  if (plan_record) plan_record->Set(storage_gb);
  if (woke_for == "automation" && !peer && automations.woke) automations.woke();
}

void RunDesktopHeartbeat(const base::Stop& stop, const HeartbeatOptions& opts) {
  const std::string url = HeartbeatURL(opts.api_url);
  httpc::Client::Options copts;
  copts.timeout = opts.request_timeout;
  const httpc::Client client(copts);
  const std::chrono::milliseconds every = opts.every.count() > 0 ? opts.every : HeartbeatEvery();
  auto next = std::chrono::steady_clock::now();
  do {
    DesktopBeat(stop, client, url, opts.device_token, 0, opts.reasons(), opts.plan.get(), opts.log,
                opts.automations);
    next += every;
    auto now = std::chrono::steady_clock::now();
    // Ticks that fell due during a slow beat are dropped, not made up.
    while (next <= now) next += every;
  } while (!stop.WaitFor(next - std::chrono::steady_clock::now()));
}

}  // namespace quenlor::desktopbusy
