#include "agent/cmd/quenlor/pipehandlers.h"
#include "agent/cmd/quenlor/hooks.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "agent/internal/peer/deps.h"
#include "pkg/base/file.h"
#include "quenlor/v1/signaling.pb.h"
#include "testsupport/tempdir.h"

namespace quenlor::cmd {
namespace {

using namespace std::chrono_literals;
using testsupport::TempDir;
using testsupport::WaitUntil;

class Records : public base::Handler {
 public:
  bool Enabled(base::Level) const override { return true; }
  void Handle(const base::Record& r) override {
    std::string line = std::string(base::LevelName(r.level)) + " " + std::string(r.msg);
    for (const auto& a : r.context) line.append(" ").append(a.key).append("=").append(a.value);
    for (const auto& a : r.attrs) line.append(" ").append(a.key).append("=").append(base::AttrText(a.value));
    std::lock_guard lock(mu_);
    lines_.push_back(line);
  }
  int Count(const std::string& prefix) const {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& l : lines_) n += l.rfind(prefix, 0) == 0;
    return n;
  }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

/// The signalling connection as the push sender sees it: keeps what it is given.
class Sent : public peer::Sender {
 public:
  std::vector<v1::IceServer> ICEServers() override { return {}; }
  base::Status Send(const v1::Envelope& env) override {
    std::lock_guard lock(mu_);
    envs_.push_back(env);
    return base::Ok();
  }
  std::vector<v1::NotifyRequest> Notifications() const {
    std::lock_guard lock(mu_);
    std::vector<v1::NotifyRequest> out;
    for (const auto& e : envs_)
      if (e.has_notify()) out.push_back(e.notify());
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<v1::Envelope> envs_;
};

/// The pipe's handlers with only the push sender over the signalling connection.
notify::Handlers Pushing(std::shared_ptr<Sent> sent) {
  notify::Handlers h;
  h.sender = PushSender(nullptr, std::move(sent));
  return h;
}

/// Another agent holding the pipe: a bare listening socket that counts the
/// connections made to it (each retry of the waiting agent probes once).
class Holder {
 public:
  explicit Holder(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 16) == 0;
    if (ok_) thread_ = std::thread([this] {
        for (;;) {
          int c = ::accept(fd_, nullptr, nullptr);
          if (c < 0) return;
          ++accepted_;
          ::close(c);
        }
      });
  }
  /// Goes away as a crashed agent would: the socket file stays behind.
  void Vanish() {
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
    fd_ = -1;
  }
  ~Holder() {
    if (fd_ >= 0) Vanish();
  }
  bool ok() const { return ok_; }
  int accepted() const { return accepted_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

TEST(ListenLoop, WaitsForTheOtherAgentAndTakesThePipeOver) {
  TempDir dir;
  std::string path = dir.Join("agent.sock");
  Holder other(path);
  ASSERT_TRUE(other.ok());

  auto records = std::make_shared<Records>();
  base::Logger log(records);
  base::Stop stop;
  auto sent = std::make_shared<Sent>();
  std::thread loop(listenLoop, stop, path, Pushing(sent), log, 10ms);

  // Several attempts, one warning.
  ASSERT_TRUE(WaitUntil([&] { return other.accepted() >= 3; }));
  EXPECT_EQ(records->Count("WARN notify socket held by another agent; waiting to take it over component=notify"), 1);
  EXPECT_EQ(records->Count("INFO notify pipe listening"), 0);

  other.Vanish();
  ASSERT_TRUE(WaitUntil([&] { return records->Count("INFO notify pipe listening") == 1; }));
  auto st = notify::Send(base::Stop(), path, "Tests", "green");
  EXPECT_TRUE(st.has_value()) << st.error().message();
  auto pushed = sent->Notifications();
  ASSERT_EQ(pushed.size(), 1u);
  EXPECT_EQ(pushed[0].title(), "Tests");
  EXPECT_EQ(pushed[0].body(), "green");
  EXPECT_EQ(records->Count("WARN"), 1);

  stop.Raise();
  loop.join();
  EXPECT_EQ(records->Count("ERROR"), 0);
}

TEST(ListenLoop, AnyOtherFailureIsLoggedAndEndsTheLoop) {
  TempDir dir;
  std::string path = dir.Write("agent.sock", "a plain file");
  auto records = std::make_shared<Records>();
  base::Logger log(records);
  // Returns on its own: the stop is never raised.
  listenLoop(base::Stop(), path, Pushing(nullptr), log, 10ms);
  auto lines = records->Lines();
  ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[0].rfind("ERROR notify listener failed component=notify err=notify pipe " + path, 0), 0u)
      << lines[0];
  EXPECT_EQ(*base::ReadFile(path), "a plain file");
}

TEST(ListenLoop, StopEndsTheWait) {
  TempDir dir;
  std::string path = dir.Join("agent.sock");
  Holder other(path);
  ASSERT_TRUE(other.ok());
  base::Stop stop;
  auto ended = std::make_shared<std::atomic<bool>>(false);
  std::thread loop([stop, path, ended] {
    listenLoop(stop, path, Pushing(nullptr), base::Logger(), 1h);
    *ended = true;
  });
  ASSERT_TRUE(WaitUntil([&] { return other.accepted() >= 1; }));
  EXPECT_FALSE(*ended) << "the loop must wait while the other agent holds the pipe";
  stop.Raise();
  // Not the hour: the stop ends the wait.
  bool done = WaitUntil([&] { return ended->load(); }, 10s);
  EXPECT_TRUE(done);
  if (done) {
    loop.join();
  } else {
    loop.detach();  // it only holds copies; the process ends before the hour
  }
}

TEST(StartControlPipe, ServesTheConfigurationsSocket) {
  TempDir dir;
  core::Config cfg;
  cfg.SetPath(dir.Join("quenlor/config.toml"));
  auto records = std::make_shared<Records>();
  base::Logger log(records);
  base::Stop stop;
  auto sent = std::make_shared<Sent>();
  // Without a peer manager a wake is answered with the refusal.
  notify::Handlers handlers = Pushing(sent);
  handlers.wake = wakeHandler({});
  std::thread pipe = startControlPipe(cfg, stop, std::move(handlers), log);
  ASSERT_TRUE(WaitUntil([&] { return records->Count("INFO notify pipe listening") == 1; }));

  auto storage = notify::MakeRoom(base::Stop(), cfg.SocketPath(), 0);
  ASSERT_FALSE(storage.has_value());
  EXPECT_EQ(storage.error().message(), "storage cleanup is not available on this agent");
  auto alert = notify::SendAlert(base::Stop(), cfg.SocketPath(), notify::Alert{"Disk", "", "high", "", "", "df"});
  EXPECT_TRUE(alert.has_value()) << alert.error().message();
  auto pushed = sent->Notifications();
  ASSERT_EQ(pushed.size(), 1u);
  EXPECT_EQ(pushed[0].title(), "Disk");
  EXPECT_EQ(pushed[0].kind(), "alert");
  EXPECT_EQ(pushed[0].level(), "high");
  EXPECT_EQ(pushed[0].source(), "df");

  stop.Raise();
  pipe.join();
  EXPECT_FALSE(base::FileExists(cfg.SocketPath()));
}

}  // namespace
}  // namespace quenlor::cmd
