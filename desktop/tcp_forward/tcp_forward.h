// Package tcp_forward: listeners on 127.0.0.1 that the page uses. Every
// accepted connection gets a number, and what is read from it goes to the
// page as binary events on the listener's callback channel:
//
//   byte 0      op: 1 accepted, 2 data (1 to 65,536 bytes follow), 3 closed
//   bytes 1-4   connection id, unsigned, big-endian
//   bytes 5-    data
//
// The page writes with the same header (op 2 data, op 3 close) as the raw
// body of Send. Server and connection ids come from one counter that starts
// at 1. Every socket wait runs on threads of this object, never on the
// caller's.
//
// Bounds: a connection reads its next bytes only after the page's channel
// has taken the previous event, so a slow page holds the peer back through
// TCP instead of buffering. Bytes the page sends wait in a queue of at most
// Options::max_queued_bytes per connection; a send that would go past it is
// refused with "connection closed", the connection is ended at once and the
// page gets its closed event.
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <source_location>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "desktop/dispatch/request.h"
#include "pkg/base/error.h"
#include "pkg/base/threads.h"

namespace quenlor::desktop::tcp_forward {

/// Sends one binary message to the page (a dispatch::Channel). A channel
/// that throws counts as gone.
using EventFn = std::function<void(std::string message)>;

inline constexpr uint8_t kOpAccepted = 1;
inline constexpr uint8_t kOpData = 2;
inline constexpr uint8_t kOpClosed = 3;
inline constexpr size_t kHeaderBytes = 5;
inline constexpr size_t kReadBytes = 65536;

class Forwards {
 public:
  struct Options {
    /// Bytes the page may have queued on one connection and not yet written.
    size_t max_queued_bytes = 8u << 20;
    /// Called inside the catch, with where it was caught, when the thread of
    /// a listener or of a connection's half meets an exception; that
    /// listener or connection then ends as it does at a socket error.
    /// Nothing by default.
    std::function<void(const std::source_location&)> on_exception = nullptr;
  };

  Forwards();
  explicit Forwards(Options opt);
  /// Closes every listener and connection and joins their threads.
  ~Forwards();
  Forwards(const Forwards&) = delete;
  Forwards& operator=(const Forwards&) = delete;

  /// Listens on 127.0.0.1:port (0 lets the system choose); answers
  /// {"server": id, "port": bound port}.
  base::Result<nlohmann::json> Listen(uint16_t port, EventFn on_event);
  /// Writes to or closes a connection; body is the page's raw request.
  base::Status Send(const dispatch::Body& body);
  /// Stops a listener and closes its connections without events; an
  /// unknown id does nothing.
  void Unlisten(uint32_t server);

  struct Conn;
  struct Listener;

 private:
  struct Entry {
    std::shared_ptr<Conn> conn;
    uint32_t server = 0;
  };

  uint32_t NextId() { return next_id_.fetch_add(1, std::memory_order_relaxed) + 1; }
  void AcceptLoop(std::shared_ptr<Listener> l, uint32_t server);
  void ReadLoop(std::shared_ptr<Conn> c, uint32_t id);
  std::shared_ptr<Conn> TakeConnection(uint32_t id);
  void CloseConnection(uint32_t id);
  void Overflow(uint32_t id);

  Options opt_;
  std::atomic<uint32_t> next_id_{0};
  std::mutex listeners_mu_;
  std::map<uint32_t, std::shared_ptr<Listener>> listeners_;
  std::mutex connections_mu_;
  std::map<uint32_t, Entry> connections_;
  bool stopping_ = false;  // guarded by connections_mu_
  base::ThreadSet threads_;
};

}  // namespace quenlor::desktop::tcp_forward
