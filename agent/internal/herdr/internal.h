// What the package's parts share: the wire of one call, the subscription's
// dial, the snapshot record, the followed session and the watcher's state.
#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agent/internal/herdr/herdr.h"
#include "agent/internal/herdr/reaper.h"
#include "agent/internal/notify/sock.h"
#include "pkg/base/lines.h"
#include "pkg/base/retry.h"
#include "pkg/base/threads.h"
#include "pkg/base/waiter.h"

namespace quenlor::herdr {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// ---------------------------------------------------------------------------
// The wire (proto.cpp)

/// Line limits: every read starts at 64 KiB. The answers that list a whole
/// session (herdr's snapshot, herdr-core's terminal list) may grow to
/// 16 MiB a line; every other answer, a screen read or a phone's call
/// among them, to 1 MiB, so that many calls at once cannot each hold a
/// snapshot's worth of memory for an answer nobody needs that large. An
/// event line may grow to 4 MiB.
inline constexpr size_t kMaxAnswerLine = 1u << 20;
inline constexpr size_t kMaxSnapshotLine = 16u << 20;
inline constexpr size_t kMaxEventLine = 4u << 20;
inline constexpr Duration kDialTimeout{2000};
inline constexpr Duration kCallDeadline{5000};

/// A connection of one call or one subscription: the socket, the waiter
/// that the caller's stop ends, and the line reader with one deadline for
/// reads and writes. Closing it (or raising the stop) ends a waiting read
/// or write with an error.
class Conn {
 public:
  Conn(notify::sock::Fd fd, const base::Stop& stop);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  void SetDeadline(std::chrono::steady_clock::time_point t) {
    deadline_ = t;
    c_.SetDeadline(t);
  }
  /// The next line; the end of the stream is an error of kind kEOFKind
  /// ("EOF" when clean between lines, which is kCleanEOFKind too;
  /// "unexpected EOF" inside one), a passed deadline one of kind
  /// kTimeoutKind, a line of max bytes or more with its line feed "herdr:
  /// line too long", after which every later line read fails so; others
  /// carry the errno's text. A line keeps the limit of the read that began
  /// it.
  base::Result<std::string> ReadLine(size_t max);
  /// Reads exactly n bytes (the framed history stream), from the first
  /// byte after the last whole line; same errors.
  base::Result<std::string> ReadFull(size_t n);
  base::Status WriteAll(std::string_view data);
  int fd() const { return c_.fd(); }

 private:
  /// Waits until the socket has bytes to read; the wait's error when not.
  base::Status fill();

  base::Waiter waiter_;
  notify::sock::Conn c_;  // owns the socket and writes
  /// Drops the first n bytes of buf_ not yet handed out.
  void consume(size_t n);

