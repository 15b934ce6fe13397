// Test helpers of the local client socket, agent side: the socket served on
// a temporary configuration folder, and a client that speaks raw frames.
#pragma once

#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "agent/internal/peer/local/local.h"
#include "agent/internal/peer/local/localsock.h"
#include "agent/internal/peer/local/localwire.h"
#include "testsupport/log_records.h"
#include "testsupport/tempdir.h"

namespace quenlor::peer::localtest {

using namespace std::chrono_literals;
using testsupport::TempDir;
using testsupport::WaitUntil;

inline const std::string kToken(64, 'a');

/// A channel that the router received, with its opener.
struct Routed {
  DataChannelPtr ch;
  std::shared_ptr<ChannelOpener> opener;
};

/// ServeLocal on a temporary configuration folder, with a router that keeps
/// every channel for the test (or the test's own).
class Server {
 public:
  Server() {
    std::ofstream(dir.Join("client-token")) << "  " << kToken << "\n";
    deps.APIURL = "http://127.0.0.1:9";
    deps.DeviceID = "dev-1";
  }
  ~Server() { Stop(); }

  /// Serves with route when it is set, else with a router that keeps every
  /// channel for NextRouted.
  void Start() {
    LocalHandlers h;
    h.events = events;
    h.route = route;
    if (!h.route) {
      h.route = [this](DataChannelPtr ch, std::shared_ptr<ChannelOpener> opener, base::Logger) {
        std::lock_guard lk(mu_);
        routed_.push_back({std::move(ch), std::move(opener)});
        cv_.notify_all();
      };
    }
    thread_ = std::thread([this, h] { result_ = ServeLocal(stop_, dir.path(), deps, base::Logger(rec), h, opts); });
    ASSERT_TRUE(WaitUntil([&] {
      int err = 0;
      int fd = DialLocal(Sock(), 200ms, &err);
      if (fd >= 0) ::close(fd);
      return fd >= 0;
    }));
  }
  void Stop() {
    stop_.Raise();
    if (thread_.joinable()) thread_.join();
  }
  const base::Status& result() const { return result_; }
  std::string Sock() const { return dir.Join("client.sock"); }

  /// The next channel the router got.
  std::optional<Routed> NextRouted(std::chrono::milliseconds d = 10s) {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, d, [&] { return !routed_.empty(); })) return std::nullopt;
    Routed r = std::move(routed_.front());
    routed_.pop_front();
    return r;
  }

  TempDir dir;
  Deps deps;
  LocalOptions opts;
  LocalRouter route;  ///< the channels' router; empty: kept for NextRouted
  std::shared_ptr<testsupport::LogRecords> rec = std::make_shared<testsupport::LogRecords>();
  std::shared_ptr<Events> events = std::make_shared<Events>();

 private:
  base::Stop stop_;
  std::thread thread_;
  base::Status result_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Routed> routed_;
};

/// A client that speaks raw frames.
class Raw {
 public:
  explicit Raw(const std::string& sock) {
    int err = 0;
    fd_ = DialLocal(sock, 2s, &err);
    EXPECT_GE(fd_, 0) << "dial: " << err;
    reader_ = std::make_unique<LocalFrameReader>(fd_, kLocalMaxLength);
  }
  ~Raw() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }
  /// Bytes the agent sent that this client has not read yet.
  int Unread() const {
    int n = 0;
    return ::ioctl(fd_, SIOCINQ, &n) == 0 ? n : -1;
  }

  int Send(uint8_t kind, uint32_t id, std::string_view payload) {
    std::lock_guard lk(wmu_);
    return WriteLocalFrame(fd_, kind, id, payload);
  }
  bool SendBytes(std::string_view b) { return ::send(fd_, b.data(), b.size(), MSG_NOSIGNAL) == ssize_t(b.size()); }

  /// The next frame within d, or nullopt (see ended()).
  std::optional<LocalFrame> Read(std::chrono::milliseconds d = 10s) {
    SetLocalReadTimeout(fd_, d);
    LocalFrame f;
    int err = 0;
    auto st = reader_->Next(&f, &err);
    ended_ = st == LocalFrameReader::Status::kEnd || (st == LocalFrameReader::Status::kFailed && err != ETIMEDOUT);
    if (st != LocalFrameReader::Status::kFrame) return std::nullopt;
    return f;
  }
  /// Whether the last Read found the connection ended.
  bool ended() const { return ended_; }
  /// True when the agent ended the connection (no frame came first).
  bool EndsWithin(std::chrono::milliseconds d) { return !Read(d) && ended_; }

  /// Says hello and expects the welcome.
  void Hello(const std::string& token = kToken, const std::string& client = "raw test") {
    ASSERT_EQ(Send(kLocalHello, 0, R"({"token":")" + token + R"(","client":")" + client + R"("})"), 0);
    auto w = Read();
    ASSERT_TRUE(w);
    ASSERT_EQ(w->kind, kLocalWelcome);
  }
  /// Opens a channel and expects its acknowledgement.
  void Open(uint32_t id, const std::string& label) {
    ASSERT_EQ(Send(kLocalOpen, id, label), 0);
    auto ack = Read();
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->kind, kLocalOpen);
    EXPECT_EQ(ack->id, id);
    EXPECT_TRUE(ack->payload.empty());
  }

 private:
  int fd_ = -1;
  std::mutex wmu_;
  std::unique_ptr<LocalFrameReader> reader_;
  bool ended_ = false;
};

}  // namespace quenlor::peer::localtest
