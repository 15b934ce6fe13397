// herdr-core's stand-in server (herdr_standin.h): JSON-RPC 2.0 lines on a
// Unix socket, one request per line and one answer line per request, event
// subscriptions that get notifications, and the framed history stream that
// a "hello" line switches a connection to. Terminals are tmux panes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include "pkg/base/fd.h"
#include "pkg/base/file.h"
#include "pkg/base/process.h"
#include "pkg/base/stop.h"
#include "pkg/base/strings.h"
#include "pkg/base/threads.h"
#include "pkg/base/unix_socket.h"
#include "pkg/base/waiter.h"
#include "testsupport/herdr_standin.h"

namespace quenlor::testsupport {

using nlohmann::json;

namespace {

constexpr size_t kMaxLine = 16u << 20;
constexpr size_t kMaxFrame = 16u << 20;
constexpr size_t kFrameChunk = 1u << 20;
constexpr auto kWriteLimit = std::chrono::seconds(5);
constexpr auto kNotifyLimit = std::chrono::milliseconds(500);
constexpr auto kBeat = std::chrono::seconds(1);

// A failure to start: a test failure inside a test, else a line on stderr
// (the stand-in program has no test running).
void StartFailure(const std::string& what) {
  if (::testing::UnitTest::GetInstance()->current_test_info() != nullptr) {
    ADD_FAILURE() << "herdr-core stand-in: " << what;
  } else {
    std::fprintf(stderr, "herdr-core stand-in: %s\n", what.c_str());
  }
}

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The process's command line, name and folder from /proc; null when it is gone.
json ProcessRecord(int pid) {
  if (pid <= 0) return nullptr;
  std::string base = "/proc/" + std::to_string(pid);
  std::string cmdline = ReadText(base + "/cmdline");
  if (cmdline.empty()) return nullptr;
  json argv = json::array();
  size_t start = 0;
  while (start < cmdline.size()) {
    size_t end = cmdline.find('\0', start);
    if (end == std::string::npos) end = cmdline.size();
    argv.push_back(cmdline.substr(start, end - start));
    start = end + 1;
  }
  std::string name(base::TrimSpace(ReadText(base + "/comm")));
  std::error_code ec;
  std::string cwd = std::filesystem::read_symlink(base + "/cwd", ec).string();
  return json{{"argv", argv}, {"cwd", ec ? "" : cwd}, {"name", name}};
}

// The shell line of a tmux pane that runs argv (empty: a shell).
std::string PaneCommand(const std::vector<std::string>& argv) {
  if (argv.empty()) return "";
  std::vector<std::string> quoted;
  for (const auto& a : argv) quoted.push_back(base::ShellQuote(a));
  return "exec " + base::Join(quoted, ' ');
}

std::string Frame(uint32_t channel, uint8_t kind, std::string_view payload) {
  std::string f(9, '\0');
  for (int i = 0; i < 4; i++) f[i] = static_cast<char>((channel >> (8 * i)) & 0xff);
  f[4] = static_cast<char>(kind);
  uint32_t n = static_cast<uint32_t>(payload.size());
  for (int i = 0; i < 4; i++) f[5 + i] = static_cast<char>((n >> (8 * i)) & 0xff);
  f.append(payload);
  return f;
}

uint32_t ReadU32(const std::string& b, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; i--) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}

json Answer(const json& id, json result) { return json{{"id", id}, {"jsonrpc", "2.0"}, {"result", std::move(result)}}; }

json ErrorAnswer(const json& id, int code, const std::string& message, const std::string& kind = "") {
  json err{{"code", code}, {"message", message}};
  if (!kind.empty()) err["data"] = json{{"kind", kind}};
  return json{{"id", id}, {"jsonrpc", "2.0"}, {"error", err}};
}

}  // namespace

struct CoreStandin::State {
  struct Term {
    std::string pane;
    std::vector<std::string> argv;
    std::string cwd;
    int cols = 80, rows = 24;
    int64_t created_ms = 0;
    json status = nullptr;
    bool reported = false;
    json labels = json::object();
    json fields = json::object();  // overrides
    bool live = true;
  };
  struct Conn {
    base::Fd fd;
    std::mutex wmu;  // one writer at a time
    bool subscribed = false;
  };
  struct FailRule {
    std::string message, kind;
    int times = -1;
  };

