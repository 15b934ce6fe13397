// herdr-core sessions in the watcher: the terminals as rows, the event subscription and the status guess.
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <system_error>
#include <thread>

#include "agent/internal/herdr/internal.h"
#include "agent/internal/term/status.h"
#include "pkg/base/json.h"
#include "pkg/base/platform.h"
#include "pkg/base/strings.h"
#include "pkg/base/utf8.h"

namespace quenlor::herdr {

namespace {

using Steady = std::chrono::steady_clock;

constexpr Duration kListDeadline{5000};
constexpr Duration kGuessEvery{1000};
constexpr Duration kGuessRead{2000};
constexpr Duration kFold{250};
constexpr auto kQuickSubscription = std::chrono::seconds(30);
constexpr int kMaxQuickFailures = 5;
constexpr auto kStillAfter = std::chrono::seconds(3);
constexpr size_t kMaxProgram = 120;

/// herdr-core's names of agent kinds, in the watcher's words.
const std::map<std::string, std::string, std::less<>>& coreKinds() {
  static const std::map<std::string, std::string, std::less<>> kinds{
      {"claude-code", "claude"}, {"codex-cli", "codex"}, {"gemini-cli", "gemini"}, {"cursor-agent", "cursor"}};
  return kinds;
}

bool isKindKey(std::string_view name) {
  const auto& keys = kindKeys();
  return std::find(keys.begin(), keys.end(), name) != keys.end();
}

std::vector<std::string> strings(const json& obj, const char* key) {
  std::vector<std::string> out;
  if (!obj.is_object()) return out;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_array()) return out;
  for (const auto& v : *it) out.push_back(v.is_string() ? v.get<std::string>() : std::string());
  return out;
}

int64_t integer(const json& obj, const char* key) {
  if (!obj.is_object()) return 0;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number()) return 0;
  if (it->is_number_float()) return static_cast<int64_t>(it->get<double>());
  return it->get<int64_t>();
}

/// The member when it is an object; null otherwise (missing, null or of another type).
const json& object(const json& obj, const char* key) {
  static const json null;
  if (!obj.is_object()) return null;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_object()) return null;
  return *it;
}

/// The workspace label of a folder: its last element after cleaning.
std::string folderLabel(std::string cwd) {
  if (cwd.empty()) return "herdr-core";
  std::replace(cwd.begin(), cwd.end(), '\\', '/');
  std::string clean = std::filesystem::path(cwd).lexically_normal().string();
  std::string last = base::PathBase(clean);
  if (last == "/" || last == "." || last.empty()) return "herdr-core";
  return last;
}

std::string cutSuffix(std::string name, std::string_view suffix, size_t longer_than) {
  if (name.size() > longer_than && base::HasSuffix(name, suffix)) name.resize(name.size() - suffix.size());
  return name;
}

}  // namespace

uint64_t fnv1a(std::string_view data) {
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : data) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

std::string progName(std::string_view path) {
  std::string p(path);
  std::replace(p.begin(), p.end(), '\\', '/');
  std::string name = p.empty() ? p : base::PathBase(p);
  if (base::HasPrefix(name, "-")) name.erase(0, 1);
  return cutSuffix(std::move(name), ".exe", 3);
}

bool isInterpreter(std::string_view name) {
  std::string lower = base::ToLower(name);
  return lower == "node" || lower == "bun" || lower == "deno" || base::HasPrefix(lower, "python");
}

std::string scriptName(const std::vector<std::string>& argv) {
  if (argv.empty()) return "";
  std::string prog = progName(argv[0]);
  if (shells().contains(prog)) {
    if (argv.size() > 1 && !base::HasPrefix(argv[1], "-")) return progName(argv[1]);
    return prog;
  }
  if (isInterpreter(prog)) {
    for (size_t i = 1; i < argv.size(); i++) {
      const std::string& a = argv[i];
      if (a == "-m" || base::HasPrefix(a, "-")) continue;
      return cutSuffix(cutSuffix(progName(a), ".js", 2), ".py", 2);
    }
  }
  return prog;
}

std::string coreKind(const json& terminal) {
  const json& status = object(terminal, "status");
  std::string app = stringAt(status, "app");
  if (!app.empty()) {
    auto it = coreKinds().find(app);
    return it != coreKinds().end() ? it->second : app;
  }
  const json& fg = object(terminal, "foreground");
  if (!fg.is_null()) {
    std::string name = scriptName(strings(fg, "argv"));
    if (isKindKey(name)) return name;
  }
  std::string name = scriptName(strings(terminal, "argv"));
  if (isKindKey(name)) return name;
  return "";
}

std::string coreProgram(const json& terminal) {
  std::vector<std::string> argv = strings(object(terminal, "foreground"), "argv");
  if (argv.empty()) return "";
  std::string prog = progName(argv[0]);
  if (shells().contains(prog)) return "";
  argv[0] = prog;
  std::string text = base::Join(argv, ' ');
  if (base::RuneCount(text) > kMaxProgram) text = std::string(base::CutRunes(text, kMaxProgram - 1)) + "…";
  return text;
}

