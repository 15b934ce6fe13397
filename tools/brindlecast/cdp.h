// A small client of the Chrome DevTools protocol: starts a Chromium-based
// browser on a temporary profile with its debugging port picked by the
// system, connects to it over a WebSocket, and runs commands against one page
// target (each with an id and a deadline) while events go to the listeners.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "pkg/base/error.h"

namespace quenlor::brindlecast::cdp {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

/// Called on the connection's thread for every event of the page target:
/// its method and parameters. Must return quickly.
using EventListener = std::function<void(const std::string& method, const json& params)>;

/// How to start the browser.
struct LaunchOptions {
  std::string exec_path;  ///< a path, or a name looked up on PATH
  bool headless = true;
  std::string profile;  ///< the user data folder, made by the caller
  int width = 1280, height = 800;
  /// When set and true while the browser has not opened its port yet, the
  /// launch gives up at once (the browser is ended).
  std::function<bool()> cancelled;
};

/// The switches the browser starts with, in order (without the leading "--").
std::vector<std::string> Switches(const LaunchOptions& opts);

/// One browser process with one attached page target. Thread-safe: commands
/// may be sent from several threads at once.
class Browser {
 public:
  /// Starts the browser, waits for its DevTools port, connects and attaches
  /// to its page target (Page, Runtime and Log enabled).
  static base::Result<std::unique_ptr<Browser>> Launch(const LaunchOptions& opts, Clock::time_point deadline);
  ~Browser();
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;

  /// Runs a command on the page target; the result object, or the protocol's
  /// error, or a time-out error at the deadline (the browser stays usable).
  base::Result<json> Call(const std::string& method, const json& params, Clock::time_point deadline);
  /// Adds a listener of the page target's events; it is called until Close.
  void Listen(EventListener listener);

  /// Runs Page.navigate (or the history and reload commands) and waits for
  /// the main frame's load event that follows it. A history move within the
  /// document, or to a page kept whole in the back-forward cache, brings no
  /// load event: for NavigateHistory alone, the main frame's move counts too.
  base::Status Navigate(const std::string& url, Clock::time_point deadline);
  base::Status NavigateHistory(int delta, Clock::time_point deadline);
  base::Status Reload(Clock::time_point deadline);

  /// Runs the script and returns its value (returned by value as JSON).
  base::Result<json> Evaluate(const std::string& expression, Clock::time_point deadline);

  /// The WebSocket address of the page target, for other DevTools clients.
  std::string PageWebsocketURL() const;
  /// The browser's process id.
  int pid() const;
  /// Ends the page target, the connection and the browser process. Idempotent.
  void Close();

 private:
  struct State;
  explicit Browser(std::unique_ptr<State> s);
  /// Runs start, then waits for a load event of the main frame (or, when
  /// moves_count, a history move without one); not when start left
  /// *nothing_to_wait true.
  base::Status WaitLoadAfter(const std::function<base::Status()>& start, bool moves_count, Clock::time_point deadline,
                             const bool* nothing_to_wait = nullptr);
  std::unique_ptr<State> s_;
};

}  // namespace quenlor::brindlecast::cdp