  // The reader: lines and exact byte counts come from one buffer, so the
  // bytes that follow a line are not lost when the stream turns binary.
  // Only up to a line feed goes to the splitter at a time, which holds the
  // line's beginning while the rest of it comes.
  std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();
  std::string buf_;
  size_t start_ = 0;  // bytes of buf_ already handed out
  bool eof_ = false;
  base::LineSplitter lines_;
  size_t linesMax_ = 0;  // the ReadLine limit lines_ was made for
};

/// Error kinds of the wire, which transient() reads.
inline constexpr std::string_view kEOFKind = "herdr.eof";
/// The stream ended between lines or frames: an error of kind kEOFKind too.
inline constexpr std::string_view kCleanEOFKind = "herdr.eof.clean";
inline constexpr std::string_view kTimeoutKind = "herdr.timeout";
inline constexpr std::string_view kResetKind = "herdr.reset";  ///< ECONNRESET, EPIPE
/// A dial whose socket nobody listens on (ECONNREFUSED) or that is gone
/// (ENOENT): the session does not run.
inline constexpr std::string_view kNotRunningKind = "herdr.not_running";

/// A call whose connection ended cleanly before its answer came ("herdr: no
/// answer", "herdr-core: no answer").
inline constexpr std::string_view kNoAnswerKind = "herdr.no_answer";

/// The end of the stream: "EOF" between lines or frames (clean), "unexpected
/// EOF" inside one; both of kind kEOFKind, the clean one of kCleanEOFKind.
base::Error endOfStream(bool clean);

/// Connects to a socket path within kDialTimeout (the stop ends it sooner).
base::Result<std::unique_ptr<Conn>> dial(const base::Stop& stop, const std::string& socket);

/// Writes one request line {id, method, params} in one write; params empty
/// or null means {}.
base::Status send(Conn& c, std::string_view id, std::string_view method, const json& params);

/// One call: dial, one deadline for everything after it, the request with
/// id "rq", lines up to the first answer with id "rq". The raw JSON text of
/// the result; when want_result, an answer without one fails ("herdr: the
/// answer has no result"); "null" is a result. A clean end without an
/// answer: "herdr: no answer". A line longer than max_line ends the call
/// with "herdr: line too long".
base::Result<std::string> callDeadline(const base::Stop& stop, const std::string& socket, std::string_view method,
                                       const json& params, Duration deadline, bool want_result,
                                       size_t max_line = kMaxAnswerLine);
/// callDeadline with the dial and everything else bounded by the deadline.
base::Result<std::string> callWait(const base::Stop& stop, const std::string& socket, std::string_view method,
                                   const json& params, Duration deadline, bool want_result);
/// Decodes a raw result (callDeadline's) into a JSON value.
base::Result<json> decodeResult(const std::string& raw);

/// The event names of a subscription, in order.
const std::vector<std::string>& listEvents();
/// The params of events.subscribe for the given pane ids (sorted).
json subscriptions(const std::vector<std::string>& pane_ids);

/// A started server is asked until it answers, for ten seconds at most.
inline constexpr base::RetryPolicy kStartLook{.attempts = 50, .pause = Duration(200)};
/// A stopped server's socket is looked at until it has gone, for five seconds at most.
inline constexpr base::RetryPolicy kStopLook{.attempts = 26, .pause = Duration(200)};

/// The bounded retry of a refresh: up to three attempts, 500 ms × attempts
/// between them, only while the error is transient and the socket is a
/// live endpoint.
base::Status retryRefresh(const base::Stop& stop, const std::string& socket,
                          const std::function<base::Status()>& refresh);

/// The lines of a subscription's connection, read on a thread of their own
/// and handed over in order: at most 16 wait to be taken, then the reader
/// waits. mu guards the members below it and cv signals every change; the
/// owner waits on cv for its own conditions too (Wake for a raised stop).
class lineReader {
 public:
  /// connStop is the connection's stop: the end raises it, which ends a
  /// read that waits.
  lineReader(Conn& c, base::Stop connStop, size_t max) : c_(c), connStop_(std::move(connStop)), max_(max) {}
  /// Drops the waiting lines, raises the connection's stop and joins the
  /// reader.
  ~lineReader();
  lineReader(const lineReader&) = delete;
  lineReader& operator=(const lineReader&) = delete;

  /// Starts the reader; the error when its thread can't be started.
  base::Status Start(const char* threadName);
  /// Under mu, with a line waiting: the first one, which makes room.
  std::string Take();
  /// Wakes the waits on cv; takes mu.
  void Wake();

  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> lines;
  bool closed = false;  ///< the reader ended: err unless the stream ended cleanly
  std::optional<base::Error> err;

 private:
  void run();

