// The DevTools protocol client: one WebSocket to the browser, read and
// written on one I/O thread, with the page target attached as a flat session.
#include "tools/brindlecast/cdp.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "pkg/base/file.h"
#include "pkg/base/format.h"
#include "pkg/base/json.h"
#include "pkg/base/process.h"
#include "pkg/base/strings.h"

namespace quenlor::brindlecast::cdp {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

std::vector<std::string> Switches(const LaunchOptions& opts) {
  std::vector<std::string> s = {"no-first-run",
                                "no-default-browser-check",
                                "hide-scrollbars",
                                "mute-audio",
                                "disable-background-networking",
                                "enable-features=NetworkService,NetworkServiceInProcess",
                                "disable-background-timer-throttling",
                                "disable-backgrounding-occluded-windows",
                                "disable-breakpad",
                                "disable-client-side-phishing-detection",
                                "disable-default-apps",
                                "disable-dev-shm-usage",
                                "disable-extensions",
                                "disable-features=Translate,BlinkGenPropertyTrees",
                                "disable-hang-monitor",
                                "disable-ipc-flooding-protection",
                                "disable-popup-blocking",
                                "disable-prompt-on-repost",
                                "disable-renderer-backgrounding",
                                "disable-sync",
                                "force-color-profile=srgb",
                                "metrics-recording-only",
                                "safebrowsing-disable-auto-update",
                                "enable-automation",
                                "password-store=basic",
                                "use-mock-keychain"};
  // The later settings win: headless only when asked for.
  if (opts.headless) s.insert(s.begin() + 2, "headless");
  s.push_back("user-data-dir=" + opts.profile);
  s.push_back(base::Format("window-size=%d,%d", opts.width, opts.height));
  // Chromium refuses to start its sandbox as root.
  if (::geteuid() == 0) s.push_back("no-sandbox");
  s.push_back("remote-debugging-port=0");
  return s;
}

struct Browser::State {
  std::optional<base::Process> proc;
  asio::io_context io;
  websocket::stream<tcp::socket> ws{io};
  beast::flat_buffer in;
  std::deque<std::string> out;  // on the I/O thread only
  std::thread thread;
  std::string session;     // set under mu once attached
  std::string main_frame;  // the page target's own frame; set with session
  std::string port, target_id;
  std::string profile;

  std::mutex mu;
  std::condition_variable cv;
  int64_t next_id = 1;
  std::map<int64_t, std::optional<json>> pending;  // answered when set
  bool closed = false;
  std::string close_reason;
  uint64_t loads = 0;  // the main frame's load events seen
  uint64_t moves = 0;  // the main frame's history moves that bring no load event
  std::vector<EventListener> listeners;
  std::once_flag close_once;

  void StartRead() {
    ws.async_read(in, [this](beast::error_code ec, size_t) {
      if (ec) {
        std::lock_guard lock(mu);
        closed = true;
        close_reason = ec.message();
        cv.notify_all();
        return;
      }
      std::string text = beast::buffers_to_string(in.data());
      in.consume(in.size());
      Dispatch(text);
      StartRead();
    });
  }

  void Dispatch(const std::string& text) {
    json msg = base::ParseJSON(text).value_or(nlohmann::json(nlohmann::json::value_t::discarded));
    if (!msg.is_object()) return;
    if (msg.contains("id") && msg["id"].is_number_integer()) {
      std::lock_guard lock(mu);
      auto it = pending.find(msg["id"].get<int64_t>());
      if (it != pending.end()) {
        it->second = std::move(msg);
        cv.notify_all();
      }
      return;
    }
    if (!msg.contains("method") || !msg["method"].is_string()) return;
    std::string method = msg["method"].get<std::string>();
    const json& params = msg.contains("params") && msg["params"].is_object() ? msg["params"] : json::object();
    std::vector<EventListener> ls;
    {
      std::lock_guard lock(mu);
      if (session.empty() || msg.value("sessionId", std::string()) != session) return;
      // Page.loadEventFired is the main frame's. A page restored from the
      // back-forward cache fires none (it is whole already), nor does a move
      // within the document; both count only for the history commands.
      bool restored = method == "Page.frameNavigated" && params.value("type", "") == "BackForwardCacheRestore" &&
                      params.contains("frame") && params["frame"].is_object() && !params["frame"].contains("parentId");
      bool within = method == "Page.navigatedWithinDocument" && params.value("frameId", "") == main_frame;
      if (method == "Page.loadEventFired") {
        loads++;
        cv.notify_all();
      } else if (restored || within) {
        moves++;
        cv.notify_all();
      }
      ls = listeners;
    }
    for (auto& l : ls) l(method, params);
  }

