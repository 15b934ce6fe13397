// Stand-ins of the terminal-workspace tool for tests: a herdr server and a
// herdr-core server of our own on Unix sockets, whose panes and terminals
// are real tmux panes (so screens, pane.read and process information are
// real), and the stand-in programs herdr, herdr-core and hc (the program
// herdr_standin, linked under those names into a folder for PATH).
//
// A server runs inside the test process on threads of its own, or in the
// stand-in program when a test starts a session through the programs; the
// test then reaches the program's server through its socket only.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace quenlor::testsupport {

/// A private tmux server (its own socket under a temporary folder), killed
/// with the object. Every pane runs a command through /bin/sh -c.
class Tmux {
 public:
  /// Starts the server with one idle window; nullptr when tmux is missing.
  static std::unique_ptr<Tmux> Start();
  ~Tmux();

  /// A new pane (its own window) of cols × rows in cwd running command
  /// (empty: sh); the tmux pane id ("%3").
  std::string NewPane(const std::string& cwd, const std::string& command, int cols = 80, int rows = 24);
  /// The visible screen: with escapes when ansi (capture-pane -e), lines
  /// joined with "\n".
  std::string Capture(const std::string& pane, bool ansi);
  /// The last lines of history and screen, with escapes (capture-pane -e
  /// -S -lines).
  std::string History(const std::string& pane, int lines);
  /// Types text literally (send-keys -l).
  void SendText(const std::string& pane, const std::string& text);
  /// Sends named keys ("enter" → Enter, "esc" → Escape, others as given).
  void SendKeys(const std::string& pane, const std::vector<std::string>& keys);
  void Kill(const std::string& pane);
  bool Alive(const std::string& pane);
  /// The pane's shell pid and its terminal's foreground process group.
  int ShellPid(const std::string& pane);
  int ForegroundGroup(const std::string& pane);
  const std::string& socket() const { return socket_; }

 private:
  Tmux() = default;
  std::string dir_, socket_;
};

/// herdr's server: JSON lines on a Unix socket, the methods the agent calls
/// and change subscriptions. Thread-safe.
class HerdrStandin {
 public:
  struct Options {
    std::string socket;  ///< where to listen (its folder is made)
    /// Share a tmux server; a private one is started when null.
    std::shared_ptr<Tmux> tmux;
  };
  /// Listens at once; nullptr (with a test failure) when it cannot.
  static std::unique_ptr<HerdrStandin> Start(Options opts);
  /// Stops listening, closes every connection, removes the socket and the
  /// panes it made.
  ~HerdrStandin();

  // The layout. Ids are herdr-like: workspaces "w1", tabs "w1:t1", panes
  // "w1:t1:p1" (the number after the last "p" counts up per server).
  std::string AddWorkspace(const std::string& label, const std::string& cwd);
  std::string AddTab(const std::string& workspace, const std::string& label);
  /// A pane in the tab running command in a real tmux pane; agent is the
  /// coding agent's kind ("" for a plain terminal).
  std::string AddPane(const std::string& tab, const std::string& cwd, const std::string& command,
                      const std::string& agent = "", const std::string& agent_name = "");
  void RemovePane(const std::string& pane);
  void RemoveTab(const std::string& tab);
  void RemoveWorkspace(const std::string& workspace);
  /// herdr's status of an agent ("working", "blocked", "done", "idle"):
  /// subscribers of pane.agent_status_changed for that pane get the event.
  void SetStatus(const std::string& pane, const std::string& status);
  void SetPaneLabel(const std::string& pane, const std::string& label);
  void SetTabLabel(const std::string& tab, const std::string& label);
  void Focus(const std::string& pane);
  /// Sends an event line to every subscriber ("pane.updated", "events_lost").
  void Emit(const std::string& event, const nlohmann::json& fields = nlohmann::json::object());
  /// The tmux pane behind a pane, for reading what was typed into it.
  std::string TmuxPane(const std::string& pane) const;
  Tmux& tmux() const;

  // Behaviour.
  /// The next calls of the method answer herdr's error record (times < 0:
  /// every call from now on; 0 clears).
  void Fail(const std::string& method, const std::string& code, const std::string& message, int times = -1);
  /// The answers of the method are held back this long.
  void Delay(const std::string& method, std::chrono::milliseconds d);
  /// The method closes the connection instead of answering.
  void Hangup(const std::string& method, bool on = true);
  /// The raw answer line to write instead of the real one (once each).
  void Script(const std::string& method, std::vector<std::string> lines);
  /// Answers the subscription with herdr's error record.
  void FailSubscribe(const std::string& code, const std::string& message);
  /// Closes every open subscription (the agent subscribes again).
  void DropSubscriptions();
  /// The agent kinds that server.agent_manifests lists, and
  /// integration.list's entries {target, available, state}.
  void SetManifests(std::vector<std::string> kinds);
  void SetIntegrations(nlohmann::json integrations);

