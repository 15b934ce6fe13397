// The terminal requests of the control service: the optional capabilities a
// terminal service may offer beside the plain operations of TerminalService
// (looked up on the service at each request; the plain operations are the
// fallback), and the screen that a "term-" data channel becomes for the
// terminal manager.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/internal/ctl/deps.h"
#include "agent/internal/peer/datachannel.h"
#include "agent/internal/term/channel.h"
#include "agent/internal/term/pty.h"
#include "pkg/base/error.h"

namespace quenlor::v1 {
class TerminalSearchHit;
}  // namespace quenlor::v1

namespace quenlor::ctl {

/// Screens that share a session: input, size and detach speak for one
/// screen (its channel), and control can be handed to a client by name.
class sharedTerminals {
 public:
  virtual ~sharedTerminals() = default;
  /// Gives control to the newest screen with that client name; true when
  /// such a screen exists and took control.
  virtual bool Activate(const std::string& session_id, const std::string& client) = 0;
  /// Removes the screen of ch only.
  virtual base::Status DetachChannel(const std::string& session_id, const term::Channel* ch) = 0;
  /// Input typed on the screen of ch, which takes control first.
  virtual base::Status InputFrom(const std::string& session_id, const term::Channel* ch, std::string_view data) = 0;
  /// Records the size of the screen of ch; resizes the session when that
  /// screen is in control.
  virtual base::Status ResizeFrom(const std::string& session_id, const term::Channel* ch, uint32_t cols,
                                  uint32_t rows) = 0;
};

/// Input taken on the turn of whoever received it, for a caller that must
/// not wait (a channel's quick handler).
class quickTerminalInput {
 public:
  virtual ~quickTerminalInput() = default;
  /// True when the input of ch's screen was taken without waiting; false,
  /// with nothing written, when InputFrom must do it.
  virtual bool TryInputFrom(const std::string& session_id, const term::Channel* ch, std::string_view data) = 0;
};

/// Attaching with a client name; a passive screen does not take control
/// from another client.
class clientAttacher {
 public:
  virtual ~clientAttacher() = default;
  virtual base::Result<uint64_t> AttachClient(const std::string& session_id, std::shared_ptr<term::Channel> ch,
                                              uint32_t cols, uint32_t rows, const std::string& client,
                                              bool passive) = 0;
};

/// Searching the sessions' recent output.
class terminalSearcher {
 public:
  virtual ~terminalSearcher() = default;
  /// An empty id list means every session that is not a task terminal; a
  /// per-session limit of 0 lets the service choose.
  virtual std::vector<v1::TerminalSearchHit> Search(const std::string& query, const std::vector<std::string>& ids,
                                                    uint32_t per_session) = 0;
};

/// Terminals that run a task script.
class taskTerminals {
 public:
  virtual ~taskTerminals() = default;
  virtual base::Result<std::string> CreateTask(const v1::TerminalCreate& req) = 0;
  /// CreateTask under an id the caller chose (term::NewSessionID), so that
  /// the caller can know the session before its program runs.
  virtual base::Status CreateTaskID(const std::string& id, const v1::TerminalCreate& req) = 0;
};

/// Sessions made around a terminal that runs elsewhere: a view session
/// with the caller's id (command "view") over a running pseudo-terminal,
/// which the session then owns. The terminal is closed when this fails.
class viewTerminals {
 public:
  virtual ~viewTerminals() = default;
  virtual base::Status CreateView(const std::string& session_id, std::shared_ptr<term::PTY> pty, const std::string& cwd,
                                  uint32_t cols, uint32_t rows) = 0;
};

/// The screen that a "term-" channel is to the terminal manager: output
/// goes out on the channel, closing either side closes the screen. The
/// manager tells screens apart by this object's address.
std::shared_ptr<term::Channel> TermChannel(peer::DataChannelPtr ch);

/// The program's own attach command for a session, as the terminal window
/// opened on the computer runs it: program, then "--config" and
/// config_path when that is not empty, then "attach" and the id.
std::vector<std::string> AttachCommand(const std::string& program, const std::string& config_path,
                                       const std::string& session_id);

}  // namespace quenlor::ctl
