// The window shell under a private Xvfb display and session bus, with real
// WebKit pages served through the app's scheme.
#include "desktop/shell/shell.h"

#include <cairo.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "desktop/shell/reveal.h"
#include "desktop/shell/windows.h"
#include "desktop/testing/session.h"
#include "pkg/base/file.h"
#include "pkg/base/platform.h"
#include "pkg/base/process.h"
#include "pkg/base/strings.h"
#include "testsupport/tempdir.h"

namespace quenlor::desktop::shell {
namespace {

using nlohmann::json;
using testing::PumpUntil;

constexpr const char* kChildApp = "QUENLOR_SHELL_TEST_CHILD_APP";
constexpr const char* kChildRestart = "QUENLOR_SHELL_TEST_RESTART_RUNS";

const char* const kPage =
    "<!doctype html><html><head><meta charset=utf-8><link rel=stylesheet href=\"/app.css\">"
    "<script type=module src=\"/app.js\"></script></head>"
    "<body><h1>Quenlor</h1><a id=out href=\"https://quenlor.dev/help\">help</a></body></html>";
const char* const kScript = "window.__QUENLOR__.invoke('ready', {href: location.href, title: document.title});";
const char* const kStyle = "html, body { margin: 0; height: 100%; background: rgb(224, 64, 48); }";

// What the page's side of a test saw: the files asked for, the commands the
// dispatcher got, the addresses the opener opened.
struct Recorder {
  std::mutex mu;
  std::vector<std::string> asked;
  std::vector<json> calls;  // {"command", "window", "args"}; raw bytes as an array of them in "args"
  std::vector<std::string> opened;
  std::vector<std::thread> threads;

  size_t Count(const std::string& command, const std::string& window = "") {
    std::lock_guard lock(mu);
    size_t n = 0;
    for (const auto& c : calls) n += c["command"] == command && (window.empty() || c["window"] == window);
    return n;
  }
  std::vector<json> Calls(const std::string& command, const std::string& window) {
    std::lock_guard lock(mu);
    std::vector<json> out;
    for (const auto& c : calls) {
      if (c["command"] == command && c["window"] == window) out.push_back(c["args"]);
    }
    return out;
  }
  ~Recorder() {
    for (auto& t : threads) t.join();
  }
};

bool StartsWith(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

// The access rules of the app's windows, cut to what the tests call.
base::Result<json> Check(const std::string& command, const std::string& label, bool local) {
  static const std::vector<std::string> kAllowed = {
      "plugin:event|listen",     "plugin:event|unlisten",
      "plugin:window|set_theme", "plugin:app|version",
      "plugin:opener|open_url",  "plugin:dialog|message",
      "plugin:dialog|open",      "plugin:menu|new",
      "plugin:menu|popup",       "plugin:notification|is_permission_granted"};
  const bool window = label == "main" || label == "tray" || StartsWith(label, "pane-");
  if (!local || !window || std::find(kAllowed.begin(), kAllowed.end(), command) == kAllowed.end()) {
    return base::Fail("Command " + command + " not allowed by ACL");
  }
  return json::object();
}

Deps FixtureDeps(Recorder& rec) {
  Deps d;
  d.answer = [&rec](const std::string& path) -> base::Result<Asset> {
    {
      std::lock_guard lock(rec.mu);
      rec.asked.push_back(path);
    }
    if (path == "/app.js") return Asset{kScript, "text/javascript", ""};
    if (path == "/app.css") return Asset{kStyle, "text/css", ""};
    return Asset{kPage, "text/html", "default-src 'self'"};
  };
  d.check = Check;
  d.invoke = [&rec](PageRequest req) {
    static const std::vector<std::string> kKnown = {"ready", "echo", "bytes", "later", "report", "raw"};
    if (std::find(kKnown.begin(), kKnown.end(), req.command) == kKnown.end()) return false;
    {
      std::lock_guard lock(rec.mu);
      json args = req.args;
      if (req.bytes && req.command == "raw") {
        args = {{"size", req.bytes->size()}};  // large ones, not worth a copy
      } else if (req.bytes) {
        args = json(std::vector<unsigned char>(req.bytes->begin(), req.bytes->end()));
      }
      rec.calls.push_back({{"command", req.command}, {"window", req.window}, {"args", args}});
    }
    if (req.command == "echo") {
      req.responder.Ok({{"args", req.args}, {"window", req.window}});
    } else if (req.command == "bytes") {
      json bytes = json::array();
      for (unsigned char c : req.bytes.value_or("")) bytes.push_back(c);
      nlohmann::ordered_json answer = {{"raw", req.bytes.has_value()}, {"bytes", bytes}};
      if (!req.headers.empty()) answer["headers"] = req.headers;
      req.responder.Ok(answer);
    } else if (req.command == "raw") {
      // n bytes (from the arguments, or the body's size), byte i being i * 7 + 3, answered from a worker.
      size_t n = req.bytes ? req.bytes->size() : req.args.value("n", size_t{0});
      std::string out(n, '\0');
      for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>(i * 7 + 3);
      std::lock_guard lock(rec.mu);
      rec.threads.emplace_back([r = std::move(req.responder), out = std::move(out)]() mutable { r.OkBytes(out); });
    } else if (req.command == "later") {
      std::lock_guard lock(rec.mu);
      rec.threads.emplace_back([r = std::move(req.responder)]() mutable { r.Err("answered from a worker"); });
    } else {
      req.responder.Ok(nullptr);
    }
    return true;
  };
  d.opener_check = [](const std::string& url, const json&) -> base::Status {
    for (const char* p : {"https://", "http://", "mailto:", "tel:"}) {
      if (StartsWith(url, p)) return base::Ok();
    }
    return base::Fail("Not allowed to open url " + url);
  };
  d.notification = [](const std::string& name, const json&, Responder r) {
    if (name == "is_permission_granted") return r.Ok(true);
    r.Err("Command plugin:notification|" + name + " not found");
  };
  d.open_uri = [&rec](const std::string& url) -> base::Status {
    std::lock_guard lock(rec.mu);
    rec.opened.push_back(url);
    return base::Ok();
  };
  return d;
}

// Writes a file, making the folders it needs.
void WriteWithFolders(const std::string& path, const std::string& content) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path) << content;
}

std::string NextAppId() {
  static int n = 0;
  return "dev.quenlor.desktop.test" + std::to_string(getpid()) + "n" + std::to_string(++n);
}

// The last top-level window (or the menu inside one) that matches.
GtkWidget* FindToplevel(const std::function<GtkWidget*(GtkWidget*)>& match) {
  GtkWidget* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next) {
    if (GtkWidget* w = match(GTK_WIDGET(l->data))) found = w;
  }
  g_list_free(all);
  return found;
}

// The undecorated (tray) or decorated window with this title.
GtkWidget* Toplevel(const char* title, bool undecorated) {
  return FindToplevel([&](GtkWidget* w) -> GtkWidget* {
    const char* t = gtk_window_get_title(GTK_WINDOW(w));
    return t && std::string(t) == title && gtk_window_get_decorated(GTK_WINDOW(w)) != undecorated ? w : nullptr;
  });
}

Windows::Deps OnShell(Shell* shell) {
  Windows::Deps d;
  d.shell = shell;
  return d;
}

WindowSpec Visible(WindowSpec spec) {
  spec.visible = true;
  return spec;
}

// Runs the shell with the test's body as its setup hook; the body drives the
// loop itself (PumpUntil) and the shell exits when it returns.
int RunWith(Shell& shell) {
  char name[] = "quenlor-shell-test";
  char* argv[] = {name, nullptr};
  return shell.Run(1, argv);
}

class ShellTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto s = testing::GuiSession::Start();
    ASSERT_TRUE(s) << s.error().message();
    session_ = std::move(*s);
  }
  static void TearDownTestSuite() { session_.reset(); }

  /// Builds the shell with the fixture's hooks and these windows; setup runs body.
  void Run(std::vector<WindowSpec> windows, const std::function<void(Shell&)>& body,
           const std::function<void(Deps&)>& adjust = {}) {
    Options opts;
    opts.app_id = NextAppId();
    opts.windows = std::move(windows);
    opts.icon = icon_;
    Deps deps = FixtureDeps(rec_);
    if (adjust) adjust(deps);
    Shell* self = nullptr;
    deps.setup = [&]() -> base::Status {
      body(*self);
      self->Exit(0);
      return base::Ok();
    };
    shell_ = std::make_unique<Shell>(std::move(opts), std::move(deps));
    self = shell_.get();
    EXPECT_EQ(RunWith(*shell_), 0);
  }

  /// Waits until the window's page has loaded and its script said so.
  bool WaitReady(const std::string& label, size_t times = 1) {
    return PumpUntil([&] { return rec_.Count("ready", label) >= times; });
  }

  /// Invokes a command from the page: {"ok": value} or {"err": error}.
  json Invoke(Shell& shell, const std::string& label, const std::string& command, const json& args) {
    return Page(shell, label,
                "return await window.__QUENLOR__.invoke(" + command_json(command) + ", " + args.dump() +
                    ").then(v => ({ok: v === undefined ? null : v}), e => ({err: e}));");
  }

  json Page(Shell& shell, const std::string& label, const std::string& body) {
    std::optional<base::Result<json>> got;
    shell.CallPageFunction(label, body, [&](base::Result<json> r) { got = std::move(r); });
    if (!PumpUntil([&] { return got.has_value(); })) return {{"timeout", true}};
    if (!*got) return {{"script_error", got->error().message()}};
    return **got;
  }

  static std::string command_json(const std::string& s) { return json(s).dump(); }

  static inline std::unique_ptr<testing::GuiSession> session_;
  std::optional<WindowIcon> icon_;  // the shell's window icon
  Recorder rec_;
  std::unique_ptr<Shell> shell_;
};

TEST_F(ShellTest, PageCommandsReachTheDispatcherOrTheShellAndRefusalsAnswerTheirText) {
  struct Case {
    std::string label, command;
    json args, want;
  };
  const std::vector<Case> cases = {
      // The dispatcher's command, with the label the shell knows, not one the page claims.
      {"main",
       "echo",
       {{"x", 1}, {"window", "tray"}},
       {{"ok", {{"args", {{"x", 1}, {"window", "tray"}}}, {"window", "main"}}}}},
      {"pane-files", "echo", json::object(), {{"ok", {{"args", json::object()}, {"window", "pane-files"}}}}},
      {"main", "nosuch", json::object(), {{"err", "Command nosuch not found"}}},
      {"main", "Echo", json::object(), {{"err", "Command Echo not found"}}},
      {"main", "later", json::object(), {{"err", "answered from a worker"}}},
      {"main", "plugin:app|version", json::object(), {{"ok", "0.2.48"}}},
      {"main", "plugin:window|close", json::object(), {{"err", "Command plugin:window|close not allowed by ACL"}}},
      {"main",
       "plugin:shell|spawn",
       {{"program", "quenlor-agent"}},
       {{"err", "Command plugin:shell|spawn not allowed by ACL"}}},
      {"odd", "plugin:app|version", json::object(), {{"err", "Command plugin:app|version not allowed by ACL"}}},
      {"odd", "echo", json::object(), {{"ok", {{"args", json::object()}, {"window", "odd"}}}}},
      {"main",
       "plugin:opener|open_url",
       {{"url", "file:///etc/passwd"}},
       {{"err", "Not allowed to open url file:///etc/passwd"}}},
      {"main", "plugin:opener|open_url", {{"url", "https://quenlor.dev/docs"}}, {{"ok", nullptr}}},
      {"main", "plugin:window|set_theme", {{"value", "dark"}}, {{"ok", nullptr}}},
      {"tray", "plugin:notification|is_permission_granted", json::object(), {{"ok", true}}},
  };
  WindowSpec odd = MainWindowSpec();
  odd.label = "odd";
  Run({Visible(MainWindowSpec()), *PaneWindowSpec("files"), odd, TrayWindowSpec()}, [&](Shell& shell) {
    ASSERT_TRUE(WaitReady("main"));
    ASSERT_TRUE(WaitReady("tray"));
    ASSERT_TRUE(WaitReady("pane-files"));
    ASSERT_TRUE(WaitReady("odd"));
    for (const auto& c : cases) {
      SCOPED_TRACE(c.label + " " + c.command);
      EXPECT_EQ(Invoke(shell, c.label, c.command, c.args), c.want);
    }
    EXPECT_EQ(rec_.Calls("ready", "main")[0]["href"], "quenlor://localhost/index.html");
    EXPECT_EQ(rec_.Calls("ready", "pane-files")[0]["href"], "quenlor://localhost/index.html?pane=files");
    std::lock_guard lock(rec_.mu);
    EXPECT_EQ(rec_.opened, std::vector<std::string>{"https://quenlor.dev/docs"});
  });
  // The theme the page chose is the screen's while the shell ran.
  gboolean dark = FALSE;
  g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
  EXPECT_TRUE(dark);
}

TEST_F(ShellTest, RawBytesReachTheDispatcherAsBytes) {
  Run({Visible(MainWindowSpec())}, [&](Shell& shell) {
    ASSERT_TRUE(WaitReady("main"));
    json got = Page(shell, "main",
                    "return await window.__QUENLOR__.invokeBytes('bytes', new Uint8Array([0, 1, 255, 7]))"
                    ".then(v => ({ok: v}), e => ({err: e}));");
    EXPECT_EQ(got, json({{"ok", {{"raw", true}, {"bytes", {0, 1, 255, 7}}}}}));
    // A view into a larger buffer sends its own bytes only.
    got =
        Page(shell, "main",
             "return await window.__QUENLOR__.invokeBytes('bytes', new Uint8Array([9, 0, 1, 255, 7, 9]).subarray(1, 5))"
             ".then(v => ({ok: v}), e => ({err: e}));");
    EXPECT_EQ(got, json({{"ok", {{"raw", true}, {"bytes", {0, 1, 255, 7}}}}}));
    got = Page(
        shell, "main",
        "return await window.__QUENLOR__.invokeBytes('bytes', 'text').then(v => ({ok: v}), e => ({err: String(e)}));");
    EXPECT_EQ(got, json({{"err", "TypeError: invokeBytes takes an ArrayBuffer or a typed array"}}));
  });
}

// Bytes posted to the app's scheme are the calling window's (never what the
// request names), pass the same access check as any command, and reach the
// dispatcher in the order the page sent them even when many are on their way.
TEST_F(ShellTest, PostedBytesBelongToTheWindowThatPostedThemAndKeepTheirOrder) {
  struct Case {
    std::string label, method, query;
    json want;
  };
  const std::string no_page = "the request comes from no page of the app";
  const std::vector<Case> cases = {
      {"odd",
       "POST",
       "cmd=echo&page=t&seq=0&window=main",
       {{"ok", true}, {"value", {{"args", json::object()}, {"window", "odd"}}}}},
      {"odd",
       "POST",
       "cmd=plugin%3Aapp%7Cversion&page=t&seq=1",
       {{"ok", false}, {"error", "Command plugin:app|version not allowed by ACL"}}},
      {"main", "POST", "cmd=plugin%3Aapp%7Cversion&page=t&seq=0", {{"ok", true}, {"value", "0.2.48"}}},
      {"main",
       "POST",
       "cmd=plugin%3Ashell%7Cspawn&page=t&seq=1",
       {{"ok", false}, {"error", "Command plugin:shell|spawn not allowed by ACL"}}},
      {"main", "POST", "cmd=echo&page=t&seq=1", {{"ok", false}, {"error", "the page sent these bytes twice"}}},
      {"main", "POST", "cmd=echo&page=t", {{"ok", false}, {"error", "the page's request is not a command"}}},
      {"main", "GET", "cmd=echo&page=t&seq=2", {{"ok", false}, {"error", no_page}}},
  };
  WindowSpec odd = MainWindowSpec();
  odd.label = "odd";
  Run({Visible(MainWindowSpec()), odd}, [&](Shell& shell) {
    ASSERT_TRUE(WaitReady("main"));
    ASSERT_TRUE(WaitReady("odd"));
    for (const auto& c : cases) {
      SCOPED_TRACE(c.label + " " + c.method + " " + c.query);
      const std::string body = c.method == "POST" ? ", body: new Uint8Array([1, 2])" : "";
      EXPECT_EQ(Page(shell, c.label,
                     "const r = await fetch('quenlor://localhost/__bridge/invoke?" + c.query + "', {method: '" +
                         c.method + "'" + body + "}); return JSON.parse(await r.text());"),
                c.want);
    }
    // Many at once, in frames of many sizes up to 8 KiB, each starting with its number.
    json got = Page(shell, "main", R"JS(
const sent = [];
for (let i = 0; i < 200; i++) {
  const f = new Uint8Array(1 + (i * 331) % 8192);
  f[0] = i;
  sent.push(window.__QUENLOR__.invokeBytes('bytes', f));
}
const answers = await Promise.all(sent);
return answers.every((a, i) => a.raw && a.bytes[0] === i && a.bytes.length === 1 + (i * 331) % 8192);
)JS");
    EXPECT_EQ(got, true);
    auto calls = rec_.Calls("bytes", "main");
    ASSERT_EQ(calls.size(), 200u);
    for (size_t i = 0; i < calls.size(); ++i) {
      ASSERT_EQ(calls[i][0], i % 256) << "call " << i;
      ASSERT_EQ(calls[i].size(), 1 + (i * 331) % 8192) << "call " << i;
    }
  });
}

