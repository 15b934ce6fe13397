// The pane view: a herdr pane as a terminal, its screen polled and redrawn as frames.
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "agent/internal/herdr/internal.h"
#include "pkg/base/platform.h"
#include "pkg/base/strings.h"

namespace quenlor::herdr {

namespace {

constexpr size_t kQueuedFrames = 4;
constexpr int kReadFailures = 10;
constexpr Duration kSendDeadline{5000};

/// How many bytes a UTF-8 character that begins with b has; 0 when b begins
/// none (ASCII, a continuation byte, or a byte no character starts with).
int leadLength(unsigned char b) {
  if (b >= 0xC2 && b <= 0xDF) return 2;
  if (b >= 0xE0 && b <= 0xEF) return 3;
  if (b >= 0xF0 && b <= 0xF4) return 4;
  return 0;
}

/// Whether c may follow the lead byte lead as the character's second byte.
bool validSecond(unsigned char lead, unsigned char c) {
  switch (lead) {
    case 0xE0:
      return c >= 0xA0 && c <= 0xBF;
    case 0xED:
      return c >= 0x80 && c <= 0x9F;
    case 0xF0:
      return c >= 0x90 && c <= 0xBF;
    case 0xF4:
      return c >= 0x80 && c <= 0x8F;
    default:
      return c >= 0x80 && c <= 0xBF;
  }
}

/// The bytes at the end of p that begin a character whose remaining bytes
/// have not come yet; 0 when p ends in a whole character or in bytes that
/// are not valid so far.
size_t incompleteTail(std::string_view p) {
  const size_t n = p.size();
  for (size_t back = 1; back <= 3 && back <= n; ++back) {
    const auto b = static_cast<unsigned char>(p[n - back]);
    if ((b & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    const int need = leadLength(b);
    if (need == 0 || static_cast<size_t>(need) <= back) return 0;
    for (size_t i = 1; i < back; ++i) {
      const auto c = static_cast<unsigned char>(p[n - back + i]);
      if (i == 1 ? !validSecond(b, c) : (c & 0xC0) != 0x80) return 0;
    }
    return back;
  }
  return 0;
}

}  // namespace

std::string screenFrame(std::string_view screen, bool first) {
  std::string text;
  text.reserve(screen.size());
  for (size_t i = 0; i < screen.size(); ++i) {
    if (screen[i] == '\r' && i + 1 < screen.size() && screen[i + 1] == '\n') continue;
    text += screen[i];
  }
  std::string out;
  out.reserve(text.size() + 64);
  if (first) out += "\x1b[?25l\x1b[2J";
  out += "\x1b[H";
  bool firstLine = true;
  for (const std::string& line : base::Split(text, '\n')) {
    if (!firstLine) out += "\r\n";
    firstLine = false;
    out += line;
    out += "\x1b[0m\x1b[K";
  }
  out += "\x1b[J";
  return out;
}

namespace {

class PaneView final : public term::PTY {
 public:
  PaneView(Duration every, Agent a) : agent_(std::move(a)), every_(every) {
    try {
      poll_ = std::thread([this] {
        base::SetThreadName("herdr-pane");
        run();
        done_.Fire();  // the view has ended: nothing of it runs any more
      });
    } catch (const std::system_error& e) {
      // Without its poll task the view ends at once, saying why.
      putLast(base::Error(std::string("couldn't start the pane's poll task: ") + e.what()));
      (void)Close();
      done_.Fire();
    }
  }

  ~PaneView() override {
    (void)Close();
    if (poll_.joinable()) poll_.join();
  }

  base::Status Close() override {
    std::call_once(once_, [this] {
      stop_.Raise();
      {
        std::lock_guard lock(outMu_);
        ended_ = true;
      }
      outCv_.notify_all();
    });
    return base::Ok();
  }

  const term::DoneSignal& Done() const override { return done_; }

  base::Result<size_t> Read(std::span<char> buf) override {
    if (buf.empty()) return size_t{0};
    if (buf_.empty()) {
      std::unique_lock lock(outMu_);
      outCv_.wait(lock, [this] { return !out_.empty() || ended_; });
      if (out_.empty()) return base::Fail(base::Error("EOF").WithKind(std::string(kEOFKind)));
      buf_ = std::move(out_.front());
      out_.pop_front();
      bufAt_ = 0;
      lock.unlock();
      outCv_.notify_all();  // room for the poll task
    }
    const size_t n = std::min(buf.size(), buf_.size() - bufAt_);
    std::memcpy(buf.data(), buf_.data() + bufAt_, n);
    bufAt_ += n;
    if (bufAt_ == buf_.size()) {
      buf_.clear();
      bufAt_ = 0;
    }
    return n;
  }

  base::Result<size_t> Write(std::string_view p) override {
    if (stop_.Raised()) return base::Fail(base::Error("io: read/write on closed pipe"));
    std::lock_guard lock(inMu_);
    std::string data = pending_ + std::string(p);
    const size_t hold = incompleteTail(data);
    pending_ = data.substr(data.size() - hold);
    data.resize(data.size() - hold);
    if (!data.empty()) {
      base::DeadlineStop limit(stop_, kSendDeadline);
      auto sent = SendText(limit.stop(), data, agent_);
      if (!sent) return base::Fail(sent.error());
    }
    return p.size();
  }

  base::Status Resize(uint32_t, uint32_t) override {
    redraw_.store(true);
    return base::Ok();
  }

 private:
  /// Queues a frame, waiting for room; false when the view ended first.
  bool put(std::string frame) {
    std::unique_lock lock(outMu_);
    outCv_.wait(lock, [this] { return out_.size() < kQueuedFrames || ended_; });
    if (ended_) return false;
    out_.push_back(std::move(frame));
    lock.unlock();
    outCv_.notify_all();
    return true;
  }

  /// Queues the closing line without waiting (dropped when there is no room).
  void putLast(const base::Error& err) {
    {
      std::lock_guard lock(outMu_);
      if (out_.size() < kQueuedFrames) out_.push_back("\r\n\x1b[0mherdr: " + err.message() + "\r\n");
    }
    outCv_.notify_all();
  }

  void run() {
    std::string last;
    int failures = 0;
    while (!stop_.Raised()) {
      auto screen = ReadScreen(stop_, true, agent_);
      if (redraw_.exchange(false)) last.clear();
      if (screen) {
        if (*screen != last) {
          if (!put(screenFrame(*screen, last.empty()))) break;
          last = std::move(*screen);
        }
        failures = 0;
      } else {
        if (stop_.Raised()) break;
        if (IsAPIError(screen.error()) || failures >= kReadFailures - 1) {
          putLast(screen.error());
          break;
        }
        ++failures;
      }
      if (stop_.WaitFor(every_)) break;
    }
    (void)Close();
  }

  const Agent agent_;
  const Duration every_;
  base::Stop stop_;
  std::once_flag once_;
  term::DoneSignal done_;

  std::mutex outMu_;
  std::condition_variable outCv_;
  std::deque<std::string> out_;
  bool ended_ = false;

  std::string buf_;  // the reader's alone
  size_t bufAt_ = 0;

  std::mutex inMu_;
  std::string pending_;
  std::atomic<bool> redraw_{false};

  std::thread poll_;  // last: starts once everything above is made
};

}  // namespace

std::shared_ptr<term::PTY> newPaneView(Duration every, const Agent& a) { return std::make_shared<PaneView>(every, a); }

}  // namespace quenlor::herdr
