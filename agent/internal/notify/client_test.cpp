#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <optional>
#include <string>
#include <thread>

#include "agent/internal/notify/notify.h"
#include "agent/internal/notify/testing_test.h"
#include "pkg/base/file.h"
#include "pkg/base/strings.h"

namespace quenlor::notify {
namespace {

using namespace std::chrono_literals;
using testing::Inbox;
using testing::RecordingSender;
using testing::RunningListener;

/// A bare socket server for one connection: it keeps the request line it
/// reads and answers with a fixed line, or hangs up or stays silent.
class OneShotServer {
 public:
  enum class Mode { kAnswer, kHangUp, kSilent };
  OneShotServer(const std::string& path, Mode mode, std::string answer = "")
      : mode_(mode), answer_(std::move(answer)) {
    auto addr = sock::Address(path);
    listen_ = sock::Fd(::socket(AF_UNIX, SOCK_STREAM, 0));
    ok_ = addr && ::bind(listen_.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) == 0 &&
          ::listen(listen_.get(), 4) == 0;
    if (ok_) thread_ = std::thread([this] { Run(); });
  }
  ~OneShotServer() {
    done_.Raise();
    if (thread_.joinable()) thread_.join();
  }
  bool ok() const { return ok_; }
  /// The request line, once read.
  std::string Request() {
    EXPECT_TRUE(got_line_.WaitFor(10s));
    return line_;
  }

 private:
  void Run() {
    sock::Fd c(::accept(listen_.get(), nullptr, nullptr));
    if (!c.valid()) return;
    sock::Conn conn(std::move(c));
    conn.SetDeadline(sock::Clock::now() + 20s);
    int err = 0;
    if (conn.ReadLine(line_, 1 << 20, &err) == sock::Conn::Read::kLine) got_line_.Raise();
    if (mode_ == Mode::kAnswer) conn.WriteAll(answer_);
    if (mode_ == Mode::kSilent) done_.WaitFor(20s);
  }

  Mode mode_;
  std::string answer_;
  sock::Fd listen_;
  bool ok_ = false;
  std::string line_;
  base::Stop got_line_, done_;
  std::thread thread_;
};

class ClientTest : public ::testing::Test {
 protected:
  testsupport::TempDir dir;
  std::string path = dir.Join("agent.sock");
  std::shared_ptr<Inbox> inbox = std::make_shared<Inbox>();
};

TEST_F(ClientTest, SendAndSendAlertReachTheSender) {
  RunningListener l(path, testing::WithSender(RecordingSender(inbox)));
  ASSERT_TRUE(l.WaitServing());

  auto s = Send(base::Stop(), path, "Tests", "all green");
  ASSERT_TRUE(s.has_value()) << s.error().message();
  auto a = SendAlert(base::Stop(), path, Alert{"Disk", "almost full", "high", "disk-1", "https://x.test/a", "df"});
  ASSERT_TRUE(a.has_value()) << a.error().message();

  auto got = inbox->Got();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Title, "Tests");
  EXPECT_EQ(got[0].Body, "all green");
  EXPECT_EQ(got[0].Kind, "");
  EXPECT_EQ(got[1].Kind, "alert");
  EXPECT_EQ(got[1].Level, "high");
  EXPECT_EQ(got[1].DedupeKey, "disk-1");
  EXPECT_EQ(got[1].Link, "https://x.test/a");
  EXPECT_EQ(got[1].Source, "df");

  auto empty = Send(base::Stop(), path, "", "");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message(), "daemon refused notification: empty notification");
  inbox->refuse = "push failed";
  Alert titled;
  titled.Title = "t";
  auto refused = SendAlert(base::Stop(), path, titled);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "daemon refused notification: push failed");
}

