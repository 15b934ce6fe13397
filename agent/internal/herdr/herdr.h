// Package herdr: the client of herdr, another party's terminal-workspace
// tool for coding agents, and of its lighter sibling herdr-core. The agent
// never installs them: it finds their programs and the sessions that run,
// follows every session's panes and terminals in one table (the Watcher),
// lets the phone prompt, answer and read the agents, manage sessions,
// workspaces, tabs and panes and attach to a pane (PaneView), alerts the
// phone when an agent needs the user or has finished (Alerts), and can
// mirror the agent's own terminals into both tools (Mirror).
//
// On this platform herdr's configuration folder is $HERDR_CONFIG_DIR, else
// $XDG_CONFIG_HOME/herdr (~/.config/herdr); its session sockets are Unix
// sockets there ("herdr.sock", "sessions/NAME/herdr.sock"). herdr-core's
// sessions listen on Unix sockets named "herdr-core-USER-SESSION.sock" in
// $XDG_RUNTIME_DIR/herdr-core, and its state folder is
// $XDG_DATA_HOME/herdr-core (~/.local/share/herdr-core).
//
// Every request opens its own connection and closes it after the answer,
// under a deadline of its own; only event subscriptions and the history
// stream hold a connection open. A call takes the caller's stop: raising
// it ends the call at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent/internal/term/pty.h"
#include "pkg/base/error.h"
#include "pkg/base/log.h"
#include "pkg/base/stop.h"