TEST_F(ShellTest, EventsReachTheListenersOfEveryWindowFromAnyThreadUntilUnlistened) {
  const std::string listen =
      "window.__unlisten = await window.__QUENLOR__.listen('test://ev', e => window.__QUENLOR__.invoke('report', "
      "{event: e.event, payload: e.payload}));"
      "await window.__QUENLOR__.listen('test://marker', e => window.__QUENLOR__.invoke('report', {event: e.event}));"
      "return true;";
  Run({Visible(MainWindowSpec()), *PaneWindowSpec("git")}, [&](Shell& shell) {
    ASSERT_TRUE(WaitReady("main"));
    ASSERT_TRUE(WaitReady("pane-git"));
    ASSERT_EQ(Page(shell, "main", listen), json(true));
    ASSERT_EQ(Page(shell, "pane-git", listen), json(true));
    const json payload = {{"status", "running"}, {"text", "<\u2028 \"quoted\" \xc3\xa9>"}};
    std::thread([&] { shell.Emit("test://ev", payload); }).join();
    ASSERT_TRUE(PumpUntil([&] { return rec_.Count("report", "main") == 1 && rec_.Count("report", "pane-git") == 1; }));
    EXPECT_EQ(rec_.Calls("report", "main")[0], json({{"event", "test://ev"}, {"payload", payload}}));

    ASSERT_EQ(Page(shell, "main", "await window.__unlisten(); return true;"), json(true));
    shell.Emit("test://ev", 2);
    shell.EmitTo("main", "test://marker", nullptr);
    ASSERT_TRUE(PumpUntil([&] { return rec_.Count("report", "main") == 2 && rec_.Count("report", "pane-git") == 2; }));
    EXPECT_EQ(rec_.Calls("report", "main")[1], json({{"event", "test://marker"}}));
    EXPECT_EQ(rec_.Calls("report", "pane-git")[1], json({{"event", "test://ev"}, {"payload", 2}}));
  });
}

TEST_F(ShellTest, PagesStayOnTheAppsOriginAndWebLinksOpenInTheBrowser) {
  Run({Visible(MainWindowSpec())}, [&](Shell& shell) {
    ASSERT_TRUE(WaitReady("main"));
    // A link the user follows goes to the browser; the window keeps its page.
    Page(shell, "main", "document.getElementById('out').click(); return true;");
    ASSERT_TRUE(PumpUntil([&] {
      std::lock_guard lock(rec_.mu);
      return !rec_.opened.empty();
    }));
    // A script that sends the page elsewhere, or to a file, goes nowhere.
    Page(shell, "main", "location.href = 'file:///etc/passwd'; return true;");
    Page(shell, "main", "location.href = 'https://example.com/'; return true;");
    Page(shell, "main", "location.href = 'quenlor://elsewhere/index.html'; return true;");
    Page(shell, "main", "window.open('https://example.com/popup'); return true;");
    EXPECT_EQ(Invoke(shell, "main", "echo", json::object())["ok"]["window"], "main");
    EXPECT_EQ(Page(shell, "main", "return location.href;"), json("quenlor://localhost/index.html"));
    EXPECT_EQ(rec_.Count("ready", "main"), 1u) << "the page was not reloaded";
    std::lock_guard lock(rec_.mu);
    EXPECT_EQ(rec_.opened, std::vector<std::string>{"https://quenlor.dev/help"});
  });
}

TEST_F(ShellTest, ClosingMainOrTrayHidesThemAndClosingAPaneEndsIt) {
  struct Case {
    WindowSpec spec;
    bool kept;
  };
  const std::vector<Case> cases = {
      {Visible(MainWindowSpec()), true},
      {Visible(TrayWindowSpec()), true},
      {*PaneWindowSpec("terminal"), false},
  };
  std::unique_ptr<Windows> windows;
  Run(
      {},
      [&](Shell& shell) {
        windows = std::make_unique<Windows>(OnShell(&shell));
        for (const auto& c : cases) {
          SCOPED_TRACE(c.spec.label);
          ASSERT_TRUE(shell.CreateWindow(c.spec));
          ASSERT_TRUE(WaitReady(c.spec.label));
          ASSERT_TRUE(shell.IsVisible(c.spec.label));
          ASSERT_TRUE(shell.RequestClose(c.spec.label));
          ASSERT_TRUE(PumpUntil([&] { return !shell.IsVisible(c.spec.label); }));
          EXPECT_EQ(shell.HasWindow(c.spec.label), c.kept);
        }
        windows->ShowMainWindow();
        EXPECT_TRUE(shell.IsVisible("main"));
      },
      [&](Deps& d) {
        d.on_window_event = [&](WindowEvent& ev) {
          if (windows) windows->OnWindowEvent(ev);
        };
      });
}

TEST_F(ShellTest, APaneOpensOnceAndUnknownPanesAreRefused) {
  std::unique_ptr<Windows> windows;
  Run({}, [&](Shell& shell) {
    windows = std::make_unique<Windows>(OnShell(&shell));
    // From a worker thread, as the runtime runs the command.
    for (int i = 0; i < 2; i++) {
      std::optional<base::Status> st;
      std::thread worker([&] { st = windows->OpenPaneWindow("files"); });
      const bool answered = PumpUntil([&] { return st.has_value(); });
      worker.join();
      ASSERT_TRUE(answered);
      ASSERT_TRUE(*st) << st->error().message();
      ASSERT_TRUE(WaitReady("pane-files"));
    }
    EXPECT_EQ(shell.Labels(), std::vector<std::string>{"pane-files"});
    EXPECT_EQ(Page(shell, "pane-files", "return [location.href, document.title];"),
              json({"quenlor://localhost/index.html?pane=files", ""}));
    for (const std::string bad : {"Files", "files ", "", "settings"}) {
      auto st = windows->OpenPaneWindow(bad);
      ASSERT_FALSE(st) << bad;
      EXPECT_EQ(st.error().message(), bad + " can't be opened in its own window");
    }
    EXPECT_EQ(rec_.Count("ready", "pane-files"), 1u) << "raising the pane does not reload it";
  });
  auto spec = PaneWindowSpec("ports");
  ASSERT_TRUE(spec);
  EXPECT_EQ(spec->title, "Quenlor \u2014 Ports & Sites");
}

