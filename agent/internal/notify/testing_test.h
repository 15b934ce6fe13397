// Shared by the package's tests: a listener running on its own thread with a
// recording sender, a raw line client, and a log handler that keeps records.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cerrno>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/internal/notify/notify.h"
#include "agent/internal/notify/sock.h"
#include "pkg/base/log.h"
#include "testsupport/tempdir.h"

namespace quenlor::notify::testing {

/// Keeps every record's message and attributes as text.
class RecordingHandler : public base::Handler {
 public:
  struct Entry {
    base::Level level;
    std::string msg;
    std::string attrs;  ///< "k=v k=v"
  };
  bool Enabled(base::Level) const override { return true; }
  void Handle(const base::Record& r) override {
    std::string attrs;
    for (const auto& a : r.context) attrs += a.key + "=" + a.value + " ";
    for (const auto& a : r.attrs) attrs += std::string(a.key) + "=" + base::AttrText(a.value) + " ";
    std::lock_guard lock(mu_);
    entries_.push_back({r.level, std::string(r.msg), attrs});
  }
  std::vector<Entry> Entries() const {
    std::lock_guard lock(mu_);
    return entries_;
  }
  int Count(const std::string& msg) const {
    int n = 0;
    for (const auto& e : Entries()) n += e.msg == msg;
    return n;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Entry> entries_;
};

/// What the sender received, shared with the listener's threads.
struct Inbox {
  std::mutex mu;
  std::vector<Notification> got;
  std::optional<std::string> refuse;  ///< when set, the sender fails with this text

  std::vector<Notification> Got() {
    std::lock_guard lock(mu);
    return got;
  }
};

inline Sender RecordingSender(std::shared_ptr<Inbox> inbox) {
  return [inbox](const Notification& n) -> base::Status {
    std::lock_guard lock(inbox->mu);
    if (inbox->refuse) return base::Fail(*inbox->refuse);
    inbox->got.push_back(n);
    return base::Ok();
  };
}

/// Handlers with only the sender: every other feature is missing.
inline Handlers WithSender(Sender sender) {
  Handlers h;
  h.sender = std::move(sender);
  return h;
}

/// Whether something accepts connections at the path.
inline bool Connectable(const std::string& path) {
  auto addr = sock::Address(path);
  return addr && sock::Dial(*addr, sock::Clock::now() + std::chrono::milliseconds(200)).has_value();
}

/// Listen on its own thread until Stop() or destruction.
class RunningListener {
 public:
  RunningListener(std::string path, Handlers handlers, ListenOptions options = {})
      : path_(std::move(path)), log_(std::make_shared<RecordingHandler>()) {
    thread_ = std::thread([this, handlers = std::move(handlers), options]() mutable {
      result_ = Listen(stop_, path_, std::move(handlers), base::Logger(log_), options);
      done_.Raise();
    });
  }
  ~RunningListener() { Stop(); }

  /// Waits until the socket accepts connections (or Listen ended).
  bool WaitServing() {
    return testsupport::WaitUntil([&] { return done_.Raised() || Connectable(path_); }) && !done_.Raised();
  }
  base::Status Stop() {
    stop_.Raise();
    if (thread_.joinable()) thread_.join();
    return result_;
  }
  const base::Stop& done() const { return done_; }
  RecordingHandler& log() { return *log_; }

 private:
  std::string path_;
  std::shared_ptr<RecordingHandler> log_;
  base::Stop stop_, done_;
  base::Status result_;
  std::thread thread_;
};

/// A raw line client on one connection.
class LineClient {
 public:
  explicit LineClient(const std::string& path) {
    auto addr = sock::Address(path);
    if (!addr) return;
    auto fd = sock::Dial(*addr, sock::Clock::now() + std::chrono::seconds(5));
    if (fd) conn_.emplace(std::move(*fd));
    if (conn_) conn_->SetDeadline(sock::Clock::now() + std::chrono::seconds(20));
  }
  bool ok() const { return conn_.has_value(); }
  bool Write(std::string_view data) { return conn_ && conn_->WriteAll(data) == 0; }
  /// Shuts the writing side: the server sees the end of input.
  bool CloseWrite() { return conn_ && ::shutdown(conn_->fd(), SHUT_WR) == 0; }
  /// The next answer line, or nullopt at end of input or failure.
  std::optional<std::string> ReadLine() {
    if (!conn_) return std::nullopt;
    std::string line;
    int err = 0;
    if (conn_->ReadLine(line, 4 << 20, &err) != sock::Conn::Read::kLine) return std::nullopt;
    return line;
  }
  /// Whether the server closes the connection (rather than answer, or stay
  /// silent until the client's deadline).
  bool ClosedByServer() {
    if (!conn_) return false;
    std::string line;
    int err = 0;
    auto got = conn_->ReadLine(line, 4 << 20, &err);
    return got == sock::Conn::Read::kEnd || (got == sock::Conn::Read::kFailed && err != ETIMEDOUT);
  }
  /// Writes one line and reads the answer.
  std::optional<std::string> Ask(std::string_view line) {
    if (!Write(std::string(line) + "\n")) return std::nullopt;
    return ReadLine();
  }

 private:
  std::optional<sock::Conn> conn_;
};

}  // namespace quenlor::notify::testing