namespace quenlor::herdr {

using Clock = std::chrono::system_clock;
using Duration = std::chrono::milliseconds;

// ---------------------------------------------------------------------------
// Errors (proto.cpp, core.cpp)

/// herdr's error record {code, message}: an error whose text is
/// "herdr: CODE: MESSAGE" and whose kind is kAPIErrorKind + CODE.
inline constexpr std::string_view kAPIErrorKind = "herdr.api:";
base::Error APIError(std::string_view code, std::string_view message);
/// Whether err, or an error it wraps, is herdr's error record.
bool IsAPIError(const base::Error& err);
/// The code of the first error record in err's chain; empty when none.
std::string APIErrorCode(const base::Error& err);

/// herdr-core's JSON-RPC error object: text "herdr-core: MESSAGE", kind
/// kCoreErrorKind; the object's data.kind (for example "blocked") is kept
/// and read back with CoreErrorDataKind.
inline constexpr std::string_view kCoreErrorKind = "herdr.core";
base::Error CoreError(int64_t code, std::string_view message, std::string_view data_kind);
bool IsCoreError(const base::Error& err);
std::string CoreErrorDataKind(const base::Error& err);

/// Failures that count as passing (transient): a timeout or passed
/// deadline, the end of the stream (clean or in the middle of a line), a
/// reset connection or a broken pipe, also when wrapped. herdr's and
/// herdr-core's own refusals are final.
bool transient(const base::Error& err);

// ---------------------------------------------------------------------------
// Places and programs (proto.cpp, core.cpp)

/// herdr's configuration folder: $HERDR_CONFIG_DIR when set and not empty,
/// then $XDG_CONFIG_HOME/herdr ($HOME/.config/herdr when XDG_CONFIG_HOME is
/// unset or empty); the first that exists as a folder, else the last
/// candidate; empty without candidates (no HOME either).
std::string ConfigDir();
/// The socket of a session: "herdr.sock" in the folder for the default
/// session (empty name), "sessions/NAME/herdr.sock" for a named one.
std::string socketPath(const std::string& dir, const std::string& session);
/// A live endpoint: a Unix socket exists at the path and a connection to it
/// is not refused. A stale socket (its server gone) is not live, so a
/// crashed session reads as not running.
bool isEndpoint(const std::string& path);
/// Where the herdr program is: "herdr" on PATH, then the first of
/// /opt/homebrew/bin/herdr, /usr/local/bin/herdr,
/// /home/linuxbrew/.linuxbrew/bin/herdr, ~/.local/bin/herdr,
/// ~/.cargo/bin/herdr that is a file; else "herdr isn't installed on this
/// computer".
base::Result<std::string> Binary();

/// herdr-core's state folder: $XDG_DATA_HOME/herdr-core
/// ($HOME/.local/share/herdr-core); empty without either.
std::string CoreStateDir();
/// herdr-core's runtime folders: {$XDG_RUNTIME_DIR/herdr-core}, or empty
/// when XDG_RUNTIME_DIR is unset or empty.
std::vector<std::string> CoreRuntimeDirs();
/// The user name as herdr-core puts it into its socket names: $USER
/// lower-cased with only a-z and 0-9 kept.
std::string alnum(std::string_view text);
/// The session of a socket name ("herdr-core-USER-SESSION.sock") when it
/// belongs to the user (already reduced by alnum).
std::optional<std::string> corePipeSession(std::string_view name, std::string_view user);
/// The running herdr-core sessions: session name → socket path, from the
/// sockets in the runtime folders whose names pass corePipeSession for
/// alnum($USER) and which are live endpoints. Built afresh on each call.
std::map<std::string, std::string> corePipes(const std::vector<std::string>& runtime_dirs);
/// Where the herdr-core program is: "herdr-core", then "hc" on PATH, then
/// ~/.local/bin/hc, ~/.local/bin/herdr-core, /usr/local/bin/hc,
/// /opt/homebrew/bin/hc; else "herdr-core isn't installed on this
/// computer".
base::Result<std::string> CoreBinary();

// ---------------------------------------------------------------------------
// The agent table (table.cpp)

/// A cell rectangle: the pane's offset in its tab's area, its size and the
/// area's size.
struct Rect {
  int X = 0, Y = 0, W = 0, H = 0, TabW = 0, TabH = 0;
  bool operator==(const Rect&) const = default;
};

/// One herdr pane or herdr-core terminal as the watcher sees it. A value:
/// queries hand out copies.
struct Agent {
  std::string ID;       ///< "herdr.SESSION.PANE" (":" → "."), or "herdr.hc~SESSION.ADDRESS"
  std::string Session;  ///< herdr: empty for the default session
  std::string Socket;   ///< the session's socket path
  std::string PaneID;   ///< herdr's pane id; herdr-core: the terminal's address
  std::string Kind;     ///< the coding agent's kind; empty for a plain terminal
  std::string TerminalID;
  std::string Name;
  std::string Workspace;  ///< the workspace's label
  std::string Cwd;
  std::string WorkspaceID;
  std::string WorkspaceCwd;
  int WorkspaceNumber = 0;
  std::string TabID;
  std::string TabLabel;
  int TabNumber = 0;
  std::string PaneLabel;
  std::string TermTitle;
  std::string Program;  ///< a plain terminal's foreground program
  bool Focused = false;
  Rect rect;
  bool Zoomed = false;
  std::string Status;  ///< shown: "idle", "working", "done" or "needs_you"
  bool Core = false;
  Clock::time_point Seen{};
  Clock::time_point Changed{};
  bool guessed = false;  ///< a herdr-core status guessed from the screen

