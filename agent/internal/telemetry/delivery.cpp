// Batch delivery: every upload body is first pinned to disk ("pinned.json")
// and only then sent, on the websocket when there is a sender and by HTTPS
// otherwise; the answer maps onto one Outcome, may arm a back-off and may
// carry the service's settings.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "agent/internal/netclock/netclock.h"
#include "agent/internal/telemetry/uploader.h"
#include "pkg/base/digest.h"
#include "pkg/base/format.h"
#include "pkg/base/hex.h"
#include "pkg/base/json.h"
#include "pkg/base/rfc3339.h"
#include "pkg/base/platform.h"
#include "pkg/base/strings.h"
#include "pkg/httpc/httpc.h"

namespace quenlor::telemetry {
namespace {

using namespace std::chrono_literals;

constexpr size_t kMaxEvents = 200;
constexpr size_t kMaxBody = 262144;
constexpr size_t kMaxAnswer = 65536;

/// A stop raised by the parent or after the limit, whichever comes first.
class TimedStop {
 public:
  TimedStop(const base::Stop& parent, std::chrono::nanoseconds limit) : stop_(parent.Child()) {
    timer_ = std::thread([s = stop_, limit] {
      base::SetThreadName("telemetry.limit");
      s.WaitFor(limit);
      s.Raise();
    });
  }
  ~TimedStop() {
    stop_.Raise();
    timer_.join();
  }
  const base::Stop& stop() const { return stop_; }

 private:
  base::Stop stop_;
  std::thread timer_;
};

std::string SHA256Hex(std::string_view data) { return base::HexEncode(base::Sha256(data)); }

bool RefusedStatus(int s) {
  return s == 402 || (s >= 405 && s <= 407) || (s >= 409 && s <= 412) || (s >= 414 && s <= 428) ||
         (s >= 430 && s <= 499);
}

bool WSAnswered(int s) { return s == 200 || s == 400 || s == 413 || s == 429 || (s >= 500 && s <= 599); }

}  // namespace

std::pair<std::optional<std::string>, size_t> nextBody(const std::vector<Event>& events, size_t from,
                                                       const Client& client) {
  if (from >= events.size()) return {std::nullopt, 0};
  size_t n = std::min(kMaxEvents, events.size() - from);
  // Each event is encoded alone, so that one that cannot be encoded is left
  // out by itself and the halving below needs no re-encoding.
  std::vector<std::optional<std::string>> enc(n);
  for (size_t i = 0; i < n; ++i) {
    try {
      enc[i] = EncodeEvent(events[from + i]);
    } catch (...) {
    }
  }
  const std::string prefix = "{\"client\":" + EncodeClient(client) + ",\"events\":[";
  const std::string suffix = "]}";
  for (;;) {
    size_t size = prefix.size() + suffix.size(), count = 0;
    for (size_t i = 0; i < n; ++i) {
      if (!enc[i]) continue;
      size += enc[i]->size() + (count ? 1 : 0);
      ++count;
    }
    if (size <= kMaxBody) {
      if (count == 0) return {std::nullopt, n};
      std::string body;
      body.reserve(size);
      body += prefix;
      bool first = true;
      for (size_t i = 0; i < n; ++i) {
        if (!enc[i]) continue;
        if (!first) body += ',';
        first = false;
        body += *enc[i];
      }
      body += suffix;
      return {std::move(body), n};
    }
    if (n == 1) return {std::nullopt, 1};
    n /= 2;
  }
}

std::chrono::nanoseconds retryAfter(std::string_view text) {
  text = base::TrimSpace(text);
  if (text.empty()) return 0ns;
  if (auto secs = base::ParseUint(text); secs && *secs > 0)
    return std::chrono::seconds(static_cast<int64_t>(std::min<unsigned long long>(*secs, 1ull << 40)));
  if (auto date = netclock::ParseHTTPDate(text))
    return std::chrono::duration_cast<std::chrono::nanoseconds>(*date - std::chrono::system_clock::now());
  return 0ns;
}

std::string refusedLine(int count, std::string_view body) {
  return base::Format("%d %s\n", count, SHA256Hex(body));
}

int readRefused(const std::string& path, std::string_view pinned) {
  auto data = base::ReadFile(path, 4096);
  if (!data) return 0;
  std::vector<std::string> fields;
  std::string cur;
  for (char c : *data) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      if (!cur.empty()) fields.push_back(std::move(cur));
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) fields.push_back(std::move(cur));
  if (fields.size() != 2 || fields[1] != SHA256Hex(pinned)) return 0;
  auto n = base::ParseUint(fields[0]);
  if (!n) return 0;
  return static_cast<int>(std::min<unsigned long long>(*n, 5));
}