  Conn& c_;
  base::Stop connStop_;
  size_t max_;
  bool done_ = false;  // the owner returned: lines are dropped
  std::thread reader_;
};

// ---------------------------------------------------------------------------
// herdr-core's wire (core.cpp, history.cpp)

/// Writes one JSON-RPC request line {id, jsonrpc "2.0", method, params}.
base::Status coreSend(Conn& c, int id, std::string_view method, const json& params);
/// An answer's error object as a CoreError; nullopt when the object has
/// another shape (such a line is no answer).
std::optional<base::Error> coreErrorOf(const json& error);
/// One call with id 1: like callDeadline, with herdr-core's error object
/// and "herdr-core: no answer".
base::Result<std::string> coreCallDeadline(const base::Stop& stop, const std::string& endpoint, std::string_view method,
                                           const json& params, Duration deadline, bool want_result,
                                           size_t max_line = kMaxAnswerLine);
base::Status corePrompt(const base::Stop& stop, const std::string& text, const Agent& a);
base::Status coreKeys(const base::Stop& stop, const std::vector<std::string>& keys, const Agent& a);
base::Result<std::string> coreRead(const base::Stop& stop, int lines, const Agent& a);

/// One frame of the history stream.
struct Frame {
  uint32_t channel = 0;
  uint8_t kind = 0;  ///< 0 data, 2 end
  std::string payload;
};
inline constexpr size_t kMaxFrame = 16u << 20;
std::string encodeFrame(uint32_t channel, uint8_t kind, std::string_view payload);
base::Result<Frame> readFrame(Conn& c);

// ---------------------------------------------------------------------------
// Snapshots and rows (table.cpp)

struct snapWorkspace {
  std::string id, label;
};
struct snapTab {
  std::string id, workspace, label;
};
struct snapPane {
  std::string pane, tab, workspace, terminal, agent, status, cwd, foreground_cwd, label, title, title_stripped;
  bool focused = false;
};
struct snapLayoutPane {
  std::string pane;
  int x = 0, y = 0, w = 0, h = 0;
};
struct snapLayout {
  int x = 0, y = 0, w = 0, h = 0;  ///< the tab's area
  std::string focused;
  bool zoomed = false;
  std::vector<snapLayoutPane> panes;
};

/// The member "snapshot" of session.snapshot's result.
struct snapshotData {
  std::string focused;
  std::vector<snapWorkspace> workspaces;
  std::vector<snapTab> tabs;
  std::vector<snapPane> panes;
  std::vector<snapLayout> layouts;
  std::map<std::string, std::string> names;  ///< pane id → agent name
};
/// Reads a snapshot record; missing lists are empty.
base::Result<snapshotData> parseSnapshot(const json& snapshot);
/// session.snapshot with a 5-second deadline; "herdr: empty snapshot" for
/// an answer without a snapshot.
base::Result<snapshotData> snapshot(const base::Stop& stop, const std::string& socket);

/// herdr-core's status guess of one agent (corewatch.cpp).
struct coreGuess {
  uint64_t hash = 0;
  int reads = 0;
  int streak = 0;
  std::optional<std::chrono::steady_clock::time_point> changed;
  std::string raw = "idle";
};

/// What is known of agents by id beyond their rows (read marks, the alerts'
/// last statuses): it outlives a row that leaves and a session that is
/// followed again, and the entries set least recently go first beyond the
/// limit. Not thread-safe: the owner's lock guards it.
template <typename V>
class recentTable {
 public:
  explicit recentTable(size_t limit) : limit_(limit) {}
  /// The value of id; nullptr when none.
  const V* find(const std::string& id) const {
    auto it = byID_.find(id);
    return it == byID_.end() ? nullptr : &it->second.value;
  }
  size_t count(const std::string& id) const { return byID_.count(id); }
  /// Sets id's value as the newest entry; the ids that went to keep the limit.
  std::vector<std::string> put(const std::string& id, V value) {
    erase(id);
    byID_[id] = entry{std::move(value), next_};
    byAge_[next_++] = id;
    std::vector<std::string> gone;
    while (byID_.size() > limit_ && !byAge_.empty()) {
      auto oldest = byAge_.begin();
      gone.push_back(oldest->second);
      byID_.erase(oldest->second);
      byAge_.erase(oldest);
    }
    return gone;
  }
  void erase(const std::string& id) {
    auto it = byID_.find(id);
    if (it == byID_.end()) return;
    byAge_.erase(it->second.age);
    byID_.erase(it);
  }
  size_t size() const { return byID_.size(); }
  bool empty() const { return byID_.empty(); }

 private:
  struct entry {
    V value;
    uint64_t age = 0;
  };
  std::map<std::string, entry> byID_;
  std::map<uint64_t, std::string> byAge_;
  uint64_t next_ = 0;
  size_t limit_;
};

/// How many agents the read marks and the alerts' last statuses remember.
inline constexpr size_t kRememberedAgents = 4096;

/// One followed session. The tables are guarded by the watcher's mu.
struct session {
  bool core = false;
  std::string name;
  std::string socket;  ///< also its key in State::sessions
  base::Stop stop;     ///< raised to end the follow task
  std::map<std::string, Agent> agents;
  bool noProcInfo = false;
  std::map<std::string, coreGuess> guess;
};

using Table = std::map<std::string, Agent>;

struct Watcher::State {
  std::string dir;
  std::string coreState;
  std::vector<std::string> coreRuntime;
  base::Logger log;
  ChangeFunc onChange;
  Duration backOff{1000};