  bool IsAgent() const { return !Kind.empty(); }
  const std::string& Address() const { return PaneID; }
  /// The name shown: the pane label, a name that is not automatic, the
  /// kind's name (after "WORKSPACE · "), the program, the terminal title
  /// (".exe" titles reduced), the folder's last element, "Terminal".
  std::string Title() const;
  /// Everything shown except the status, as one text: equal exactly when
  /// those fields are equal.
  std::string place() const;
};

/// The display name of a kind ("Claude" for claude); the kind with its
/// first character upper-cased when the table has none; "Agent" for "".
std::string KindName(std::string_view kind);
/// The kinds of the kind-name table, in the table's order.
const std::vector<std::string>& kindKeys();
/// Whether name is an automatic name for kind: kind, or kind-DIGITS.
bool autoName(std::string_view name, std::string_view kind);
/// The order key of a pane id: the part after its last "p" padded with
/// zeros to eight characters; the whole id without "p".
std::string paneOrder(std::string_view pane_id);
/// The session id of a herdr pane: "herdr." + session ("default" when
/// empty) + "." + the pane id with every ":" turned into ".".
std::string PaneSessionID(std::string_view session, std::string_view pane_id);
/// The session id of a herdr-core terminal: "herdr.hc~" + session
/// ("default" when empty) + "." + address.
std::string CoreSessionID(std::string_view session, std::string_view address);

// ---------------------------------------------------------------------------
// Management records (manage.cpp, coremanage.cpp)

/// One herdr or herdr-core session: JSON {"name", "running"}.
struct Session {
  std::string Name;
  bool Running = false;
};

/// A coding agent the tool can start: JSON {"kind", "name", "available",
/// "integration" (left out when empty)}.
struct Kind {
  std::string kind;
  std::string Name;
  bool Available = false;
  std::string Integration;
};

/// What Create makes.
struct NewPane {
  std::string Where;  ///< "workspace", "tab" or "split"
  std::string WorkspaceID;
  std::string PaneID;
  std::string Direction;  ///< "down"; anything else splits to the right
  std::string Cwd;        ///< already a path of this computer
  std::string Label;
  std::string Agent;
  std::string AgentName;
  std::vector<std::string> AgentArgs;
};

/// What Create made. The ids are set whenever the pane was made, also when
/// the agent in it did not start (Create's error then says so).
struct Created {
  std::string WorkspaceID, TabID, PaneID, AgentName;
};

/// Turns a path from the phone into a path of this computer; may fail.
using PathConverter = std::function<base::Result<std::string>(const std::string&)>;

// ---------------------------------------------------------------------------
// The watcher (table.cpp, watch.cpp, corewatch.cpp, manage.cpp, coremanage.cpp)

/// Told of every change of the table: an agent's id and shown status, or
/// two empty texts when the list changed and is to be read again.
using ChangeFunc = std::function<void(const std::string& id, const std::string& status)>;

struct WatcherOptions {
  std::string Dir;  ///< herdr's configuration folder (ConfigDir); empty: no herdr sockets are watched
  base::Logger Log;
  ChangeFunc OnChange;  ///< always called outside the watcher's lock; may be empty
  /// After the n-th quick end of a session's events in a row, the follow
  /// waits n times this before it subscribes again.
  Duration BackOff{1000};
};

struct session;       // one followed session (internal.h)
struct snapshotData;  // a herdr snapshot (internal.h)

/// Follows every herdr and herdr-core session and keeps the table of their
/// panes and terminals. Made once by the daemon; thread-safe.
class Watcher : public std::enable_shared_from_this<Watcher> {
 public:
  explicit Watcher(WatcherOptions opts);
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // Set before Run.
  /// True while the phone has this pane open; called under the watcher's
  /// lock, so it must not call the watcher.
  void SetViewed(std::function<bool(const std::string& id)> viewed);
  /// True for a workspace (herdr) or agent id (herdr-core) whose panes are
  /// not listed; called outside the lock.
  void Hide(std::function<bool(const std::string& socket, const std::string& id)> hide);
  void WatchCore(std::string state_dir, std::vector<std::string> runtime_dirs);

  /// Every row, the most recent Changed first, equal times by ID.
  std::vector<Agent> Agents() const;
  std::optional<Agent> Get(const std::string& id) const;
  /// Get, waiting at most within for the row to come (a pane just started
  /// is listed once its session's next snapshot arrives).
  std::optional<Agent> WaitFor(const std::string& id, std::chrono::milliseconds within) const;
  /// The user looked at the agent: a "done" becomes "idle" (announced).
  void MarkRead(const std::string& id);

  /// Scans at once and every 5 seconds and follows every running session
  /// until stop is raised; then ends every follow task, whose rows go.
  void Run(const base::Stop& stop);
  /// At least one herdr session runs.
  bool Running() const;
  /// At least one herdr-core session runs.
  bool CoreRunning() const;
  /// The running herdr sessions: name ("" for the default) → socket.
  std::map<std::string, std::string> sockets() const;
  /// The default session's socket; empty when it does not run.
  std::string DefaultSocket() const;

