// Parts of the session package shared by its files and tests only.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "agent/internal/peer/datachannel.h"
#include "pkg/base/log.h"

namespace quenlor::peer {

/// A channel that the other side opened, as the services see it: every
/// operation passes to the WebRTC channel, with two bounds on what the other
/// side can make us hold. While it is open it counts in its session's count
/// of open channels. A Send that would take the bytes waiting for the other
/// side past max_buffered (0: no bound) closes the channel with a warning
/// instead: the other side has stopped reading, and services that answer
/// without waiting for the buffer to drain would otherwise pile up answers
/// for it. The close callback is the service's, run once when the channel
/// closes (at once when it already has).
class PeerChannel : public DataChannel {
 public:
  static std::shared_ptr<PeerChannel> Wrap(std::shared_ptr<DataChannel> inner,
                                           std::shared_ptr<std::atomic<size_t>> count, uint64_t max_buffered,
                                           base::Logger log);
  ~PeerChannel() override;

  uint64_t BufferedAmount() override;
  base::Status Close() override;
  std::string Label() const override;
  void OnBufferedAmountLow(uint64_t threshold, std::function<void()> callback) override;
  void OnClose(std::function<void()> callback) override;
  void OnMessage(std::function<void(std::string_view message)> callback) override;
  base::Status Send(std::string_view message) override;
  std::shared_ptr<void> Hold() override;

 private:
  struct State {
    std::mutex mu;
    bool done = false;
    std::function<void()> onClose;
    std::shared_ptr<std::atomic<size_t>> count;
    void closed();
  };
  PeerChannel(std::shared_ptr<DataChannel> inner, std::shared_ptr<std::atomic<size_t>> count, uint64_t max_buffered,
              base::Logger log);

  const std::shared_ptr<DataChannel> inner_;
  const std::shared_ptr<State> state_;
  const uint64_t max_buffered_;
  const base::Logger log_;
  std::atomic<bool> overflowed_{false};
};

}  // namespace quenlor::peer
