// The automation engine: one watcher task per enabled automation with a
// local trigger, and one pipeline, HandleEvent, through which every event
// becomes a run (filter, mute, notifications, an AI run, the run record,
// usage and telemetry). It reaches the rest of the agent only through the
// callbacks of its Deps, which the daemon fills.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agent/internal/automations/clock.h"
#include "agent/internal/automations/records.h"
#include "agent/internal/automations/schedule.h"
#include "agent/internal/automations/timers.h"
#include "agent/internal/telemetry/event.h"
#include "pkg/base/error.h"
#include "pkg/base/log.h"
#include "pkg/base/stop.h"
#include "pkg/base/threads.h"
#include "quenlor/v1/signaling.pb.h"

namespace quenlor::automations {

class Store;
class Limiter;

/// The services the daemon gives the engine; every field but Dir may be empty.
struct Deps {
  /// The folder of every automations file (the agent's configuration folder).
  std::string Dir;
  /// The folder of the approval key: the per-user state folder, out of reach
  /// of the folders the assistants work in. Dir when empty.
  std::string KeyDir;
  /// Every push; notify actions end with "push unavailable" without it.
  std::function<base::Status(const Alert&)> Notify;
  /// Starts AI runs; AI actions end with "AI runs are not available on this agent" without it.
  std::shared_ptr<TriggeredTurnStarter> Starter;
  /// A stored secret's value by name.
  std::function<std::optional<std::string>(const std::string& name)> Secret;
  /// The environment of command sources (name=value entries).
  std::function<std::vector<std::string>()> CommandEnv;
  /// Called after every run record is written.
  std::function<void()> Changed;
  /// Publishes the inbound route table to the service.
  std::function<void(const v1::AutomationRoutes&)> SendRoutes;
  /// Acknowledges relayed inbound events: called once per received batch
  /// with its ids in arrival order (several times when they pass 64 KiB).
  std::function<void(const std::vector<std::string>& ids)> Ack;
  /// The IMAP watcher script; mail watchers can't start without it.
  std::string IMAPScript;
  /// A domain's mail-exchanger hosts; the system resolver's when empty.
  std::function<base::Result<std::vector<std::string>>(const std::string& domain)> LookupMX;
  /// Opens a web address for the user; the package's own opener when empty.
  std::function<base::Status(const std::string& url)> OpenURL;
  /// The clock (now, and the waits of the watchers); the system's when empty.
  Clock Clk;
  /// How long an event waits, queued, before it is tried again when the
  /// automation's chat was busy.
  std::chrono::milliseconds BusyRetry = std::chrono::seconds(20);
  /// Sends one telemetry event; telemetry::Track when empty.
  std::function<void(std::string_view name, telemetry::Props props)> Track;
  base::Logger Log;
};

/// The options of one HandleEvent call.
struct HandleOpts {
  bool test = false;         ///< a test fire from the user
  bool investigate = false;  ///< an AI investigation of a stored event
  bool drain = false;        ///< the event comes out of the on-disk queue
  size_t behind = 0;         ///< queued events still waiting behind this one
  std::vector<Event> batch;  ///< further queued events for the same AI run
  bool skipFilter = false;
};

/// "automation not found"
extern const char* const errNotFound;
/// "no change"
extern const char* const errNoChange;

class Engine : public std::enable_shared_from_this<Engine> {
 public:
  /// Opens the store in deps.Dir and loads keys, approvals and queues; fails
  /// only when the store can't be opened.
  static base::Result<std::shared_ptr<Engine>> New(Deps deps);
  ~Engine();

  /// Starts the sources, the queue drains and the inbox under stop; returns
  /// at once. Called once.
  void Start(const base::Stop& stop);
  /// Raises the engine's stop, then waits for its source tasks and timers.
  void Close();

  Store& store() { return *store_; }

  /// Runs one event through the automation with that id; returns when the
  /// notifications were handed over and the AI run started, queued or refused.
  automations::Run HandleEvent(const std::string& id, Event ev, const HandleOpts& opts = {});

