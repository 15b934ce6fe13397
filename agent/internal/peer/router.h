// The channel router: every channel that a client opens to the agent, on a
// peer session or on the local client socket, is handed to the service that
// registered its label. The peer manager and the local socket both take it
// as a LocalRouter function (Func), so one router serves both; the local
// socket serves "events" of its own clients itself and never passes them here.
//
// The router itself serves only "events" (the peer events fan-out); the
// services register the rest with Handle (an exact label) and HandlePrefix
// (a label prefix). A label goes to its exact registration, else to
// "events", else to the longest registered prefix it starts with (a prefix
// must be followed by at least nothing: "exec-" alone is an exec channel,
// "exec" is not); anything else is closed with a warning "unknown data
// channel label; closing".
//
// Channels the agent opens itself ("term-", "file-", "ctlresp-") never pass
// through here.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/internal/peer/datachannel.h"
#include "agent/internal/peer/events.h"
#include "agent/internal/peer/local/local.h"
#include "pkg/base/log.h"

namespace quenlor::peer {

/// Serves one channel of a registered label: `opener` opens further channels
/// to the same client (the peer session or local connection), `log` is that
/// session's logger. Runs on the task that reported the channel, so it must
/// only register callbacks and start tasks, never wait.
using ChannelHandler = std::function<void(DataChannelPtr ch, std::shared_ptr<ChannelOpener> opener, base::Logger log)>;

/// Routes channels by label. Make it with NewRouter. Thread-safe: channels
/// are routed on the tasks that report them (a WebRTC callback, a local
/// connection's reader), so serveChannel only registers callbacks and
/// starts tasks, never waits.
class Router : public std::enable_shared_from_this<Router> {
 public:
  /// log (the daemon's logger with component=peer; the default logger when
  /// it has no handler) serves channels that come without a logger of their
  /// own; events receives the peers' "events" channels (a set of its own
  /// when null).
  Router(base::Logger log, std::shared_ptr<Events> events);

  /// Registers the handler of an exact label, replacing an earlier one of
  /// the same label. Thread-safe; channels routed afterwards see it.
  void Handle(std::string label, ChannelHandler handler);

  /// Registers the handler of every label that starts with prefix (or is
  /// the prefix itself), replacing an earlier one of the same prefix.
  /// Thread-safe; channels routed afterwards see it.
  void HandlePrefix(std::string prefix, ChannelHandler handler);

  /// Hands the channel to the service of its label. `opener` opens further
  /// channels to the same client (the peer session or local connection);
  /// `log` is that session's logger and goes to the service.
  void serveChannel(DataChannelPtr ch, std::shared_ptr<ChannelOpener> opener, base::Logger log);

  /// serveChannel as a function for the peer manager and the local socket;
  /// it keeps the router alive.
  LocalRouter Func();

 private:
  base::Logger log_;
  const std::shared_ptr<Events> events_;
  std::mutex mu_;  // guards the registrations
  std::map<std::string, ChannelHandler, std::less<>> exact_;
  /// Longest first, so the first match is the longest.
  std::vector<std::pair<std::string, ChannelHandler>> prefixes_;
};

std::shared_ptr<Router> NewRouter(base::Logger log, std::shared_ptr<Events> events);

}  // namespace quenlor::peer
