// The web driver over the DevTools protocol client, its frame recorder and
// its findings (console, exceptions, failed loads, accessibility audit).
#include "tools/brindlecast/web.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "pkg/base/base64.h"
#include "pkg/base/file.h"
#include "pkg/base/format.h"
#include "pkg/base/platform.h"
#include "pkg/base/retry.h"
#include "pkg/base/strings.h"
#include "pkg/base/utf8.h"
#include "tools/brindlecast/cdp.h"
#include "tools/brindlecast/media.h"
#include "tools/brindlecast/pace.h"

namespace quenlor::brindlecast {

using cdp::json;
using Clock = cdp::Clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

// Finds the smallest visible element whose name holds the label, scrolls it
// into view at once (a smooth scroll would leave its box measured mid-way)
// and answers its centre.
constexpr const char* kLocateScript = R"js((() => {
  const needle = %s.toLowerCase();
  let best = null, bestArea = Infinity;
  const all = document.body ? document.body.querySelectorAll("*") : [];
  for (const el of all) {
    const r = el.getBoundingClientRect();
    if (r.width <= 0 || r.height <= 0) continue;
    const cs = getComputedStyle(el);
    if (cs.visibility === "hidden" || cs.display === "none" || cs.opacity === "0") continue;
    const parts = [];
    for (const a of ["aria-label", "placeholder", "alt", "title"]) {
      const v = el.getAttribute(a);
      if (v) parts.push(v);
    }
    if (typeof el.value === "string" && el.value) parts.push(el.value);
    if (el.textContent) parts.push(el.textContent);
    if (!parts.join(" ").toLowerCase().includes(needle)) continue;
    const area = r.width * r.height;
    if (area < bestArea) { best = el; bestArea = area; }
  }
  if (!best) return {found: false, x: 0, y: 0};
  best.scrollIntoView({behavior: "instant", block: "center", inline: "center"});
  const r = best.getBoundingClientRect();
  return {found: true, x: r.left + r.width / 2, y: r.top + r.height / 2};
})())js";

// The accessibility checks of one page, stopping at the issue cap.
constexpr const char* kAuditScript = R"js((() => {
  const max = %d;
  const issues = [];
  const add = (level, message) => { if (issues.length < max) issues.push({level, message}); };
  if (!document.title || !document.title.trim()) add("error", "Page has no <title>");
  const lang = document.documentElement ? document.documentElement.getAttribute("lang") : null;
  if (!lang) add("warning", "<html> is missing a lang attribute");
  for (const img of document.querySelectorAll("img")) {
    if (issues.length >= max) break;
    if (!img.hasAttribute("alt")) add("warning", "Image missing alt attribute: " + (img.getAttribute("src") || "(inline)"));
  }
  const nameOf = (el) => {
    const aria = el.getAttribute("aria-label");
    if (aria) return aria;
    const title = el.getAttribute("title");
    if (title) return title;
    const text = (el.textContent || "").trim();
    if (text) return text;
    const img = el.querySelector("img[alt]");
    if (img) return img.getAttribute("alt");
    return "";
  };
  for (const a of document.querySelectorAll("a[href]")) {
    if (issues.length >= max) break;
    if (!nameOf(a)) add("warning", "Link has no accessible text: " + a.getAttribute("href"));
  }
  for (const b of document.querySelectorAll("button, [role=\"button\"]")) {
    if (issues.length >= max) break;
    if (!nameOf(b)) add("warning", "Button has no accessible label");
  }
  for (const f of document.querySelectorAll("input, select, textarea")) {
    if (issues.length >= max) break;
    const type = (f.getAttribute("type") || "").toLowerCase();
    if (type === "hidden" || type === "submit" || type === "button") continue;
    let labelled = false;
    if (f.id) {
      const id = (window.CSS && CSS.escape) ? CSS.escape(f.id) : f.id;
      try { labelled = !!document.querySelector("label[for=\"" + id + "\"]"); } catch (e) {}
    }
    if (!labelled && (f.hasAttribute("aria-label") || f.hasAttribute("aria-labelledby") || f.hasAttribute("placeholder"))) labelled = true;
    if (!labelled && f.closest("label")) labelled = true;
    if (!labelled) add("warning", "Form field has no associated label: " + (f.getAttribute("name") || f.id || f.getAttribute("type") || "field"));
  }
  const seen = new Map();
  for (const el of document.querySelectorAll("[id]")) {
    if (issues.length >= max) break;
    const n = (seen.get(el.id) || 0) + 1;
    seen.set(el.id, n);
    if (n === 2) add("warning", "Duplicate element id: " + el.id);
  }
  return {url: location.href, issues};
})())js";