  /// Brings the source tasks in line with the stored automations.
  void reconcile();
  /// Blocks until every source task has ended.
  void WaitSources();

  // --- for the engine's own parts ---
  std::shared_ptr<std::mutex> lockFor(const std::string& id);
  std::optional<Automation> get(const std::string& id);
  void updateAutomation(const std::string& id, const std::function<void(Automation&)>& change);
  void setStatus(const std::string& id, const std::string& status, const std::string& text);
  void emit(const std::string& id, Event ev);
  void record(const automations::Run& run);
  void addUsage(const std::string& id, int64_t runs, std::chrono::milliseconds active);
  void turnStarted(const std::string& id);
  void turnEnded(const std::string& id);
  Time now() const { return deps_.Clk.Now(); }
  const base::Logger& log() const { return log_; }
  Limiter& limiter() { return *lim_; }
  const Deps& deps() const { return deps_; }

  // --- inbound events and routes (inbound.cpp) ---
  /// Stores, acknowledges and queues one relayed event for routing.
  void HandleInbound(const v1::InboundEvent& ev);
  /// Sends the route table with the seal key's public half.
  void SendRoutes();
  /// Installs the receiver of relayed texts. It is called on the inbound
  /// routing task, one text after the other in arrival order, and must
  /// return at once (queue the text and handle it on a task of its own).
  void SetTextHandler(std::function<void(const std::string& payload)> h);
  /// Blocks until every inbound-routing task has ended.
  void WaitInbound();
  // --- end of inbound events ---

  // --- wake windows (wake.cpp) ---
  /// The next moment at which enabled, unmuted automations need the computer
  /// awake (Time{} when none does) and the ids it is for, in byte order.
  /// Writes the next-wake record when its content changed; never fails.
  std::pair<Time, std::vector<std::string>> NextWake(Time now);
  /// The number of enabled automations.
  int64_t EnabledCount();
  /// The computer was woken for the automations: opens the wake window,
  /// counted from start (the agent's start time), unless one is open or one
  /// was closed already in this run of the agent.
  void AutomationWake(Time start);
  /// Closes the open window, if any, and charges its length in equal shares
  /// to the automations that ran in it (or, when none ran, those it was
  /// planned for). Safe at any time, any number of times.
  void EndAutomationWake();
  /// Whether a wake window is open (noting that the automation ran in it).
  bool inWake(const std::string& id);
  /// Adds to the automation's time since start, before any window opened.
  void countedSinceBoot(const std::string& id, std::chrono::milliseconds active);
  // --- end of wake windows ---

  // --- line scripts and the mail watcher (script.cpp) ---
  /// Signs in to a mailbox and lists its folders: {"ok", "folders", "error"}.
  /// Runs the watcher's test mode on this thread, for at most 45 seconds.
  nlohmann::ordered_json IMAPTest(const base::Stop& stop, const std::string& host, int64_t port,
                                  const std::string& user, const std::string& passwordSecret,
                                  const std::string& folder);
  /// The IMAP watcher script shipped with the desktop application, or ""
  /// when there is none; the daemon hands it in as Deps::IMAPScript.
  static std::string IMAPScriptPath(const base::Logger& log);
  // --- end of line scripts ---

  // --- operations (ops.cpp) ---
  /// An op of the app (phone or desktop): the answer's JSON or an error.
  base::Result<std::string> Call(std::string_view op, std::string_view body);
  /// An op of an assistant's tool, for the automation of the calling chat
  /// (caller empty: a chat of no automation). Only the ops a chat may use
  /// are served, and its changes only within the approval and narrowing rules.
  base::Result<std::string> CallTool(std::string_view op, std::string_view body, const std::string& caller);
  /// The text chat's ops ("text_..."): the op name and body, answered with
  /// JSON or an error sentence.
  using TextOps = std::function<base::Result<std::string>(std::string_view op, std::string_view body)>;
  /// Installs or replaces (empty: removes) the text chat's op handler; safe
  /// while requests are being served.
  void SetTextOps(TextOps h);
  /// Hands an http(s) address to the system's web-address handler
  /// (xdg-open, started without a shell and not waited for).
  static base::Status OpenURL(const std::string& url);

