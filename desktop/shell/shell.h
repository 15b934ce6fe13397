// Package shell: the desktop application's window shell over GTK 3 and
// WebKitGTK 4.1. It owns the GtkApplication (one instance per user session),
// the windows and their web views, the app's own URI scheme, the page bridge
// (commands from the page, events and channel messages to it) and the shell's
// own plugin commands (events, window theme, pop-up menu, dialogs, opener,
// app version).
//
// It knows nothing of the rest of the application: the page's files, the
// access rules, the command dispatcher and the notifications come in as hooks
// (Deps). GTK is touched only on the main thread; every public method may be
// called from any thread unless it says otherwise.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "pkg/base/error.h"

namespace quenlor::desktop::shell {

/// The scheme the page is served from: quenlor://localhost/<path>.
inline constexpr const char* kScheme = "quenlor";
inline constexpr const char* kOrigin = "quenlor://localhost";

/// One file of the page as the asset table answers it.
struct Asset {
  std::string bytes;
  std::string mime;
  /// Sent as the Content-Security-Policy header when not empty.
  std::string csp;
};

/// Answers one answer per page invocation, once, from any thread. An
/// invocation whose responder is dropped unanswered is answered with the
/// text "Command <name> not found".
class Responder {
 public:
  struct State;
  Responder() = default;
  explicit Responder(std::shared_ptr<State> s) : state_(std::move(s)) {}
  Responder(Responder&&) noexcept = default;
  Responder& operator=(Responder&&) noexcept = default;
  ~Responder();

  /// The invocation resolves with the value; an object's members reach the
  /// page in the value's own order.
  void Ok(const nlohmann::ordered_json& value);
  /// The invocation resolves with the bytes as an ArrayBuffer.
  void OkBytes(std::string bytes);
  /// The invocation fails with the sentence (a JSON string at the page).
  void Err(const std::string& sentence);
  /// Answers with the result's value or its error's message.
  void Answer(const base::Result<nlohmann::json>& r);
  bool answered() const;

 private:
  std::shared_ptr<State> state_;
};

/// One invocation from a page, as the dispatcher gets it.
struct PageRequest {
  std::string command;
  /// The named arguments (an object), or raw bytes when the page used invokeBytes.
  nlohmann::json args = nlohmann::json::object();
  std::optional<std::string> bytes;
  /// The request headers that came with the bytes (names in lower case).
  std::map<std::string, std::string> headers;
  /// The label of the calling window, as the shell knows it (never from the page).
  std::string window;
  Responder responder;
};

/// What a window reports to the window-event hook.
struct WindowEvent {
  enum class Kind { kCloseRequested, kFocusChanged, kDestroyed };
  std::string label;
  Kind kind = Kind::kCloseRequested;
  bool focused = false;        ///< kFocusChanged: the new state
  bool prevent_close = false;  ///< kCloseRequested: set by the hook to keep the window
};

/// A window to create.
struct WindowSpec {
  std::string label;
  std::string page = "index.html";  ///< the path (and query) under quenlor://localhost/
  std::string title;
  int width = 800, height = 600;
  int min_width = 0, min_height = 0;  ///< 0: no minimum
  bool resizable = true;
  bool decorated = true;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool visible = true;  ///< shown (and focused) once created
};

/// An image as rows of RGBA bytes, width * height * 4 of them.
struct WindowIcon {
  int width = 0, height = 0;
  std::string rgba;
};

struct Options {
  std::string app_id = "dev.quenlor.desktop";
  std::string version = "0.2.48";
  /// The windows created (in order) before the setup hook runs.
  std::vector<WindowSpec> windows;
  bool developer_extras = false;
  /// The icon of every window the shell or its dialogs open; none (or an
  /// image whose bytes don't match its size) leaves the system's default.
  std::optional<WindowIcon> icon;
};

/// The access rules' answer for one plugin command: the scopes it selected,
/// or the refusal sentence ("Command <name> not allowed by ACL").
using AccessCheck = std::function<base::Result<nlohmann::json>(const std::string& command,
                                                               const std::string& window_label, bool origin_is_local)>;

struct Deps {
  /// Required: the page's files by path, percent-encoded as the page asked,
  /// without query or fragment ("/index.html", "/tray/index.html", "/").
  /// Called on the main thread (WebKit hands its scheme requests over there),
  /// so it must only read memory.
  std::function<base::Result<Asset>(const std::string& path)> answer;
  /// Required: applied to every "plugin:" command before the shell serves it.
  AccessCheck check;
  /// The command dispatcher: false for a name it does not know (the shell then
  /// answers "Command <name> not found"). Runs on the main thread.
  std::function<bool(PageRequest)> invoke;
  /// The opener's address check, with the scopes the access rules selected;
  /// its error is the refusal. Default: every address is refused.
  std::function<base::Status(const std::string& url, const nlohmann::json& scopes)> opener_check;
  /// Opens an address in the system's handler. Default: the desktop's default
  /// application for the address (g_app_info_launch_default_for_uri).
  std::function<base::Status(const std::string& url)> open_uri;
  /// "plugin:notification|..." commands (the notification module), with the
  /// command's short name ("notify", "is_permission_granted", ...) and the
  /// responder, which may answer later from another thread (the notification
  /// server is asked off the main thread). Default: refused as an unknown command.
  std::function<void(const std::string& name, const nlohmann::json& args, Responder responder)> notification;
  /// Run once on the main thread when the configured windows exist; an error stops the program.
  std::function<base::Status()> setup;
  /// A second launch handed over: its arguments and working folder. Main thread.
  std::function<void(std::vector<std::string> args, std::string cwd)> on_second_instance;
  /// Every event of every window. Main thread.
  std::function<void(WindowEvent&)> on_window_event;
  /// First when the application begins to end, while the windows are still
  /// there and calls from other threads still answer: for raising the stops
  /// of work that must not begin while the application ends (an update's
  /// install). Main thread; it must not wait for another thread.
  std::function<void()> on_quitting;
  /// At the end of the event loop, before the windows go and before a
  /// restart replaces the process (child processes are to be ended here).
  /// Main thread; from here on, calls from other threads fail at once.
  std::function<void()> on_exit;
};

/// A callback channel as a page passes it in a command's arguments: the
/// page's channel id and the shell's mark of the page that made it, which
/// the shell adds to the argument ({"__channel": id, "__page": mark}) before
/// the dispatcher sees it.
struct ChannelRef {
  uint64_t page = 0;
  uint64_t id = 0;
};
/// The channel an argument names, or nullopt when it is not one.
std::optional<ChannelRef> ChannelOf(const nlohmann::json& arg);

/// Opens an address, or a file by its path, with the desktop's default
/// application for it; the error names what could not be opened.
base::Status OpenWithDefaultApp(const std::string& uri);
base::Status OpenFileWithDefaultApp(const std::string& path);

/// The window shell. Construct, then Run on the main thread.
class Shell {
 public:
  Shell(Options opts, Deps deps);
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  /// Runs the application on the calling (main) thread until Exit; returns the
  /// exit status. A second instance hands its command line to the first and
  /// returns 0 without creating windows or running the setup hook. After
  /// Restart, does not return: the program is started again with argv.
  int Run(int argc, char** argv);
  /// Ends the event loop with the status.
  void Exit(int status);
  /// Ends the event loop, then replaces this process with /proc/self/exe and
  /// the same command line.
  void Restart();
  /// Restart with the program at this path in place of /proc/self/exe: an
  /// update that replaced the program's file starts the new file, which
  /// /proc/self/exe (the running, replaced one) would not. False when the
  /// loop has ended already (nothing will restart).
  bool RestartInto(const std::string& program);
  /// Runs fn on the main thread, after everything posted before it. False
  /// (and fn dropped) once the loop has ended.
  bool RunOnMain(std::function<void()> fn);
  /// True on the thread that runs the loop.
  bool OnMainThread() const;

