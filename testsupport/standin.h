// The loopback stand-in of the maker's service for tests: a real HTTP(S) and
// websocket server on 127.0.0.1 (a port the system picks), with a route
// table, scripted answers and a record of every request it received.
//
// Routes match a method ("*" for any) and a path. A path ending in "*" is a
// prefix: "/v1/devices/*" matches "/v1/devices/abc" and "/v1/devices/" (but
// not "/v1/devices"). An exact path wins over a prefix, a longer prefix
// over a shorter one, a named method over "*". The matching entries are
// tried from the most specific: one with a scripted answer queued gives it
// (and drops it), one with a handler answers; when none does, 404. So a
// script whose answers are used up falls back to its handler or to a wider
// route.
//
// Every connection is served on a thread of its own, so a handler may block
// (it delays only its own connection), but it must return for Stop to end.
// Handlers run on those threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "testsupport/tempdir.h"

namespace quenlor::testsupport {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

class StandIn {
 public:
  struct Options {
    /// Serve HTTPS (and wss) with a self-signed certificate for 127.0.0.1
    /// and localhost, made when the server starts; see CAFile().
    bool tls = false;
    /// The port to listen on; 0 lets the system pick one. Give the port of
    /// a stand-in that was stopped to stand in for a restarted service.
    uint16_t port = 0;
  };

  struct Request {
    std::string method;
    std::string target;  ///< as sent: path and query
    std::string path;    ///< target without the query
    std::string query;   ///< after "?", "" when none
    HeaderList headers;
    std::string body;
    /// The whole body's length; more than body.size() when LimitBodies cut it.
    uint64_t bodySize = 0;
    /// Lower-case hex SHA-256 of the whole body, only for LimitBodies routes
    /// that ask for it.
    std::string bodySha256;
    /// What the ReadBodies reader returned at the body's end; "" otherwise.
    std::string bodyNote;
    bool websocket = false;  ///< an upgrade that a websocket route took
    /// The first header of that name, compared without case; "" when absent.
    std::string Header(std::string_view name) const;
  };

  /// An answer. The plain kind sends status, headers and body (the server adds
  /// Content-Length, and Date unless headers hold one; with a
  /// Transfer-Encoding header the body goes chunked instead). The others misbehave.
  struct Reply {
    enum class Kind {
      Normal,
      CutOff,  ///< announces Content-Length of body plus `missing` bytes, sends body, closes
      Close,   ///< closes the connection without answering
      /// sends status and headers (with Content-Length `length` when set),
      /// then each piece that `pieces` gives, `pace` apart, until it gives
      /// none or the client is gone; then closes. For slow and endless
      /// bodies.
      Stream,
    };
    int status = 200;
    std::string body;
    HeaderList headers;
    std::chrono::milliseconds delay{0};  ///< waits this long before answering
    Kind kind = Kind::Normal;
    size_t missing = 0;
    std::optional<uint64_t> length;
    std::function<std::optional<std::string>()> pieces;
    std::chrono::milliseconds pace{0};

    Reply() = default;
    Reply(int s, std::string b = "", HeaderList h = {}) : status(s), body(std::move(b)), headers(std::move(h)) {}
    /// A JSON answer (Content-Type application/json).
    static Reply JSON(int status, std::string json);
    static Reply CutOff(std::string partial_body, size_t missing = 10);
    static Reply Close();
    static Reply Stream(std::optional<uint64_t> length, std::function<std::optional<std::string>()> pieces,
                        std::chrono::milliseconds pace = std::chrono::milliseconds(0));
    Reply&& After(std::chrono::milliseconds d) && { delay = d; return std::move(*this); }
    Reply&& With(std::string name, std::string value) && {
      headers.emplace_back(std::move(name), std::move(value));
      return std::move(*this);
    }
  };

  using Handler = std::function<Reply(const Request&)>;