  // What the agent did.
  /// Every request received, in order: {"method", "params", "id"}.
  std::vector<nlohmann::json> Requests() const;
  std::vector<nlohmann::json> Requests(const std::string& method) const;
  /// Waits (up to the limit) for a request of the method; its params.
  std::optional<nlohmann::json> WaitRequest(const std::string& method,
                                            std::chrono::milliseconds limit = std::chrono::seconds(10));
  /// Subscriptions open now, and the pane ids the newest one covers.
  int Subscriptions() const;
  std::vector<std::string> SubscribedPanes() const;
  /// Waits for the number of open subscriptions to be at least n.
  bool WaitSubscriptions(int n, std::chrono::milliseconds limit = std::chrono::seconds(10));
  /// Snapshots taken so far.
  int Snapshots() const;
  const std::string& socket() const;
  /// Whether server.stop was asked (the server stops listening then).
  bool Stopped() const;

  struct State;

 private:
  explicit HerdrStandin(std::shared_ptr<State> st);
  std::shared_ptr<State> st_;
};

/// herdr-core's server: JSON-RPC 2.0 lines on a Unix socket, terminals in
/// real tmux panes, notifications to subscribers and the framed history
/// stream. Thread-safe.
class CoreStandin {
 public:
  struct Options {
    std::string socket;
    std::shared_ptr<Tmux> tmux;
  };
  static std::unique_ptr<CoreStandin> Start(Options opts);
  ~CoreStandin();

  /// A live terminal running argv in cwd (argv empty: sh); its address
  /// ("t1", "t2", ...). terminal.run makes the same.
  std::string AddTerminal(const std::string& cwd, const std::vector<std::string>& argv, int cols = 80, int rows = 24);
  void RemoveTerminal(const std::string& address);
  /// The terminal's status {app, state}; a null json clears it.
  void SetStatus(const std::string& address, const nlohmann::json& status);
  void SetReported(const std::string& address, bool reported);
  /// Overrides fields of the terminal's record in terminal.list (name,
  /// title, state, foreground, labels, created_ms...).
  void SetField(const std::string& address, const std::string& key, const nlohmann::json& value);
  /// A notification to every subscriber ({"method": name}).
  void Notify(const std::string& method);
  /// Bytes the history stream sends after the history: a function called
  /// repeatedly until it returns nullopt (then the stream goes quiet).
  void SetLiveOutput(std::function<std::optional<std::string>()> next);
  std::string TmuxPane(const std::string& address) const;
  Tmux& tmux() const;

  void Fail(const std::string& method, const std::string& message, const std::string& data_kind = "", int times = -1);
  void Hangup(const std::string& method, bool on = true);
  void Script(const std::string& method, std::vector<std::string> lines);

  std::vector<nlohmann::json> Requests() const;
  std::vector<nlohmann::json> Requests(const std::string& method) const;
  std::optional<nlohmann::json> WaitRequest(const std::string& method,
                                            std::chrono::milliseconds limit = std::chrono::seconds(10));
  int Subscriptions() const;
  bool WaitSubscriptions(int n, std::chrono::milliseconds limit = std::chrono::seconds(10));
  const std::string& socket() const;
  bool Stopped() const;

  struct State;

 private:
  explicit CoreStandin(std::shared_ptr<State> st);
  std::shared_ptr<State> st_;
};

/// The stand-in programs: a folder holding herdr, herdr-core and hc (links
/// to the herdr_standin program), to put first on PATH. Their command lines:
///   herdr [--session NAME] server     serves the session's socket in
///                                     ConfigDir's folder until server.stop
///   herdr session delete NAME         removes sessions/NAME (output and
///                                     exit 1 when it does not exist)
///   herdr -V                          "herdr 0.4.1"
///   herdr-core|hc server start        starts a server for $HC_SESSION in
///                                     the background and exits
///   herdr-core|hc --version           "herdr-core 0.3.1"
///   herdr-core|hc attach ADDRESS      prints "attached ADDRESS in SESSION"
///                                     and echoes its input until EOF
/// The programs' servers take their panes from a tmux server of their own.
std::string StandinBin();

/// The programs' bodies, which the stand-in program's main picks by the
/// name it was started under: herdr (herdr_standin.cpp), herdr-core and hc
/// (herdr_standin_core.cpp).
int HerdrProgram(int argc, char** argv);
int CoreProgram(int argc, char** argv);

}  // namespace quenlor::testsupport