  // herdr sessions (manage.cpp)
  std::vector<Session> Sessions() const;
  base::Result<std::string> Socket(const std::string& name) const;
  base::Status StartSession(const base::Stop& stop, const std::string& name, const std::string& folder);
  base::Status StopSession(const base::Stop& stop, const std::string& name);
  base::Status DeleteSession(const base::Stop& stop, const std::string& name);

  // herdr-core sessions (core.cpp, coremanage.cpp)
  /// An empty name means "default"; else "herdr-core isn't running on this
  /// computer".
  base::Result<std::string> CoreSocket(const std::string& name) const;
  std::vector<Session> CoreSessions() const;
  base::Status StartCoreSession(const base::Stop& stop, const std::string& name);
  base::Status StopCoreSession(const base::Stop& stop, const std::string& name);
  base::Status DeleteCoreSession(const base::Stop& stop, const std::string& name);

  /// The watcher's state, which the package's parts reach (internal.h).
  struct State;
  State& state() const { return *st_; }

 private:
  std::unique_ptr<State> st_;
};

// ---------------------------------------------------------------------------
// Agent actions (actions.cpp): each bounded by the caller's stop and the
// call's own 5-second deadline.

/// A prompt: herdr's agent.prompt, or herdr-core's terminal.send (a blocked
/// agent's refusal becomes the record "agent_blocked").
base::Status Prompt(const base::Stop& stop, const std::string& text, const Agent& a);
/// One key: "enter" to approve ("y" for kind codex), "esc" to deny.
base::Status Answer(const base::Stop& stop, bool approve, const Agent& a);
/// Types text into a herdr pane; refused for herdr-core terminals.
base::Status SendText(const base::Stop& stop, const std::string& text, const Agent& a);
/// The visible screen, with colours when ansi.
base::Result<std::string> ReadScreen(const base::Stop& stop, bool ansi, const Agent& a);
/// The question the screen asks, or its last line of words; pure.
std::string Question(std::string_view screen);

// ---------------------------------------------------------------------------
// Management without a watcher (manage.cpp, core.cpp, history.cpp,
// coremanage.cpp)

/// The methods the phone may call (Call), and herdr-core's (CoreCall).
const std::vector<std::string>& CallMethods();
const std::vector<std::string>& CoreCallMethods();
/// One allowed herdr method for the phone; the raw JSON result.
base::Result<std::string> Call(const base::Stop& stop, const std::string& socket, const std::string& method,
                               const std::string& params_json, const PathConverter& convert);
base::Result<std::vector<Kind>> Kinds(const base::Stop& stop, const std::string& socket);
base::Result<std::string> StartAgent(const base::Stop& stop, const std::string& socket, const std::string& pane_id,
                                     const std::string& kind, const std::string& wanted,
                                     const std::vector<std::string>& args);
std::string NameFor(std::string_view wanted, std::string_view kind, const std::set<std::string>& taken);
/// Makes a workspace, tab or split pane and starts its agent. On an error
/// after the pane was made, the ids come back with the error: check
/// Created::PaneID on both ways out.
struct CreateOutcome {
  Created ids;
  std::optional<base::Error> err;
};
CreateOutcome Create(const base::Stop& stop, const std::string& socket, const NewPane& p);
/// herdr's version; empty when not installed, "?" when it did not answer.
std::string Version(const base::Stop& stop);
/// herdr-core's version, kinds.
std::string CoreVersion(const base::Stop& stop);
std::vector<Kind> CoreKinds();

/// One allowed herdr-core method for the phone; the raw JSON result.
base::Result<std::string> CoreCall(const base::Stop& stop, const std::string& endpoint, const std::string& method,
                                   const std::string& params_json);
/// terminal.run: the new terminal's address.
base::Result<std::string> CoreRun(const base::Stop& stop, const std::string& endpoint, const std::string& folder,
                                  const std::vector<std::string>& argv);
/// A herdr-core terminal's history and the output of the next moments.
base::Result<std::string> CoreHistory(const base::Stop& stop, const std::string& endpoint, const std::string& address,
                                      int lines, int cols, int rows);
/// The command that attaches a local terminal to a herdr-core terminal.
struct AttachCommand {
  std::string program;
  std::vector<std::string> args;  ///< {"attach", address}
  std::vector<std::string> env;   ///< {"HC_SESSION=" + session}
};
base::Result<AttachCommand> CoreAttachCommand(const Agent& a);

// ---------------------------------------------------------------------------
// The pane view (paneview.cpp)

/// A herdr pane as a terminal of the terminal manager: its visible screen
/// polled every period and redrawn as frames; input typed into the pane.
std::shared_ptr<term::PTY> newPaneView(Duration every, const Agent& a);
/// The bytes of one frame of a screen.
std::string screenFrame(std::string_view screen, bool first);

// ---------------------------------------------------------------------------
// The terminal mirror (mirror.cpp)

/// Whether the mirror is on: the file "herdr-mirror" in a folder.
class MirrorSetting {
 public:
  explicit MirrorSetting(std::string folder);
  bool On() const { return on_.load(); }
  /// On writes the file (0600), off removes it; the flag changes only when
  /// that worked.
  base::Status Set(bool on);
  const std::string& file() const { return file_; }