  void Write(std::string data) {
    asio::post(io, [this, data = std::move(data)]() mutable {
      out.push_back(std::move(data));
      if (out.size() == 1) WriteNext();
    });
  }

  void WriteNext() {
    ws.async_write(asio::buffer(out.front()), [this](beast::error_code ec, size_t) {
      out.pop_front();
      if (ec) {
        out.clear();
        return;  // the read ends too and reports the connection closed
      }
      if (!out.empty()) WriteNext();
    });
  }

  base::Result<json> Call(const std::string& method, const json& params, const std::string& sid,
                          Clock::time_point deadline) {
    json msg = {{"method", method}, {"params", params.is_null() ? json::object() : params}};
    if (!sid.empty()) msg["sessionId"] = sid;
    int64_t id;
    {
      std::lock_guard lock(mu);
      if (closed) return base::Fail(base::Format("%s: the browser connection is closed", method));
      id = next_id++;
      pending[id];
    }
    msg["id"] = id;
    Write(msg.dump(-1, ' ', false, json::error_handler_t::replace));
    std::unique_lock lock(mu);
    bool done = cv.wait_until(lock, deadline, [&] { return pending[id].has_value() || closed; });
    std::optional<json> answer = std::move(pending[id]);
    pending.erase(id);
    if (!answer) {
      if (!done)
        return base::Fail(base::Error(base::Format("%s: context deadline exceeded", method)).WithKind("timeout"));
      return base::Fail(base::Format("%s: the browser connection is closed", method));
    }
    if (answer->contains("error")) {
      const json& e = (*answer)["error"];
      std::string m = e.is_object() ? e.value("message", std::string("error")) : std::string("error");
      int64_t code = e.is_object() ? e.value("code", int64_t{0}) : 0;
      return base::Fail(base::Format("%s: %s (%d)", method, m, code));
    }
    if (answer->contains("result") && (*answer)["result"].is_object()) return std::move((*answer)["result"]);
    return json::object();
  }
};

namespace {

/// The browser's port and the path of its browser target, from the file it
/// writes into its profile once it listens.
std::optional<std::pair<std::string, std::string>> ReadActivePort(const std::string& profile) {
  auto text = base::ReadFile(base::JoinPath(profile, "DevToolsActivePort"), 4096);
  if (!text) return std::nullopt;
  auto lines = base::Split(*text, '\n');
  if (lines.size() < 2) return std::nullopt;
  std::string port(base::TrimSpace(lines[0])), path(base::TrimSpace(lines[1]));
  if (port.empty() || path.empty() || !base::ParseUint(port)) return std::nullopt;
  return std::make_pair(port, path);
}

// The browser keeps its single-instance socket in a folder of its own in
// the temporary folder, which the profile's "SingletonSocket" link names. A
// browser that ends by a signal, not by closing, leaves that folder behind.
void RemoveSingletonFolder(const std::string& profile) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path target = fs::read_symlink(fs::path(profile) / "SingletonSocket", ec);
  if (ec || !target.is_absolute()) return;
  const fs::path dir = target.parent_path();
  struct stat st{};
  if (dir == dir.root_path() || ::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) {
    return;
  }
  // Only a folder that holds nothing but the browser's singleton files.
  std::vector<fs::path> entries;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (!e.path().filename().string().starts_with("Singleton")) return;
    entries.push_back(e.path());
  }
  if (ec) return;
  for (const auto& p : entries) fs::remove(p, ec);
  fs::remove(dir, ec);
}

std::string LastLine(const std::string& path) {
  auto text = base::ReadFile(path, 1 << 20);
  if (!text) return "";
  std::string_view t = base::TrimSpace(*text);
  size_t nl = t.rfind('\n');
  return std::string(base::TrimSpace(nl == std::string_view::npos ? t : t.substr(nl + 1)));
}

}  // namespace

Browser::Browser(std::unique_ptr<State> s) : s_(std::move(s)) {}

Browser::~Browser() { Close(); }

