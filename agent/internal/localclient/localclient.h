// Package localclient: the command line's client of the running agent's
// local client socket. Dial connects with the token from the configuration
// folder and says hello; the client then keeps a "ctl" channel for control
// requests (Call matches answers by req_id), opens further channels (Open)
// and hands out the channels that the agent opens towards it (TakeOpened),
// such as a terminal's "term-" stream. It depends on base, the protocol
// messages and the header-only wire format of the peer layer; it does not
// link the peer layer itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "agent/internal/localclient/queue.h"
#include "pkg/base/error.h"
#include "quenlor/v1/control.pb.h"

namespace quenlor::localclient {

/// Error kind of ErrNotRunning.
inline constexpr std::string_view kNotRunning = "not_running";
/// "Quenlor isn't running on this computer": no token, nothing listening,
/// or the connection ended under a call.
base::Error ErrNotRunning();

struct Core;

/// One channel of a client. Msgs holds the received messages (the payload
/// of one data frame each) and ends when the agent closes the channel or the
/// connection ends. A caller waiting on an empty Msgs while nobody else reads
/// the connection reads it itself, handing what comes for the other channels
/// to their queues as it goes. A caller that falls behind on one channel
/// holds up no other: beyond 256 messages, what comes for the channel waits
/// in Msgs too. Only once it also holds more than kMsgsBehind bytes does the
/// client stop reading the connection (which holds back every channel) until
/// the caller catches up: keep reading every channel you hold, or close it.
/// Thread-safe.
class Channel {
 public:
  static constexpr size_t kMsgsCapacity = 256;
  static constexpr size_t kMsgsBehind = 16u << 20;
  /// The largest data frame Send writes.
  static constexpr size_t kSendChunk = 16 * 1024;

  const std::string Label;
  Queue<std::string> Msgs;

  uint32_t id() const { return id_; }

  /// Writes the bytes as data frames of at most kSendChunk bytes, in order;
  /// stops at the first failed write and gives its error. Empty bytes send
  /// nothing.
  base::Status Send(std::string_view bytes);

  /// Forgets the channel and tells the agent, if the channel is still
  /// registered; otherwise does nothing. Msgs is not ended by this.
  void Close();

  Channel(std::shared_ptr<Core> core, uint32_t id, std::string label);

 private:
  std::shared_ptr<Core> core_;
  uint32_t id_;
};

/// A connection to the running agent, from a successful Dial until the
/// connection ends; it is not reused after that. Thread-safe.
class Client {
 public:
  /// Queue of agent-opened channels not yet taken.
  static constexpr size_t kOpenedCapacity = 8;

  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  /// How long the agent has to acknowledge an open.
  static constexpr std::chrono::milliseconds kOpenWait{10000};

  /// Opens a channel; the agent has `wait` to acknowledge it ("timed out
  /// opening <label>").
  base::Result<std::shared_ptr<Channel>> Open(const std::string& label, std::chrono::milliseconds wait = kOpenWait);

  /// Sends the request on "ctl" with the next request id (1, 2, ...) and
  /// waits up to limit for its answer. An answer carrying a CtlError gives
  /// an error whose text is its message; no answer in time gives "Quenlor on
  /// this computer didn't answer in time"; a failed send or the end of the
  /// connection gives ErrNotRunning.
  base::Result<v1::CtlResponse> Call(v1::CtlRequest req, std::chrono::milliseconds limit);

  /// The oldest channel that the agent opened and nobody took yet, waiting
  /// up to wait for one; nullptr when none came or the connection ended.
  std::shared_ptr<Channel> TakeOpened(std::chrono::milliseconds wait);

  /// Closes the connection. Every channel's Msgs ends and every waiting Call
  /// fails with ErrNotRunning. Safe to call more than once.
  void Close();

  /// True once the connection has ended.
  bool closed() const;

 private:
  friend base::Result<std::unique_ptr<Client>> Dial(const std::string&, const std::string&);
  explicit Client(std::shared_ptr<Core> core);

  std::shared_ptr<Core> core_;
};

/// Connects to the agent whose configuration folder is config_dir (its
/// client-token and client.sock) and says hello with the client name (the
/// command line uses "quenlor attach"). Fails with ErrNotRunning when the
/// token cannot be read, nothing answers on the endpoint within 2 seconds or
/// the hello cannot be written; with "Quenlor on this computer didn't accept
/// the connection (is it up to date?)" when no welcome comes within 5
/// seconds; or with the error of opening "ctl".
base::Result<std::unique_ptr<Client>> Dial(const std::string& config_dir, const std::string& client_name);

}  // namespace quenlor::localclient
