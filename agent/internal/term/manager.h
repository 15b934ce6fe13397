// Package term runs the agent's terminal sessions: programs in
// pseudo-terminals that outlive the screens showing them. The Manager owns
// every live session, keeps its scrollback, fans its output out to the
// attached screens (each with a bounded queue and back-pressure), decides
// which screen controls the size, detects bells and the session's status,
// and keeps the output of finished task terminals for a short while.
//
// It depends on base, wire (the framed writer) and the protocol messages,
// and on nothing of the peer layer: screens come in as Channels.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "agent/internal/term/channel.h"
#include "agent/internal/term/pty.h"
#include "agent/internal/term/tasks.h"
#include "pkg/base/error.h"
#include "pkg/base/log.h"
#include "quenlor/v1/terminal.pb.h"

namespace quenlor::term {

/// The kind of ErrNotFound; test with err.Is(kNotFoundKind).
inline constexpr std::string_view kNotFoundKind = "term.not_found";
/// "term: session not found".
base::Error ErrNotFound();

/// Sends a push notification (title, body, session id).
using NotifyFunc = std::function<void(const std::string& title, const std::string& body, const std::string& id)>;

/// The scrollback of a session when none is configured.
inline constexpr int64_t kDefaultScrollback = 2 << 20;
/// The largest scrollback a session gets: a replay must fit well inside a
/// screen's queue (kMaxPending), and a typo must not cost gigabytes.
inline constexpr int64_t kMaxScrollback = 4 << 20;

struct Options {
  /// Required: starts a program in a new pseudo-terminal (Start).
  StartPTY start;
  /// Scrollback capacity per session in bytes; below 1 means 1, above
  /// kMaxScrollback means kMaxScrollback.
  int64_t scrollback = kDefaultScrollback;
  /// Optional: the push-notification sink.
  NotifyFunc notify;
  base::Logger log;
  /// The clock; the system clock when empty.
  std::function<std::chrono::system_clock::time_point()> now;
  /// How long a view session whose last screen was lost waits for one to
  /// come back; zero ends it at once.
  std::chrono::milliseconds view_grace{30000};
  /// How often the sessions' statuses are worked out.
  std::chrono::milliseconds status_interval{1000};
};

struct Session;
class Attachment;

/// Thread-safe: every operation may be called from any thread.
class Manager {
 public:
  explicit Manager(Options opts);
  /// Closes every session and waits for the manager's tasks to end.
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  /// A plain terminal: the request's command (empty: the default shell) in
  /// its folder at its size (0 means 80 by 24). Returns the new id.
  base::Result<std::string> Create(const v1::TerminalCreate& req);
  /// A task terminal: like Create, and its output is kept for a while after
  /// it ends.
  base::Result<std::string> CreateTask(const v1::TerminalCreate& req);
  /// A view session with the caller's id.
  base::Status CreateTaskID(const std::string& id, const v1::TerminalCreate& req);
  /// Wraps a running PTY as a view session (command "view"). The PTY is
  /// closed when this fails.
  base::Status CreateView(const std::string& id, std::shared_ptr<PTY> pty, const std::string& cwd, uint32_t cols,
                          uint32_t rows);
  /// The reason new terminals are refused; empty allows them again.
  void SetBlocked(std::string reason);

  base::Status Input(const std::string& id, std::string_view bytes);
  base::Status Resize(const std::string& id, uint32_t cols, uint32_t rows);
  /// Ends the session's program; the session goes once its exit is seen.
  base::Status Kill(const std::string& id);
  /// Waits, at most within, until none of the sessions is left; true when
  /// they have all gone.
  bool WaitGone(const std::vector<std::string>& ids, std::chrono::milliseconds within);

  struct OutputResult {
    std::string bytes;
    bool running = false;
  };
  /// The scrollback of a live session, or the kept output of an ended task.
  base::Result<OutputResult> Output(const std::string& id);
  /// Every live session that is not being ended.
  std::vector<v1::TerminalSessionInfo> List();
  /// Ends every session; does not wait for them to go.
  void Close();

  void SetListHook(std::function<void()> fn);
  void SetControlHook(std::function<void(const std::string& id, const std::string& client)> fn);
  void SetStatusHook(std::function<void(const std::string& id, const std::string& status)> fn);

