// The uploader: the one object per process that queues telemetry events,
// keeps them on disk across restarts and crashes and delivers them in
// batches. One process per telemetry folder, the one holding the folder's
// lock, sends; any other hands its events to it through the spool.
//
// Files of the telemetry folder: "lock" (held by the owner), "install_id",
// "queue.jsonl" (the owner's queue), "pinned.json" (the batch being
// delivered, resent byte for byte after a crash), "pinned.refused" (server
// errors counted against it), "disabled" (the service switched telemetry
// off) and the "spool" folder.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/internal/telemetry/crumbs.h"
#include "agent/internal/telemetry/event.h"
#include "pkg/base/error.h"
#include "pkg/base/file.h"
#include "pkg/base/log.h"
#include "pkg/base/stop.h"

namespace quenlor::httpc {
class Client;
}

namespace quenlor::telemetry {

/// The acknowledgement of one batch sent on the signalling websocket.
struct WSAck {
  int status = 0;            ///< an HTTP status with the telemetry endpoint's meaning
  std::string body;          ///< the endpoint's JSON answer
  int retry_after_secs = 0;  ///< 0 for none
};

/// Sends one upload body on the signalling websocket and waits for its
/// acknowledgement until the stop is raised. Fails when the connection is
/// down or does not carry telemetry. Called from the uploader's task only.
using WSSender = std::function<base::Result<WSAck>(const base::Stop& stop, std::string_view body)>;

struct Options {
  std::string dir;           ///< required: the telemetry folder
  std::string api_url;       ///< the service's API address
  std::string device_token;  ///< sent as a bearer token when not empty
  std::string version;       ///< the agent's version
  /// Optional: the HTTPS client; when absent, one with a 20-second limit on
  /// a whole exchange.
  std::shared_ptr<const httpc::Client> http;
  /// Optional: the uploader's own log; must not pass through the log hook.
  /// Discards everything when left default.
  base::Logger log;
  /// The bytes of spool files one staging run claims (a single larger file
  /// is claimed alone and whole).
  uint64_t claim_limit = 2u << 20;
  /// The bytes the spool folder keeps; the oldest files go beyond.
  uint64_t spool_limit = 8u << 20;
};

/// How one send ended.
enum class Outcome {
  sent,         ///< the service accepted the batch
  dropped,      ///< given up without retry (rejected, refused, cannot be built)
  deferred,     ///< try later; the batch stays pinned
  switchedOff,  ///< the service switched telemetry off
  abandoned,    ///< given up after repeated failures
  serverError,  ///< a server error that counts against the pinned batch
};

class Uploader {
 public:
  /// Builds the uploader and tries to take the folder's lock. Never fails:
  /// a process that cannot own the folder hands its events on through the
  /// spool.
  static std::shared_ptr<Uploader> New(Options options);
  ~Uploader();
  Uploader(const Uploader&) = delete;
  Uploader& operator=(const Uploader&) = delete;

  /// Sets the websocket sender (nullptr for none). Thread-safe.
  void SetWS(WSSender ws);

  /// The uploader's loop; run it on a task of its own. Sends on start, every
  /// flush interval (300 s until the service says otherwise) and when 50
  /// events are queued. Returns after the stop is raised, a last send of at
  /// most 3 seconds, persisting and releasing the folder's lock.
  void Run(const base::Stop& stop);

  /// Waits until Run has returned, at most timeout, then persists what is
  /// still queued (into the spool once Run has released the folder).
  /// Thread-safe.
  void Shutdown(std::chrono::nanoseconds timeout);

  /// Writes what is queued to disk now: the owner into "queue.jsonl", any
  /// other process into its spool file. Thread-safe; failures are retried at
  /// the next Persist.
  void Persist();

  /// Persists, empties the queue and releases the folder's lock.
  void Close();

  /// The door of every event: checks the name, sanitizes, samples, merges
  /// equal errors and caps the queue at 1000 (oldest non-errors go first).
  /// Never waits for the disk or the network. Thread-safe.
  void enqueue(Event e);

  /// This process's sender record.
  const Client& client() const { return client_; }
  /// The spool file that this process appends its events to while another
  /// process owns the folder: spool/"agent-" + session id + ".jsonl". A fault
  /// report written by a fatal-signal handler goes there too.
  std::string spillPath() const;
  /// The spool line of one event with this process's sender record.
  std::string spoolLine(const Event& e) const;
  /// Takes the next order number for an event that bypasses the queue.
  /// Async-signal-safe.
  int64_t takeSeq() noexcept { return ++seq_; }
  /// The breadcrumbs of this process.
  CrumbRing& crumbs() { return crumbs_; }
  /// Whether this process holds the folder's lock.
  bool owns() const;