struct KeyInfo {
  std::string key, code, text;
  int vk = 0;
};

/// The key events of one typed character.
KeyInfo KeyOf(char32_t r) {
  switch (r) {
    case '\r':
    case '\n':
      return {"Enter", "Enter", "\r", 13};
    case '\t':
      return {"Tab", "Tab", "", 9};
    case '\b':
      return {"Backspace", "Backspace", "", 8};
    case 0x1b:
      return {"Escape", "Escape", "", 27};
    default:
      break;
  }
  KeyInfo k;
  base::AppendRune(k.text, r);
  k.key = k.text;
  if (r >= 'a' && r <= 'z') {
    k.vk = static_cast<int>(r - 'a' + 'A');
    k.code = std::string("Key") + static_cast<char>(k.vk);
  } else if (r >= 'A' && r <= 'Z') {
    k.vk = static_cast<int>(r);
    k.code = std::string("Key") + static_cast<char>(r);
  } else if (r >= '0' && r <= '9') {
    k.vk = static_cast<int>(r);
    k.code = std::string("Digit") + static_cast<char>(r);
  } else if (r == ' ') {
    k.vk = 32;
    k.code = "Space";
  }
  return k;
}

std::vector<json> KeyEvents(const KeyInfo& k) {
  json down = {{"type", "keyDown"}, {"key", k.key}};
  json up = {{"type", "keyUp"}, {"key", k.key}};
  if (!k.code.empty()) down["code"] = up["code"] = k.code;
  if (k.vk) {
    down["windowsVirtualKeyCode"] = up["windowsVirtualKeyCode"] = k.vk;
    down["nativeVirtualKeyCode"] = up["nativeVirtualKeyCode"] = k.vk;
  }
  if (!k.text.empty()) down["text"] = down["unmodifiedText"] = k.text;
  return {down, up};
}

// The most of a console message's text that is read: room for the cut first
// line of a finding and for the status phrase of a failed load, whatever the
// page logs.
constexpr size_t kMaxConsoleText = 16u << 10;

/// Appends s to out as far as out stays within kMaxConsoleText bytes.
void AppendCapped(std::string& out, std::string_view s) {
  if (out.size() < kMaxConsoleText) out += base::TruncateUTF8(s, kMaxConsoleText - out.size());
}

/// The text member of o, or "" when it is missing or not a text.
std::string_view StrRef(const json& o, const char* key) {
  if (!o.is_object()) return {};
  auto it = o.find(key);
  if (it == o.end() || !it->is_string()) return {};
  return it->get_ref<const std::string&>();
}

std::string Str(const json& o, const char* key) { return std::string(StrRef(o, key)); }

/// StrRef cut to kMaxConsoleText bytes.
std::string CappedStr(const json& o, const char* key) {
  std::string out;
  AppendCapped(out, StrRef(o, key));
  return out;
}

/// Appends the text of one argument of a console call, as far as it fits.
void AppendArgText(std::string& out, const json& arg) {
  if (!arg.is_object()) return;
  if (arg.contains("value")) {
    const json& v = arg["value"];
    if (v.is_string()) {
      AppendCapped(out, v.get_ref<const std::string&>());
    } else {
      AppendCapped(out, v.dump(-1, ' ', false, json::error_handler_t::replace));
    }
    return;
  }
  for (const char* key : {"unserializableValue", "description"}) {
    if (arg.contains(key) && arg[key].is_string()) {
      AppendCapped(out, arg[key].get_ref<const std::string&>());
      return;
    }
  }
  AppendCapped(out, StrRef(arg, "type"));
}

const json& FirstFrame(const json& owner) {
  static const json none = json::object();
  if (!owner.is_object() || !owner.contains("stackTrace") || !owner["stackTrace"].is_object()) return none;
  const json& st = owner["stackTrace"];
  if (!st.contains("callFrames") || !st["callFrames"].is_array() || st["callFrames"].empty()) return none;
  return st["callFrames"][0];
}

