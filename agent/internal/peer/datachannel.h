// The message channels every streaming service of the peer layer talks
// through: a DataChannel is either a WebRTC data channel or a channel of the
// local client socket; a ChannelOpener (a peer session or a local connection)
// opens further channels back to the same client.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/base/error.h"
#include "pkg/wire/writer.h"

namespace quenlor::peer {

/// One message channel. Its operations are, in order: BufferedAmount, Close,
/// Label, OnBufferedAmountLow, OnClose, OnMessage, Send (BufferedAmount,
/// OnBufferedAmountLow and Send come from wire::Channel, so a framed writer
/// can write to any DataChannel).
///
/// Contract for implementations:
/// - every operation is safe to call from any thread;
/// - the message callback runs on the channel's own delivery task, one
///   message at a time and in arrival order; the bytes are borrowed for the
///   call only (a quick handler, where the channel has one, sees each
///   message first: see OnQuickMessage and OnQuickMessageTake);
/// - the close callback runs once, when the channel closes (by either side);
///   registering it on a channel that is already closed runs it at once, so
///   a task that registers late is still released;
/// - after the close callback has run the channel drops every callback it
///   holds, so objects that a callback keeps alive (a control service that
///   holds the channel) are released.
class DataChannel : public wire::Channel {
 public:
  /// Closes the channel. Closing a closed channel is harmless.
  virtual base::Status Close() = 0;
  /// The channel's label ("ctl", "events", "term-<id>", ...).
  virtual std::string Label() const = 0;
  /// Registers the callback run once when the channel closes; a later call
  /// replaces it. On a closed channel the callback runs at once.
  virtual void OnClose(std::function<void()> callback) = 0;
  /// Registers the callback that receives the bytes of every message (text
  /// and binary alike); a later call replaces it.
  virtual void OnMessage(std::function<void(std::string_view message)> callback) = 0;
  /// Registers a quick handler (a later call replaces it), which a channel
  /// that can spare a hand-off offers a message on the task that received
  /// it, before the message callback and only when no earlier message of the
  /// channel is waiting or being handled. It takes a message that it
  /// finishes at once without waiting on anything (true), and leaves every
  /// other to the message callback (false), so order is kept either way.
  /// Channels without that notion never call it.
  virtual void OnQuickMessage(std::function<bool(std::string_view message)> callback) { (void)callback; }
  /// Registers a quick handler as OnQuickMessage does, one that may keep the
  /// message's bytes without copying them: when it takes the message (true)
  /// it may swap the string for another one, whose buffer the channel then
  /// uses for a later message. A channel that has both calls this one;
  /// channels without it never call it.
  virtual void OnQuickMessageTake(std::function<bool(std::string& message)> callback) { (void)callback; }
  /// What a quick splice handler moved off the socket: moved bytes; more:
  /// it stopped only because the socket had no more of them yet, and takes
  /// more of the message once they come.
  struct Spliced {
    size_t moved = 0;
    bool more = false;
  };
  /// Registers a handler (a later call replaces it) that a channel reading
  /// from a stream socket may offer a large message before reading it, on
  /// the task that reads, under the same terms as OnQuickMessage: it may
  /// move up to len of the message's bytes straight off the socket fd,
  /// without waiting. It is offered the rest again once the socket has
  /// bytes, for as long as it answers more; what it leaves then comes as a
  /// message of its own. Only for a handler that takes the channel's
  /// messages as one byte stream. Channels without it never call it.
  virtual void OnQuickSplice(std::function<Spliced(int fd, size_t len)> callback) { (void)callback; }
  /// Keeps the channel able to send while the returned token lives, also
  /// after the far side has stopped sending: a service takes one for each
  /// answer it still owes, and a half-closed connection stays open for
  /// writing until every token is gone. Channels without that notion give
  /// none.
  virtual std::shared_ptr<void> Hold() { return nullptr; }
};

using DataChannelPtr = std::shared_ptr<DataChannel>;

/// A label as it goes into the log: whole up to 64 bytes, else its first 64
/// bytes or fewer (never half a character) and "…". Clients may name
/// channels with long labels; the log gets a bounded piece.
std::string LogLabel(std::string_view label);

/// Whatever can open a further channel to the same client: a peer session
/// (15 seconds to open) or a local socket connection (10 seconds).
class ChannelOpener {
 public:
  virtual ~ChannelOpener() = default;
  /// Opens a channel with the label and waits until it is open; an error
  /// when it cannot be created or does not open in time.
  virtual base::Result<DataChannelPtr> OpenChannel(std::string_view label) = 0;
};

}  // namespace quenlor::peer