bool Uploader::flushQueue(const base::Stop& stop) {
  if (!sendPinned(stop)) return false;
  for (;;) {
    std::vector<Event> inflight;
    {
      std::lock_guard lock(mu_);
      if (disabled_) return false;
      if (queue_.empty()) return true;
      size_t n = std::min(kMaxEvents, queue_.size());
      inflight.assign(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(n));
      queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(n));
      unpinned_ = inflight;
    }
    const Client client = client_;
    auto [count, verdict] = sendEvents(
        stop, inflight,
        [&](size_t k) {
          {
            std::lock_guard lock(mu_);
            unpinned_.assign(inflight.begin() + static_cast<std::ptrdiff_t>(std::min(k, inflight.size())),
                             inflight.end());
          }
          persistLocked();
        },
        client);
    {
      std::lock_guard lock(mu_);
      unpinned_.clear();
      if (verdict == Verdict::retryLater && count < inflight.size()) {
        queue_.insert(queue_.begin(), std::make_move_iterator(inflight.begin() + static_cast<std::ptrdiff_t>(count)),
                      std::make_move_iterator(inflight.end()));
        trimLocked();
      }
    }
    if (verdict != Verdict::done) return false;
  }
}

std::pair<size_t, Uploader::Verdict> Uploader::sendEvents(const base::Stop& stop, const std::vector<Event>& events,
                                                          const std::function<void(size_t)>& pinned,
                                                          const Client& client) {
  size_t handled = 0;
  while (handled < events.size()) {
    auto [body, n] = nextBody(events, handled, client);
    const size_t next = handled + std::max<size_t>(n, 1);
    if (!body) {
      handled = next;  // these cannot be sent at all
      continue;
    }
    base::Status st;
    {
      std::lock_guard plock(persist_mu_);
      st = setPinned(*body);
      if (st) {
        pinned(next);
        handled = next;
      }
    }
    if (!st) {
      armBackoff(0ns, "can't store the batch: " + st.error().message());
      return {handled, Verdict::retryLater};
    }
    Outcome o = postPinned(stop, *body);
    if (o == Outcome::deferred) return {handled, Verdict::retryLater};
    {
      std::lock_guard plock(persist_mu_);
      (void)setPinned(std::nullopt);
    }
    if (o == Outcome::switchedOff) return {events.size(), Verdict::switchedOff};
    if (o == Outcome::abandoned) return {handled, Verdict::retryLater};
  }
  return {handled, Verdict::done};
}

base::Status Uploader::setPinned(std::optional<std::string> body) {
  unlink(path("pinned.refused").c_str());
  if (body) {
    if (auto st = base::WriteFileAtomic(path("pinned.json"), *body, 0600); !st) return st;
    std::lock_guard lock(mu_);
    pinned_ = std::move(body);
    pinned_at_ = std::chrono::system_clock::now();
    pin_refused_ = 0;
    return base::Ok();
  }
  {
    std::lock_guard lock(mu_);
    pinned_.reset();
    pin_refused_ = 0;
  }
  const std::string file = path("pinned.json");
  if (unlink(file.c_str()) != 0 && errno != ENOENT) return base::Fail(base::PathError("remove", file, errno));
  return base::Ok();
}