const json& Member(const json& o, const char* key) {
  static const json none = json::object();
  if (!o.is_object() || !o.contains(key)) return none;
  return o[key];
}

/// The console message an event of the page stands for, if any. Its texts
/// are cut to kMaxConsoleText bytes.
std::optional<ConsoleMessage> MessageOf(const std::string& method, const json& p) {
  if (method == "Runtime.consoleAPICalled") {
    ConsoleMessage m;
    m.type = CappedStr(p, "type");
    if (p.contains("args") && p["args"].is_array()) {
      bool first = true;
      for (const auto& a : p["args"]) {
        if (m.text.size() >= kMaxConsoleText) break;
        if (!first) AppendCapped(m.text, " ");
        first = false;
        AppendArgText(m.text, a);
      }
    }
    m.url = CappedStr(FirstFrame(p), "url");
    return m;
  }
  if (method == "Runtime.exceptionThrown") {
    const json& d = Member(p, "exceptionDetails");
    ConsoleMessage m;
    m.type = "exception";
    m.text = CappedStr(d, "text");
    std::string_view desc = StrRef(Member(d, "exception"), "description");
    size_t at = desc.find("\n    at ");
    if (at != std::string_view::npos) desc = desc.substr(0, at);
    if (!desc.empty()) {
      if (!m.text.empty()) AppendCapped(m.text, " ");
      AppendCapped(m.text, desc);
    }
    m.url = CappedStr(d, "url");
    if (m.url.empty()) m.url = CappedStr(FirstFrame(d), "url");
    return m;
  }
  if (method == "Log.entryAdded") {
    const json& e = Member(p, "entry");
    ConsoleMessage m;
    m.type = CappedStr(e, "level");
    if (m.type == "verbose") m.type = "debug";
    m.text = CappedStr(e, "text");
    m.url = CappedStr(e, "url");
    m.source = CappedStr(e, "source");
    return m;
  }
  return std::nullopt;
}

/// Cuts a text of a finding to kMaxFindingText bytes, "…" included.
void CutFindingText(std::string& s) {
  static constexpr std::string_view kMark = "…";
  if (s.size() <= kMaxFindingText) return;
  s.resize(base::TruncateUTF8(s, kMaxFindingText - kMark.size()).size());
  s += kMark;
}

}  // namespace

std::string JsString(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        out += c;
    }
  }
  return out + "\"";
}

int64_t ParseStatus(const std::string& text) {
  size_t at = text.find("status of ");
  if (at == std::string::npos) return 0;
  int64_t n = 0;
  for (size_t i = at + 10; i < text.size() && text[i] >= '0' && text[i] <= '9'; i++) {
    if (n > (INT64_MAX - 9) / 10) break;
    n = n * 10 + (text[i] - '0');
  }
  return n;
}

std::optional<Finding> ConsoleFinding(const ConsoleMessage& m) {
  Finding f;
  if (m.type == "error") {
    f.kind = "console", f.level = "error";
  } else if (m.type == "warning") {
    f.kind = "console", f.level = "warning";
  } else if (m.type == "exception") {
    f.kind = "exception", f.level = "error";
  } else {
    return std::nullopt;
  }
  if (m.source == "network") f.kind = "network";
  f.message = FirstLine(m.text);
  f.url = m.url;
  if (f.kind == "network") f.status = ParseStatus(m.text);
  return f;
}

struct WebDriver::State {
  std::string exec_path;
  bool headless = true;

  std::mutex run_mu;  // every protocol exchange
  std::shared_ptr<cdp::Browser> browser;
  // The same browser for Close, which ends it without waiting for run_mu:
  // a step in flight wakes with the connection closed.
  mutable std::mutex closer_mu;
  std::shared_ptr<cdp::Browser> closer;
  std::string profile_dir;
  std::once_flag close_once;
  mutable std::mutex profile_mu;
  // Held by Boot from the clean-up's registration to the browser's start, so
  // that a Close from a signal's clean-ups ends what Boot made.
  std::mutex boot_mu;
  std::atomic<bool> closing{false};  // set by Close before it waits for boot_mu