 private:
  class Ops;  // the op handlers (ops.cpp)
  friend class Ops;
  std::mutex textOpsMu_;
  std::shared_ptr<const TextOps> textOps_;  // guarded by textOpsMu_

 public:
  // --- end of operations ---

  // Run notifications (notify.cpp).
  ActionResult doNotify(const HandleOpts& o, const Automation& a, const Action& act, const Event& ev);
  void pushSystem(const std::string& title, const std::string& body, const std::string& key, const Automation& a);

  // Assistant runs and the queue (llm.cpp).
  std::pair<ActionResult, std::string> runLLM(const HandleOpts& o, const Automation& a, const Action& act,
                                              const Event& ev);
  std::pair<ActionResult, std::string> queueEvent(const HandleOpts& o, const Automation& a, const Action& act,
                                                  const Event& ev, Time retry, bool first);
  std::pair<ActionResult, std::string> startTurn(const HandleOpts& o, const Automation& a, const Action& act,
                                                 const Event& ev);
  void turnFinished(const std::string& id, const std::string& runtime, const std::string& resume);
  void scheduleDrain(const std::string& id, Time at);
  void drainPending(const std::string& id);
  void checkStuck(const std::string& id);
  void dropQueue(const std::string& id);

 private:
  explicit Engine(Deps deps);
  void supervise(const base::Stop& stop, Automation a);
  base::Status runSource(const base::Stop& stop, const Automation& a);
  base::Status runScheduleSource(const base::Stop& stop, const Automation& a);

  // --- command and process sources (command.cpp) ---
  base::Status runCommandSource(const base::Stop& stop, const Automation& a, const EmitFunc& emit);
  base::Status runProcess(const base::Stop& stop, const Automation& a, const EmitFunc& emit);
  base::Status superviseCommand(const base::Stop& stop, const Automation& a, const EmitFunc& emit);
  /// The whole environment of an automation's child: the daemon's
  /// CommandEnv (the agent's own environment without it) with extra merged
  /// over it.
  std::vector<std::string> commandEnv(const std::vector<std::string>& extra = {}) const;
  struct OnceResult {
    int exitCode = -1;
    std::string output;  ///< standard output and error together, at most 1 MiB
    std::optional<base::Error> err;  ///< start failure or time limit; not the exit code
  };
  /// Runs the shell command once within limit (and until stop).
  OnceResult runOnce(const base::Stop& stop, const std::string& command, const std::string& dir,
                     std::chrono::seconds limit);
  // --- end of command sources ---

  // --- the log-file source (logtail.cpp) ---
  base::Status runLogTail(const base::Stop& stop, const Automation& a, const EmitFunc& emit);
  // --- end of the log-file source ---

  // --- inbound (inbound.cpp): loaded by New, started by Start ---
  void loadInbound();
  void startInbox();
  struct Inbound;  // the receive queue, the inbox work list, the seen set and the text receiver
  struct InboxItem;
  void startInboundTask(bool router);
  void receiveInbound();
  void receiveBatch(std::vector<v1::InboundEvent>& batch);
  void routeInbox();
  void processInboxFile(const std::string& path);
  void routeInbound(const std::string& id, const std::string& channel, const std::string& tag, int64_t receivedUnix,
                    const std::string& payloadJSON);
  void saveInboundSeen();
  std::shared_ptr<Inbound> in_;
  std::string sealPriv_, sealPub_;
  // --- end of inbound ---