TEST_F(ShellTest, MessageAndConfirmDialogsAnswerWhichButtonWasPressedWithoutBlockingTheLoop) {
  struct Case {
    const char* script;
    const char *title, *ok, *cancel;
    int response;
    json want;
  };
  const char* message =
      "return await window.__QUENLOR__.invoke('plugin:dialog|message', {message: 'Approve?', title: 'Approve "
      "automatically?', kind: 'warning', okLabel: 'Approve', cancelLabel: 'Not now'});";
  const char* confirm = "return confirm('Approve?');";
  const std::vector<Case> cases = {
      {message, "Approve automatically?", "Approve", "Not now", GTK_RESPONSE_OK, true},
      {message, "Approve automatically?", "Approve", "Not now", GTK_RESPONSE_CANCEL, false},
      // The page's own confirm box is the same kind of dialog.
      {confirm, "Quenlor", "_OK", "_Cancel", GTK_RESPONSE_OK, true},
      {confirm, "Quenlor", "_OK", "_Cancel", GTK_RESPONSE_CANCEL, false},
  };
  Run({Visible(MainWindowSpec())}, [&](Shell& shell) {
    ASSERT_TRUE(WaitReady("main"));
    for (const auto& c : cases) {
      SCOPED_TRACE(c.script);
      std::optional<base::Result<json>> got;
      shell.CallPageFunction("main", c.script, [&](base::Result<json> r) { got = std::move(r); });
      GtkWidget* dialog = nullptr;
      ASSERT_TRUE(PumpUntil([&] {
        dialog = FindToplevel(
            [](GtkWidget* w) { return GTK_IS_MESSAGE_DIALOG(w) && gtk_widget_get_visible(w) ? w : nullptr; });
        return dialog != nullptr;
      }));
      // Found while the invocation is pending: the loop ran on with the dialog up.
      EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), c.title);
      EXPECT_STREQ(
          gtk_button_get_label(GTK_BUTTON(gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK))),
          c.ok);
      EXPECT_STREQ(
          gtk_button_get_label(GTK_BUTTON(gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL))),
          c.cancel);
      gtk_dialog_response(GTK_DIALOG(dialog), c.response);
      ASSERT_TRUE(PumpUntil([&] { return got.has_value(); }));
      ASSERT_TRUE(*got) << got->error().message();
      EXPECT_EQ(**got, c.want);
    }
  });
}

TEST_F(ShellTest, EveryWindowAndDialogCarriesTheApplicationsIcon) {
  // A 3 x 2 image, each pixel different, so that a swapped row or channel shows.
  WindowIcon icon{3, 2, ""};
  for (int i = 0; i < 6; i++) icon.rgba += std::string{char(10 * i), char(100 + i), char(200 - i), char(255 - i)};
  icon_ = icon;
  auto pixels = [](GdkPixbuf* p) {
    std::string rgba;
    if (!p || gdk_pixbuf_get_n_channels(p) != 4) return rgba;
    const guchar* data = gdk_pixbuf_read_pixels(p);
    for (int y = 0; y < gdk_pixbuf_get_height(p); y++) {
      rgba.append(reinterpret_cast<const char*>(data + y * gdk_pixbuf_get_rowstride(p)),
                  static_cast<size_t>(gdk_pixbuf_get_width(p)) * 4);
    }
    return rgba;
  };
  Run({Visible(MainWindowSpec())}, [&](Shell& shell) {
    ASSERT_TRUE(shell.CreateWindow(Visible(TrayWindowSpec())));
    ASSERT_TRUE(shell.CreateWindow(*PaneWindowSpec("terminal")));
    ASSERT_TRUE(WaitReady("main"));
    for (const std::string& title : {MainWindowSpec().title, PaneWindowSpec("terminal")->title}) {
      SCOPED_TRACE(title);
      GtkWidget* w = Toplevel(title.c_str(), false);
      ASSERT_NE(w, nullptr);
      GdkPixbuf* got = gtk_window_get_icon(GTK_WINDOW(w));
      ASSERT_NE(got, nullptr);
      EXPECT_EQ(gdk_pixbuf_get_width(got), 3);
      EXPECT_EQ(gdk_pixbuf_get_height(got), 2);
      EXPECT_EQ(pixels(got), icon.rgba);
    }
    GtkWidget* tray = Toplevel(TrayWindowSpec().title.c_str(), true);
    ASSERT_NE(tray, nullptr);
    EXPECT_EQ(pixels(gtk_window_get_icon(GTK_WINDOW(tray))), icon.rgba);
    // Dialogs take the default icon, which is the same image.
    GList* defaults = gtk_window_get_default_icon_list();
    ASSERT_EQ(g_list_length(defaults), 1u);
    EXPECT_EQ(pixels(GDK_PIXBUF(defaults->data)), icon.rgba);
    g_list_free(defaults);
  });
}

TEST_F(ShellTest, TheFolderPickerAnswersTheChosenFolderOrNothing) {
  testsupport::TempDir dir;
  struct Case {
    int response;
    json want;
  };
  const std::vector<Case> cases = {{GTK_RESPONSE_ACCEPT, {{"ok", dir.path()}}},
                                   {GTK_RESPONSE_CANCEL, {{"ok", nullptr}}}};
  Run({Visible(MainWindowSpec())}, [&](Shell& shell) {
    ASSERT_TRUE(WaitReady("main"));
    EXPECT_EQ(Invoke(shell, "main", "plugin:dialog|open", {{"directory", false}}),
              json({{"err", "only folders can be picked"}}));
    for (const auto& c : cases) {
      std::optional<base::Result<json>> got;
      shell.CallPageFunction("main",
                             "return await window.__QUENLOR__.invoke('plugin:dialog|open', {directory: true})"
                             ".then(v => ({ok: v}), e => ({err: e}));",
                             [&](base::Result<json> r) { got = std::move(r); });
      GtkWidget* chooser = nullptr;
      ASSERT_TRUE(PumpUntil([&] {
        chooser = FindToplevel(
            [](GtkWidget* w) { return GTK_IS_FILE_CHOOSER_DIALOG(w) && gtk_widget_get_visible(w) ? w : nullptr; });
        return chooser != nullptr;
      }));
      EXPECT_EQ(gtk_file_chooser_get_action(GTK_FILE_CHOOSER(chooser)), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
      ASSERT_TRUE(gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), dir.path().c_str()));
      // The dialog reads the folder in the background; it is chosen once shown.
      ASSERT_TRUE(PumpUntil([&] {
        char* now = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser));
        const bool there = now && dir.path() == now;
        g_free(now);
        return there;
      }));
      gtk_dialog_response(GTK_DIALOG(chooser), c.response);
      ASSERT_TRUE(PumpUntil([&] { return got.has_value(); }));
      ASSERT_TRUE(*got) << got->error().message();
      EXPECT_EQ(**got, c.want);
    }
  });
}

TEST_F(ShellTest, TheMainWindowRendersThePageAndItsScreenshotIsSaved) {
  const std::string path = testing::ArtifactsDir() + "/desktop-shell-main-window.png";
  Run({Visible(MainWindowSpec())}, [&](Shell& shell) {
    ASSERT_TRUE(WaitReady("main"));
    std::optional<base::Status> done;
    // The style sheet, served through the scheme, has applied once the page has loaded.
    ASSERT_EQ(Page(shell, "main",
                   "if (document.readyState !== 'complete') await new Promise(r => addEventListener('load', r));"
                   "return getComputedStyle(document.body).backgroundColor;"),
              json("rgb(224, 64, 48)"));
    shell.Snapshot("main", path, [&](base::Status st) { done = std::move(st); });
    ASSERT_TRUE(PumpUntil([&] { return done.has_value(); }));
    ASSERT_TRUE(*done) << done->error().message();
  });
  cairo_surface_t* png = cairo_image_surface_create_from_png(path.c_str());
  ASSERT_EQ(cairo_surface_status(png), CAIRO_STATUS_SUCCESS);
  EXPECT_EQ(cairo_image_surface_get_width(png), 440);
  EXPECT_EQ(cairo_image_surface_get_height(png), 620);
  // A pixel below the heading: the page's background colour.
  cairo_surface_flush(png);
  const unsigned char* data = cairo_image_surface_get_data(png);
  const int stride = cairo_image_surface_get_stride(png);
  const uint32_t pixel = *reinterpret_cast<const uint32_t*>(data + 600 * stride + 400 * 4);
  EXPECT_EQ(pixel & 0xffffff, 0xe04030u);
  cairo_surface_destroy(png);
}