 private:
  explicit Uploader(Options options);
  friend class UploaderPeer;

  // Ownership and the queue (uploader.cpp).
  bool acquire();
  void persistLocked();
  void trimLocked();
  void kick();
  void flush(const base::Stop& stop);
  void final();
  std::string path(std::string_view name) const;

  // The spool (spool.cpp).
  std::string spoolLines(const std::vector<Event>& events) const;
  void spillLocked();
  void adoptPreviousQueue();
  void drainSpool(const base::Stop& stop);
  bool sendOutbox(const base::Stop& stop, const std::string& folder);
  bool buildOutbox(const base::Stop& stop, const std::string& folder);
  void clearSpool();

  // Delivery (delivery.cpp).
  enum class Verdict { done, retryLater, switchedOff };
  bool flushQueue(const base::Stop& stop);
  std::pair<size_t, Verdict> sendEvents(const base::Stop& stop, const std::vector<Event>& events, const std::function<void(size_t)>& pinned,
                                        const Client& client);
  base::Status setPinned(std::optional<std::string> body);
  bool sendPinned(const base::Stop& stop);
  Outcome postPinned(const base::Stop& stop, const std::string& body);
  Outcome post(const base::Stop& stop, const std::string& body);
  Outcome result(int status, std::string_view body, std::string_view retry_after);
  void armBackoff(std::chrono::nanoseconds hint, const std::string& why);
  bool applyConfig(const std::string& response);
  void recheck(const base::Stop& stop);

  using Clock = std::chrono::steady_clock;

  const Options opt_;
  Client client_;
  std::shared_ptr<const httpc::Client> http_;
  base::Logger log_;
  CrumbRing crumbs_;

  mutable std::mutex mu_;  // the state lock
  std::deque<Event> queue_;
  std::vector<Event> unpinned_;
  std::atomic<int64_t> seq_{0};  // changed under mu_, but also taken by takeSeq
  bool disabled_ = false;
  std::map<std::string, double, std::less<>> sample_;
  int flush_secs_ = 300;
  WSSender ws_;
  std::optional<std::string> pinned_;
  std::chrono::system_clock::time_point pinned_at_{};
  int pin_refused_ = 0;

  std::mutex kick_mu_;
  std::condition_variable kick_cv_;
  bool kicked_ = false;

  std::mutex stopped_mu_;
  std::condition_variable stopped_cv_;
  bool stopped_ = false;

  mutable std::mutex persist_mu_;  // the persistence lock; taken before mu_
  base::FileLock lock_;

  // Used by the uploader's own task only.
  Clock::time_point backoff_until_{};
  int backoff_n_ = 0;
  Clock::time_point last_recheck_{};
  int gone_n_ = 0;
  std::chrono::milliseconds settle_{1000};  // the wait after claiming spool files
};

// ---- Pieces exposed so that each rule can be tested alone. ----

/// Whether the sampling table lets the event through (errors always pass);
/// a rate strictly between 0 and 1 passes all events of one name in a
/// session or none, and then sets the event's sr.
bool applySample(Event& e, const std::map<std::string, double, std::less<>>& table, std::string_view session_id);
/// FNV-1a over session_id "|" name, finished with MurmurHash3's finaliser.
uint32_t sampleHash(std::string_view session_id, std::string_view name);

/// The next upload body from the front of events: at most 200 events and
/// 262,144 bytes, halving the count until it fits. Answers the body (nullopt
/// when the events cannot be sent: a single event too large on its own) and
/// the number of events it covers. An event that cannot be encoded is left
/// out alone.
std::pair<std::optional<std::string>, size_t> nextBody(const std::vector<Event>& events, size_t from,
                                                       const Client& client);

/// The wait that a Retry-After value asks for: seconds, or an HTTP date
/// (negative when past); 0 for empty or unusable text.
std::chrono::nanoseconds retryAfter(std::string_view text);

/// "pinned.refused" content: the count, a space, the SHA-256 of body in hex, "\n".
std::string refusedLine(int count, std::string_view body);
/// The count stored in a "pinned.refused" file for this pinned batch (at
/// most 5); 0 when missing, malformed or for another batch.
int readRefused(const std::string& path, std::string_view pinned);

/// Keeps the spool folder within bounds: ".tmp" files older than an hour
/// go, then the oldest other files while the folder holds more than limit
/// bytes (Options::spool_limit).
void trimSpool(const std::string& folder, uint64_t limit);

}  // namespace quenlor::telemetry
