// The dialler seam: what a service beside the peer layer needs to talk to
// another of the user's computers over sessions of its own. It dials a
// session with a first channel, opens further channels on it, learns who is
// on the other side of a session that came in, and ends the sessions it
// made. The peer manager implements it.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "agent/internal/peer/datachannel.h"
#include "pkg/base/error.h"

namespace quenlor::peer {

/// A session with another device, as a service sees it: the channel opener
/// of a dialled session, and of a session whose channel reached a service.
class RemoteSession : public ChannelOpener {
 public:
  /// The session's id.
  virtual const std::string& SessionID() const = 0;
  /// The other side's device id.
  virtual const std::string& Remote() const = 0;
  /// The session came from another computer of the user (its agent).
  virtual bool FromAgent() const = 0;
};

/// A dialled session and its first channel, open.
struct Dialled {
  std::shared_ptr<RemoteSession> peer;
  DataChannelPtr channel;
};

/// Opens sessions to the user's other computers. Thread-safe.
class Dialler {
 public:
  virtual ~Dialler() = default;
  /// Opens a session to the device with a first channel of the label and
  /// waits until that channel is open. purpose goes into the offer as the
  /// session's purpose ("" for none). The caller ends the session with
  /// Hangup.
  virtual base::Result<Dialled> Dial(std::string_view device, std::string_view label, std::string_view purpose) = 0;
  /// Ends the session ("closing peer" with the reason); nothing when it is
  /// gone already.
  virtual void Hangup(std::string_view session_id, std::string_view reason) = 0;
};

/// A fresh session id: 16 random bytes as 32 lower-case hexadecimal characters.
base::Result<std::string> newSessionID();

}  // namespace quenlor::peer