  std::string socket;
  std::shared_ptr<Tmux> tmux;
  base::Stop stop;
  std::optional<base::OwnerSocket> listener;
  base::ThreadSet threads;

  mutable std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, Term> terms;
  int next_term = 1;
  uint32_t next_channel = 1;
  std::vector<json> requests;
  std::map<std::string, size_t> waited;  // per method: requests handed out by WaitRequest
  std::map<std::string, FailRule> fails;
  std::set<std::string> hangups;
  std::map<std::string, std::deque<std::string>> scripts;
  std::set<std::shared_ptr<Conn>> conns;
  std::function<std::optional<std::string>()> live;
  bool stopped = false;

  // Writes data on the connection within the write limit; false when it failed.
  bool Send(Conn& c, std::string_view data) {
    std::lock_guard<std::mutex> l(c.wmu);
    base::Waiter w(stop);
    return base::SendAll(c.fd.get(), data, w, base::Waiter::Clock::now() + kWriteLimit) == base::Wake::kReady;
  }
  bool SendLine(Conn& c, const json& j) { return Send(c, j.dump() + "\n"); }

  // A notification to every subscriber.
  void Broadcast(const std::string& method, const json& params = nullptr) {
    json n{{"jsonrpc", "2.0"}, {"method", method}};
    if (!params.is_null()) n["params"] = params;
    std::vector<std::shared_ptr<Conn>> subs;
    {
      std::lock_guard<std::mutex> l(mu);
      for (const auto& c : conns)
        if (c->subscribed) subs.push_back(c);
    }
    // A subscriber that does not read loses its subscription rather than
    // holding up the server.
    const std::string line = n.dump() + "\n";
    for (const auto& c : subs) {
      std::lock_guard<std::mutex> l(c->wmu);
      base::Waiter w(stop);
      if (base::SendAll(c->fd.get(), line, w, base::Waiter::Clock::now() + kNotifyLimit) != base::Wake::kReady)
        ::shutdown(c->fd.get(), SHUT_RDWR);
    }
  }

  std::string Add(const std::string& cwd, const std::vector<std::string>& argv, int cols, int rows) {
    std::string dir = cwd;
    if (dir.empty()) {
      const char* home = std::getenv("HOME");
      dir = home && *home ? home : "/";
    }
    std::string pane = tmux->NewPane(dir, PaneCommand(argv), cols, rows);
    if (pane.empty()) return "";
    std::string address;
    {
      std::lock_guard<std::mutex> l(mu);
      address = "t" + std::to_string(next_term++);
      Term t;
      t.pane = pane;
      t.argv = argv;
      t.cwd = dir;
      t.cols = cols;
      t.rows = rows;
      t.created_ms = NowMs();
      terms[address] = std::move(t);
    }
    Broadcast("terminal.created", json{{"terminal", address}});
    return address;
  }

  // The terminal's record as terminal.list gives it; the process facts are
  // read outside the lock.
  json Record(const std::string& address, const Term& t) {
    json r{{"address", address},
           {"argv", t.argv},
           {"cwd", t.cwd},
           {"name", nullptr},
           {"title", ""},
           {"state", t.live ? "live" : "exited"},
           {"created_ms", t.created_ms},
           {"cols", t.cols},
           {"rows", t.rows},
           {"status", t.status},
           {"reported", t.reported},
           {"labels", t.labels},
           {"foreground", nullptr}};
    if (t.live) r["foreground"] = ProcessRecord(tmux->ForegroundGroup(t.pane));
    for (const auto& [k, v] : t.fields.items()) r[k] = v;
    return r;
  }

  std::optional<Term> Find(const std::string& address) {
    std::lock_guard<std::mutex> l(mu);
    auto it = terms.find(address);
    if (it == terms.end()) return std::nullopt;
    return it->second;
  }

  void Changed(const std::string& address) { Broadcast("terminal.updated", json{{"terminal", address}}); }

