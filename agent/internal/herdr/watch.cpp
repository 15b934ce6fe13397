// Session watching: the scan, the follow task of a herdr session, its refreshes and its event subscription.
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <system_error>
#include <thread>

#include "agent/internal/herdr/internal.h"
#include "pkg/base/file.h"
#include "pkg/base/json.h"
#include "pkg/base/platform.h"
#include "pkg/base/strings.h"

namespace quenlor::herdr {

namespace {

using Steady = std::chrono::steady_clock;

constexpr Duration kScanEvery{5000};
constexpr Duration kProgramsEvery{3000};
constexpr Duration kFold{250};
constexpr Duration kQuickSubscription{30000};
constexpr int kMaxQuickFailures = 5;
constexpr size_t kLineQueue = 16;  // lines a reader hands over at most

// The running herdr sessions of a configuration folder.
std::map<std::string, std::string> listSockets(const std::string& dir) {
  std::map<std::string, std::string> out;
  if (dir.empty()) return out;
  if (std::string def = socketPath(dir, ""); isEndpoint(def)) out[""] = def;
  std::string folder = base::JoinPath(dir, "sessions");
  for (const auto& name : base::ListNames(folder).value_or(std::vector<std::string>{})) {
    if (!base::IsDir(base::JoinPath(folder, name))) continue;
    if (std::string sock = socketPath(dir, name); isEndpoint(sock)) out[name] = sock;
  }
  return out;
}

// What one event line asks for.
enum class lineKind { kIgnored, kAnswer, kEvent, kLost, kError };

lineKind classify(const std::string& line, base::Error& err) {
  json v = base::ParseJSON(line).value_or(json(json::value_t::discarded));
  if (v.is_discarded() || !v.is_object()) return lineKind::kIgnored;
  auto id = v.find("id");
  auto event = v.find("event");
  auto error = v.find("error");
  if (id != v.end() && !id->is_null() && !id->is_string()) return lineKind::kIgnored;
  if (event != v.end() && !event->is_null() && !event->is_string()) return lineKind::kIgnored;
  if (error != v.end() && !error->is_null()) {
    if (!error->is_object()) return lineKind::kIgnored;
    auto code = error->find("code");
    auto message = error->find("message");
    if ((code != error->end() && !code->is_null() && !code->is_string()) ||
        (message != error->end() && !message->is_null() && !message->is_string())) {
      return lineKind::kIgnored;
    }
    err = APIError(code != error->end() && code->is_string() ? code->get<std::string>() : "",
                   message != error->end() && message->is_string() ? message->get<std::string>() : "");
    return lineKind::kError;
  }
  if (id != v.end() && id->is_string() && id->get<std::string>() == "sub") return lineKind::kAnswer;
  if (event != v.end() && event->is_string() && event->get<std::string>() == "events_lost") return lineKind::kLost;
  return lineKind::kEvent;
}

// A herdr session's follow loop; returns when the task is to end.
void followHerdr(Watcher::State& w, session& s) {
  const base::Stop& stop = s.stop;
  int quick = 0;
  std::vector<std::string> panes;
  while (!stop.Raised()) {
    auto st = retryRefresh(stop, s.socket, [&]() -> base::Status {
      auto ids = refresh(w, s, stop);
      if (!ids) return base::Fail(ids.error());
      panes = std::move(*ids);
      return base::Ok();
    });
    if (!st) {
      w.log.Debug("herdr: snapshot failed", {{"session", s.name}, {"err", st.error().message()}});
      return;
    }
    auto started = Steady::now();
    auto sub = subscribe(w, s, stop, panes);
    if (stop.Raised()) return;
    auto end = subscriptionEnded(quick, sub.has_value(), std::chrono::duration_cast<Duration>(Steady::now() - started));
    quick = end.quick;
    // A return for a changed set of panes is no failure: subscribe again at
    // once with the new panes.
    if (sub) continue;
    if (end.ends) {
      w.log.Debug("herdr: events keep failing", {{"session", s.name}, {"err", sub.error().message()}});
      return;
    }
    if (stop.WaitFor(w.backOff * quick)) return;
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Reading a subscription

lineReader::~lineReader() {
  {
    std::lock_guard lock(mu);
    done_ = true;
    lines.clear();
    cv.notify_all();
  }
  connStop_.Raise();
  if (reader_.joinable()) reader_.join();
}

base::Status lineReader::Start(const char* threadName) {
  try {
    reader_ = std::thread([this, threadName] {
      base::SetThreadName(threadName);
      run();
    });
  } catch (const std::system_error& e) {
    return base::Fail(std::string("herdr: events reader not started: ") + e.what());
  }
  return base::Ok();
}

void lineReader::run() {
  for (;;) {
    auto line = c_.ReadLine(max_);
    std::unique_lock lock(mu);
    if (!line) {
      if (!line.error().Is(kCleanEOFKind)) err = line.error();
      closed = true;
      cv.notify_all();
      return;
    }
    cv.wait(lock, [&] { return lines.size() < kLineQueue || done_; });
    if (done_) return;
    lines.push_back(std::move(*line));
    cv.notify_all();
  }
}

std::string lineReader::Take() {
  std::string line = std::move(lines.front());
  lines.pop_front();
  cv.notify_all();
  return line;
}

void lineReader::Wake() {
  std::lock_guard lock(mu);
  cv.notify_all();
}

subscriptionEnd subscriptionEnded(int quick, bool panesChanged, Duration lasted) {
  const bool quickly = lasted <= kQuickSubscription;
  if (panesChanged) return {quickly ? quick : 0, false};
  quick = quickly ? quick + 1 : 1;
  return {quick, quick > kMaxQuickFailures};
}

// ---------------------------------------------------------------------------
// Scanning

void scan(Watcher::State& w, const base::Stop& stop) {
  auto herdr = listSockets(w.dir);
  std::vector<std::string> runtime;
  {
    std::lock_guard lock(w.mu);
    runtime = w.coreRuntime;
  }
  auto core = runtime.empty() ? std::map<std::string, std::string>{} : corePipes(runtime);

  std::lock_guard lock(w.mu);
  if (stop.Raised()) return;
  auto start = [&](bool isCore, const std::string& name, const std::string& socket) {
    if (w.sessions.count(socket) > 0) return;
    auto s = std::make_shared<session>();
    s->core = isCore;
    s->name = name;
    s->socket = socket;
    s->stop = stop.Child();
    w.sessions[socket] = s;
    try {
      w.tasks.Go([&w, s] {
        base::SetThreadName("herdr-follow");
        follow(w, s);
      });
    } catch (const std::system_error& e) {
      w.sessions.erase(socket);
      w.log.Warn("herdr: follow task not started", {{"session", name}, {"err", e.what()}});
    }
  };
  for (const auto& [name, socket] : herdr) start(false, name, socket);
  for (const auto& [name, socket] : core) start(true, name, socket);
}

void rescan(Watcher::State& w) {
  std::optional<base::Stop> stop;
  {
    std::lock_guard lock(w.mu);
    stop = w.runStop;
  }
  if (stop) scan(w, *stop);
}

void Watcher::Run(const base::Stop& stop) {
  State& w = *st_;
  {
    std::lock_guard lock(w.mu);
    if (w.dir.empty() && w.coreState.empty() && w.coreRuntime.empty()) return;
    w.runStop = stop;
  }
  scan(w, stop);
  while (!stop.WaitFor(kScanEvery)) scan(w, stop);
  {
    std::lock_guard lock(w.mu);
    for (const auto& [socket, s] : w.sessions) s->stop.Raise();
    w.runStop.reset();
  }
  w.tasks.JoinAll();
}

std::map<std::string, std::string> Watcher::sockets() const { return listSockets(st_->dir); }

std::string Watcher::DefaultSocket() const {
  auto all = sockets();
  auto it = all.find("");
  return it == all.end() ? std::string() : it->second;
}

bool Watcher::Running() const { return !sockets().empty(); }

bool Watcher::CoreRunning() const {
  std::vector<std::string> runtime;
  {
    std::lock_guard lock(st_->mu);
    runtime = st_->coreRuntime;
  }
  return !runtime.empty() && !corePipes(runtime).empty();
}

// ---------------------------------------------------------------------------
// Following

void follow(Watcher::State& w, std::shared_ptr<session> s) {
  if (s->core) {
    followCore(w, s);
  } else {
    followHerdr(w, *s);
  }
  size_t rows = 0;
  {
    std::lock_guard lock(w.mu);
    rows = s->agents.size();
    s->agents.clear();
    s->guess.clear();
    if (auto it = w.sessions.find(s->socket); it != w.sessions.end() && it->second == s) w.sessions.erase(it);
  }
  s->stop.Raise();
  if (rows > 0) w.changed("", "");
}

base::Result<std::vector<std::string>> refresh(Watcher::State& w, session& s, const base::Stop& stop) {
  auto snap = snapshot(stop, s.socket);
  if (!snap) return base::Fail(snap.error());
  auto [rows, ids] = panesOf(w, s, *snap, Clock::now());
  programs(w, s, rows, stop);
  // A stop raised during the lookups leaves rows without their programs:
  // they are not applied.
  if (stop.Raised()) return base::Fail(canceled());
  apply(w, s, std::move(rows));
  std::sort(ids.begin(), ids.end());
  return ids;
}

base::Status subscribe(Watcher::State& w, session& s, const base::Stop& stop, const std::vector<std::string>& panes) {
  const std::string subscribed = base::Join(panes, ' ');
  // The connection's own stop: raised on every way out, which ends the
  // reader's wait on the socket.
  base::Stop connStop = stop.Child();
  auto c = dial(connStop, s.socket);
  if (!c) return base::Fail(c.error());
  if (auto st = send(**c, "sub", "events.subscribe", subscriptions(panes)); !st) return base::Fail(st.error());

  lineReader q(**c, connStop, kMaxEventLine);
  if (auto st = q.Start("herdr-events"); !st) return st;
  auto wake = stop.OnRaise([&] { q.Wake(); });

  auto programsAt = Steady::now() + kProgramsEvery;
  std::optional<Steady::time_point> refreshAt;
  bool answered = false;
  for (;;) {
    std::unique_lock lock(q.mu);
    auto next = refreshAt ? std::min(*refreshAt, programsAt) : programsAt;
    q.cv.wait_until(lock, next, [&] { return stop.Raised() || !q.lines.empty() || q.closed; });
    if (stop.Raised()) return base::Fail(canceled());
    auto now = Steady::now();
    if (refreshAt && now >= *refreshAt) {
      lock.unlock();
      auto ids = refresh(w, s, stop);
      if (!ids) return base::Fail(ids.error());
      if (base::Join(*ids, ' ') != subscribed) return base::Ok();
      refreshAt.reset();
      continue;
    }
    if (!q.lines.empty()) {
      std::string line = q.Take();
      lock.unlock();
      base::Error err;
      switch (classify(line, err)) {
        case lineKind::kIgnored:
          break;
        case lineKind::kError:
          return base::Fail(err);
        case lineKind::kAnswer:
          refreshAt = Steady::now();
          answered = true;
          break;
        case lineKind::kLost:
          return base::Fail("events lost");
        case lineKind::kEvent:
          if (answered && !refreshAt) refreshAt = Steady::now() + kFold;
          break;
      }
      continue;
    }
    if (q.closed) {
      if (q.err) return base::Fail(*q.err);
      return base::Fail("events closed");
    }
    if (now >= programsAt) {
      lock.unlock();
      updatePrograms(w, s, stop);
      programsAt = Steady::now() + kProgramsEvery;
    }
  }
}

}  // namespace quenlor::herdr