TEST_F(ShellTest, ASecondLaunchHandsOverToTheFirstAndEnds) {
  const std::string id = NextAppId();
  std::optional<std::vector<std::string>> handed;
  std::string cwd;
  std::optional<base::Process> child;
  std::optional<base::ExitStatus> status;
  Options opts;
  opts.app_id = id;
  opts.windows = {MainWindowSpec()};
  Deps deps = FixtureDeps(rec_);
  std::unique_ptr<Windows> windows;
  Shell* self = nullptr;
  deps.on_second_instance = [&](std::vector<std::string> args, std::string dir) {
    handed = std::move(args);
    cwd = std::move(dir);
    windows->OnSecondInstance();
  };
  deps.setup = [&]() -> base::Status {
    EXPECT_FALSE(self->IsVisible("main"));
    base::Command c;
    c.program = *base::ExecutablePath();
    c.args = {"--gtest_filter=ShellChild.SecondLaunchHandsOver"};
    c.err = base::Stdio::Inherit();
    c.out = base::Stdio::Inherit();
    c.dir = "/";
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.push_back(std::string(kChildApp) + "=" + id);
    c.env = env;
    auto p = base::Process::Start(c);
    EXPECT_TRUE(p) << p.error().message();
    if (p) {
      child = std::move(*p);
      EXPECT_TRUE(PumpUntil(
          [&] {
            if (!status) status = child->TryWait();
            return handed.has_value() && status.has_value();
          },
          std::chrono::seconds(60)));
    }
    EXPECT_TRUE(self->IsVisible("main"));
    self->Exit(0);
    return base::Ok();
  };
  Shell shell(std::move(opts), std::move(deps));
  self = &shell;
  windows = std::make_unique<Windows>(OnShell(&shell));
  EXPECT_EQ(RunWith(shell), 0);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0) << status->ToString();
  ASSERT_TRUE(handed);
  ASSERT_EQ(handed->size(), 1u);
  EXPECT_EQ(cwd, "/");
}

// The second launch of ASecondLaunchHandsOverToTheFirstAndEnds.
TEST(ShellChild, SecondLaunchHandsOver) {
  const std::string id = base::Getenv(kChildApp);
  if (id.empty()) GTEST_SKIP() << "started by ASecondLaunchHandsOverToTheFirstAndEnds";
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  bool set_up = false;
  Options opts;
  opts.app_id = id;
  opts.windows = {MainWindowSpec()};
  Deps deps;
  deps.answer = [](const std::string&) -> base::Result<Asset> { return Asset{kPage, "text/html", ""}; };
  deps.setup = [&]() -> base::Status {
    set_up = true;
    return base::Ok();
  };
  Shell shell(std::move(opts), std::move(deps));
  EXPECT_EQ(RunWith(shell), 0);
  EXPECT_FALSE(set_up) << "a second launch runs no setup of its own";
  EXPECT_TRUE(shell.Labels().empty());
}

TEST_F(ShellTest, CallbackChannelsCarryMessagesAndBytesToThePage) {
  Run({Visible(MainWindowSpec())}, [&](Shell& shell) {
    ASSERT_TRUE(WaitReady("main"));
    json got = Invoke(shell, "main", "echo", json::object());
    got = Page(shell, "main",
               "const ch = window.__QUENLOR__.channel(m => window.__QUENLOR__.invoke('report', "
               "{m: m instanceof ArrayBuffer ? Array.from(new Uint8Array(m)) : m}));"
               "return await window.__QUENLOR__.invoke('echo', {onFrame: ch});");
    ASSERT_EQ(got["args"]["onFrame"].value("__channel", 0u), 1u) << got;
    const ChannelRef channel = ChannelOf(got["args"]["onFrame"]).value();
    std::thread([&] {
      shell.SendToChannel("main", channel, {{"t", "frame"}});
      shell.SendBytesToChannel("main", channel, std::string("\x00\xff\x10", 3));
    }).join();
    ASSERT_TRUE(PumpUntil([&] { return rec_.Count("report", "main") == 2; }));
    EXPECT_EQ(rec_.Calls("report", "main")[0], json({{"m", {{"t", "frame"}}}}));
    EXPECT_EQ(rec_.Calls("report", "main")[1], json({{"m", {0, 255, 16}}}));
  });
}

TEST_F(ShellTest, ASenderOfChannelBytesWaitsForASlowPage) {
  Run({Visible(MainWindowSpec())}, [&](Shell& shell) {
    ASSERT_TRUE(WaitReady("main"));
    // The page takes each 1 MiB message in 20 ms of busy script.
    json got = Page(shell, "main",
                    "window.__got = 0;"
                    "const ch = window.__QUENLOR__.channel(m => {"
                    "  const end = Date.now() + 20; while (Date.now() < end) {}"
                    "  window.__got += m.byteLength; });"
                    "return await window.__QUENLOR__.invoke('echo', {onFrame: ch});");
    const ChannelRef channel = ChannelOf(got["args"]["onFrame"]).value();
    constexpr size_t kMessage = 1u << 20;
    constexpr int kMessages = 64;
    std::atomic<size_t> sent{0};
    std::thread sender([&] {
      for (int i = 0; i < kMessages; ++i) {
        shell.SendBytesToChannel("main", channel, std::string(kMessage, 'b'));
        sent += kMessage;
      }
    });
    // Once the page has taken a few messages, what the sender got rid of is
    // what the page took plus at most the allowance on the way (8 MiB) and
    // the message that went past it.
    double page_got = 0;
    ASSERT_TRUE(PumpUntil([&] {
      page_got = Page(shell, "main", "return window.__got;").get<double>();
      return page_got >= 4.0 * kMessage;
    }));
    const size_t sent_then = sent.load();
    page_got = Page(shell, "main", "return window.__got;").get<double>();
    EXPECT_LE(static_cast<double>(sent_then), page_got + 9.0 * kMessage) << "the sender did not wait for the page";
    EXPECT_LT(sent_then, kMessages * kMessage);
    ASSERT_TRUE(PumpUntil([&] { return sent.load() == kMessages * kMessage; }));
    sender.join();
    EXPECT_EQ(Page(shell, "main", "return window.__got;").get<double>(), static_cast<double>(kMessages * kMessage));
  });
}

// A send tells whether the channel's end is still there: the page closed
// it, reloaded, its window went or the loop ended, each failing the sends
// from then on while the page's other channels go on.
TEST_F(ShellTest, ChannelSendsFailOnceThePageOrItsChannelIsGone) {
  WindowSpec odd = MainWindowSpec();
  odd.label = "odd";
  ChannelRef kept;
  Run({Visible(MainWindowSpec()), Visible(odd)}, [&](Shell& shell) {
    ASSERT_TRUE(WaitReady("main"));
    ASSERT_TRUE(WaitReady("odd"));
    const char* const kOpen =
        "window.__ch = [1, 2].map(n => window.__QUENLOR__.channel(m => window.__QUENLOR__.invoke('report', {n, m})));"
        // A mark the page writes itself is not the one the shell keeps.
        "return await window.__QUENLOR__.invoke('echo', {a: window.__ch[0], b: [{__channel: window.__ch[1].__channel, "
        "__page: 12345}]});";
    json got = Page(shell, "main", kOpen);
    const ChannelRef a = ChannelOf(got["args"]["a"]).value(), b = ChannelOf(got["args"]["b"][0]).value();
    EXPECT_EQ(a.page, b.page) << got;
    EXPECT_NE(b.page, 12345u);
    EXPECT_FALSE(ChannelOf(json{{"__channel", 1}})) << "a ref without the shell's mark is no channel";
    EXPECT_FALSE(shell.SendToChannel("main", ChannelRef{a.page + 1000, a.id}, "x")) << "another page's mark";
    EXPECT_FALSE(shell.SendToChannel("nosuch", a, "x"));

    std::thread([&] {
      EXPECT_TRUE(shell.SendToChannel("main", a, "one"));
      EXPECT_TRUE(shell.SendBytesToChannel("main", b, "two"));
    }).join();
    ASSERT_TRUE(PumpUntil([&] { return rec_.Count("report", "main") == 2; }));

    // close() reaches the shell before the page's next command does.
    Page(shell, "main",
         "window.__ch[0].close(); window.__ch[0].close(); return await window.__QUENLOR__.invoke('echo', {});");
    std::thread([&] {
      EXPECT_FALSE(shell.SendToChannel("main", a, "after close"));
      EXPECT_FALSE(shell.SendBytesToChannel("main", a, "after close"));
      EXPECT_TRUE(shell.SendToChannel("main", b, "still open"));
    }).join();
    ASSERT_TRUE(PumpUntil([&] { return rec_.Count("report", "main") == 3; }));
    EXPECT_EQ(rec_.Calls("report", "main")[2], json({{"n", 2}, {"m", "still open"}}));

    // A reloaded page has the same channel ids again, under a new mark.
    Page(shell, "main", "setTimeout(() => location.reload(), 0); return 0;");
    ASSERT_TRUE(WaitReady("main", 2));
    EXPECT_FALSE(shell.SendToChannel("main", b, "to the old page"));
    EXPECT_FALSE(shell.SendBytesToChannel("main", b, "to the old page"));
    got = Page(shell, "main", kOpen);
    const ChannelRef a2 = ChannelOf(got["args"]["a"]).value();
    EXPECT_EQ(a2.id, a.id);
    EXPECT_NE(a2.page, a.page);
    EXPECT_TRUE(shell.SendToChannel("main", a2, "new page"));
    ASSERT_TRUE(PumpUntil([&] { return rec_.Count("report", "main") == 4; }));
    EXPECT_EQ(rec_.Calls("report", "main")[3], json({{"n", 1}, {"m", "new page"}}));

    // The window goes.
    got = Page(shell, "odd", kOpen);
    const ChannelRef o = ChannelOf(got["args"]["a"]).value();
    EXPECT_NE(o.page, a2.page);
    EXPECT_FALSE(shell.SendToChannel("odd", a2, "main's channel in another window"));
    EXPECT_TRUE(shell.SendToChannel("odd", o, "odd"));
    ASSERT_TRUE(shell.RequestClose("odd"));
    ASSERT_TRUE(PumpUntil([&] { return !shell.HasWindow("odd"); }));
    EXPECT_FALSE(shell.SendToChannel("odd", o, "gone"));
    EXPECT_FALSE(shell.SendBytesToChannel("odd", o, "gone"));
    kept = a2;
  });
  // The loop has ended.
  EXPECT_FALSE(shell_->SendToChannel("main", kept, "after the end"));
  EXPECT_FALSE(shell_->SendBytesToChannel("main", kept, "after the end"));
}