  // What a request gets instead of its real answer, if anything.
  enum class Override { kNone, kHangup, kScript, kFail };
  Override Check(const std::string& method, std::string* line, FailRule* rule) {
    std::lock_guard<std::mutex> l(mu);
    if (hangups.count(method)) return Override::kHangup;
    auto s = scripts.find(method);
    if (s != scripts.end() && !s->second.empty()) {
      *line = s->second.front();
      s->second.pop_front();
      return Override::kScript;
    }
    auto f = fails.find(method);
    if (f != fails.end()) {
      *rule = f->second;
      if (f->second.times > 0 && --f->second.times == 0) fails.erase(f);
      return Override::kFail;
    }
    return Override::kNone;
  }

  void Note(const json& req) {
    std::lock_guard<std::mutex> l(mu);
    requests.push_back(req);
    cv.notify_all();
  }

  // One JSON-RPC method; the answer's result, or an error answer.
  json Dispatch(Conn& c, const std::string& method, const json& id, const json& params) {
    auto term_of = [&](std::string* address) -> std::optional<Term> {
      *address = params.value("terminal", "");
      auto t = Find(*address);
      return t;
    };
    if (method == "terminal.list") {
      std::vector<std::pair<std::string, Term>> copy;
      {
        std::lock_guard<std::mutex> l(mu);
        for (const auto& [a, t] : terms) copy.emplace_back(a, t);
      }
      json list = json::array();
      for (const auto& [a, t] : copy) list.push_back(Record(a, t));
      return Answer(id, json{{"terminals", list}});
    }
    if (method == "terminal.run") {
      std::vector<std::string> argv = params.value("argv", std::vector<std::string>{});
      std::string address = Add(params.value("cwd", ""), argv, params.value("cols", 80), params.value("rows", 24));
      if (address.empty()) return ErrorAnswer(id, -32000, "couldn't start the terminal");
      auto t = Find(address);
      return Answer(id, json{{"terminal", Record(address, *t)}});
    }
    if (method == "server.status") {
      std::lock_guard<std::mutex> l(mu);
      return Answer(id, json{{"pid", ::getpid()}, {"terminals", terms.size()}, {"version", "0.3.1"}});
    }
    if (method == "server.stop") {
      // The session ends before the answer: its socket is gone by then.
      ::unlink(socket.c_str());
      {
        std::lock_guard<std::mutex> l(mu);
        stopped = true;
        cv.notify_all();
      }
      SendLine(c, Answer(id, json::object()));
      stop.Raise();
      return nullptr;
    }
    if (method == "events.subscribe") {
      {
        std::lock_guard<std::mutex> w(c.wmu);
        base::Waiter wt(stop);
        std::string line = Answer(id, json{{"subscribed", true}}).dump() + "\n";
        if (base::SendAll(c.fd.get(), line, wt, base::Waiter::Clock::now() + kWriteLimit) != base::Wake::kReady)
          return nullptr;
        std::lock_guard<std::mutex> l(mu);
        c.subscribed = true;
        cv.notify_all();
      }
      return nullptr;
    }
    std::string address;
    if (method == "terminal.send" || method == "terminal.keys" || method == "terminal.read" ||
        method == "terminal.kill" || method == "terminal.label") {
      auto t = term_of(&address);
      if (!t) return ErrorAnswer(id, -32602, "no terminal " + address, "not_found");
      if (!t->live && method != "terminal.kill")
        return ErrorAnswer(id, -32000, "terminal " + address + " has exited", "exited");
      if (method == "terminal.send") {
        tmux->SendText(t->pane, params.value("text", ""));
        return Answer(id, json::object());
      }
      if (method == "terminal.keys") {
        tmux->SendKeys(t->pane, params.value("keys", std::vector<std::string>{}));
        return Answer(id, json::object());
      }
      if (method == "terminal.read") {
        int lines = params.value("lines", 0);
        std::string text = lines > 0 ? tmux->History(t->pane, lines) : tmux->Capture(t->pane, false);
        return Answer(id, json{{"text", text}});
      }
      if (method == "terminal.kill") {
        tmux->Kill(t->pane);
        {
          std::lock_guard<std::mutex> l(mu);
          terms.erase(address);
        }
        Broadcast("terminal.exited", json{{"terminal", address}});
        return Answer(id, json{{"killed", address}});
      }
      // terminal.label: merges; a null value removes the label.
      json labels = params.value("labels", json::object());
      if (!labels.is_object()) return ErrorAnswer(id, -32602, "labels must be an object");
      json merged;
      {
        std::lock_guard<std::mutex> l(mu);
        auto it = terms.find(address);
        if (it == terms.end()) return ErrorAnswer(id, -32602, "no terminal " + address, "not_found");
        for (const auto& [k, v] : labels.items()) {
          if (v.is_null()) {
            it->second.labels.erase(k);
          } else if (v.is_string()) {
            it->second.labels[k] = v;
          } else {
            return ErrorAnswer(id, -32602, "label values are strings");
          }
        }
        merged = it->second.labels;
      }
      Changed(address);
      return Answer(id, json{{"labels", merged}});
    }
    return ErrorAnswer(id, -32601, "method not found: " + method);
  }

