#include "agent/internal/automations/health.h"

#include <netdb.h>

#include <cctype>

#include "agent/internal/automations/text.h"
#include "pkg/base/dial.h"
#include "pkg/base/format.h"
#include "pkg/base/json.h"
#include "pkg/base/strings.h"
#include "pkg/base/url.h"
#include "pkg/base/utf8.h"
#include "pkg/httpc/httpc.h"

namespace quenlor::automations {

namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;
using std::chrono::steady_clock;

constexpr auto kHTTPTimeout = 10s;
constexpr auto kTCPTimeout = 10s;
constexpr size_t kMaxHealthBody = 1048576;
constexpr auto kCheckClockMin = std::chrono::seconds(checkClockMinSec);

// Rounds half away from zero, as the summaries and data count time.
template <typename To>
To RoundTo(nanoseconds d) {
  const nanoseconds unit = To(1);
  nanoseconds half = unit / 2;
  auto n = d >= nanoseconds::zero() ? (d + half) / unit : -((-d + half) / unit);
  return To(n);
}

// The words a failed dial is reported with: "canceled", "timed out after
// 10s", "lookup <host>: <the resolver's words>" or the connect's errno text.
base::Error DialFailure(const base::Error& e, const std::string& host) {
  if (e.Is(base::kDialCanceled)) return base::Error("canceled");
  if (e.Is(base::kDialTimeout)) {
    if (e.Is(base::kDialLookup))
      return base::Error(base::Format("lookup %s: timed out after %s", host, base::FormatDuration(kTCPTimeout)));
    return base::Error(base::Format("timed out after %s", base::FormatDuration(kTCPTimeout)));
  }
  const base::Error* lookup = e.Find(base::kDialNoHost);
  if (!lookup) lookup = e.Find(base::kDialLookup);
  if (lookup) {
    std::string why = gai_strerror(lookup->code());
    if (!why.empty()) why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
    return base::Error(base::Format("lookup %s: %s", host, why));
  }
  if (const base::Error* c = e.Find(base::kDialConnect)) return base::ErrnoError(c->code());
  return e;
}

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

bool ValidMethod(std::string_view m) {
  if (m.empty()) return false;
  for (char c : m) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

}  // namespace

base::Error errCheckUnknown() { return base::Error("check unavailable").WithKind(std::string(kCheckUnknown)); }

// --- the health record ---

Health::Health(std::string name, bool down, Time down_since)
    : name_(std::move(name)), down_(down), down_since_(down_since) {}

Health::Health(Health&& other) noexcept {
  std::lock_guard lock(other.mu_);
  name_ = std::move(other.name_);
  down_ = other.down_;
  down_since_ = other.down_since_;
}

bool Health::down() const {
  std::lock_guard lock(mu_);
  return down_;
}

Time Health::downSince() const {
  std::lock_guard lock(mu_);
  return down_since_;
}

void Health::observe(bool ok, std::string detail, Time now, const EmitFunc& emit, const nlohmann::ordered_json& extra) {
  std::lock_guard lock(mu_);
  if (ok != down_) return;  // no transition
  // The data's keys go out in ascending order, as every watcher writes them.
  nlohmann::json data = nlohmann::json::object();
  data["detail"] = detail;
  if (extra.is_object())
    for (auto it = extra.begin(); it != extra.end(); ++it) data[it.key()] = nlohmann::json(*it);
  Event ev;
  ev.Text = detail;
  if (!ok) {
    down_ = true;
    down_since_ = now;
    data["status"] = "down";
    ev.Kind = "down";
    ev.Summary = name_ + " is down: " + oneLine(detail);
  } else {
    // A down state without a known start counts no down time.
    auto down_for = down_since_ == Time{} ? std::chrono::seconds(0) : RoundTo<std::chrono::seconds>(now - down_since_);
    down_ = false;
    down_since_ = Time{};
    data["status"] = "recovered";
    data["downForSec"] = static_cast<int64_t>(down_for.count());
    ev.Kind = "recovered";
    ev.Summary = base::Format("%s back up after %s", name_, humanDur(down_for));
  }
  ev.Data = base::EncodeJSON(data);
  if (emit) emit(std::move(ev));
}

Health restoredHealth(const Automation& a) {
  bool down = a.St.Down;
  Time since = down && a.St.DownSince > 0 ? FromUnixMs(a.St.DownSince) : Time{};
  return Health(a.Name, down, since);
}

std::string humanDur(nanoseconds d) {
  if (d < 60s) return base::Format("%ds", std::chrono::duration_cast<std::chrono::seconds>(d).count());
  if (d < 1h) return base::Format("%dm", std::chrono::duration_cast<std::chrono::minutes>(d).count());
  auto h = std::chrono::duration_cast<std::chrono::hours>(d);
  auto m = std::chrono::duration_cast<std::chrono::minutes>(d - h);
  std::string mm = std::to_string(m.count());
  if (mm.size() < 2) mm = "0" + mm;
  return base::Format("%dh%sm", h.count(), mm);
}

// --- the check clock ---

std::optional<CheckClock> newCheckClock(std::chrono::seconds every, const Automation& a,
                                        std::function<void(int64_t unix_ms)> store) {
  if (!store || every < kCheckClockMin) return std::nullopt;
  CheckClock c;
  c.id = a.ID;
  c.every = every;
  if (a.St.LastCheckAt > 0) c.last = FromUnixMs(a.St.LastCheckAt);
  c.store = std::move(store);
  return c;
}

nanoseconds firstWait(const CheckClock* clock, Time now) {
  if (!clock || clock->last == Time{}) return nanoseconds::zero();
  if (clock->last > now) return clock->every;
  nanoseconds left = clock->last + clock->every - now;
  return left > nanoseconds::zero() ? left : nanoseconds::zero();
}

void mark(CheckClock* clock, Time now) {
  if (!clock) return;
  clock->last = now;
  if (clock->store) clock->store(UnixMs(now));
}

// --- the loop ---

base::Status runHealth(const base::Stop& stop, const Automation& a, std::chrono::seconds every, CheckClock* clock,
                       const CheckFunc& check, const EmitFunc& emit, const Clock& clk) {
  Health h = restoredHealth(a);
  if (!clk.Sleep(stop, firstWait(clock, clk.Now()))) return base::Ok();
  for (;;) {
    base::Result<std::string> r = check(stop);
    mark(clock, clk.Now());
    if (stop.Raised()) return base::Ok();
    if (r)
      h.observe(true, *r, clk.Now(), emit);
    else if (!r.error().Is(kCheckUnknown))
      h.observe(false, r.error().message(), clk.Now(), emit);
    if (!clk.Sleep(stop, every)) return base::Ok();
  }
}

// --- the checks ---

base::Result<std::string> checkHTTP(const base::Stop& stop, const Source& s) {
  std::string method = s.Method.empty() ? "GET" : Upper(s.Method);
  if (!ValidMethod(method)) return base::Fail(base::Format("invalid method %q", method));
  if (auto u = base::ParseURL(s.URL); !u)
    return base::Fail(base::Format("invalid URL %s: %s", httpc::RedactURL(s.URL), u.error().message()));

  httpc::Request req;
  req.method = method;
  req.url = s.URL;
  req.headers = {{"User-Agent", "Quenlor-Automations/1"}};
  req.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(
      s.TimeoutSec > 0 ? std::chrono::seconds(s.TimeoutSec) : std::chrono::seconds(kHTTPTimeout));
  // A longer body is judged by its start; so is one that breaks off.
  req.maxResponseBytes = kMaxHealthBody;
  req.keepPartialBody = true;
  req.stop = &stop;

  httpc::Client client;
  auto start = steady_clock::now();
  auto resp = client.Do(req);
  auto latency = RoundTo<std::chrono::milliseconds>(steady_clock::now() - start);
  if (!resp) return base::Fail(base::Errorf("request failed: %w", resp.error()));

  int status = resp->status;
  if (s.ExpectStatus <= 0) {
    if (status < 200 || status > 399) return base::Fail(base::Format("HTTP %d", status));
  } else if (status != s.ExpectStatus) {
    return base::Fail(base::Format("HTTP %d (expected %d)", status, s.ExpectStatus));
  }
  if (!s.BodyContains.empty() && resp->body.find(s.BodyContains) == std::string::npos)
    return base::Fail(base::Format("response body doesn't contain %q", s.BodyContains));
  return base::Format("HTTP %d in %s", status, base::FormatDuration(latency));
}

base::Result<std::string> checkTCP(const base::Stop& stop, const Source& s) {
  std::string port = std::to_string(s.Port);
  std::string addr = (s.Host.find(':') != std::string::npos ? "[" + s.Host + "]" : s.Host) + ":" + port;
  auto fd = base::DialTCP(s.Host, s.Port, {.stop = &stop, .deadline = steady_clock::now() + kTCPTimeout});
  if (!fd) return base::Fail(base::Errorf("can't connect to %s: %w", addr, DialFailure(fd.error(), s.Host)));
  return addr + " is open";
}

}  // namespace quenlor::automations