 private:
  std::string file_;
  std::atomic<bool> on_{false};
};

/// One of the agent's own terminals to mirror.
struct MirrorTerminal {
  std::string ID, Title, Cwd;
};

struct MirrorOptions {
  std::shared_ptr<Watcher> W;
  base::Logger Log;
  std::function<bool()> Enabled;  ///< empty: off
  std::function<std::vector<MirrorTerminal>()> Terminals;
  std::function<std::string(const std::string& id)> Command;                ///< typed into a herdr pane
  std::string Session;                                                      ///< herdr's session; empty: the default
  std::function<std::vector<std::string>(const std::string& id)> CoreArgv;  ///< empty: no herdr-core side
  std::string CoreSession;                                                  ///< empty: "default"
};

/// Shows the agent's own terminals in herdr (one tab each in the workspace
/// "Quenlor terminals") and in herdr-core (one terminal each).
class Mirror {
 public:
  explicit Mirror(MirrorOptions opts);
  ~Mirror();
  /// Syncs at once, after every kick (300 ms later) and every 5 seconds,
  /// until stop is raised.
  void Run(const base::Stop& stop);
  /// Asks for an early sync; never blocks.
  void Changed();
  /// One pass over both sides.
  void Sync(const base::Stop& stop);
  /// Whether a herdr workspace id or herdr-core agent id is the mirror's.
  bool HidesWorkspace(const std::string& socket, const std::string& id) const;

  struct State;

 private:
  std::unique_ptr<State> st_;
};

/// workspace.create (focused) and the command typed into its first pane;
/// the new workspace is closed again when typing fails.
base::Result<std::string> OpenWorkspace(const base::Stop& stop, const std::string& socket, const std::string& label,
                                        const std::string& folder, const std::string& command);
bool FocusWorkspace(const base::Stop& stop, const std::string& socket, const std::string& workspace_id);
/// workspace.close, result ignored (5 seconds).
void CloseWorkspace(const base::Stop& stop, const std::string& socket, const std::string& workspace_id);

// ---------------------------------------------------------------------------
// Agent alerts (alerts.cpp)

struct AlertsOptions {
  std::shared_ptr<Watcher> W;
  std::function<bool(const std::string& id)> Shown;  ///< empty: never
  std::function<void(const Agent& a, const std::string& title, const std::string& body)> Send;
  Duration Hold{2000};
};

/// Tells the phone when an agent needs the user or has finished.
class Alerts {
 public:
  explicit Alerts(AlertsOptions opts);
  /// Cancels every waiting alert and waits for a running one to end.
  ~Alerts();
  /// Every status change the watcher announces; an empty id is ignored.
  void Changed(const std::string& id, const std::string& status);

  struct State;

 private:
  std::shared_ptr<State> st_;
};

}  // namespace quenlor::herdr