bool Uploader::sendPinned(const base::Stop& stop) {
  std::optional<std::string> body;
  std::chrono::system_clock::time_point at;
  {
    std::lock_guard lock(mu_);
    body = pinned_;
    at = pinned_at_;
  }
  if (!body) return true;
  auto clear = [this] {
    std::lock_guard plock(persist_mu_);
    (void)setPinned(std::nullopt);
  };
  const auto age = std::chrono::system_clock::now() - at;
  if (age > std::chrono::seconds(518400)) {
    auto hours = std::chrono::round<std::chrono::hours>(age);
    log_.Debug("telemetry: dropping an unanswered batch", {{"age", std::chrono::nanoseconds(hours)}});
    clear();
    return true;
  }
  switch (postPinned(stop, *body)) {
    case Outcome::deferred:
      return false;
    case Outcome::switchedOff:
    case Outcome::abandoned:
      clear();
      return false;
    default:
      clear();
      return true;
  }
}

Outcome Uploader::postPinned(const base::Stop& stop, const std::string& body) {
  Outcome o = post(stop, body);
  if (o != Outcome::serverError) return o;
  int count;
  {
    std::lock_guard lock(mu_);
    count = ++pin_refused_;
  }
  if (count > 4) {
    log_.Warn("telemetry: the server keeps refusing a batch; dropped", {{"refusals", count}, {"bytes", body.size()}});
    return Outcome::abandoned;
  }
  (void)base::WriteFileAtomic(path("pinned.refused"), refusedLine(count, body), 0600);
  return Outcome::deferred;
}

Outcome Uploader::post(const base::Stop& stop, const std::string& body) {
  WSSender ws;
  {
    std::lock_guard lock(mu_);
    ws = ws_;
  }
  if (ws) {
    base::Result<WSAck> ack;
    {
      TimedStop limit(stop, 10s);
      ack = ws(limit.stop(), body);
    }
    if (ack) {
      if (WSAnswered(ack->status))
        return result(ack->status, ack->body,
                      ack->retry_after_secs > 0 ? std::to_string(ack->retry_after_secs) : std::string());
      log_.Debug("telemetry ack with an unexpected status; using HTTP", {{"status", ack->status}});
    } else if (stop.Raised()) {
      return Outcome::deferred;
    }
  }

  std::string base_url = opt_.api_url;
  while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
  // An address that is no http(s) one (a ws:// API address, a typo) fails
  // as an exchange: the batch waits out a back-off instead of being lost.
  httpc::Request req;
  req.method = "POST";
  req.url = base_url + "/v1/telemetry";
  req.headers.emplace_back("Content-Type", "application/json");
  if (!opt_.device_token.empty()) req.headers.emplace_back("Authorization", "Bearer " + opt_.device_token);
  req.body = body;
  req.timeout = 20s;
  req.maxResponseBytes = 1u << 20;
  req.stop = &stop;
  auto resp = http_->Do(req);
  if (!resp) {
    armBackoff(0ns, resp.error().message());
    return Outcome::deferred;
  }
  std::string answer = resp->body.substr(0, std::min(resp->body.size(), kMaxAnswer));
  const std::string hint = resp->Header("Retry-After");
  const int status = resp->status;
  if (status == 401 || status == 403 || status == 404) {
    if (++gone_n_ > 2) {
      armBackoff(retryAfter(hint), base::Format("status %d; batch dropped", status));
      return Outcome::abandoned;
    }
  } else {
    gone_n_ = 0;
  }
  return result(status, answer, hint);
}

Outcome Uploader::result(int status, std::string_view body, std::string_view retry_after) {
  if (status == 200) {
    backoff_n_ = 0;
    gone_n_ = 0;
    return applyConfig(std::string(body)) ? Outcome::switchedOff : Outcome::sent;
  }
  if (status == 400 || status == 413) {
    log_.Debug("telemetry batch rejected; dropped", {{"status", status}});
    return Outcome::dropped;
  }
  if (RefusedStatus(status)) {
    log_.Debug("telemetry batch refused; dropped", {{"status", status}});
    return Outcome::dropped;
  }
  armBackoff(retryAfter(retry_after), base::Format("status %d", status));
  if (status == 500 || status == 501 || (status >= 505 && status <= 599)) return Outcome::serverError;
  return Outcome::deferred;
}