  // Reads more bytes into buf; false at the end of the stream, on a
  // failure or when the server stops.
  bool ReadMore(Conn& c, std::string& buf, const base::Waiter& w) {
    for (;;) {
      base::Wake wk = w.Wait(c.fd.get(), POLLIN);
      if (wk != base::Wake::kReady) return false;
      char chunk[65536];
      ssize_t n = ::recv(c.fd.get(), chunk, sizeof chunk, 0);
      if (n > 0) {
        buf.append(chunk, static_cast<size_t>(n));
        return true;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
      return false;
    }
  }

  // The terminal's kept history as terminal output, with its escapes.
  std::string History(const std::string& pane, int lines) {
    base::Command cmd;
    cmd.program = "tmux";
    cmd.args = {"-S", tmux->socket(), "capture-pane", "-p", "-e", "-t", pane};
    if (lines > 0) {
      cmd.args.push_back("-S");
      cmd.args.push_back("-" + std::to_string(lines));
    }
    auto out = base::RunCapture(std::move(cmd), std::chrono::seconds(5));
    if (!out || out->status.code != 0) return "";
    std::string text = out->out;
    while (!text.empty() && text.back() == '\n') text.pop_back();
    std::string crlf;
    for (char ch : text) {
      if (ch == '\n') crlf += '\r';
      crlf += ch;
    }
    return crlf;
  }

  // The framed part of a connection after the hello: requests in data
  // frames on channel 0, an attach that streams the history and the live
  // output on a channel of its own, then quiet until the client ends it.
  void Framed(Conn& c, std::string& buf, const base::Waiter& w) {
    std::set<uint32_t> open;
    for (;;) {
      while (buf.size() < 9)
        if (!ReadMore(c, buf, w)) return;
      uint32_t channel = ReadU32(buf, 0);
      uint8_t kind = static_cast<uint8_t>(buf[4]);
      uint32_t len = ReadU32(buf, 5);
      if (len > kMaxFrame) return;
      while (buf.size() < 9 + static_cast<size_t>(len))
        if (!ReadMore(c, buf, w)) return;
      std::string payload = buf.substr(9, len);
      buf.erase(0, 9 + static_cast<size_t>(len));
      if (channel != 0) {
        if (kind == 2 && open.count(channel)) return;
        continue;
      }
      if (kind != 0) continue;
      json req = json::parse(payload, nullptr, false);
      if (!req.is_object()) continue;
      std::string method = req.value("method", "");
      json id = req.contains("id") ? req["id"] : json(nullptr);
      json params = req.value("params", json::object());
      Note(json{{"method", method}, {"params", params}, {"id", id}});
      std::string line;
      FailRule rule;
      switch (Check(method, &line, &rule)) {
        case Override::kHangup:
          return;
        case Override::kScript:
          Send(c, Frame(0, 0, line));
          return;
        case Override::kFail:
          if (!Send(c, Frame(0, 0, ErrorAnswer(id, -32000, rule.message, rule.kind).dump()))) return;
          continue;
        case Override::kNone:
          break;
      }
      if (method != "terminal.attach") {
        if (!Send(c, Frame(0, 0, ErrorAnswer(id, -32601, "method not found: " + method).dump()))) return;
        continue;
      }
      std::string address = params.is_object() ? params.value("terminal", "") : "";
      auto t = Find(address);
      if (!t || !t->live) {
        if (!Send(c, Frame(0, 0, ErrorAnswer(id, -32602, "no terminal " + address, "not_found").dump()))) return;
        continue;
      }
      uint32_t ch;
      std::function<std::optional<std::string>()> next;
      {
        std::lock_guard<std::mutex> l(mu);
        ch = next_channel++;
        next = live;
      }
      open.insert(ch);
      if (!Send(c, Frame(0, 0, Answer(id, json{{"channel", ch}}).dump()))) return;
      std::string history = History(t->pane, params.value("history", 0));
      for (size_t at = 0; at < history.size(); at += kFrameChunk)
        if (!Send(c, Frame(ch, 0, std::string_view(history).substr(at, kFrameChunk)))) return;
      while (next && !w.Stopped()) {
        auto bytes = next();
        if (!bytes) break;
        if (!Send(c, Frame(ch, 0, *bytes))) return;
      }
    }
  }

  void Serve(std::shared_ptr<Conn> c) {
    base::Waiter w(stop);
    std::string buf;
    for (;;) {
      size_t nl = buf.find('\n');
      if (nl == std::string::npos) {
        if (buf.size() > kMaxLine || !ReadMore(*c, buf, w)) break;
        continue;
      }
      std::string text = buf.substr(0, nl);
      buf.erase(0, nl + 1);
      json req = json::parse(text, nullptr, false);
      if (!req.is_object()) {
        if (!SendLine(*c, ErrorAnswer(nullptr, -32700, "parse error"))) break;
        continue;
      }
      std::string method = req.contains("method") && req["method"].is_string() ? req["method"].get<std::string>() : "";
      json id = req.contains("id") ? req["id"] : json(nullptr);
      json params = req.contains("params") ? req["params"] : json::object();
      Note(json{{"method", method}, {"params", params}, {"id", id}});
      std::string line;
      FailRule rule;
      Override o = Check(method, &line, &rule);
      if (o == Override::kHangup) break;
      if (o == Override::kScript) {
        if (line.empty() || line.back() != '\n') line += '\n';
        Send(*c, line);
        break;
      }
      if (o == Override::kFail) {
        if (!SendLine(*c, ErrorAnswer(id, -32000, rule.message, rule.kind))) break;
        continue;
      }
      if (method == "hello") {
        if (!SendLine(*c, Answer(id, json{{"framed", true}, {"generation", 1}}))) break;
        Framed(*c, buf, w);
        break;
      }
      json answer;
      try {
        if (!params.is_object()) {
          answer = ErrorAnswer(id, -32602, "params must be an object");
        } else {
          answer = Dispatch(*c, method, id, params);
        }
      } catch (const json::exception& e) {
        answer = ErrorAnswer(id, -32602, std::string("invalid params: ") + e.what());
      }
      if (answer.is_null()) {
        if (w.Stopped()) break;
        continue;
      }
      if (!SendLine(*c, answer)) break;
    }
    std::lock_guard<std::mutex> l(mu);
    conns.erase(c);
    cv.notify_all();
  }

  void Accept() {
    base::Waiter w(stop);
    while (w.Wait(listener->fd(), POLLIN) == base::Wake::kReady) {
      int fd = ::accept4(listener->fd(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) continue;
      auto c = std::make_shared<Conn>();
      c->fd = base::Fd(fd);
      {
        std::lock_guard<std::mutex> l(mu);
        conns.insert(c);
      }
      try {
        threads.Go([this, c] { Serve(c); });
      } catch (...) {
        std::lock_guard<std::mutex> l(mu);
        conns.erase(c);
      }
    }
    // Stopping: the socket goes at once, so the session reads as ended.
    listener->Close();
  }

  // The heartbeat, and the end of terminals whose program exited.
  void Beat() {
    base::Waiter w(stop);
    while (!w.Sleep(base::Waiter::Clock::now() + kBeat)) {
      Broadcast("heartbeat");
      std::vector<std::pair<std::string, std::string>> live_panes;
      {
        std::lock_guard<std::mutex> l(mu);
        for (const auto& [a, t] : terms)
          if (t.live) live_panes.emplace_back(a, t.pane);
      }
      for (const auto& [a, pane] : live_panes) {
        if (tmux->Alive(pane)) continue;
        {
          std::lock_guard<std::mutex> l(mu);
          auto it = terms.find(a);
          if (it == terms.end()) continue;
          it->second.live = false;
        }
        Broadcast("terminal.exited", json{{"terminal", a}});
      }
    }
  }

  // Ends the server: every thread joined, the socket removed, the panes
  // killed.
  void Shutdown() {
    stop.Raise();
    threads.JoinAll();
    listener.reset();
    std::vector<std::string> panes;
    {
      std::lock_guard<std::mutex> l(mu);
      for (const auto& [a, t] : terms)
        if (t.live) panes.push_back(t.pane);
      terms.clear();
    }
    for (const auto& p : panes) tmux->Kill(p);
  }
};

namespace {

// Starts a server; null (after telling why) when it cannot.
std::shared_ptr<CoreStandin::State> StartServer(CoreStandin::Options opts) {
  auto st = std::make_shared<CoreStandin::State>();
  st->socket = opts.socket;
  st->tmux = opts.tmux;
  if (!st->tmux) st->tmux = Tmux::Start();
  if (!st->tmux) {
    StartFailure("tmux is missing");
    return nullptr;
  }
  auto l = base::OwnerSocket::Listen(opts.socket, {.name = "herdr-core socket"});
  if (!l) {
    StartFailure(l.error().message());
    return nullptr;
  }
  st->listener.emplace(std::move(*l));
  CoreStandin::State* s = st.get();
  try {
    st->threads.Go([s] { s->Accept(); });
    st->threads.Go([s] { s->Beat(); });
  } catch (...) {
    st->Shutdown();
    StartFailure("no thread for the server");
    return nullptr;
  }
  return st;
}

}  // namespace

CoreStandin::CoreStandin(std::shared_ptr<State> st) : st_(std::move(st)) {}

std::unique_ptr<CoreStandin> CoreStandin::Start(Options opts) {
  auto st = StartServer(std::move(opts));
  if (!st) return nullptr;
  return std::unique_ptr<CoreStandin>(new CoreStandin(std::move(st)));
}

CoreStandin::~CoreStandin() { st_->Shutdown(); }

std::string CoreStandin::AddTerminal(const std::string& cwd, const std::vector<std::string>& argv, int cols, int rows) {
  return st_->Add(cwd, argv, cols, rows);
}

void CoreStandin::RemoveTerminal(const std::string& address) {
  std::string pane;
  {
    std::lock_guard<std::mutex> l(st_->mu);
    auto it = st_->terms.find(address);
    if (it == st_->terms.end()) return;
    pane = it->second.pane;
    st_->terms.erase(it);
  }
  st_->tmux->Kill(pane);
  st_->Broadcast("terminal.exited", json{{"terminal", address}});
}

void CoreStandin::SetStatus(const std::string& address, const json& status) {
  {
    std::lock_guard<std::mutex> l(st_->mu);
    auto it = st_->terms.find(address);
    if (it == st_->terms.end()) return;
    it->second.status = status;
  }
  st_->Broadcast("terminal.status", json{{"terminal", address}, {"status", status}});
}

void CoreStandin::SetReported(const std::string& address, bool reported) {
  {
    std::lock_guard<std::mutex> l(st_->mu);
    auto it = st_->terms.find(address);
    if (it == st_->terms.end()) return;
    it->second.reported = reported;
  }
  st_->Changed(address);
}

void CoreStandin::SetField(const std::string& address, const std::string& key, const json& value) {
  {
    std::lock_guard<std::mutex> l(st_->mu);
    auto it = st_->terms.find(address);
    if (it == st_->terms.end()) return;
    if (key == "labels" && value.is_object()) {
      it->second.labels = value;
    } else if (key == "status") {
      it->second.status = value;
    } else if (key == "reported" && value.is_boolean()) {
      it->second.reported = value.get<bool>();
    } else {
      it->second.fields[key] = value;
    }
  }
  st_->Changed(address);
}

void CoreStandin::Notify(const std::string& method) { st_->Broadcast(method); }

void CoreStandin::SetLiveOutput(std::function<std::optional<std::string>()> next) {
  std::lock_guard<std::mutex> l(st_->mu);
  st_->live = std::move(next);
}

std::string CoreStandin::TmuxPane(const std::string& address) const {
  std::lock_guard<std::mutex> l(st_->mu);
  auto it = st_->terms.find(address);
  return it == st_->terms.end() ? "" : it->second.pane;
}

Tmux& CoreStandin::tmux() const { return *st_->tmux; }

void CoreStandin::Fail(const std::string& method, const std::string& message, const std::string& data_kind, int times) {
  std::lock_guard<std::mutex> l(st_->mu);
  if (times == 0) {
    st_->fails.erase(method);
    return;
  }
  st_->fails[method] = State::FailRule{message, data_kind, times};
}

void CoreStandin::Hangup(const std::string& method, bool on) {
  std::lock_guard<std::mutex> l(st_->mu);
  if (on) {
    st_->hangups.insert(method);
  } else {
    st_->hangups.erase(method);
  }
}

void CoreStandin::Script(const std::string& method, std::vector<std::string> lines) {
  std::lock_guard<std::mutex> l(st_->mu);
  auto& q = st_->scripts[method];
  for (auto& line : lines) q.push_back(std::move(line));
}

std::vector<json> CoreStandin::Requests() const {
  std::lock_guard<std::mutex> l(st_->mu);
  return st_->requests;
}

std::vector<json> CoreStandin::Requests(const std::string& method) const {
  std::lock_guard<std::mutex> l(st_->mu);
  std::vector<json> out;
  for (const auto& r : st_->requests)
    if (r.value("method", "") == method) out.push_back(r);
  return out;
}

// Each call hands out the next request of the method that an earlier call
// has not yet given.
std::optional<json> CoreStandin::WaitRequest(const std::string& method, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> l(st_->mu);
  std::optional<json> found;
  st_->cv.wait_for(l, limit, [&] {
    size_t seen = 0;
    size_t want = st_->waited[method];
    for (const auto& r : st_->requests) {
      if (r.value("method", "") != method) continue;
      if (seen++ == want) {
        found = r.value("params", json::object());
        return true;
      }
    }
    return false;
  });
  if (found) st_->waited[method]++;
  return found;
}

int CoreStandin::Subscriptions() const {
  std::lock_guard<std::mutex> l(st_->mu);
  int n = 0;
  for (const auto& c : st_->conns)
    if (c->subscribed) n++;
  return n;
}

bool CoreStandin::WaitSubscriptions(int n, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> l(st_->mu);
  return st_->cv.wait_for(l, limit, [&] {
    int have = 0;
    for (const auto& c : st_->conns)
      if (c->subscribed) have++;
    return have >= n;
  });
}

const std::string& CoreStandin::socket() const { return st_->socket; }

bool CoreStandin::Stopped() const {
  std::lock_guard<std::mutex> l(st_->mu);
  return st_->stopped;
}

// The stand-in programs herdr-core and hc.

namespace {

std::string Alnum(std::string_view s) {
  std::string out;
  for (char ch : base::ToLower(s))
    if ((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9')) out += ch;
  return out;
}

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string SessionName() {
  std::string s = Env("HC_SESSION");
  return s.empty() ? "default" : s;
}

std::string UserName() {
  std::string u = Env("USER");
  if (!u.empty()) return u;
  if (passwd* pw = ::getpwuid(::getuid())) return pw->pw_name;
  return "";
}

// Where the session's server listens: the runtime folder's herdr-core
// folder, named for the user and the session.
std::string CoreSocketPath(const std::string& session) {
  std::string runtime = Env("XDG_RUNTIME_DIR");
  if (runtime.empty()) return "";
  return runtime + "/herdr-core/herdr-core-" + Alnum(UserName()) + "-" + session + ".sock";
}

std::string CoreStateFolder() {
  std::string data = Env("XDG_DATA_HOME");
  if (data.empty()) {
    std::string home = Env("HOME");
    if (home.empty()) return "";
    data = home + "/.local/share";
  }
  return data + "/herdr-core";
}

// The background server of `server start`: serves until server.stop, or
// until the process that ran the start ends (so that a test's servers end
// with it). Tells the starter on ready_fd ("ok" or the failure) first.
[[noreturn]] void ServeSession(const std::string& socket, int ready_fd, int launcher_fd) {
  auto tell = [&](const std::string& what) {
    base::WriteFull(ready_fd, what);
    ::close(ready_fd);
  };
  auto tmux = std::shared_ptr<Tmux>(Tmux::Start());
  if (!tmux) {
    tell("tmux is missing");
    std::_Exit(1);
  }
  int code = 0;
  auto server = StartServer({.socket = socket, .tmux = tmux});
  if (!server) {
    tell("couldn't listen at " + socket);
    code = 1;
  } else {
    tell("ok");
    base::Waiter w(server->stop);
    pollfd fds[1] = {{launcher_fd, POLLIN, 0}};
    w.Wait(fds);
    server->Shutdown();
    server.reset();
  }
  tmux.reset();
  std::_Exit(code);
}

int ServerStart() {
  std::string session = SessionName();
  std::string socket = CoreSocketPath(session);
  if (socket.empty()) {
    std::fprintf(stderr, "herdr-core: XDG_RUNTIME_DIR is not set\n");
    return 1;
  }
  std::string state = CoreStateFolder();
  if (!state.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(state + "/" + session, ec);
  }
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) {
    std::perror("herdr-core: pipe");
    return 1;
  }
  int launcher_fd = static_cast<int>(::syscall(SYS_pidfd_open, ::getppid(), 0));
  std::fflush(stdout);
  std::fflush(stderr);
  pid_t pid = ::fork();
  if (pid < 0) {
    std::perror("herdr-core: fork");
    return 1;
  }
  if (pid == 0) {
    ::close(pipefd[0]);
    ::setsid();
    int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      if (null > 2) ::close(null);
    }
    // The intermediate child ends at once, so the server is nobody's child
    // and the starter's wait ends with it.
    pid_t inner = ::fork();
    if (inner != 0) std::_Exit(inner < 0 ? 1 : 0);
    ServeSession(socket, pipefd[1], launcher_fd);
  }
  ::close(pipefd[1]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  std::string said;
  char buf[512];
  for (;;) {
    ssize_t n = ::read(pipefd[0], buf, sizeof buf);
    if (n > 0) {
      said.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  ::close(pipefd[0]);
  if (said == "ok") return 0;
  std::fprintf(stderr, "herdr-core: %s\n", said.empty() ? "the server didn't start" : said.c_str());
  return 1;
}

volatile sig_atomic_t g_resized = 0;

void OnResize(int) { g_resized = 1; }

// Like a real terminal program, the attach redraws its screen when its
// terminal changes size: a view that starts it replays only a screen clear
// and relies on the redraw.
int Attach(const std::string& address) {
  struct sigaction sa {};
  sa.sa_handler = OnResize;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: the read below wakes to redraw
  ::sigaction(SIGWINCH, &sa, nullptr);
  const std::string line = "attached " + address + " in " + SessionName() + "\n";
  if (!base::WriteFull(1, line)) return 1;
  char buf[4096];
  for (;;) {
    if (g_resized) {
      g_resized = 0;
      if (!base::WriteFull(1, "\r\n" + line)) return 1;
    }
    ssize_t n = ::read(0, buf, sizeof buf);
    if (n > 0) {
      if (!base::WriteFull(1, std::string_view(buf, static_cast<size_t>(n)))) return 1;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return 0;
  }
}

}  // namespace

int CoreProgram(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 1 && (args[0] == "--version" || args[0] == "-V")) {
    std::printf("herdr-core 0.3.1\n");
    return 0;
  }
  if (args.size() == 2 && args[0] == "server" && args[1] == "start") return ServerStart();
  if (args.size() == 2 && args[0] == "attach") return Attach(args[1]);
  std::fprintf(stderr, "usage: herdr-core server start | --version | attach ADDRESS\n");
  return 2;
}

}  // namespace quenlor::testsupport
