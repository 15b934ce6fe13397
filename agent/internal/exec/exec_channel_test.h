// Test helpers that speak the exec protocol over an in-memory channel: a
// DataChannel whose sent messages the test reads as a client would (with an
// optional buffer that fills until the client reads, and a capacity beyond
// which Send fails, as a real transport's does), builders of the client's
// messages, and a reader that joins a run's frames, replay batches included.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/internal/exec/replay_batch.h"
#include "agent/internal/peer/datachannel.h"
#include "quenlor/v1/exec.pb.h"

namespace quenlor::exec::testing {

using namespace std::chrono_literals;

class TestChannel : public peer::DataChannel {
 public:
  /// track_buffered: sent bytes count as buffered until the client reads
  /// them. capacity (0: none): a Send that would buffer more fails.
  explicit TestChannel(std::string label = "exec-test", bool track_buffered = false, uint64_t capacity = 0)
      : label_(std::move(label)), track_(track_buffered), cap_(capacity) {}

  uint64_t BufferedAmount() override {
    std::lock_guard l(mu_);
    if (cap_ && buffered_ >= cap_ / 4) asked_when_full_ = true;
    return buffered_;
  }
  /// The agent looked at the buffer while it held a quarter of the capacity
  /// or more (a sender that holds back does so before each message).
  bool AskedWhenFull() {
    std::lock_guard l(mu_);
    return asked_when_full_;
  }
  base::Status Close() override {
    std::function<void()> cb;
    {
      std::lock_guard l(mu_);
      if (closed_) return base::Ok();
      closed_ = true;
      cb = std::move(on_close_);
      on_close_ = nullptr;
      on_msg_ = nullptr;
      on_low_ = nullptr;
    }
    cv_.notify_all();
    if (cb) cb();
    return base::Ok();
  }
  std::string Label() const override { return label_; }
  void OnBufferedAmountLow(uint64_t threshold, std::function<void()> cb) override {
    std::lock_guard l(mu_);
    low_ = threshold;
    on_low_ = std::move(cb);
  }
  void OnClose(std::function<void()> cb) override {
    {
      std::lock_guard l(mu_);
      if (!closed_) {
        on_close_ = std::move(cb);
        return;
      }
    }
    if (cb) cb();
  }
  void OnMessage(std::function<void(std::string_view)> cb) override {
    std::lock_guard l(mu_);
    if (!closed_) on_msg_ = std::move(cb);
  }
  base::Status Send(std::string_view m) override {
    {
      std::lock_guard l(mu_);
      if (closed_) return base::Fail("channel closed");
      if (fail_sends_ > 0) {
        fail_sends_--;
        return base::Fail("send refused");
      }
      if (cap_ && buffered_ + m.size() > cap_) {
        refused_++;
        return base::Fail("send buffer full");
      }
      if (track_) buffered_ += m.size();
      sent_.emplace_back(m);
    }
    cv_.notify_all();
    return base::Ok();
  }

  // ---- the client's side ----

  /// Delivers a message as the transport would (may block while exec's queue is full).
  void Deliver(std::string_view m) {
    std::function<void(std::string_view)> cb;
    {
      std::lock_guard l(mu_);
      cb = on_msg_;
    }
    if (cb) cb(m);
  }
  /// The next message the agent sent, waiting up to `wait`; nullopt when
  /// none came (or the channel closed with nothing left).
  std::optional<std::string> Next(std::chrono::milliseconds wait = 20s) {
    std::function<void()> low;
    std::string m;
    {
      std::unique_lock l(mu_);
      if (!cv_.wait_for(l, wait, [&] { return !sent_.empty() || closed_; }) || sent_.empty()) return std::nullopt;
      m = std::move(sent_.front());
      sent_.pop_front();
      if (track_) {
        uint64_t was = buffered_;
        buffered_ -= m.size();
        if (was > low_ && buffered_ <= low_) low = on_low_;
      }
    }
    if (low) low();
    return m;
  }
  std::optional<v1::ExecFrame> NextFrame(std::chrono::milliseconds wait = 20s) {
    auto m = Next(wait);
    if (!m) return std::nullopt;
    v1::ExecFrame f;
    if (!f.ParseFromString(*m)) return std::nullopt;
    return f;
  }
  bool Closed() {
    std::lock_guard l(mu_);
    return closed_;
  }
  /// Waits until the agent closed the channel.
  bool WaitClosed(std::chrono::milliseconds wait = 20s) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, wait, [&] { return closed_; });
  }
  void FailSends(int n) {
    std::lock_guard l(mu_);
    fail_sends_ = n;
  }
  int Refused() {
    std::lock_guard l(mu_);
    return refused_;
  }

 private:
  const std::string label_;
  const bool track_;
  const uint64_t cap_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  uint64_t buffered_ = 0, low_ = 0;
  int fail_sends_ = 0, refused_ = 0;
  bool asked_when_full_ = false;
  std::deque<std::string> sent_;
  std::function<void()> on_low_, on_close_;
  std::function<void(std::string_view)> on_msg_;
};