base::Result<std::unique_ptr<Browser>> Browser::Launch(const LaunchOptions& opts, Clock::time_point deadline) {
  auto s = std::make_unique<State>();
  s->profile = opts.profile;
  std::string log_path = base::JoinPath(opts.profile, "browser-stderr.log");
  int log_fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  base::Command cmd;
  cmd.program = opts.exec_path;
  for (const auto& sw : Switches(opts)) cmd.args.push_back("--" + sw);
  cmd.args.push_back("about:blank");
  if (log_fd >= 0) cmd.err = base::Stdio::Fd(log_fd);
  // In a group of its own a terminal's Ctrl-C does not reach it: it ends
  // with us instead, however we end.
  cmd.die_with_parent = true;
  auto proc = base::Process::Start(cmd);
  if (log_fd >= 0) ::close(log_fd);
  if (!proc) return base::Fail(proc.error());
  s->proc.emplace(std::move(*proc));
  std::unique_ptr<Browser> b(new Browser(std::move(s)));
  State& st = *b->s_;

  // The browser writes its port once it listens; wait for that or its end.
  std::optional<std::pair<std::string, std::string>> active;
  while (!(active = ReadActivePort(opts.profile))) {
    if (auto ended = st.proc->WaitFor(std::chrono::milliseconds(20))) {
      std::string why = LastLine(log_path);
      return base::Fail(
          base::Format("the browser ended before it listened: %s%s", ended->ToString(), why.empty() ? "" : ": " + why));
    }
    if (Clock::now() > deadline) return base::Fail("the browser did not open its DevTools port in time");
    if (opts.cancelled && opts.cancelled()) return base::Fail("the run is ending");
  }

  // Connect and upgrade to a WebSocket by the launch's deadline: a browser
  // that listens but never answers must not hold the launch for ever.
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(*base::ParseUint(active->first)));
  st.ws.read_message_max(256u << 20);
  beast::error_code ec;
  bool done = false, timed_out = false;
  asio::steady_timer timer(st.io, deadline);
  timer.async_wait([&](beast::error_code e) {
    if (e || done) return;
    timed_out = true;
    beast::error_code ignored;
    st.ws.next_layer().close(ignored);
  });
  st.ws.next_layer().async_connect(ep, [&](beast::error_code e) {
    if (e) {
      ec = e, done = true;
      timer.cancel();
      return;
    }
    beast::error_code ignored;
    st.ws.next_layer().set_option(tcp::no_delay(true), ignored);
    st.ws.async_handshake("127.0.0.1:" + active->first, active->second, [&](beast::error_code e2) {
      ec = e2, done = true;
      timer.cancel();
    });
  });
  st.io.run();
  st.io.restart();
  if (timed_out) return base::Fail("connect to the browser: the browser did not answer in time");
  if (ec) return base::Fail("connect to the browser: " + ec.message());
  st.StartRead();
  st.thread = std::thread([&st] { st.io.run(); });

  // The browser opens one blank page; attach to it (or to a new one).
  auto targets = st.Call("Target.getTargets", json::object(), "", deadline);
  if (!targets) return base::Fail(targets.error());
  std::string target_id;
  for (const auto& t : (*targets)["targetInfos"]) {
    if (t.value("type", "") == "page") {
      target_id = t.value("targetId", "");
      break;
    }
  }
  if (target_id.empty()) {
    auto made = st.Call("Target.createTarget", {{"url", "about:blank"}}, "", deadline);
    if (!made) return base::Fail(made.error());
    target_id = made->value("targetId", "");
  }
  st.port = active->first;
  st.target_id = target_id;
  auto attached = st.Call("Target.attachToTarget", {{"targetId", target_id}, {"flatten", true}}, "", deadline);
  if (!attached) return base::Fail(attached.error());
  {
    std::lock_guard lock(st.mu);
    st.session = attached->value("sessionId", "");
    st.main_frame = target_id;  // a page target's id is its main frame's
  }
  for (const char* domain : {"Page.enable", "Runtime.enable", "Log.enable"}) {
    auto r = st.Call(domain, json::object(), st.session, deadline);
    if (!r) return base::Fail(r.error());
  }
  return b;
}

base::Result<json> Browser::Call(const std::string& method, const json& params, Clock::time_point deadline) {
  return s_->Call(method, params, s_->session, deadline);
}

void Browser::Listen(EventListener listener) {
  std::lock_guard lock(s_->mu);
  s_->listeners.push_back(std::move(listener));
}