// invokeBytes carries its headers, names in lower case, exactly as the page
// gave them: through the POST (only the ones the page named, none of the
// engine's own) or, for a few bytes or values a request would not carry as
// they are, in the message.
TEST_F(ShellTest, RequestHeadersOfRawBytesReachTheDispatcherAsThePageGaveThem) {
  struct Case {
    std::string name;
    size_t size;
    json headers, want;
  };
  const std::vector<Case> cases = {
      {"small", 4, {{"X-Rec-Id", "rec-1"}, {"x-ts", "+42"}}, {{"x-rec-id", "rec-1"}, {"x-ts", "+42"}}},
      {"large", 8192, {{"X-Rec-Id", "rec-1"}, {"X-TS", "42"}}, {{"x-rec-id", "rec-1"}, {"x-ts", "42"}}},
      {"spaces kept", 8192, {{"x-rec-id", " a\tb "}}, {{"x-rec-id", " a\tb "}}},
      {"not ASCII", 8192, {{"x-rec-id", "r\u00e9c"}}, {{"x-rec-id", "r\u00e9c"}}},
      {"a name a request may not set", 8192, {{"Origin", "mine"}}, {{"origin", "mine"}}},
      {"none", 8192, json::object(), nullptr},
  };
  Run({Visible(MainWindowSpec())}, [&](Shell& shell) {
    ASSERT_TRUE(WaitReady("main"));
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      json got =
          Page(shell, "main",
               "const a = await window.__QUENLOR__.invokeBytes('bytes', new Uint8Array(" + std::to_string(c.size) +
                   "), " + c.headers.dump() + "); return {n: a.bytes.length, headers: a.headers ?? null};");
      EXPECT_EQ(got, json({{"n", c.size}, {"headers", c.want}}));
    }
    // The POST itself: the listed names only.
    json got =
        Page(shell, "main",
             "const r = await "
             "fetch('quenlor://localhost/__bridge/invoke?cmd=bytes&page=t&seq=0&hn=x-rec-id%2CX-Ts%2Cx-missing', "
             "{method: 'POST', body: new Uint8Array(8), headers: {'X-Rec-Id': 'r', 'x-ts': '7', 'X-Other': 'o'}});"
             "return JSON.parse(await r.text()).value.headers;");
    EXPECT_EQ(got, json({{"x-rec-id", "r"}, {"x-ts", "7"}}));
    for (const char* bad : {"'x'", "{a: 1}", "['x']"}) {
      SCOPED_TRACE(bad);
      EXPECT_EQ(Page(shell, "main",
                     std::string("return await window.__QUENLOR__.invokeBytes('bytes', new Uint8Array(1), ") + bad +
                         ").then(v => ({ok: v}), e => ({err: String(e)}));"),
                json({{"err", "TypeError: invokeBytes takes its headers as an object of texts"}}));
    }
  });
}

// A command answering raw bytes resolves the page's call with an ArrayBuffer
// of exactly those bytes, whichever way the call came.
TEST_F(ShellTest, RawAnswersReachThePageAsArrayBuffers) {
  Run({Visible(MainWindowSpec())}, [&](Shell& shell) {
    ASSERT_TRUE(WaitReady("main"));
    const std::string check =
        "const u = new Uint8Array(v); let bad = -1;"
        "for (let i = 0; i < u.length; i++) if (u[i] !== ((i * 7 + 3) & 255)) { bad = i; break; }"
        "return {buffer: v instanceof ArrayBuffer, n: u.length, bad};";
    for (size_t n : {size_t{0}, size_t{3}, size_t{5} << 20}) {
      SCOPED_TRACE(n);
      const json want = {{"buffer", true}, {"n", n}, {"bad", -1}};
      // The message's reply.
      EXPECT_EQ(Page(shell, "main",
                     "const v = await window.__QUENLOR__.invoke('raw', {n: " + std::to_string(n) + "});" + check),
                want);
      // The POST's answer (a few bytes go in the message).
      EXPECT_EQ(Page(shell, "main",
                     "const v = await window.__QUENLOR__.invokeBytes('raw', new Uint8Array(" + std::to_string(n) +
                         "));" + check),
                want);
    }
  });
}