TEST_F(ClientTest, MakeRoomGivesTheDetailOrTheDaemonsTextExactly) {
  RunningListener without(path, testing::WithSender(RecordingSender(inbox)));
  ASSERT_TRUE(without.WaitServing());
  auto refused = MakeRoom(base::Stop(), path, 0);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "storage cleanup is not available on this agent");

  const std::string other = dir.Join("other.sock");
  Handlers h = testing::WithSender(RecordingSender(inbox));
  h.storage = [](base::Stop, uint64_t need) { return "Freed for " + std::to_string(need); };
  RunningListener with(other, std::move(h));
  ASSERT_TRUE(with.WaitServing());
  auto detail = MakeRoom(base::Stop(), other, 524288000);
  ASSERT_TRUE(detail.has_value()) << detail.error().message();
  EXPECT_EQ(*detail, "Freed for 524288000");
}

TEST_F(ClientTest, RequestsOnTheWireCarryOnlyWhatIsSet) {
  struct Case {
    std::function<void()> call;
    std::string want;
  } cases[] = {
      {[&] { (void)MakeRoom(base::Stop(), path, 0); }, R"({"type":"storage"})"},
      {[&] { (void)MakeRoom(base::Stop(), path, 1536); }, R"({"type":"storage","need":1536})"},
      {[&] { (void)Send(base::Stop(), path, "", "only body"); }, R"({"body":"only body"})"},
      {[&] { (void)SendAlert(base::Stop(), path, Alert{"T", "", "", "", "", ""}); },
       R"({"type":"alert","title":"T","kind":"alert"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    ::unlink(path.c_str());
    OneShotServer srv(path, OneShotServer::Mode::kAnswer, "{\"ok\":true}\n");
    ASSERT_TRUE(srv.ok());
    c.call();
    EXPECT_EQ(srv.Request(), c.want);
  }
}

TEST_F(ClientTest, FailuresNameWhatWentWrong) {
  auto none = Send(base::Stop(), path, "t", "b");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "Quenlor isn't running on this computer (nothing answers at " + path + ")");

  {
    // The socket a daemon that went away left behind: nobody accepts on it.
    auto addr = sock::Address(path);
    ASSERT_TRUE(addr);
    sock::Fd stale(::socket(AF_UNIX, SOCK_STREAM, 0));
    ASSERT_EQ(::bind(stale.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr), 0);
    auto refused = MakeRoom(base::Stop(), path, 0);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), none.error().message());
    ::unlink(path.c_str());
  }

  auto empty = MakeRoom(base::Stop(), "", 0);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message(), "connect to running daemon at : no socket path (is `quenlor-agent run` running?)");

  std::string longPath = "/tmp/" + std::string(110, 'y') + "/agent.sock";
  auto tooLong = Send(base::Stop(), longPath, "t", "");
  ASSERT_FALSE(tooLong.has_value());
  EXPECT_NE(tooLong.error().message().find("at most 107"), std::string::npos) << tooLong.error().message();

  {
    OneShotServer srv(path, OneShotServer::Mode::kHangUp);
    ASSERT_TRUE(srv.ok());
    auto hung = Send(base::Stop(), path, "t", "");
    ASSERT_FALSE(hung.has_value());
    EXPECT_TRUE(base::HasPrefix(hung.error().message(), "read daemon reply: ")) << hung.error().message();
  }
  ::unlink(path.c_str());
  {
    OneShotServer srv(path, OneShotServer::Mode::kAnswer, "garbage\n");
    ASSERT_TRUE(srv.ok());
    auto bad = MakeRoom(base::Stop(), path, 0);
    ASSERT_FALSE(bad.has_value());
    EXPECT_TRUE(base::HasPrefix(bad.error().message(), "read daemon reply: invalid JSON")) << bad.error().message();
  }
}

TEST_F(ClientTest, StopEndsTheWaitForAnAnswer) {
  OneShotServer srv(path, OneShotServer::Mode::kSilent);
  ASSERT_TRUE(srv.ok());
  base::Stop stop;
  std::thread raiser([&] {
    srv.Request();  // once the request has arrived
    stop.Raise();
  });
  auto r = MakeRoom(stop, path, 0);
  raiser.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "read daemon reply: stopped");
}

}  // namespace
}  // namespace quenlor::notify