base::Status Browser::WaitLoadAfter(const std::function<base::Status()>& start, bool moves_count,
                                    Clock::time_point deadline, const bool* nothing_to_wait) {
  uint64_t loads, moves;
  {
    std::lock_guard lock(s_->mu);
    loads = s_->loads, moves = s_->moves;
  }
  if (auto st = start(); !st) return st;
  if (nothing_to_wait && *nothing_to_wait) return base::Ok();
  std::unique_lock lock(s_->mu);
  auto arrived = [&] { return s_->loads > loads || (moves_count && s_->moves > moves); };
  if (!s_->cv.wait_until(lock, deadline, [&] { return arrived() || s_->closed; }))
    return base::Fail(base::Error("waiting for the page to load: context deadline exceeded").WithKind("timeout"));
  if (!arrived()) return base::Fail("waiting for the page to load: the browser connection is closed");
  return base::Ok();
}

base::Status Browser::Navigate(const std::string& url, Clock::time_point deadline) {
  bool same_document = false;
  return WaitLoadAfter(
      [&]() -> base::Status {
        auto r = Call("Page.navigate", {{"url", url}}, deadline);
        if (!r) return base::Fail(r.error());
        if (std::string err = r->value("errorText", ""); !err.empty()) return base::Fail("page load error " + err);
        // A move within the document (a new fragment) loads nothing.
        same_document = !r->contains("loaderId");
        return base::Ok();
      },
      false, deadline, &same_document);
}

base::Status Browser::NavigateHistory(int delta, Clock::time_point deadline) {
  auto h = Call("Page.getNavigationHistory", json::object(), deadline);
  if (!h) return base::Fail(h.error());
  int64_t index = h->value("currentIndex", int64_t{-1}) + delta;
  const json& entries = (*h)["entries"];
  if (!entries.is_array() || index < 0 || index >= static_cast<int64_t>(entries.size()))
    return base::Fail("invalid navigation entry");
  int64_t entry = entries[static_cast<size_t>(index)].value("id", int64_t{0});
  return WaitLoadAfter(
      [&]() -> base::Status {
        auto r = Call("Page.navigateToHistoryEntry", {{"entryId", entry}}, deadline);
        if (!r) return base::Fail(r.error());
        return base::Ok();
      },
      true, deadline);
}

base::Status Browser::Reload(Clock::time_point deadline) {
  return WaitLoadAfter(
      [&]() -> base::Status {
        auto r = Call("Page.reload", json::object(), deadline);
        if (!r) return base::Fail(r.error());
        return base::Ok();
      },
      false, deadline);
}

base::Result<json> Browser::Evaluate(const std::string& expression, Clock::time_point deadline) {
  auto r =
      Call("Runtime.evaluate", {{"expression", expression}, {"returnByValue", true}, {"awaitPromise", true}}, deadline);
  if (!r) return base::Fail(r.error());
  if (r->contains("exceptionDetails")) {
    const json& d = (*r)["exceptionDetails"];
    std::string text = d.value("text", "exception");
    if (d.contains("exception") && d["exception"].is_object())
      text += " " + d["exception"].value("description", std::string());
    return base::Fail("script failed: " + std::string(base::TrimSpace(text)));
  }
  const json& result = (*r)["result"];
  if (result.is_object() && result.contains("value")) return result["value"];
  return json();
}

std::string Browser::PageWebsocketURL() const {
  return "ws://127.0.0.1:" + s_->port + "/devtools/page/" + s_->target_id;
}

int Browser::pid() const { return s_->proc ? s_->proc->pid() : 0; }

void Browser::Close() {
  std::call_once(s_->close_once, [this] {
    State& st = *s_;
    if (st.thread.joinable()) {
      // Ask the browser to close; its answer is not awaited long.
      (void)st.Call("Browser.close", json::object(), "", Clock::now() + std::chrono::seconds(2));
      asio::post(st.io, [&st] {
        beast::error_code ec;
        st.ws.next_layer().shutdown(tcp::socket::shutdown_both, ec);
        st.ws.next_layer().close(ec);
      });
      st.thread.join();
    }
    {
      std::lock_guard lock(st.mu);
      st.closed = true;
      st.listeners.clear();
      st.cv.notify_all();
    }
    if (st.proc) {
      st.proc->Terminate(std::chrono::seconds(5));
      RemoveSingletonFolder(st.profile);
    }
  });
}

}  // namespace quenlor::brindlecast::cdp