  // Windows. Each runs on the main thread in the order called; from another
  // thread the call waits for it. A missing label is an error
  // ("window <label> not found").
  base::Status CreateWindow(const WindowSpec& spec);
  bool HasWindow(const std::string& label);
  bool IsVisible(const std::string& label);
  /// Whether the window is the active one (it has the keyboard focus).
  bool IsFocused(const std::string& label);
  base::Status Show(const std::string& label);
  base::Status Hide(const std::string& label);
  base::Status Focus(const std::string& label);
  base::Status Unminimize(const std::string& label);
  base::Status Center(const std::string& label);
  /// Asks the window to close, as its close button does (the window-event
  /// hook may keep it).
  base::Status RequestClose(const std::string& label);
  std::vector<std::string> Labels();

  /// Sends the event to the listeners of every window / of one window; an
  /// object's members reach the page in the payload's own order.
  void Emit(const std::string& event, const nlohmann::ordered_json& payload);
  void EmitTo(const std::string& label, const std::string& event, const nlohmann::ordered_json& payload);
  /// Sends one message to a callback channel that a page passed as an
  /// argument; bytes arrive as an ArrayBuffer. False once the channel's end
  /// is gone: the loop has ended, the window is gone, its page was replaced
  /// since, or the page closed the channel. A true answer means the message
  /// is on its way; one that meets the page's end there is dropped.
  bool SendToChannel(const std::string& label, ChannelRef channel, const nlohmann::json& message);
  bool SendBytesToChannel(const std::string& label, ChannelRef channel, std::string bytes);

  /// Runs the body of an async JavaScript function in the window's page and
  /// hands its awaited result (as JSON) to done, on the main thread.
  void CallPageFunction(const std::string& label, const std::string& body,
                        std::function<void(base::Result<nlohmann::json>)> done);
  /// Writes a PNG of the window's visible page to path; done on the main thread.
  void Snapshot(const std::string& label, const std::string& path, std::function<void(base::Status)> done);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace quenlor::desktop::shell