  std::mutex find_mu;
  std::vector<Finding> findings;
  std::string flow;
  size_t findings_bytes = 0;  // the texts of findings
  // The console findings held, by everything but their count: a repeat of
  // one only counts.
  std::unordered_map<std::string, size_t> console_index;

  mutable std::mutex rec_mu;
  bool recording = false;
  std::string rec_dir, rec_path;
  /// One recording's frame task and its stop.
  struct Frames {
    std::mutex mu;
    std::condition_variable cv;
    bool stop = false;
    std::thread thread;
    /// Stops the task and waits for its end.
    void Stop() {
      {
        std::lock_guard lock(mu);
        stop = true;
      }
      cv.notify_all();
      if (thread.joinable()) thread.join();
    }
  };
  std::unique_ptr<Frames> frames;  // under rec_mu; stopped outside it

  /// Records a finding with its texts cut; when repeats_merge, a repeat of
  /// an earlier such finding raises that one's count instead.
  void AddFinding(Finding f, bool repeats_merge) {
    CutFindingText(f.message);
    CutFindingText(f.url);
    std::lock_guard lock(find_mu);
    if (f.flow.empty()) f.flow = flow;
    CutFindingText(f.flow);
    std::string key;
    if (repeats_merge) {
      key = base::Format("%s\n%s\n%s\n%s\n%s\n%d", f.flow, f.kind, f.level, f.url, f.message, f.status);
      if (auto it = console_index.find(key); it != console_index.end()) {
        findings[it->second].count++;
        return;
      }
    }
    const size_t bytes = f.flow.size() + f.kind.size() + f.level.size() + f.message.size() + f.url.size();
    if (findings.size() >= kMaxFindings || findings_bytes + bytes > kMaxFindingsBytes) return;
    findings_bytes += bytes;
    if (repeats_merge) console_index.emplace(std::move(key), findings.size());
    findings.push_back(std::move(f));
  }

  /// Runs fn with the browser and a deadline limit from now, one exchange at a time.
  template <typename F>
  auto With(milliseconds limit, F fn) -> decltype(fn(std::declval<cdp::Browser&>(), Clock::time_point())) {
    std::lock_guard lock(run_mu);
    if (!browser) return base::Fail("the browser is not started");
    return fn(*browser, Clock::now() + limit);
  }

  base::Result<std::string> Capture(milliseconds limit) {
    return With(limit, [](cdp::Browser& b, Clock::time_point d) -> base::Result<std::string> {
      auto r = b.Call("Page.captureScreenshot", {{"format", "png"}, {"fromSurface", true}}, d);
      if (!r) return base::Fail(r.error());
      auto png = base::Base64Decode(r->value("data", ""));
      if (!png) return base::Fail("Page.captureScreenshot: the picture is not Base64");
      return std::move(*png);
    });
  }

  void FrameTask(std::string dir, Frames* f) {
    int n = 0;
    auto next = Clock::now();
    for (;;) {
      {
        std::unique_lock lock(f->mu);
        if (f->cv.wait_until(lock, next, [&] { return f->stop; })) return;
      }
      next += milliseconds(100);
      if (next < Clock::now()) next = Clock::now();
      auto png = Capture(seconds(10));
      if (!png) continue;
      char name[32];
      std::snprintf(name, sizeof name, "frame-%05d.png", n);
      std::string path = base::JoinPath(dir, name);
      if (base::WriteFileAtomic(path, *png, 0644)) n++;
    }
  }

  void Close() {
    std::call_once(close_once, [this] {
      closing = true;  // a launch still waiting for the browser gives up
      std::lock_guard booted(boot_mu);
      std::string frames_dir;
      std::unique_ptr<Frames> f;
      {
        std::lock_guard lock(rec_mu);
        if (recording) {
          recording = false;
          frames_dir = std::move(rec_dir);
          rec_dir.clear();
          f = std::move(frames);
        }
      }
      std::shared_ptr<cdp::Browser> b;
      {
        std::lock_guard lock(closer_mu);
        b = std::move(closer);
      }
      if (b) b->Close();
      if (f) f->Stop();
      RemoveTree(frames_dir);
      {
        std::lock_guard lock(run_mu);
        browser.reset();
      }
      std::lock_guard lock(profile_mu);
      RemoveTree(profile_dir);
      profile_dir.clear();
    });
  }
};