// Revealing a file asks the file manager on the session bus to show it (its
// address percent-encoded); with no file manager, or one that refuses, the
// file's folder opens with the desktop's application for folders, and when
// that fails too the error is the opener's.
TEST_F(ShellTest, RevealFileAsksTheFileManagerElseOpensTheFolder) {
  testsupport::TempDir dir;
  const std::string shown = dir.Join("shown"), opened = dir.Join("opened");
  const std::string tmpl = dir.Write("filemanager.py", R"PY(import dbus
BUS_NAME = 'org.freedesktop.FileManager1'
MAIN_OBJ = '/org/freedesktop/FileManager1'
MAIN_IFACE = 'org.freedesktop.FileManager1'
SYSTEM_BUS = False

def load(mock, parameters):
    mock.AddMethods(MAIN_IFACE, [('ShowItems', 'ass', '', '''
if any('refuse' in u for u in args[0]):
    raise dbus.exceptions.DBusException('no', name='org.freedesktop.DBus.Error.Failed')
open()PY" + json(shown).dump() + R"PY(, 'w').write(repr([str(u) for u in args[0]]) + '|' + str(args[1]))
''')])
)PY");
  // The desktop's application for folders: a script that says what it was given.
  const std::string data = base::Getenv("XDG_DATA_HOME"), config = base::Getenv("XDG_CONFIG_HOME");
  ASSERT_FALSE(data.empty());
  ASSERT_FALSE(config.empty());
  const std::string script = dir.Write(
      "folders.sh", "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + opened + ".tmp && mv " + opened + ".tmp " + opened + "\n");
  ASSERT_EQ(chmod(script.c_str(), 0755), 0);
  WriteWithFolders(
      data + "/applications/quenlor-test-folders.desktop",
      "[Desktop Entry]\nType=Application\nName=Folders\nExec=" + script + " %f\nMimeType=inode/directory;\n");
  WriteWithFolders(config + "/mimeapps.list", "[Default Applications]\ninode/directory=quenlor-test-folders.desktop\n");
  ASSERT_TRUE(testsupport::WaitUntil([] {
    GAppInfo* app = g_app_info_get_default_for_type("inode/directory", FALSE);
    const bool ours = app && std::string(g_app_info_get_id(app)) == "quenlor-test-folders.desktop";
    if (app) g_object_unref(app);
    return ours;
  }));
  const std::string folder = dir.Join("a b#%\xc3\xa9"), file = folder + "/rec 1.mp4";
  dir.Write("a b#%\xc3\xa9/rec 1.mp4", "");
  dir.Write("refuse/x.mp4", "");

  {
    auto mock = testing::Mock::Start(session_->private_bus(), tmpl, "org.freedesktop.FileManager1");
    ASSERT_TRUE(mock) << mock.error().message();
    auto st = RevealFile(file);
    ASSERT_TRUE(st) << st.error().message();
    auto got = base::ReadFile(shown);
    ASSERT_TRUE(got);
    const std::string uri = "file://" + base::PercentEncode(dir.path(), "/") + "/a%20b%23%25%C3%A9/rec%201.mp4";
    EXPECT_EQ(*got, "['" + uri + "']|");
    gchar* back = g_filename_from_uri(uri.c_str(), nullptr, nullptr);
    EXPECT_EQ(std::string(back ? back : ""), file);
    g_free(back);
    EXPECT_FALSE(base::FileExists(opened));

    // The file manager refuses: the folder opens instead.
    st = RevealFile(dir.Join("refuse/x.mp4"));
    ASSERT_TRUE(st) << st.error().message();
    ASSERT_TRUE(testsupport::WaitUntil([&] { return base::FileExists(opened); }, std::chrono::seconds(30)));
    EXPECT_EQ(base::ReadFile(opened).value_or(""), dir.Join("refuse") + "\n");
    ASSERT_EQ(unlink(opened.c_str()), 0);
    ASSERT_TRUE((*mock)->Stop());
  }

  // No one owns the name.
  ASSERT_EQ(unlink(shown.c_str()), 0);
  auto st = RevealFile(file);
  ASSERT_TRUE(st) << st.error().message();
  ASSERT_TRUE(testsupport::WaitUntil([&] { return base::FileExists(opened); }, std::chrono::seconds(30)));
  EXPECT_EQ(base::ReadFile(opened).value_or(""), folder + "\n");
  EXPECT_FALSE(base::FileExists(shown));

  // A folder that is not there: the opener's own error.
  st = RevealFile(dir.Join("missing/x.mp4"));
  ASSERT_FALSE(st);
  auto opener = OpenFileWithDefaultApp(dir.Join("missing"));
  ASSERT_FALSE(opener);
  EXPECT_EQ(st.error().message(), opener.error().message());
}

TEST_F(ShellTest, TheChosenItemOfAPopUpMenuReachesThePageAsAnEvent) {
  Run({Visible(MainWindowSpec())}, [&](Shell& shell) {
    ASSERT_TRUE(WaitReady("main"));
    json rid =
        Page(shell, "main",
             "await window.__QUENLOR__.listen('menu://action', e => window.__QUENLOR__.invoke('report', e.payload));"
             "const rid = await window.__QUENLOR__.invoke('plugin:menu|new', {items: ["
             "{id: 'restart', text: 'Restart Quenlor'}, {id: 'off', text: 'Disabled', enabled: false},"
             "{id: 'stop', text: 'Stop Quenlor'}]});"
             "await window.__QUENLOR__.invoke('plugin:menu|popup', {rid: rid}); return rid;");
    ASSERT_TRUE(rid.is_number()) << rid;
    GtkWidget* menu = nullptr;
    ASSERT_TRUE(PumpUntil([&] {
      menu = FindToplevel([](GtkWidget* w) -> GtkWidget* {
        GtkWidget* child = gtk_bin_get_child(GTK_BIN(w));
        return child && GTK_IS_MENU(child) && gtk_widget_get_mapped(child) ? child : nullptr;
      });
      return menu != nullptr;
    }));
    GList* items = gtk_container_get_children(GTK_CONTAINER(menu));
    ASSERT_EQ(g_list_length(items), 3u);
    EXPECT_STREQ(gtk_menu_item_get_label(GTK_MENU_ITEM(g_list_nth_data(items, 2))), "Stop Quenlor");
    EXPECT_FALSE(gtk_widget_get_sensitive(GTK_WIDGET(g_list_nth_data(items, 1))));
    gtk_menu_shell_activate_item(GTK_MENU_SHELL(menu), GTK_WIDGET(g_list_nth_data(items, 2)), TRUE);
    g_list_free(items);
    ASSERT_TRUE(PumpUntil([&] { return rec_.Count("report", "main") == 1; }));
    EXPECT_EQ(rec_.Calls("report", "main")[0], json({{"menu", rid}, {"id", "stop"}}));
    EXPECT_EQ(Invoke(shell, "main", "plugin:menu|popup", {{"rid", 999}}), json({{"err", "no menu 999"}}));
  });
}

TEST_F(ShellTest, TheTrayWindowHidesWhenItLosesTheFocusOnlyOnAPairedComputer) {
  struct Case {
    bool paired;
    bool hidden;
  };
  for (const Case c : {Case{false, false}, Case{true, true}}) {
    SCOPED_TRACE(c.paired ? "paired" : "not paired");
    std::unique_ptr<Windows> windows;
    std::vector<bool> main_focus;
    Run(
        {MainWindowSpec()},
        [&](Shell& shell) {
          Windows::Deps d = OnShell(&shell);
          d.is_paired = [&] { return c.paired; };
          d.record_main_focus = [&](bool focused) { main_focus.push_back(focused); };
          windows = std::make_unique<Windows>(d);
          windows->ShowTrayWindow();
          ASSERT_TRUE(shell.IsVisible("tray"));
          GtkWindow* tray = GTK_WINDOW(Toplevel("Quenlor", true));
          ASSERT_TRUE(tray);
          ASSERT_TRUE(PumpUntil([&] { return gtk_widget_get_mapped(GTK_WIDGET(tray)); }));
          int width = 0, height = 0;
          gtk_window_get_size(tray, &width, &height);
          EXPECT_EQ(std::make_pair(width, height), std::make_pair(400, 600));
          EXPECT_FALSE(gtk_window_get_resizable(tray));
          EXPECT_TRUE(gtk_window_get_skip_taskbar_hint(tray));
          ASSERT_TRUE(PumpUntil([&] { return gtk_window_is_active(GTK_WINDOW(Toplevel("Quenlor", true))); }));
          // Another window takes the focus.
          windows->OpenMainWindow(std::nullopt, std::nullopt);
          ASSERT_TRUE(shell.IsVisible("main"));
          ASSERT_TRUE(PumpUntil([&] { return !main_focus.empty() && main_focus.back(); }));
          windows->ShowTrayWindow();
          ASSERT_TRUE(PumpUntil([&] { return !main_focus.back(); })) << "the main window lost the focus to the tray";
          ASSERT_TRUE(shell.Focus("main"));
          // The tray's loss of the focus comes before the main window's gain.
          ASSERT_TRUE(PumpUntil([&] { return main_focus.back(); }));
          EXPECT_EQ(!shell.IsVisible("tray"), c.hidden);
          EXPECT_TRUE(shell.HasWindow("tray"));
        },
        [&](Deps& d) {
          d.on_window_event = [&](WindowEvent& ev) {
            if (windows) windows->OnWindowEvent(ev);
          };
        });
  }
}

TEST_F(ShellTest, ThemeAndViewRequestsReachThePageOnlyWhenTheyShould) {
  std::string saved = "system";
  bool save_fails = false;
  std::unique_ptr<Windows> windows;
  Run({MainWindowSpec(), *PaneWindowSpec("tasks")}, [&](Shell& shell) {
    Windows::Deps d = OnShell(&shell);
    d.load_theme = [&]() -> base::Result<std::string> { return saved; };
    d.save_theme = [&](const std::string& theme) -> base::Status {
      if (save_fails) return base::Fail("write desktop-settings.json: permission denied");
      saved = theme;
      return base::Ok();
    };
    windows = std::make_unique<Windows>(d);
    ASSERT_TRUE(WaitReady("main"));
    ASSERT_TRUE(WaitReady("pane-tasks"));
    const std::string listen =
        "for (const e of ['app://theme', 'desktop://open-view', 'test://marker'])"
        "  await window.__QUENLOR__.listen(e, x => window.__QUENLOR__.invoke('report', {event: x.event, payload: "
        "x.payload}));"
        "return true;";
    ASSERT_EQ(Page(shell, "main", listen), json(true));
    ASSERT_EQ(Page(shell, "pane-tasks", listen), json(true));

    ASSERT_TRUE(windows->AppThemeSet("dark"));
    EXPECT_EQ(saved, "dark");
    save_fails = true;
    auto st = windows->AppThemeSet("light");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "write desktop-settings.json: permission denied");
    // Neither window shows before the view request; neither view nor anchor: no event.
    EXPECT_FALSE(shell.IsVisible("main"));
    ASSERT_TRUE(windows->OpenMainWindow(std::nullopt, std::nullopt));
    EXPECT_TRUE(shell.IsVisible("main"));
    ASSERT_TRUE(windows->OpenMainWindow(std::nullopt, "setup"));
    shell.Emit("test://marker", nullptr);
    const std::vector<json> want = {
        {{"event", "app://theme"}, {"payload", "dark"}},
        {{"event", "desktop://open-view"}, {"payload", {{"view", nullptr}, {"anchor", "setup"}}}},
        {{"event", "test://marker"}, {"payload", nullptr}},
    };
    ASSERT_TRUE(
        PumpUntil([&] { return rec_.Count("report", "main") == 3 && rec_.Count("report", "pane-tasks") == 3; }));
    EXPECT_EQ(rec_.Calls("report", "main"), want);
    EXPECT_EQ(rec_.Calls("report", "pane-tasks"), want);
  });
}

