// The desktop approvals and desktop update requests through a "ctl" channel
// whose providers are the real desktop link, spoken over pipes with a
// stand-in desktop application that reads the request lines and writes the
// replies it is given.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/internal/ctl/ctl.h"
#include "agent/internal/ctl/ctl_fixture_test.h"
#include "agent/internal/desktopipc/broker.h"
#include "pkg/base/file.h"
#include "pkg/base/json.h"
#include "quenlor/v1/control.pb.h"

namespace quenlor::ctl {
namespace {

using namespace std::chrono_literals;
using R = v1::CtlRequest;
using A = v1::CtlResponse;

/// The desktop application's end of the link: each request line is handed
/// to `answer`, which gives the reply's fields after "t" and "id" (or
/// nullopt for no reply at all).
class StandInDesktop {
 public:
  using Answer = std::function<std::optional<std::string>(const nlohmann::json& request)>;
  explicit StandInDesktop(Answer answer) : answer_(std::move(answer)) {
    EXPECT_EQ(::pipe(toAgent_), 0);
    EXPECT_EQ(::pipe(fromAgent_), 0);
    reader_ = std::thread([this] { read(); });
  }
  ~StandInDesktop() {
    // The broker is gone by now: the quit line is ours alone.
    (void)base::WriteFull(fromAgent_[1], "quit\n");
    reader_.join();
    for (int fd : {toAgent_[0], toAgent_[1], fromAgent_[0], fromAgent_[1]}) ::close(fd);
  }
  int agentIn() const { return toAgent_[0]; }
  int agentOut() const { return fromAgent_[1]; }
  std::vector<nlohmann::json> requests() {
    std::lock_guard l(mu_);
    return requests_;
  }

 private:
  void read() {
    std::string buf;
    char chunk[4096];
    for (ssize_t n; (n = ::read(fromAgent_[0], chunk, sizeof chunk)) > 0;) {
      buf.append(chunk, static_cast<size_t>(n));
      for (size_t nl; (nl = buf.find('\n')) != std::string::npos;) {
        std::string line = buf.substr(0, nl);
        buf.erase(0, nl + 1);
        if (line == "quit") return;
        handle(line);
      }
    }
  }
  void handle(const std::string& line) {
    const std::string prefix(desktopipc::kLinePrefix);
    ASSERT_TRUE(line.starts_with(prefix)) << line;
    auto j = base::ParseJSON(line.substr(prefix.size()));
    ASSERT_TRUE(j) << line;
    {
      std::lock_guard l(mu_);
      requests_.push_back(*j);
    }
    if ((*j)["t"] == "busy") return;
    auto fields = answer_(*j);
    if (!fields) return;
    const std::string t = (*j)["t"] == "desktop_update" ? "desktop_update" : "hosting_approvals";
    std::string reply = R"({"t":")" + t + R"(","id":")" + (*j)["id"].get<std::string>() + "\"" + *fields + "}\n";
    EXPECT_TRUE(base::WriteFull(toAgent_[1], reply));
  }

