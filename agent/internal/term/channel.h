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
};

}  // namespace quenlor::term
