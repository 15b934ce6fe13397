#include "agent/internal/telemetry/loghook.h"

#include <gtest/gtest.h>

#include <mutex>

#include "agent/internal/telemetry/telemetry.h"
#include "agent/internal/telemetry/test_peer.h"
#include "testsupport/tempdir.h"

namespace quenlor::telemetry {
namespace {

/// Records the levels and messages it is given.
class Recorder : public base::Handler {
 public:
  explicit Recorder(base::Level min) : min_(min) {}
  bool Enabled(base::Level l) const override { return l >= min_; }
  void Handle(const base::Record& r) override {
    std::lock_guard lock(mu_);
    got.push_back(std::string(r.msg));
  }
  std::vector<std::string> got;

 private:
  base::Level min_;
  std::mutex mu_;
};

class LogHookTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Options o;
    o.dir = dir_.Join("telemetry");
    u_ = Start(o);
  }
  testsupport::TempDir dir_;
  std::shared_ptr<Uploader> u_;
};

TEST_F(LogHookTest, InfoAndWarningOnlyLeaveBreadcrumbsDebugNothing) {
  auto inner = std::make_shared<Recorder>(base::Level::Debug);
  base::Logger log(NewHandler(inner));
  log.Debug("debug line");
  log.Info("starting up", {{"port", 8080}});
  log.Warn("slow answer");
  EXPECT_EQ(inner->got, (std::vector<std::string>{"debug line", "starting up", "slow answer"}));
  auto crumbs = u_->crumbs().snapshot();
  ASSERT_EQ(crumbs.size(), 2u);
  EXPECT_EQ(crumbs[0].msg, "INFO starting up");
  EXPECT_EQ(crumbs[1].msg, "WARN slow answer");
  EXPECT_TRUE(UploaderPeer(*u_).queue().empty());
}

TEST_F(LogHookTest, RecordsBelowTheLogLevelStillFeedTelemetry) {
  auto inner = std::make_shared<Recorder>(base::Level::Error);
  auto hook = NewHandler(inner);
  EXPECT_FALSE(hook->Enabled(base::Level::Debug));
  EXPECT_TRUE(hook->Enabled(base::Level::Info));
  base::Logger log(hook);
  log.Info("quiet");
  EXPECT_TRUE(inner->got.empty());
  ASSERT_EQ(u_->crumbs().snapshot().size(), 1u);
}

TEST_F(LogHookTest, ErrorRecordsBecomeErrorEvents) {
  auto inner = std::make_shared<Recorder>(base::Level::Info);
  base::Logger log = base::Logger(NewHandler(inner)).Component("peer");
  log.Info("connecting");
  const int line = __LINE__ + 1;
  log.Error("dial failed", {{"path", "/home/x/secret.txt"}, {"req.token", "abc"}, {"attempt", 3},
                            {"detail", std::string(300, 'd')}});
  auto q = UploaderPeer(*u_).queue();
  ASSERT_EQ(q.size(), 1u);
  const Event& e = q[0];
  EXPECT_EQ(e.t, "error");
  EXPECT_EQ(e.name, "agent_error");
  EXPECT_GT(e.ts, 0);
  EXPECT_EQ(std::get<std::string>(e.props.at("level").get()), "ERROR");
  EXPECT_EQ(std::get<std::string>(e.props.at("component").get()), "peer");
  ASSERT_TRUE(e.error);
  EXPECT_EQ(e.error->type, "slog");
  // No path and no token in the message; long values cut.
  std::string want = "dial failed component=peer attempt=3 detail=" + std::string(157, 'd') + "\xE2\x80\xA6";
  EXPECT_EQ(e.error->message, want);
  EXPECT_NE(e.error->stack.find("(loghook_test.cpp:" + std::to_string(line) + ")"), std::string::npos)
      << e.error->stack;
  EXPECT_FALSE(e.error->fatal);
  EXPECT_TRUE(e.error->handled);
  EXPECT_EQ(e.error->count, 1);
  ASSERT_EQ(e.error->breadcrumbs.size(), 2u);
  EXPECT_EQ(e.error->breadcrumbs[1].msg, "ERROR dial failed");

  // The same message from the same function merges, whatever the attributes.
  log.Error("dial failed", {{"attempt", 4}});
  log.Error("dial failed", {{"attempt", 5}});
  log.Error("another failure");
  q = UploaderPeer(*u_).queue();
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(q[0].error->count, 3);
  EXPECT_EQ(q[0].seq + 1, q[1].seq);
}

}  // namespace
}  // namespace quenlor::telemetry