Agent coreAgent(const std::string& session, const std::string& endpoint, const json& terminal) {
  Agent a;
  std::string address = stringAt(terminal, "address");
  std::string cwd = stringAt(terminal, "cwd");
  a.ID = "herdr.hc~" + session + "." + address;
  a.Session = session;
  a.Socket = endpoint;
  a.PaneID = a.TerminalID = a.TabID = address;
  a.Kind = coreKind(terminal);
  a.Workspace = folderLabel(cwd);
  std::string fgCwd = stringAt(object(terminal, "foreground"), "cwd");
  a.Cwd = fgCwd.empty() ? cwd : fgCwd;
  a.WorkspaceID = "hc~" + session + ":" + cwd;
  a.WorkspaceCwd = cwd;
  const json& labels = object(terminal, "labels");
  if (!labels.is_null() && labels.contains("quenlor.title")) {
    a.PaneLabel = stringAt(labels, "quenlor.title");
  } else {
    a.PaneLabel = stringAt(terminal, "name");
  }
  a.TermTitle = stringAt(terminal, "title");
  a.Program = coreProgram(terminal);
  int cols = static_cast<int>(integer(terminal, "cols"));
  int rows = static_cast<int>(integer(terminal, "rows"));
  a.rect = Rect{0, 0, cols, rows, cols, rows};
  const json& status = object(terminal, "status");
  if (!status.is_null()) {
    a.Status = stringAt(status, "state");
    if (a.Status == "error") a.Status = "blocked";
  }
  a.Core = true;
  int64_t created = integer(terminal, "created_ms");
  if (created > 0) a.Seen = Clock::time_point(std::chrono::milliseconds(created));
  bool reported = terminal.is_object() && terminal.contains("reported") && terminal["reported"].is_boolean() &&
                  terminal["reported"].get<bool>();
  a.guessed = !a.Kind.empty() && status.is_null() && !reported;
  return a;
}

base::Status refreshCore(Watcher::State& w, session& s, const base::Stop& stop) {
  auto raw = coreCallDeadline(stop, s.socket, "terminal.list", json::object(), kListDeadline, true, kMaxSnapshotLine);
  if (!raw) return base::Fail(raw.error());
  json result = base::ParseJSON(*raw).value_or(json(json::value_t::discarded));
  if (result.is_discarded()) return base::Fail("herdr-core: the terminal list can't be read");
  std::function<bool(const std::string&, const std::string&)> hide;
  {
    std::lock_guard lock(w.mu);
    hide = w.hide;
  }
  Table fresh;
  auto it = result.is_object() ? result.find("terminals") : result.end();
  if (it != result.end() && it->is_array()) {
    for (const auto& t : *it) {
      if (!t.is_object() || stringAt(t, "state") != "live" || stringAt(t, "address").empty()) continue;
      Agent a = coreAgent(s.name, s.socket, t);
      if (hide && (hide(s.socket, a.WorkspaceID) || hide(s.socket, a.ID))) continue;
      std::string id = a.ID;
      fresh[id] = std::move(a);
    }
  }
  {
    std::lock_guard lock(w.mu);
    for (auto& [id, a] : fresh) {
      if (!a.guessed) continue;
      auto g = s.guess.find(id);
      a.Status = g != s.guess.end() ? g->second.raw : "idle";
    }
    // A guess lives only as long as its agent is a guessed row.
    std::erase_if(s.guess, [&](const auto& entry) {
      auto a = fresh.find(entry.first);
      return a == fresh.end() || !a->second.guessed;
    });
  }
  apply(w, s, std::move(fresh));
  return base::Ok();
}

namespace {

/// One event subscription: the list is read again at once after the
/// answer and 250 ms after the first event of a burst; returns when the
/// subscription ends.
base::Status subscribeCore(Watcher::State& w, session& s, const base::Stop& stop) {
  base::Stop sub = stop.Child();
  struct RaiseOnExit {
    base::Stop& s;
    ~RaiseOnExit() { s.Raise(); }
  } raise{sub};
  auto conn = dial(sub, s.socket);
  if (!conn) return base::Fail(conn.error());
  Conn& c = **conn;
  if (auto st = coreSend(c, 1, "events.subscribe", json::object()); !st) return st;

  // One subscription per session: its lines may be as long as a listing.
  lineReader q(c, sub, kMaxSnapshotLine);
  if (auto st = q.Start("herdr-core-ev"); !st) return st;
  auto onStop = stop.OnRaise([&q] { q.Wake(); });

  std::optional<Steady::time_point> timer;
  for (;;) {
    std::optional<std::string> line;
    bool due = false;
    {
      std::unique_lock lock(q.mu);
      auto ready = [&] { return stop.Raised() || !q.lines.empty() || q.closed || (timer && Steady::now() >= *timer); };
      if (timer) {
        q.cv.wait_until(lock, *timer, ready);
      } else {
        q.cv.wait(lock, ready);
      }
      if (stop.Raised()) return base::Fail(canceled());
      // A due refresh goes first, so that a steady stream of lines never holds it back.
      if (timer && Steady::now() >= *timer) {
        due = true;
      } else if (!q.lines.empty()) {
        line = q.Take();
      } else if (q.closed) {
        if (q.err) return base::Fail(*q.err);
        return base::Fail("herdr-core: events closed");
      }
    }
    if (due) {
      if (auto st = refreshCore(w, s, stop); !st) return st;
      timer.reset();
      continue;
    }
    if (!line) continue;
    json msg = base::ParseJSON(*line).value_or(json(json::value_t::discarded));
    if (!msg.is_object()) continue;
    auto err = msg.find("error");
    auto method = msg.find("method");
    if (method != msg.end() && !method->is_null() && !method->is_string()) continue;
    if (err != msg.end() && !err->is_null()) {
      auto e = coreErrorOf(*err);
      if (!e) continue;
      return base::Fail(std::move(*e));
    }
    if (msg.contains("id")) {  // the answer, whatever its id holds
      timer = Steady::now();
      continue;
    }
    if (method != msg.end() && method->is_string() && method->get<std::string>() == "heartbeat") continue;
    if (!timer) timer = Steady::now() + kFold;
  }
}

}  // namespace

