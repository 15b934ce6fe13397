// herdr's socket protocol: places, the endpoint test, the dial, one call, the bounded retry and the program search.
#include <errno.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "agent/internal/herdr/internal.h"
#include "pkg/base/file.h"
#include "pkg/base/json.h"
#include "pkg/base/platform.h"
#include "pkg/base/process.h"
#include "pkg/base/strings.h"

namespace quenlor::herdr {

namespace {

constexpr size_t kReadChunk = 64u << 10;  // the most one read adds to the buffer
constexpr std::string_view kCanceledKind = "canceled";

/// The error of a socket operation's errno, with the wire's kinds.
base::Error wireError(int err) {
  switch (err) {
    case ETIMEDOUT:
    case EAGAIN:
      return base::Error("i/o timeout").WithKind(std::string(kTimeoutKind));
    case ECANCELED:
      return base::Error("canceled").WithKind(std::string(kCanceledKind));
    case ECONNRESET:
      return base::Error("connection reset by peer").WithKind(std::string(kResetKind));
    case EPIPE:
      return base::Error("broken pipe").WithKind(std::string(kResetKind));
    default:
      return base::ErrnoError(err);
  }
}

/// The first error in err's chain whose kind starts with prefix.
const base::Error* findPrefix(const base::Error& err, std::string_view prefix) {
  for (const base::Error* e = &err; e; e = e->cause())
    if (e->kind().starts_with(prefix)) return e;
  return nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------
// Errors

base::Error APIError(std::string_view code, std::string_view message) {
  return base::Error("herdr: " + std::string(code) + ": " + std::string(message))
      .WithKind(std::string(kAPIErrorKind) + std::string(code));
}

bool IsAPIError(const base::Error& err) { return findPrefix(err, kAPIErrorKind) != nullptr; }

std::string APIErrorCode(const base::Error& err) {
  const base::Error* e = findPrefix(err, kAPIErrorKind);
  return e ? std::string(e->kind().substr(kAPIErrorKind.size())) : std::string();
}

bool transient(const base::Error& err) { return err.Is(kEOFKind) || err.Is(kTimeoutKind) || err.Is(kResetKind); }

// ---------------------------------------------------------------------------
// Places and programs

std::string ConfigDir() {
  std::vector<std::string> candidates;
  if (std::string d = base::Getenv("HERDR_CONFIG_DIR"); !d.empty()) candidates.push_back(d);
  if (std::string x = base::Getenv("XDG_CONFIG_HOME"); !x.empty()) {
    candidates.push_back(base::JoinPath(x, "herdr"));
  } else if (std::string h = base::Getenv("HOME"); !h.empty()) {
    candidates.push_back(base::JoinPath(h, ".config/herdr"));
  }
  if (candidates.empty()) return "";
  for (const auto& c : candidates)
    if (base::IsDir(c)) return c;
  return candidates.back();
}

std::string socketPath(const std::string& dir, const std::string& session) {
  if (session.empty()) return base::JoinPath(dir, "herdr.sock");
  return base::JoinPath(base::JoinPath(base::JoinPath(dir, "sessions"), session), "herdr.sock");
}

bool isEndpoint(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
  auto addr = notify::sock::Address(path);
  if (!addr) return false;
  // A probe: a stale socket refuses at once; a live one accepts (or has a
  // full queue, which still means someone listens).
  auto fd = notify::sock::Dial(*addr, std::chrono::steady_clock::now() + Duration(200));
  return fd.has_value() || fd.error() == ETIMEDOUT;
}

base::Result<std::string> Binary() {
  if (auto p = base::LookPath("herdr", base::Getenv("PATH"))) return *p;
  std::vector<std::string> files = {"/opt/homebrew/bin/herdr", "/usr/local/bin/herdr",
                                    "/home/linuxbrew/.linuxbrew/bin/herdr"};
  if (auto home = base::HomeDir(); home && !home->empty()) {
    files.push_back(base::JoinPath(*home, ".local/bin/herdr"));
    files.push_back(base::JoinPath(*home, ".cargo/bin/herdr"));
  }
  for (const auto& f : files)
    if (base::FileExists(f) && !base::IsDir(f)) return f;
  return base::Fail("herdr isn't installed on this computer");
}

// ---------------------------------------------------------------------------
// The connection

base::Error endOfStream(bool clean) {
  base::Error eof = base::Error(clean ? "EOF" : "unexpected EOF").WithKind(std::string(kEOFKind));
  if (!clean) return eof;
  return base::Error("EOF", std::move(eof)).WithKind(std::string(kCleanEOFKind));
}

Conn::Conn(notify::sock::Fd fd, const base::Stop& stop) : waiter_(stop), c_(std::move(fd), &waiter_) {}

Conn::~Conn() = default;

void Conn::consume(size_t n) {
  start_ += n;
  if (start_ >= buf_.size()) {
    std::string().swap(buf_);
    start_ = 0;
  }
}

base::Status Conn::fill() {
  if (start_ > 0 && start_ > buf_.size() / 2) {
    buf_.erase(0, start_);
    start_ = 0;
  }
  for (;;) {
    size_t old = buf_.size();
    buf_.resize(old + kReadChunk);
    ssize_t n = ::recv(c_.fd(), buf_.data() + old, kReadChunk, 0);
    int e = errno;
    buf_.resize(old + (n > 0 ? static_cast<size_t>(n) : 0));
    if (n > 0) return base::Ok();
    if (n == 0) {
      eof_ = true;
      return base::Ok();
    }
    if (e == EINTR) continue;
    if (e != EAGAIN && e != EWOULDBLOCK) return base::Fail(wireError(e));
    std::optional<std::chrono::steady_clock::time_point> deadline;
    if (deadline_ != std::chrono::steady_clock::time_point::max()) deadline = deadline_;
    switch (waiter_.Wait(c_.fd(), POLLIN, deadline)) {
      case base::Wake::kReady:
        continue;
      case base::Wake::kStopped:
        return base::Fail(wireError(ECANCELED));
      case base::Wake::kTimedOut:
        return base::Fail(wireError(ETIMEDOUT));
      case base::Wake::kFailed:
        return base::Fail(wireError(errno));
    }
  }
}

base::Result<std::string> Conn::ReadLine(size_t max) {
  if (max != linesMax_ && lines_.pending() == 0 && !lines_.ended()) {
    // The limit counts the line feed; the splitter's does not.
    lines_ = base::LineSplitter(max > 0 ? max - 1 : 0, base::LongLine::kStop);
    linesMax_ = max;
  }
  std::optional<std::string> line;
  const auto take = [&line](std::string_view l) {
    line.emplace(l);
    return true;
  };
  for (;;) {
    const size_t nl = buf_.find('\n', start_);
    const size_t n = (nl == std::string::npos ? buf_.size() : nl + 1) - start_;
    const bool going = lines_.Add(std::string_view(buf_).substr(start_, n), take);
    consume(n);
    if (!going) return base::Fail("herdr: line too long");
    if (line) {
      if (!line->empty() && line->back() == '\r') line->pop_back();
      return std::move(*line);
    }
    if (eof_) return base::Fail(endOfStream(lines_.pending() == 0));
    if (auto st = fill(); !st) return base::Fail(st.error());
  }
}

base::Result<std::string> Conn::ReadFull(size_t n) {
  while (buf_.size() - start_ < n) {
    if (eof_) return base::Fail(endOfStream(start_ >= buf_.size()));
    if (auto st = fill(); !st) return base::Fail(st.error());
  }
  std::string out = buf_.substr(start_, n);
  consume(n);
  return out;
}

base::Status Conn::WriteAll(std::string_view data) {
  if (int e = c_.WriteAll(data); e != 0) return base::Fail(wireError(e));
  return base::Ok();
}

base::Result<std::unique_ptr<Conn>> dial(const base::Stop& stop, const std::string& socket) {
  auto addr = notify::sock::Address(socket);
  if (!addr) return base::Fail(addr.error().Wrap("dial " + socket));
  base::Waiter w(stop);
  auto fd = notify::sock::Dial(*addr, std::chrono::steady_clock::now() + kDialTimeout, &w);
  if (!fd) {
    int e = fd.error();
    base::Error err("dial " + socket + ": " + wireError(e).message());
    if (e == ECONNREFUSED || e == ENOENT)
      err.WithKind(std::string(kNotRunningKind));
    else if (e == ETIMEDOUT)
      err.WithKind(std::string(kTimeoutKind));
    else if (e == ECANCELED)
      err.WithKind(std::string(kCanceledKind));
    return base::Fail(std::move(err));
  }
  return std::make_unique<Conn>(std::move(*fd), stop);
}

// ---------------------------------------------------------------------------
// Requests and calls

base::Status send(Conn& c, std::string_view id, std::string_view method, const json& params) {
  ordered_json req;
  req["id"] = std::string(id);
  req["method"] = std::string(method);
  req["params"] = (params.is_null() || params.empty()) ? ordered_json::object() : ordered_json(params);
  return c.WriteAll(base::EncodeJSON(req, {.escape_html = false}) + "\n");
}

namespace {

/// An answer line's members, when the line has the answer's shape.
struct answer {
  json id;
  json error;
  std::optional<json> result;
};

std::optional<answer> parseAnswer(const std::string& line) {
  json v = base::ParseJSON(line).value_or(json(json::value_t::discarded));
  if (v.is_discarded() || !v.is_object()) return std::nullopt;
  answer a;
  if (auto it = v.find("id"); it != v.end()) a.id = *it;
  if (auto it = v.find("error"); it != v.end()) a.error = *it;
  if (auto it = v.find("result"); it != v.end()) a.result = *it;
  return a;
}

}  // namespace

base::Result<std::string> callDeadline(const base::Stop& stop, const std::string& socket, std::string_view method,
                                       const json& params, Duration deadline, bool want_result, size_t max_line) {
  auto c = dial(stop, socket);
  if (!c) return base::Fail(c.error());
  Conn& conn = **c;
  conn.SetDeadline(std::chrono::steady_clock::now() + deadline);
  if (auto st = send(conn, "rq", method, params); !st) return base::Fail(st.error());
  for (;;) {
    auto line = conn.ReadLine(max_line);
    if (!line) {
      if (line.error().Is(kCleanEOFKind))
        return base::Fail(base::Error("herdr: no answer").WithKind(std::string(kNoAnswerKind)));
      return base::Fail(line.error());
    }
    auto a = parseAnswer(*line);
    if (!a || !a->id.is_string() || a->id.get<std::string>() != "rq") continue;
    if (!a->error.is_null()) {
      // herdr's error record; one of another shape is no answer of ours.
      if (!a->error.is_object()) continue;
      auto code = a->error.value("code", json());
      auto message = a->error.value("message", json());
      if ((!code.is_null() && !code.is_string()) || (!message.is_null() && !message.is_string())) continue;
      return base::Fail(APIError(code.is_string() ? code.get<std::string>() : "",
                                 message.is_string() ? message.get<std::string>() : ""));
    }
    if (!a->result) {
      if (want_result) return base::Fail("herdr: the answer has no result");
      return std::string();
    }
    return base::EncodeJSON(*a->result, {.escape_html = false});
  }
}

base::Result<std::string> callWait(const base::Stop& stop, const std::string& socket, std::string_view method,
                                   const json& params, Duration deadline, bool want_result) {
  base::DeadlineStop limit(stop, deadline);
  auto r = callDeadline(limit.stop(), socket, method, params, deadline, want_result);
  if (!r && limit.Expired() && !stop.Raised() && r.error().Is(kCanceledKind))
    return base::Fail(base::Error(std::string(method) + ": deadline exceeded").WithKind(std::string(kTimeoutKind)));
  return r;
}

base::Result<json> decodeResult(const std::string& raw) {
  json v = base::ParseJSON(raw).value_or(json(json::value_t::discarded));
  if (v.is_discarded()) return base::Fail("herdr: the answer's result is not JSON");
  return v;
}

const std::vector<std::string>& listEvents() {
  static const std::vector<std::string> events = {
      "workspace.created", "workspace.renamed",   "workspace.closed",  "tab.created",         "tab.closed",
      "pane.created",      "pane.closed",         "pane.exited",       "pane.agent_detected", "pane.updated",
      "workspace.moved",   "workspace.reordered", "workspace.updated", "workspace.focused",   "tab.renamed",
      "tab.moved",         "tab.focused",         "pane.moved",        "pane.focused",        "layout.updated"};
  return events;
}

json subscriptions(const std::vector<std::string>& pane_ids) {
  json list = json::array();
  for (const auto& e : listEvents()) list.push_back(json{{"type", e}});
  std::vector<std::string> ids = pane_ids;
  std::sort(ids.begin(), ids.end());
  for (const auto& id : ids) list.push_back(json{{"type", "pane.agent_status_changed"}, {"pane_id", id}});
  return json{{"subscriptions", list}};
}

// Both kinds of session come here: herdr's socket, and herdr-core's
// endpoints, which on Linux are socket paths too, pass isEndpoint and so
// get the same bounded retry.
base::Status retryRefresh(const base::Stop& stop, const std::string& socket,
                          const std::function<base::Status()>& refresh) {
  constexpr base::RetryPolicy kRefresh{
      .attempts = 3, .pause = Duration(500), .growth = base::RetryPolicy::Growth::kLinear};
  bool again = false;  // the last outcome was worth another try
  base::Status last = base::Retry(
      kRefresh, stop,
      [&] {
        again = false;
        return refresh();
      },
      [&](const base::Status& st) {
        again = !st && !stop.Raised() && transient(st.error()) && isEndpoint(socket);
        return again;
      });
  // A stop that ended the pause before another try (not one seen before it).
  if (again && stop.Raised()) return base::Fail(base::Error("canceled").WithKind(std::string(kCanceledKind)));
  return last;
}

// ---------------------------------------------------------------------------
// Snapshots

namespace {

/// Reads a string member (absent or null: empty); false for another type.
bool str(const json& o, const char* key, std::string& out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool boolean(const json& o, const char* key, bool& out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return true;
  if (!it->is_boolean()) return false;
  out = it->get<bool>();
  return true;
}

bool integer(const json& o, const char* key, int& out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return true;
  // A whole number that int holds; one past its range is refused like
  // another type.
  auto v = base::GetInt(o, key);
  if (!v || *v < std::numeric_limits<int>::min() || *v > std::numeric_limits<int>::max()) return false;
  out = static_cast<int>(*v);
  return true;
}

/// The list member (absent or null: none); nullptr for another type.
const json* list(const json& o, const char* key) {
  static const json empty = json::array();
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return &empty;
  return it->is_array() ? &*it : nullptr;
}

bool rect(const json& o, const char* key, int& x, int& y, int& w, int& h) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return true;
  if (!it->is_object()) return false;
  return integer(*it, "x", x) && integer(*it, "y", y) && integer(*it, "width", w) && integer(*it, "height", h);
}

}  // namespace

base::Result<snapshotData> parseSnapshot(const json& snap) {
  const auto bad = [] { return base::Fail("herdr: the snapshot can't be read"); };
  if (!snap.is_object()) return bad();
  snapshotData d;
  if (!str(snap, "focused_pane_id", d.focused)) return bad();
  const json* ws = list(snap, "workspaces");
  const json* tabs = list(snap, "tabs");
  const json* panes = list(snap, "panes");
  const json* layouts = list(snap, "layouts");
  const json* agents = list(snap, "agents");
  if (!ws || !tabs || !panes || !layouts || !agents) return bad();
  for (const auto& w : *ws) {
    if (!w.is_object()) return bad();
    snapWorkspace x;
    if (!str(w, "workspace_id", x.id) || !str(w, "label", x.label)) return bad();
    d.workspaces.push_back(std::move(x));
  }
  for (const auto& t : *tabs) {
    if (!t.is_object()) return bad();
    snapTab x;
    if (!str(t, "tab_id", x.id) || !str(t, "workspace_id", x.workspace) || !str(t, "label", x.label)) return bad();
    d.tabs.push_back(std::move(x));
  }
  for (const auto& p : *panes) {
    if (!p.is_object()) return bad();
    snapPane x;
    if (!str(p, "pane_id", x.pane) || !str(p, "tab_id", x.tab) || !str(p, "workspace_id", x.workspace) ||
        !str(p, "terminal_id", x.terminal) || !str(p, "agent", x.agent) || !str(p, "agent_status", x.status) ||
        !str(p, "cwd", x.cwd) || !str(p, "foreground_cwd", x.foreground_cwd) || !str(p, "label", x.label) ||
        !str(p, "terminal_title", x.title) || !str(p, "terminal_title_stripped", x.title_stripped) ||
        !boolean(p, "focused", x.focused))
      return bad();
    d.panes.push_back(std::move(x));
  }
  for (const auto& l : *layouts) {
    if (!l.is_object()) return bad();
    snapLayout x;
    if (!rect(l, "area", x.x, x.y, x.w, x.h) || !str(l, "focused_pane_id", x.focused) ||
        !boolean(l, "zoomed", x.zoomed))
      return bad();
    const json* lp = list(l, "panes");
    if (!lp) return bad();
    for (const auto& p : *lp) {
      if (!p.is_object()) return bad();
      snapLayoutPane y;
      if (!str(p, "pane_id", y.pane) || !rect(p, "rect", y.x, y.y, y.w, y.h)) return bad();
      x.panes.push_back(std::move(y));
    }
    d.layouts.push_back(std::move(x));
  }
  for (const auto& a : *agents) {
    if (!a.is_object()) return bad();
    std::string pane, name;
    if (!str(a, "pane_id", pane) || !str(a, "name", name)) return bad();
    if (!pane.empty()) d.names[pane] = name;
  }
  return d;
}

base::Result<snapshotData> snapshot(const base::Stop& stop, const std::string& socket) {
  auto raw = callDeadline(stop, socket, "session.snapshot", json::object(), kCallDeadline, true, kMaxSnapshotLine);
  if (!raw) return base::Fail(raw.error());
  auto v = decodeResult(*raw);
  if (!v) return base::Fail(v.error());
  if (!v->is_object() || !v->contains("snapshot") || (*v)["snapshot"].is_null())
    return base::Fail("herdr: empty snapshot");
  return parseSnapshot((*v)["snapshot"]);
}

}  // namespace quenlor::herdr
