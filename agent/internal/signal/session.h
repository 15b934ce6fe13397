// One connection of the signalling client: its dial, reads, writer and
// keep-alive over one websocket (transport.h). Internal to the package.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "agent/internal/netclock/netclock.h"
#include "agent/internal/signal/signal.h"
#include "agent/internal/signal/transport.h"
#include "quenlor/v1/signaling.pb.h"

namespace quenlor::signal {

/// Pings and telemetry envelopes one connection queues at most.
inline constexpr size_t kConnQueueSize = 8;

// One connection. Its I/O runs on the io thread; Run's thread drives it with
// the blocking calls below, which post work there and wait.
class Session : public std::enable_shared_from_this<Session> {
 public:
  /// What a session uses of its client, which outlives it.
  struct Deps {
    const detail::DialTarget& target;
    detail::asio::ssl::context* tls;  ///< required for a wss target, else may be null
    const Options& opt;
    std::mutex& mu;                 ///< the client's lock: over out and every session's conn_out
    std::deque<v1::Envelope>& out;  ///< the client's queue, kept across connections
  };

  Session(std::shared_ptr<detail::asio::io_context> io, Deps c);

  struct Read {
    detail::error_code ec;
    bool binary = false;
    bool timed_out = false;
    int close_code = 0;  // of the server's close frame, when one came
    std::string data;
  };

  /// Posts fn to the io thread.
  template <typename F>
  void Post(F&& fn) {
    detail::asio::post(*io_, std::forward<F>(fn));
  }

  // --- blocking calls for Run's thread ---

  std::pair<detail::error_code, detail::DialAnswer> DialSync(netclock::Clock::time_point* received);
  Read ReadSync(std::chrono::nanoseconds limit);
  /// Writes one envelope ahead of the queues (the hello, a pong); the error, if any.
  std::optional<base::Error> WriteNowSync(const v1::Envelope& env);
  /// Starts the writer and the keep-alive.
  void Start();
  /// Ends the writer and the keep-alive, closes the websocket (status 1000)
  /// and waits until it is closed.
  void EndSync();
  /// On the stop: closes what there is, from any thread.
  void Interrupt();
  /// Wakes the writer, from any thread.
  void Kick();

  void Received();

  std::optional<base::Error> KeepAliveError();
  std::optional<base::Error> WriterError();
  bool DialTimedOut() const { return timed_out_dial_; }
  void SetReadLimit(uint64_t n);

  // Guarded by the client's lock.
  std::deque<v1::Envelope> conn_out;

 private:
  struct Urgent {
    std::string data;
    std::function<void(std::optional<base::Error>)> done;
  };

  void pump();
  void write(std::string data, std::function<void(std::optional<base::Error>)> done);
  void keepAlive();
  void closeWs();
  void abort();
  void finishClose();

  std::shared_ptr<detail::asio::io_context> io_;
  const Deps c_;
  std::unique_ptr<detail::Socket> sock_;
  detail::asio::steady_timer read_timer_, write_timer_, ka_timer_, close_timer_;
  std::atomic<int64_t> last_recv_{0};

  // Only on the io thread.
  bool dialed_ = false;
  bool aborted_ = false;
  bool closing_ = false;
  bool ended_ = false;
  bool reading_ = false;
  bool read_timed_out_ = false;
  uint64_t read_gen_ = 0;
  std::string inbox_;
  bool writer_on_ = false;
  bool writing_ = false;
  bool writer_stopped_ = false;
  bool write_timed_out_ = false;
  uint64_t write_gen_ = 0;
  std::string write_data_;
  std::optional<base::Error> writer_err_copy_;
  std::deque<Urgent> urgent_;
  std::vector<std::function<void()>> close_waiters_;
  std::minstd_rand coin_{std::random_device{}()};
  std::atomic<bool> timed_out_dial_{false};

  // Read by Run's thread after a failed read.
  std::mutex err_mu_;
  std::optional<base::Error> ka_err_;
  std::optional<base::Error> writer_err_;
};

}  // namespace quenlor::signal