void Uploader::armBackoff(std::chrono::nanoseconds hint, const std::string& why) {
  // The generator itself on the heap: the agent's commands run from a module
  // loaded at run time, whose thread-local data has to stay small.
  thread_local auto rng = std::make_unique<std::mt19937_64>(std::random_device{}());
  auto jitter = [&](std::chrono::nanoseconds below, bool inclusive) {
    int64_t top = below.count();
    if (top <= 0) return 0ns;
    std::uniform_int_distribution<int64_t> dist(0, inclusive ? top : top - 1);
    return std::chrono::nanoseconds(dist(*rng));
  };
  const int n = backoff_n_++;
  std::chrono::nanoseconds d = 30s * (int64_t{1} << std::min(n, 10));
  d = std::min<std::chrono::nanoseconds>(d, 30min);
  d += jitter(d / 4, false);
  if (d < hint) {
    d = std::min<std::chrono::nanoseconds>(hint, 6h);
    d += jitter(d / 10, true);
  }
  backoff_until_ = Clock::now() + d;
  log_.Debug("telemetry upload deferred",
             {{"why", why}, {"retry_in", std::chrono::nanoseconds(std::chrono::round<std::chrono::seconds>(d))}});
}

bool Uploader::applyConfig(const std::string& response) {
  auto parsed = base::ParseJSON(response);
  if (!parsed || !parsed->is_object()) return false;
  const nlohmann::json& j = *parsed;
  std::optional<bool> enabled;
  std::optional<std::map<std::string, double, std::less<>>> sample;
  int64_t flush = 0;
  if (const auto* m = base::GetMember(j, "enabled"); m && !m->is_null()) {
    if (!m->is_boolean()) return false;
    enabled = m->get<bool>();
  }
  if (const auto* m = base::GetMember(j, "sample"); m && !m->is_null()) {
    if (!m->is_object()) return false;
    sample.emplace();
    for (const auto& [k, v] : m->items()) {
      if (v.is_null()) continue;
      if (!v.is_number()) return false;
      (*sample)[k] = v.get<double>();
    }
  }
  if (const auto* m = base::GetMember(j, "flush_secs"); m && !m->is_null()) {
    auto v = base::GetInt(j, "flush_secs");
    if (!v) return false;
    flush = *v;
  }
  if (const auto* m = base::GetMember(j, "accepted"); m && !m->is_null() && !base::GetInt(j, "accepted")) return false;

  bool was_on;
  {
    std::lock_guard lock(mu_);
    if (sample) sample_ = std::move(*sample);
    if (flush > 0) flush_secs_ = static_cast<int>(std::clamp<int64_t>(flush, 10, 3600));
    was_on = !disabled_;
    if (enabled) disabled_ = !*enabled;
    if (enabled == false) {
      queue_.clear();
      pinned_.reset();
      pin_refused_ = 0;
    }
  }
  if (enabled == false) {
    if (was_on) {
      log_.Info("telemetry disabled by server (account opt-out or kill switch)");
      last_recheck_ = Clock::now();
    }
    const std::string since = base::FormatRFC3339(std::chrono::system_clock::now(), base::TimeZone::kUTC);
    (void)base::WriteFileAtomic(path("disabled"), since + "\n", 0600);
    unlink(path("queue.jsonl").c_str());
    unlink(path("pinned.json").c_str());
    unlink(path("pinned.refused").c_str());
    clearSpool();
    return true;
  }
  if (enabled == true && !was_on) {
    log_.Info("telemetry re-enabled by server");
    unlink(path("disabled").c_str());
  }
  return false;
}

void Uploader::recheck(const base::Stop& stop) {
  last_recheck_ = Clock::now();
  std::string body = "{\"client\":" + EncodeClient(client_) + ",\"events\":[]}";
  (void)post(stop, body);
}

}  // namespace quenlor::telemetry