  Answer answer_;
  int toAgent_[2] = {-1, -1};
  int fromAgent_[2] = {-1, -1};
  std::thread reader_;
  std::mutex mu_;
  std::vector<nlohmann::json> requests_;
};

class CtlDesktop : public testing::CtlFixture {
 protected:
  /// Binds a control object whose approvals and updates are a broker over
  /// the stand-in's pipes.
  void Link(StandInDesktop& desk, bool approvals, bool updates,
            std::chrono::milliseconds wait = std::chrono::seconds(15)) {
    desktopipc::Options opts;
    opts.approvals = approvals;
    opts.updates = updates;
    opts.approvals_wait = opts.update_wait = wait;
    auto broker = desktopipc::Broker::New(desk.agentIn(), desk.agentOut(), opts);
    brokerGone_ = broker;
    Deps deps;
    deps.Approvals = broker;
    deps.Updater = broker;
    BindCtl(deps);
  }
  /// Drops the control object and with it the broker, before the stand-in goes.
  void Unlink() {
    BindCtl(Deps{});
    EXPECT_TRUE(testsupport::WaitUntil([&] { return brokerGone_.expired(); }, 30s));
  }
  std::weak_ptr<desktopipc::Broker> brokerGone_;
};

TEST_F(CtlDesktop, ApprovalsAreAskedOfTheDesktopAppAndItsRefusalIsAnError) {
  StandInDesktop desk([](const nlohmann::json& req) -> std::optional<std::string> {
    if (req["t"] == "hosting_approvals_get") return std::string(R"(,"linked":true,"auto_approve":false)");
    if (req.value("minter", "") == "m-refused") return std::string(R"(,"error":"the user said no")");
    return std::string(R"(,"linked":true,"auto_approve":true)");
  });
  Link(desk, true, false);

  R get;
  get.mutable_desktop_approvals_get();
  A a = Call(get);
  ASSERT_EQ(a.body_case(), A::kDesktopApprovalsResult) << a.ShortDebugString();
  EXPECT_TRUE(a.desktop_approvals_result().available());
  EXPECT_TRUE(a.desktop_approvals_result().linked());
  EXPECT_FALSE(a.desktop_approvals_result().auto_approve());

  R set;
  set.mutable_desktop_approvals_set()->set_minter("m-1");
  set.mutable_desktop_approvals_set()->set_auto_approve(true);
  a = Call(set);
  EXPECT_TRUE(a.desktop_approvals_result().auto_approve()) << a.ShortDebugString();
  bool sawSet = false;
  for (const auto& r : desk.requests())
    if (r["t"] == "hosting_approvals_set")
      sawSet = sawSet || (r["minter"] == "m-1" && r["auto_approve"] == true);
  EXPECT_TRUE(sawSet);

  set.mutable_desktop_approvals_set()->set_minter("m-refused");
  a = Call(set);
  ASSERT_EQ(a.body_case(), A::kError) << a.ShortDebugString();
  EXPECT_EQ(a.error().code(), kCodeInternal);
  EXPECT_EQ(a.error().message(), "the user said no");

  // Updates are not the desktop application's here: empty, at once.
  R up;
  up.mutable_desktop_update()->set_action("status");
  a = Call(up);
  ASSERT_EQ(a.body_case(), A::kDesktopUpdateResult);
  EXPECT_FALSE(a.desktop_update_result().available());
  Unlink();
}

TEST_F(CtlDesktop, AnUpdateAnswerIsCopiedFieldByFieldAndBadActionsNeverReachTheDesktopApp) {
  StandInDesktop desk([](const nlohmann::json& req) -> std::optional<std::string> {
    if (req.value("action", "") == "check") return std::nullopt;  // never answered
    return std::string(
        R"(,"current":"1.2.3","ready":"1.3.0","notes":"faster","checking":true,"checked_at":1700,)"
        R"("check_error":"offline once","busy":["agent","chat"],"needs_password":true,"restarting":true,)"
        R"("last_at":1600,"last_from":"1.1.0","last_to":"1.2.3","last_outcome":"ok","last_error":"none",)"
        R"("error":"later")");
  });
  Link(desk, false, true, 300ms);

  R up;
  up.mutable_desktop_update()->set_action("apply");
  up.mutable_desktop_update()->set_force(true);
  A a = Call(up);
  ASSERT_EQ(a.body_case(), A::kDesktopUpdateResult) << a.ShortDebugString();
  v1::DesktopUpdateResult want;
  want.set_available(true);
  want.set_current_version("1.2.3");
  want.set_ready_version("1.3.0");
  want.set_notes("faster");
  want.set_checking(true);
  want.set_checked_at(1700);
  want.set_check_error("offline once");
  want.add_busy("agent");
  want.add_busy("chat");
  want.set_needs_password(true);
  want.set_restarting(true);
  want.set_last_at(1600);
  want.set_last_from("1.1.0");
  want.set_last_to("1.2.3");
  want.set_last_outcome("ok");
  want.set_last_error("none");
  want.set_error("later");
  EXPECT_EQ(a.desktop_update_result().SerializeAsString(), want.SerializeAsString()) << a.ShortDebugString();

  // A desktop application that does not answer ends as an error, code 4.
  up.mutable_desktop_update()->set_action("check");
  a = Call(up);
  ASSERT_EQ(a.body_case(), A::kError) << a.ShortDebugString();
  EXPECT_EQ(a.error().code(), kCodeInternal);
  EXPECT_FALSE(a.error().message().empty());

  const size_t asked = desk.requests().size();
  for (const char* action : {"Check", "", "install", "status "}) {
    SCOPED_TRACE(action);
    up.mutable_desktop_update()->set_action(action);
    a = Call(up);
    ASSERT_EQ(a.body_case(), A::kError);
    EXPECT_EQ(a.error().code(), kCodeInvalidArgument);
    EXPECT_EQ(a.error().message(), "action must be status, check or apply");
  }
  EXPECT_EQ(desk.requests().size(), asked);

  // Approvals are not the desktop application's here: all false, at once.
  R get;
  get.mutable_desktop_approvals_get();
  a = Call(get);
  ASSERT_EQ(a.body_case(), A::kDesktopApprovalsResult);
  EXPECT_FALSE(a.desktop_approvals_result().available());
  EXPECT_FALSE(a.desktop_approvals_result().linked());
  Unlink();
}

}  // namespace
}  // namespace quenlor::ctl