inline std::string StartMsg(std::vector<std::string> argv, std::string session = "", uint64_t resume = 0,
                            bool attach_only = false, std::string cwd = "") {
  v1::ExecStart s;
  for (auto& a : argv) s.add_argv(a);
  s.set_cwd(cwd);
  s.set_session_id(session);
  s.set_attach_only(attach_only);
  s.set_resume_seq(resume);
  return s.SerializeAsString();
}

inline std::string InputMsg(std::string data, bool close = false) {
  v1::ExecInput in;
  in.set_data(data);
  in.set_close(close);
  return in.SerializeAsString();
}

/// The frames of a replay batch; nullopt when it is malformed.
inline std::optional<std::vector<v1::ExecFrame>> Unpack(const v1::ExecReplayBatch& b) { return UnpackReplay(b); }

/// What a client saw of a run.
struct Seen {
  std::string out, err;
  std::optional<int> exit;
  std::vector<std::string> errors;
  std::vector<v1::ExecReplayBatch> batches;
  std::vector<uint64_t> seqs;  ///< numbers of the stored frames seen (replayed or live), in order
  size_t output_frames = 0, largest_output = 0;
  bool bad = false;  ///< a message or batch that did not decode
  bool closed = false;

  void Take(const v1::ExecFrame& f) {
    switch (f.body_case()) {
      case v1::ExecFrame::kOutput:
        (f.output().stream() == v1::ExecOutput::STREAM_STDERR ? err : out) += f.output().data();
        output_frames++;
        largest_output = std::max(largest_output, f.output().data().size());
        seqs.push_back(f.seq());
        break;
      case v1::ExecFrame::kExit:
        exit = f.exit().code();
        seqs.push_back(f.seq());
        break;
      case v1::ExecFrame::kError:
        errors.push_back(f.error().message());
        break;
      case v1::ExecFrame::kReplay: {
        batches.push_back(f.replay());
        auto frames = Unpack(f.replay());
        if (!frames) {
          bad = true;
          break;
        }
        for (auto& inner : *frames) Take(inner);
        break;
      }
      default:
        bad = true;
    }
  }
  /// True when the seen numbers run on without a gap or a repeat.
  bool Contiguous() const {
    for (size_t i = 1; i < seqs.size(); ++i)
      if (seqs[i] != seqs[i - 1] + 1) return false;
    return true;
  }
};

/// Reads until `until` holds for what was seen, the channel closes or no
/// message comes for `wait`.
inline Seen Read(TestChannel& ch, const std::function<bool(const Seen&)>& until,
                 std::chrono::milliseconds wait = 20s) {
  Seen s;
  while (!until(s)) {
    auto m = ch.Next(wait);
    if (!m) break;
    v1::ExecFrame f;
    if (!f.ParseFromString(*m)) {
      s.bad = true;
      continue;
    }
    s.Take(f);
  }
  s.closed = ch.Closed();
  return s;
}

/// Reads an ephemeral run to its close.
inline Seen ReadRun(TestChannel& ch) {
  return Read(ch, [&](const Seen&) { return false; });
}

}  // namespace quenlor::exec::testing
