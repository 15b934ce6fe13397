// Parts of the session package shared by its files and tests only.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include "agent/internal/peer/datachannel.h"

namespace quenlor::peer {

/// A channel that the other side opened, as the services see it: every
/// operation passes to the WebRTC channel; while it is open it counts in
/// its session's count of open channels. The close callback is the
/// service's, run once when the channel closes (at once when it already
/// has).
class CountedChannel : public DataChannel {
 public:
  static std::shared_ptr<CountedChannel> Wrap(std::shared_ptr<DataChannel> inner,
                                              std::shared_ptr<std::atomic<size_t>> count);
  ~CountedChannel() override;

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
  CountedChannel(std::shared_ptr<DataChannel> inner, std::shared_ptr<std::atomic<size_t>> count);

  const std::shared_ptr<DataChannel> inner_;
  const std::shared_ptr<State> state_;
};

}  // namespace quenlor::peer