WebDriver::WebDriver(RunContext& ctx, ResolvedBrowser browser) : ctx_(ctx), st_(std::make_shared<State>()) {
  st_->exec_path = std::move(browser.path);
  st_->headless = base::Getenv("QUENLOR_DRIVE_AND_RECORD_HEADFUL") != "1" || browser.downloaded;
}

WebDriver::~WebDriver() { Close(); }

base::Result<std::unique_ptr<WebDriver>> NewWebDriver(RunContext& ctx, const std::string&) {
  auto b = ResolveBrowser();
  if (!b) return base::Fail(b.error());
  return std::make_unique<WebDriver>(ctx, std::move(*b));
}

bool WebDriver::headless() const { return st_->headless; }

std::string WebDriver::profile() const {
  std::lock_guard lock(st_->profile_mu);
  return st_->profile_dir;
}

std::string WebDriver::recording_dir() const {
  std::lock_guard lock(st_->rec_mu);
  return st_->rec_dir;
}

void WebDriver::Close() { st_->Close(); }

int WebDriver::browser_pid() const {
  std::lock_guard lock(st_->closer_mu);
  return st_->closer ? st_->closer->pid() : 0;
}

base::Status WebDriver::Boot() {
  // An interrupt, terminate or hang-up ends the run through the clean-ups
  // too, so the browser and its profile go with it.
  ctx_.StopInOrder();
  std::unique_lock booting(st_->boot_mu);
  std::weak_ptr<State> weak = st_;
  ctx_.AddCleanup([weak] {
    if (auto st = weak.lock()) st->Close();
  });
  auto dir = MakeTempDir("quenlor-web-profile-");
  if (!dir) return base::Fail(dir.error());
  {
    std::lock_guard lock(st_->profile_mu);
    st_->profile_dir = *dir;
  }
  cdp::LaunchOptions opts;
  opts.exec_path = st_->exec_path;
  opts.headless = st_->headless;
  opts.profile = *dir;
  opts.cancelled = [st = st_.get()] { return st->closing.load(); };
  auto b = cdp::Browser::Launch(opts, Clock::now() + seconds(60));
  if (!b) {
    RemoveTree(*dir);
    std::lock_guard lock(st_->profile_mu);
    st_->profile_dir.clear();
    return base::Fail(base::Errorf("launch browser: %w", b.error()));
  }
  std::shared_ptr<cdp::Browser> browser(std::move(*b));
  // The console task: every message the page's console stream brings.
  browser->Listen([weak](const std::string& method, const json& params) {
    auto st = weak.lock();
    if (!st) return;
    auto m = MessageOf(method, params);
    if (!m) return;
    if (auto f = ConsoleFinding(*m)) st->AddFinding(std::move(*f), true);
  });
  {
    std::lock_guard lock(st_->closer_mu);
    st_->closer = browser;
  }
  {
    std::lock_guard lock(st_->run_mu);
    st_->browser = std::move(browser);
  }
  return base::Ok();
}

base::Status WebDriver::Install(const std::string& package_path) {
  ctx_.Say(base::Format("  (install ignored for web: %s)", package_path));
  return base::Ok();
}

base::Status WebDriver::Launch(const std::string& app, const std::vector<std::string>&) {
  if (app.empty()) return base::Ok();
  return OpenURL(app);
}

base::Status WebDriver::OpenURL(const std::string& url) {
  return st_->With(seconds(45), [&](cdp::Browser& b, Clock::time_point d) { return b.Navigate(url, d); });
}