  mutable std::mutex mu;  // guards sessions, read, runStop, and every session's tables
  std::map<std::string, std::shared_ptr<session>> sessions;
  /// Signalled (after mu is released) whenever a session's rows are replaced.
  std::condition_variable rowsChanged;
  std::function<bool(const std::string&, const std::string&)> hide;
  /// The agents whose "done" the user has seen (the value is unused).
  recentTable<bool> read{kRememberedAgents};
  std::function<bool(const std::string&)> viewed;
  std::optional<base::Stop> runStop;  ///< the running Run's stop
  /// The follow tasks: those that ended are joined as the next one starts,
  /// the rest when Run ends.
  base::ThreadSet tasks;
  /// Waits for the session servers StartSession started.
  ServerReaper reaper;

  void changed(const std::string& id, const std::string& status) const {
    if (onChange) onChange(id, status);
  }
};

// table.cpp
std::pair<Table, std::vector<std::string>> panesOf(Watcher::State& w, const session& s, const snapshotData& snap,
                                                   Clock::time_point now);
/// Replaces the session's rows and announces the changes (after mu).
void apply(Watcher::State& w, session& s, Table fresh);
/// Under mu.
std::string shownStatus(Watcher::State& w, const std::string& id, const std::string& status);

// watch.cpp
/// Starts following every running session not followed yet, under stop.
void scan(Watcher::State& w, const base::Stop& stop);
/// scan with the running Run's stop, when Run runs.
void rescan(Watcher::State& w);
void follow(Watcher::State& w, std::shared_ptr<session> s);
base::Result<std::vector<std::string>> refresh(Watcher::State& w, session& s, const base::Stop& stop);
base::Status subscribe(Watcher::State& w, session& s, const base::Stop& stop, const std::vector<std::string>& panes);
/// The count of quick failures after a subscription returned, and whether
/// the follow task ends. A failure counts one more when the subscription
/// lasted at most 30 s and starts the count at 1 otherwise; more than five
/// end the task. A return for changed panes counts nothing, but one that
/// lasted longer than 30 s clears the count.
struct subscriptionEnd {
  int quick = 0;
  bool ends = false;
};
subscriptionEnd subscriptionEnded(int quick, bool panesChanged, Duration lasted);

// corewatch.cpp
void followCore(Watcher::State& w, std::shared_ptr<session> s);
base::Status refreshCore(Watcher::State& w, session& s, const base::Stop& stop);
/// Whether the guessed status changed; under mu itself.
bool guessFrom(Watcher::State& w, session& s, const std::string& id, std::string_view screen,
               std::chrono::steady_clock::time_point now);
/// The row of one herdr-core terminal record (terminal.list's element).
Agent coreAgent(const std::string& session, const std::string& endpoint, const json& terminal);
std::string coreKind(const json& terminal);
std::string coreProgram(const json& terminal);
std::string scriptName(const std::vector<std::string>& argv);
bool isInterpreter(std::string_view name);
std::string progName(std::string_view path);

// programs.cpp
const std::set<std::string>& shells();
const std::set<std::string>& interpreters();
/// The label of a pane.process_info result.
std::string programName(const json& process_info);
/// Fills Program of the table's plain rows (not under mu).
void programs(Watcher::State& w, session& s, Table& rows, const base::Stop& stop);
void updatePrograms(Watcher::State& w, session& s, const base::Stop& stop);

// manage.cpp
/// Whether name is a session's name: a letter or digit, then up to 63
/// letters, digits, dots, dashes and underscores.
bool validSessionName(const std::string& name);
/// The error of a wait that the caller's stop ended.
base::Error canceled();

// coremanage.cpp
base::Result<std::string> coreSessionName(const std::string& name);

/// 64-bit FNV-1a.
uint64_t fnv1a(std::string_view data);

// ---------------------------------------------------------------------------
// Reading answers (manage.cpp)

/// One call with the usual deadline (kCallDeadline); the decoded result,
/// or null when want_result is false.
base::Result<json> callJSON(const base::Stop& stop, const std::string& socket, std::string_view method,
                            const json& params, bool want_result = true);
/// The string member key of an object; empty when it is missing or no string.
std::string stringAt(const json& obj, std::string_view key);

}  // namespace quenlor::herdr