  // --- wake windows (wake.cpp): the next-wake record loaded by New ---
  void loadWake();
  /// The plan of "automations-next-wake.json": the wake time (Unix ms, 0 for
  /// none) and the automations it is for.
  struct NextWakeRecord {
    int64_t At = 0;
    std::vector<std::string> IDs;
  };
  struct WakeWindow {
    Time start;                     // the agent's start time
    std::vector<std::string> due;   // the plan's ids when the wake matched it
    std::vector<std::string> ran;   // automations that ran in it or before it opened; sorted, each once
  };
  void saveNextWake(Time at, const std::vector<std::string>& ids);
  NextWakeRecord loadNextWake();
  std::mutex wakeMu_;  // guards wake_, wakeDone_ and bootRuns_; taken after an automation's lock
  std::optional<WakeWindow> wake_;
  bool wakeDone_ = false;  // a window was open and has been closed in this run
  // Active time per automation since the agent started, while no window has opened.
  std::optional<std::map<std::string, std::chrono::milliseconds>> bootRuns_;
  NextWakeRecord bootWake_;  // the record as it was when the engine was made
  // --- end of wake windows ---

  // --- line scripts and the mail watcher (script.cpp) ---
  base::Status runScriptSource(const base::Stop& stop, const Automation& a, const EmitFunc& emit);
  base::Status runIMAP(const base::Stop& stop, const Automation& a, const EmitFunc& emit);
  /// Runs a program that reports on its output lines until the output ends
  /// or stop; emits on this thread. Always an error unless stopped.
  base::Status runLineScript(const base::Stop& stop, const Automation& a, const std::vector<std::string>& argv,
                             const std::string& dir, const std::vector<std::string>& extra, const EmitFunc& emit);
  /// The user's alert that a watcher reported an error.
  void reportSourceError(const Automation& a, const std::string& message);
  /// NAME=value entries of a script's env and of its secrets' values.
  base::Result<std::vector<std::string>> scriptEnv(const std::map<std::string, std::string>& env,
                                                   const std::map<std::string, std::string>& secrets) const;
  std::optional<std::string> secret(const std::string& name) const;
  struct IMAPCmd {
    std::vector<std::string> argv;
    std::vector<std::string> extra;  ///< holds the app password: for the child's environment only
  };
  base::Result<IMAPCmd> imapCommand(const std::string& host, int64_t port, const std::string& user,
                                    const std::string& passwordSecret, const std::string& folder,
                                    const std::string& stateFile, bool test) const;
  // --- end of line scripts ---

  struct UsageDelta {
    Time at;
    int64_t runs = 0;
    std::chrono::milliseconds active{0};
  };
  struct PendingUsage {
    std::vector<UsageDelta> deltas;
    bool written = false;
    Time lastWrite{};
  };
  void writeUsage(const std::string& id, const std::vector<UsageDelta>& deltas);
  void flushUsage();

  Deps deps_;
  base::Logger log_;
  std::unique_ptr<Store> store_;
  std::unique_ptr<Limiter> lim_;
  std::string approvalKey_;
  Timers timers_;

  std::mutex mu_;  // guards the fields below
  std::optional<base::Stop> ctx_;  // the engine's stop, a child of the daemon's
  base::Stop::Subscription ctxSub_;
  struct Runner {
    base::Stop stop;
    std::string sig;
  };
  std::map<std::string, Runner> runners_;
  std::map<std::string, Timers::Handle> drains_;
  std::vector<std::string> queued_;
  std::map<std::string, Time> turnStart_;
  std::map<std::string, std::shared_ptr<std::mutex>> locks_;
  bool closing_ = false;

  std::mutex usageMu_;  // guards usage_, taken after an automation's lock and never with mu_
  std::map<std::string, PendingUsage> usage_;

  /// The source tasks; Close and WaitSources join them. Last, so that an
  /// engine ending on one of its tasks joins the others before anything
  /// they use goes.
  base::ThreadSet sources_;
};

/// The compact signature of what a source task was started with: the
/// automation's name and source record.
std::string runnerSig(const Automation& a);

}  // namespace quenlor::automations