namespace {

base::Status Mouse(cdp::Browser& b, const char* type, double x, double y, Clock::time_point d, bool click) {
  json p = {{"type", type}, {"x", x}, {"y", y}, {"button", "left"}};
  if (click) {
    p["clickCount"] = 1;
    if (std::string(type) == "mousePressed") p["buttons"] = 1;
  } else {
    p["buttons"] = 1;
  }
  auto r = b.Call("Input.dispatchMouseEvent", p, d);
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

base::Status Keys(cdp::Browser& b, const KeyInfo& k, Clock::time_point d) {
  for (const auto& ev : KeyEvents(k)) {
    auto r = b.Call("Input.dispatchKeyEvent", ev, d);
    if (!r) return base::Fail(r.error());
  }
  return base::Ok();
}

}  // namespace

base::Status WebDriver::Tap(int x, int y) {
  return st_->With(seconds(15), [&](cdp::Browser& b, Clock::time_point d) -> base::Status {
    if (auto s = Mouse(b, "mousePressed", x, y, d, true); !s) return s;
    return Mouse(b, "mouseReleased", x, y, d, true);
  });
}

namespace {

struct Located {
  bool found = false;
  int x = 0, y = 0;
};

/// Where the element of the label is now (scrolled into view), if anywhere.
base::Result<Located> Locate(WebDriver::State& st, const std::string& label) {
  std::string script = base::Format(kLocateScript, JsString(label));
  return st.With(seconds(10), [&](cdp::Browser& b, Clock::time_point d) -> base::Result<Located> {
    auto v = b.Evaluate(script, d);
    if (!v) return base::Fail(v.error());
    Located l;
    if (!v->is_object()) return base::Fail("locate: the page's answer is not an object");
    l.found = v->value("found", false);
    auto num = [&](const char* k) {
      const json& n = (*v)[k];
      return n.is_number() ? static_cast<int>(n.get<double>()) : 0;
    };
    l.x = num("x"), l.y = num("y");
    return l;
  });
}

}  // namespace

base::Status WebDriver::TapText(const std::string& label) {
  // A page that moves after its load: follow the element until it rests
  // (or is lost), looking again up to eight times.
  std::optional<Located> at;  // where it was last seen
  base::Status missing = base::Ok();
  base::RetryWithPause(
      {.attempts = 9, .pause = milliseconds(120)},
      [](milliseconds d) {
        std::this_thread::sleep_for(d);
        return false;
      },
      [&] {  // true while it still moves
        auto l = Locate(*st_, label);
        if (!l) {
          if (!at) missing = base::Fail(l.error());
          return false;
        }
        if (!l->found) {
          if (!at) missing = base::Fail(base::Format("no visible element matching %q", label));
          return false;
        }
        const bool moved = !at || l->x != at->x || l->y != at->y;
        at = *l;
        return moved;
      },
      [](bool moving) { return moving; });
  if (!at) return missing;
  return Tap(at->x, at->y);
}

base::Status WebDriver::WaitFor(const std::string& label, Millis limit) {
  auto deadline = Clock::now() + limit;
  for (;;) {
    auto l = Locate(*st_, label);
    if (l && l->found) return base::Ok();
    if (Clock::now() >= deadline) return base::Fail(base::Format("timed out waiting for %q", label));
    std::this_thread::sleep_for(std::min<Clock::duration>(milliseconds(300), deadline - Clock::now()));
  }
}

base::Status WebDriver::Text(const std::string& text) {
  return st_->With(seconds(15), [&](cdp::Browser& b, Clock::time_point d) -> base::Status {
    std::string_view rest = text;
    while (!rest.empty()) {
      auto [r, n] = base::DecodeRune(rest);
      if (n == 0) break;
      rest.remove_prefix(n);
      if (auto s = Keys(b, KeyOf(r), d); !s) return s;
    }
    return base::Ok();
  });
}

base::Status WebDriver::Swipe(int x1, int y1, int x2, int y2) {
  return st_->With(seconds(15), [&](cdp::Browser& b, Clock::time_point d) -> base::Status {
    if (auto s = Mouse(b, "mousePressed", x1, y1, d, true); !s) return s;
    for (int i = 1; i <= 10; i++) {
      double x = x1 + (x2 - x1) * static_cast<double>(i) / 10.0;
      double y = y1 + (y2 - y1) * static_cast<double>(i) / 10.0;
      if (auto s = Mouse(b, "mouseMoved", x, y, d, false); !s) return s;
      std::this_thread::sleep_for(milliseconds(15));
    }
    return Mouse(b, "mouseReleased", x2, y2, d, true);
  });
}

base::Status WebDriver::Button(const std::string& name) {
  std::string n = base::ToLower(name);
  if (n == "back" || n == "forward") {
    return st_->With(seconds(15),
                     [&](cdp::Browser& b, Clock::time_point d) { return b.NavigateHistory(n == "back" ? -1 : 1, d); });
  }
  if (n == "reload" || n == "refresh")
    return st_->With(seconds(30), [&](cdp::Browser& b, Clock::time_point d) { return b.Reload(d); });
  KeyInfo k;
  if (n == "enter" || n == "return") {
    k = KeyOf('\r');
  } else if (n == "tab") {
    k = KeyOf('\t');
  } else if (n == "esc" || n == "escape") {
    k = KeyOf(0x1b);
  } else {
    return base::Fail(base::Format("unknown web button %q (back|forward|reload|enter|tab|escape)", name));
  }
  return st_->With(seconds(10), [&](cdp::Browser& b, Clock::time_point d) { return Keys(b, k, d); });
}

base::Status WebDriver::Background() {
  ctx_.Say("  (background is a no-op for web)");
  return base::Ok();
}

base::Status WebDriver::Foreground(const std::string&) {
  ctx_.Say("  (foreground is a no-op for web)");
  return base::Ok();
}

base::Status WebDriver::Terminate(const std::string&) {
  return st_->With(seconds(10), [&](cdp::Browser& b, Clock::time_point d) { return b.Navigate("about:blank", d); });
}

base::Status WebDriver::Screenshot(const std::string& png_path) {
  auto png = st_->Capture(seconds(30));
  if (!png) return base::Fail(png.error());
  if (auto w = base::WriteFileAtomic(png_path, *png, 0644); !w) return w;
  // The accessibility audit of the page photographed; a failure loses it silently.
  auto answer = st_->With(seconds(10), [&](cdp::Browser& b, Clock::time_point d) {
    return b.Evaluate(base::Format(kAuditScript, kMaxAuditIssues), d);
  });
  if (answer && answer->is_object()) {
    std::string url = CappedStr(*answer, "url");
    const json issues = answer->value("issues", json::array());
    int taken = 0;
    for (const auto& i : issues) {
      if (taken++ >= kMaxAuditIssues) break;
      Finding f;
      f.kind = "a11y";
      f.level = Str(i, "level");
      f.message = CappedStr(i, "message");
      f.url = url;
      st_->AddFinding(std::move(f), false);
    }
  }
  return base::Ok();
}

base::Status WebDriver::RecordStart(const std::string& video_path) {
  auto dir = MakeTempDir("quenlor-web-frames-");
  if (!dir) return base::Fail(dir.error());
  std::lock_guard lock(st_->rec_mu);
  if (st_->recording) {
    RemoveTree(*dir);
    return base::Fail("a web recording already runs");
  }
  st_->recording = true;
  st_->rec_dir = *dir;
  st_->rec_path = video_path;
  st_->frames = std::make_unique<State::Frames>();
  st_->frames->thread = std::thread([st = st_.get(), f = st_->frames.get(), d = *dir] { st->FrameTask(d, f); });
  return base::Ok();
}

base::Status WebDriver::RecordStop() {
  std::string dir, path;
  std::unique_ptr<State::Frames> frames;
  {
    std::lock_guard lock(st_->rec_mu);
    if (!st_->recording) return base::Ok();
    st_->recording = false;
    dir = st_->rec_dir, path = st_->rec_path;
    st_->rec_dir.clear();
    frames = std::move(st_->frames);
  }
  // Outside the lock: a frame in flight waits for the step that runs.
  if (frames) frames->Stop();
  base::Status result = base::Ok();
  if (HaveFFmpeg()) {
    result = Run(ctx_, "ffmpeg",
                 {"-y", "-framerate", "10", "-i", base::JoinPath(dir, "frame-%05d.png"), "-vf",
                  "scale=trunc(iw/2)*2:trunc(ih/2)*2", "-c:v", "libx264", "-pix_fmt", "yuv420p", FFmpegPath(path)});
  } else {
    ctx_.Say("  warning: ffmpeg not found — skipping web recording");
  }
  RemoveTree(dir);
  return result;
}

void WebDriver::SetFlow(const std::string& flow) {
  std::lock_guard lock(st_->find_mu);
  st_->flow = flow;
}

std::vector<Finding> WebDriver::Findings() {
  std::lock_guard lock(st_->find_mu);
  return st_->findings;
}

}  // namespace quenlor::brindlecast