bool guessFrom(Watcher::State& w, session& s, const std::string& id, std::string_view screen, Steady::time_point now) {
  uint64_t h = fnv1a(screen);
  std::string_view text = screen;
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  std::vector<std::string> lines = base::Split(text, '\n');

  std::lock_guard lock(w.mu);
  coreGuess& g = s.guess[id];
  if (g.reads == 0 || h == g.hash) {
    g.streak = 0;
  } else {
    g.streak++;
    g.changed = now;
  }
  g.hash = h;
  g.reads++;
  bool active = g.changed && now - *g.changed < kStillAfter;
  std::string next;
  if (g.streak >= 2 || (g.raw == "working" && active)) {
    next = "working";
  } else if (!active && term::ScreenAsksQuestion(lines)) {
    next = "blocked";
  } else if (g.raw == "working" || g.raw == "done") {
    next = "done";
  } else {
    next = "idle";
  }
  if (next == g.raw) return false;
  g.raw = std::move(next);
  return true;
}

namespace {

/// Guesses the statuses of the session's agents that herdr-core does not
/// report, once a second, until stop is raised or a refresh fails.
void guessCore(Watcher::State& w, session& s, const base::Stop& stop) {
  for (;;) {
    if (stop.WaitFor(kGuessEvery)) return;
    std::vector<Agent> guessed;
    {
      std::lock_guard lock(w.mu);
      for (const auto& [id, a] : s.agents)
        if (a.guessed) guessed.push_back(a);
    }
    bool changed = false;
    std::set<std::string> seen;
    for (const Agent& a : guessed) {
      if (stop.Raised()) return;
      seen.insert(a.ID);
      base::DeadlineStop limit(stop, kGuessRead);
      auto screen = coreRead(limit.stop(), 0, a);
      if (screen && guessFrom(w, s, a.ID, *screen, Steady::now())) changed = true;
    }
    {
      std::lock_guard lock(w.mu);
      std::erase_if(s.guess, [&](const auto& entry) { return !seen.contains(entry.first); });
    }
    if (changed && !refreshCore(w, s, stop)) return;
  }
}

}  // namespace

void followCore(Watcher::State& w, std::shared_ptr<session> s) {
  const base::Stop& stop = s->stop;
  base::Stop guessStop = stop.Child();
  std::thread guess;
  try {
    guess = std::thread([&w, s, guessStop] {
      base::SetThreadName("herdr-core-gs");
      guessCore(w, *s, guessStop);
    });
  } catch (const std::system_error& e) {
    w.log.Warn("herdr-core: the status guess can't start", {{"session", s->name}, {"err", std::string(e.what())}});
    return;
  }
  struct JoinOnExit {
    base::Stop& stop;
    std::thread& t;
    ~JoinOnExit() {
      stop.Raise();
      t.join();
    }
  } join{guessStop, guess};

  int failures = 0;
  while (!stop.Raised()) {
    auto listed = retryRefresh(stop, s->socket, [&] { return refreshCore(w, *s, stop); });
    if (!listed) {
      w.log.Debug("herdr-core: list failed", {{"session", s->name}, {"err", listed.error().message()}});
      return;
    }
    auto started = Steady::now();
    auto st = subscribeCore(w, *s, stop);
    if (stop.Raised()) return;
    if (Steady::now() - started <= kQuickSubscription) {
      failures++;
    } else {
      failures = 1;
    }
    if (failures > kMaxQuickFailures) {
      w.log.Debug("herdr-core: events keep failing",
                  {{"session", s->name}, {"err", st ? std::string() : st.error().message()}});
      return;
    }
    if (stop.WaitFor(w.backOff * failures)) return;
  }
}

}  // namespace quenlor::herdr
