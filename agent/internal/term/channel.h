// What a screen attached to a terminal session is: a message channel that
// reports how much it still holds (so output can be held back while it is
// full) and that the manager can close.
#pragma once

#include <functional>

#include "pkg/base/error.h"
#include "pkg/wire/writer.h"

namespace quenlor::term {

/// A message channel to one screen. Implementations must be safe to call
/// from several threads. The manager tells channels apart by identity (the
/// object's address).
class Channel : public wire::Channel {
 public:
  virtual base::Status Close() = 0;
  /// Registers a callback run once when the channel closes, from whichever
  /// side. Channels that cannot tell return false and never call it.
  virtual bool OnClose(std::function<void()> cb) {
    (void)cb;
    return false;
  }
  /// True when Send only queues the message (or fails) and never waits for
  /// the far side to take it: the manager may then write output to the
  /// channel on the output pump's own turn. Channels that may hold a Send
  /// up say false, and only the screen's sender ever waits on them.
  virtual bool SendNeverWaits() const { return false; }
};

}  // namespace quenlor::term