  /// A websocket connection that a websocket route accepted. Thread-safe.
  class Websocket {
   public:
    struct Message {
      std::string data;
      bool binary = true;
    };
    virtual ~Websocket() = default;
    /// The upgrade request.
    virtual const Request& request() const = 0;
    /// Queues a message; false when the connection is closed.
    virtual bool Send(std::string data, bool binary = true) = 0;
    /// The next message received (those received before an OnMessage was
    /// set stay queued), or nullopt when the time ran out or the connection
    /// closed with nothing left.
    virtual std::optional<Message> Receive(std::chrono::milliseconds timeout = std::chrono::seconds(10)) = 0;
    /// Delivers every later message to fn (on the connection's thread) instead of the queue.
    virtual void OnMessage(std::function<void(const Message&)> fn) = 0;
    /// Sends a close frame with the code and reason, then ends the connection.
    virtual void Close(uint16_t code = 1000, std::string reason = "") = 0;
    /// Ends the connection at once, without a close frame.
    virtual void Drop() = 0;
    virtual bool Closed() const = 0;
    /// Waits until the connection has ended; true when it has.
    virtual bool WaitClosed(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const = 0;
  };
  /// Called once per accepted connection on its thread before any message
  /// is read; keep the pointer to talk on it. Return quickly.
  using WebsocketHandler = std::function<void(std::shared_ptr<Websocket>)>;

  StandIn();
  explicit StandIn(Options options);
  /// Stop().
  ~StandIn();
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;

  /// "http://127.0.0.1:<port>" or "https://127.0.0.1:<port>", no trailing slash.
  std::string URL() const;
  /// "ws://127.0.0.1:<port>" or "wss://...".
  std::string WebsocketURL() const;
  uint16_t Port() const { return port_; }
  /// The PEM certificate to trust for TLS mode (Client::Options::caFile); "" without TLS.
  const std::string& CAFile() const { return ca_file_; }

  /// Sets the handler of an entry (replacing an earlier one).
  void Route(std::string method, std::string path, Handler handler);
  /// Queues answers for an entry, taken one per request before its handler.
  void Script(std::string method, std::string path, std::vector<Reply> replies);
  /// Bodies of requests matching (method, path), as routes match, are read
  /// in pieces and not kept whole: Request::body holds their first `keep`
  /// bytes, Request::bodySize the whole length and, with digest,
  /// Request::bodySha256 their SHA-256. Such bodies have no size limit, so
  /// tests can send hundreds of MiB without the stand-in holding them.
  void LimitBodies(std::string method, std::string path, size_t keep, bool digest = true);
  /// Reads one body's pieces in order, on its connection's thread; called
  /// once more with end set and no bytes, and what it returns then becomes
  /// Request::bodyNote.
  using BodyReader = std::function<std::string(std::string_view piece, bool end)>;
  /// As LimitBodies (without digest), and each matching body is also handed
  /// to the reader that `open` makes for the request (given without body).
  void ReadBodies(std::string method, std::string path, size_t keep, std::function<BodyReader(const Request&)> open);

  /// Accepts websocket upgrades on the path (matched as routes are). An
  /// upgrade for which a scripted answer is queued (Script("GET", path, ...))
  /// gets that answer instead, so a test can refuse the first attempts;
  /// upgrades on paths without a websocket route are answered as any request.
  void OnWebsocket(std::string path, WebsocketHandler handler);

  /// Every request so far, in arrival order.
  std::vector<Request> Requests() const;
  /// The requests so far whose path matches (a pattern as for routes).
  std::vector<Request> RequestsTo(std::string_view method, std::string_view path) const;
  void ClearRequests();
  /// The number of connections accepted so far.
  size_t Connections() const;

  /// The Date header of every answer: nullopt (the default) sends the
  /// current time, "" sends none, anything else is sent as given.
  void SetDate(std::optional<std::string> date);

  /// Closes the listener and every connection and joins their threads.
  /// Later calls do nothing.
  void Stop();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
  uint16_t port_ = 0;
  std::string ca_file_;
  TempDir dir_;
};

}  // namespace quenlor::testsupport