  /// Attaches a screen: replays the scrollback (a view session: its mode
  /// preamble) on ch, then streams the output. A screen with the same client
  /// name replaces the earlier one. A passive screen does not take control
  /// from another. Returns the replayed byte count. ch is closed on failure.
  base::Result<uint64_t> AttachClient(const std::string& id, std::shared_ptr<Channel> ch, uint32_t cols,
                                      uint32_t rows, const std::string& client, bool passive);
  base::Result<uint64_t> Attach(const std::string& id, std::shared_ptr<Channel> ch, uint32_t cols, uint32_t rows);
  /// Input from a screen, which takes control first.
  base::Status InputFrom(const std::string& id, const Channel* ch, std::string_view bytes);
  /// InputFrom for a caller that must not wait: true when the bytes were
  /// taken (written, or their rest queued behind nothing else); false, with
  /// nothing written, when taking them would mean waiting (the terminal is
  /// full or busy with earlier input, control would change) or the session
  /// is not live; InputFrom then does the whole work.
  bool TryInputFrom(const std::string& id, const Channel* ch, std::string_view bytes);
  /// Records a screen's size; resizes the session when that screen controls it.
  base::Status ResizeFrom(const std::string& id, const Channel* ch, uint32_t cols, uint32_t rows);
  /// Removes the screen of ch (none: nothing happens).
  base::Status DetachChannel(const std::string& id, const Channel* ch);
  /// Removes every screen of the session.
  base::Status Detach(const std::string& id);
  /// Gives control to the newest screen with that client name.
  bool Activate(const std::string& id, const std::string& client);

  /// The most recent lines of the sessions' output that contain query
  /// (ignoring case): up to per_session hits per session (below 1: 5). An
  /// empty id list means every session that is not a task terminal.
  std::vector<v1::TerminalSearchHit> Search(const std::string& query, const std::vector<std::string>& ids,
                                            int per_session);

 private:
  using Clock = std::chrono::system_clock;
  struct Ended {
    std::string out;
    Clock::time_point at;
  };

  base::Status createSession(std::string& id, const v1::TerminalCreate& req, bool task, std::shared_ptr<PTY> pty,
                             const std::string& command_override);
  std::shared_ptr<Session> lookup(const std::string& id);
  void pump(std::shared_ptr<Session> s);
  void watchExit(std::shared_ptr<Session> s);
  void pruneEnded(Clock::time_point now);  // under mu_
  base::Result<uint64_t> attachEnded(const std::string& id, const std::shared_ptr<Channel>& ch);
  void takeControl(const std::shared_ptr<Session>& s, const std::shared_ptr<Attachment>& a);
  base::Status writeInput(Session& s, std::string_view bytes);
  void dropAtt(const std::shared_ptr<Session>& s, const std::shared_ptr<Attachment>& a, bool lost);
  void endView(const std::shared_ptr<Session>& s);
  void startGrace(const std::shared_ptr<Session>& s);
  void startStatusLoop();
  bool refreshStatuses();
  Clock::time_point now() const { return opts_.now ? opts_.now() : Clock::now(); }

  void callList();
  void callControl(const std::string& id, const std::string& client);
  void callStatus(const std::string& id, const std::string& status);
  void callNotify(const std::string& title, const std::string& body, const std::string& id);

  Options opts_;
  base::Logger log_;
  size_t scrollback_;
  Tasks tasks_;

  std::mutex hooks_mu_;  // guards the hooks and the blocked reason; held only to copy them
  std::string blocked_;
  std::function<void()> on_list_;
  std::function<void(const std::string&, const std::string&)> on_control_;
  std::function<void(const std::string&, const std::string&)> on_status_;

  std::mutex status_mu_;
  bool status_running_ = false;
  bool stopping_ = false;  // guarded by status_mu_
  std::condition_variable status_cv_;

  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Session>> sessions_;
  /// Signalled (after mu_ is released) whenever a session leaves sessions_.
  std::condition_variable gone_cv_;
  std::map<std::string, Ended> ended_;

  // Channel callbacks may come after the manager is gone; they hold this and
  // run only while it says the manager is alive.
  struct Life {
    std::shared_mutex mu;
    bool alive = true;
  };
  std::shared_ptr<Life> life_ = std::make_shared<Life>();
};

/// The first 8 characters of a session id, as messages show it.
std::string ShortID(std::string_view id);
/// A new session id: 32 lower-case hexadecimal characters from the secure
/// random source.
base::Result<std::string> NewSessionID();

}  // namespace quenlor::term
