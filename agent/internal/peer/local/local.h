// The local client socket, agent side. Programs of the same user on this
// computer (the desktop application's page, the agent's own attach and
// terminal-listing commands) connect to client.sock in the configuration
// folder, say hello with the shared secret in client-token and then open
// labelled channels that behave like peer data channels: "events" joins the
// local event fan-out, every other label goes to the channel router, and the
// agent opens "term-", "file-" and "ctlresp-" channels back to the client.
// The frames are those of localwire.h.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "agent/internal/peer/datachannel.h"
#include "agent/internal/peer/deps.h"
#include "agent/internal/peer/events.h"
#include "agent/internal/peer/local/localwire.h"
#include "pkg/base/error.h"
#include "pkg/base/log.h"
#include "pkg/base/stop.h"

namespace quenlor::peer {

/// Reads the token from client-token in the folder (surrounding white space
/// removed) and gives it when it has at least 32 characters; otherwise
/// (missing, unreadable or shorter) writes a fresh one: 32 random bytes as
/// 64 lower-case hexadecimal characters and a newline, mode 0600, through
/// client-token.tmp renamed over client-token. Fails when the random source,
/// the write or the rename fails.
base::Result<std::string> EnsureLocalToken(const std::string& config_dir);

/// Whether the hello's token equals the agent's: same length and same
/// bytes, compared in time that does not depend on where they differ.
bool LocalTokenMatches(std::string_view got, std::string_view want);

/// Serves a channel that a local client opened (any label but "events").
/// Runs on the connection's reader task, so it must only register callbacks
/// and start tasks. `opener` opens channels back to the same client; `log`
/// carries transport=local and client=<the client's name>.
using LocalRouter = std::function<void(DataChannelPtr ch, std::shared_ptr<ChannelOpener> opener, base::Logger log)>;

/// What ServeLocal hands the channels to. Both members are optional.
struct LocalHandlers {
  /// Receives the local "events" channels; a set of its own when empty
  /// (then no publisher of the caller reaches them).
  std::shared_ptr<Events> events;
  /// The channel router; when empty, every label is closed with a warning
  /// "unknown data channel label; closing".
  LocalRouter route;
};

/// Limits of the local client socket; the defaults are the product's.
struct LocalOptions {
  /// The whole hello (every byte of its frame) must come within this.
  std::chrono::milliseconds hello_wait{5000};
  /// How long an agent open waits for the client's acknowledgement.
  std::chrono::milliseconds open_wait{10000};
  /// After a client stops sending, the longest its connection stays open to
  /// finish the answers it is owed.
  std::chrono::milliseconds drain_limit{30000};
  /// How long the reader waits for room on a channel whose receive queue is
  /// full while its handler finishes no message; then that channel closes.
  std::chrono::milliseconds stuck_limit{1000};
  /// Connections at once, and of those connections before a good hello;
  /// 0 takes the value LocalConnLimits gives for this process.
  size_t max_conns = 0;
  size_t max_unauthenticated = 0;
  /// Output bytes queued for one connection beyond this end it (its client
  /// has stopped reading); a frame that finds the queue empty is always taken.
  size_t max_queued = 64u << 20;
  /// A connection's send buffer while one stream has it (0: the system's
  /// default); see LocalConnOptions.
  int send_buffer = kLocalStreamSendBuffer;
};

/// The connection caps for a process that may open `nofile` descriptors
/// (its RLIMIT_NOFILE): a quarter of them and at most 1024 (each connection
/// also costs two threads), so that most descriptors stay for the rest of
/// the daemon; of those an eighth before the hello.
struct LocalLimits {
  size_t conns = 0;
  size_t unauthenticated = 0;
};
LocalLimits LocalConnLimits(uint64_t nofile);

/// Serves the local client socket of the configuration folder until stop is
/// raised, then gives no error. It first ensures the token (failure:
/// "client token: <why>"), then listens on client.sock, retrying a busy or
/// failing endpoint with a warning "local client socket not ready; retrying"
/// after waits of 1, 2, 4, ... up to 32 seconds. The socket is 0600 in a
/// folder created 0700; a connection from another user is closed at once; a
/// socket left behind by a gone agent is replaced after a failed probe.
/// The welcome carries deps.APIURL and deps.DeviceID. Each connection runs
/// on a reader thread and a writer thread of its own; on stop every
/// connection is shut down and its channels closed, and the call waits a
/// short while for the connection and delivery tasks to end. At the cap on
/// connections before a good hello, a new connection ends the oldest such
/// one; beyond the cap on all connections, a new one is closed at once (one
/// warning per burst). A client that shuts down only its sending side still
/// gets the answers it is owed before its connection closes. An accept
/// failure ends the call with that error.
/// `log` should carry component=peer; the default logger when it has no
/// handler.
base::Status ServeLocal(base::Stop stop, const std::string& config_dir, const Deps& deps, base::Logger log,
                        LocalHandlers handlers = {}, LocalOptions options = {});

}  // namespace quenlor::peer