TEST_F(ShellTest, AFailedSetupEndsTheProgramWithStatus101AndTheExitHookRuns) {
  bool exited = false;
  Options opts;
  opts.app_id = NextAppId();
  opts.windows = {MainWindowSpec()};
  Deps deps = FixtureDeps(rec_);
  deps.setup = [] { return base::Status(base::Fail("the tray cannot be created")); };
  // The exit hook waits for a worker that is making a window call.
  std::thread worker;
  std::optional<base::Status> shown;
  // The quitting hook comes first, while the windows are still there.
  std::vector<std::string> order;
  deps.on_quitting = [&] { order.push_back(shell_->HasWindow("main") ? "quitting, window there" : "quitting"); };
  deps.on_exit = [&] {
    order.push_back("exit");
    worker = std::thread([&] { shown = shell_->Show("main"); });
    worker.join();
    exited = true;
  };
  shell_ = std::make_unique<Shell>(std::move(opts), std::move(deps));
  Shell& shell = *shell_;
  EXPECT_EQ(RunWith(shell), 101);
  EXPECT_TRUE(exited);
  EXPECT_EQ(order, (std::vector<std::string>{"quitting, window there", "exit"}));
  ASSERT_TRUE(shown);
  EXPECT_FALSE(*shown);
  // Once the loop has ended, window calls fail instead of waiting for it.
  std::optional<base::Status> st;
  std::thread([&] { st = shell.Show("main"); }).join();
  ASSERT_TRUE(st);
  EXPECT_FALSE(*st);
}

TEST_F(ShellTest, RestartRunsTheSameProgramAgainInThisProcess) {
  testsupport::TempDir dir;
  base::Command c;
  c.program = *base::ExecutablePath();
  c.args = {"--gtest_filter=ShellChild.RestartsOnce"};
  c.err = base::Stdio::Inherit();
  c.out = base::Stdio::Inherit();
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.push_back(std::string(kChildRestart) + "=" + dir.Join("runs"));
  env.push_back(std::string(kChildApp) + "=" + NextAppId());
  c.env = env;
  auto child = base::Process::Start(c);
  ASSERT_TRUE(child) << child.error().message();
  auto status = child->WaitFor(std::chrono::seconds(120));
  ASSERT_TRUE(status) << "the restarted program did not end";
  EXPECT_EQ(status->code, 0) << status->ToString();
  std::ifstream f(dir.Join("runs"));
  std::vector<std::string> runs;
  for (std::string line; std::getline(f, line);) runs.push_back(line);
  const std::string pid = std::to_string(child->pid());
  EXPECT_EQ(runs, (std::vector<std::string>{pid, pid})) << "two runs of the setup, in the same process";
}

// The program of RestartRunsTheSameProgramAgainInThisProcess: the first run
// restarts, the second ends with status 7.
TEST(ShellChild, RestartsOnce) {
  const std::string runs = base::Getenv(kChildRestart);
  if (runs.empty()) GTEST_SKIP() << "started by RestartRunsTheSameProgramAgainInThisProcess";
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  Options opts;
  opts.app_id = base::Getenv(kChildApp);
  Deps deps;
  Shell* self = nullptr;
  deps.setup = [&]() -> base::Status {
    const bool first = !base::FileExists(runs);
    std::ofstream(runs, std::ios::app) << getpid() << "\n";
    if (first) {
      self->Restart();
    } else {
      self->Exit(7);
    }
    return base::Ok();
  };
  Shell shell(std::move(opts), std::move(deps));
  self = &shell;
  // This process's own command line, which the restart must repeat.
  std::ifstream cmdline("/proc/self/cmdline");
  std::vector<std::string> args;
  for (std::string a; std::getline(cmdline, a, '\0');) args.push_back(a);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  EXPECT_EQ(shell.Run(static_cast<int>(args.size()), argv.data()), 7);
}

// The host facts name the build the windows were given, not defaults of
// their own; the application's own are checked from its page.
TEST(ShellWindows, HostInfoNamesTheBuildItIsGiven) {
  Windows::Deps d = OnShell(nullptr);
  d.version = "9.8.7";
  d.identifier = "test.example.desktop";
  Windows w(d);
  EXPECT_EQ(w.DesktopHostInfo(),
            json({{"version", "9.8.7"}, {"identifier", "test.example.desktop"}, {"os", "linux"}, {"isolated", true}}));
}

TEST(ShellWindows, MicrophonePrivacyOpensTheDesktopsSettingsWhenItHasThem) {
  testsupport::TempDir dir;
  const std::string bin = dir.Join("bin"), out = dir.Join("args");
  ASSERT_EQ(mkdir(bin.c_str(), 0700), 0);
  const std::string tool = dir.Write("bin/gnome-control-center",
                                     "#!/bin/sh\necho \"$@\" > " + out + ".tmp && mv " + out + ".tmp " + out + "\n");
  ASSERT_EQ(chmod(tool.c_str(), 0755), 0);
  const std::string path = base::Getenv("PATH");
  // Which program runs is seen as the launch is asked for; the real launch
  // below shows the program then runs.
  struct Case {
    std::string path, pane;
    bool runs;
  };
  const std::vector<Case> cases = {
      {bin + ":" + path, "camera", false},
      {dir.Join("empty"), "microphone", false},  // no settings program: nothing, and no error
      {bin + ":" + path, "microphone", true},
  };
  std::vector<std::vector<std::string>> launched;
  Windows::Deps recording;
  recording.launch = [&](const std::vector<std::string>& args) -> base::Status {
    launched.push_back(args);
    return base::Ok();
  };
  Windows asked(recording);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pane + " " + c.path);
    launched.clear();
    setenv("PATH", c.path.c_str(), 1);
    auto st = asked.OpenPrivacySettings(c.pane);
    setenv("PATH", path.c_str(), 1);
    ASSERT_TRUE(st) << st.error().message();
    const std::vector<std::vector<std::string>> want =
        c.runs ? std::vector<std::vector<std::string>>{{"gnome-control-center", "privacy"}}
               : std::vector<std::vector<std::string>>{};
    EXPECT_EQ(launched, want);
  }

  Windows w(OnShell(nullptr));
  setenv("PATH", (bin + ":" + path).c_str(), 1);
  auto st = w.OpenPrivacySettings("microphone");
  setenv("PATH", path.c_str(), 1);
  ASSERT_TRUE(st) << st.error().message();
  ASSERT_TRUE(testsupport::WaitUntil([&] { return base::FileExists(out); }, std::chrono::seconds(30)));
  std::ifstream f(out);
  std::string line;
  std::getline(f, line);
  EXPECT_EQ(line, "privacy");

  Windows::Deps deps;
  deps.launch = [](const std::vector<std::string>&) -> base::Status { return base::Fail("Permission denied"); };
  Windows failing(deps);
  setenv("PATH", (bin + ":" + path).c_str(), 1);
  st = failing.OpenPrivacySettings("microphone");
  setenv("PATH", path.c_str(), 1);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "Couldn't open Settings: Permission denied");
}

}  // namespace
}  // namespace quenlor::desktop::shell
