// The fixture of the control service's tests that run against real
// services: a files root on a temporary folder with the git configuration
// of GitTest, the files service and a git service over it, and a "ctl"
// channel bound to a control object made as the daemon makes one,
// with the requests' answers read back by id.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "agent/internal/ctl/ctl.h"
#include "agent/internal/ctl/git_resolver.h"
#include "agent/internal/files/files.h"
#include "agent/internal/git/git.h"
#include "agent/internal/git/git_test_support.h"
#include "agent/internal/peer/fake_channel_test.h"
#include "quenlor/v1/control.pb.h"
#include "testsupport/tempdir.h"

namespace quenlor::ctl::testing {

using peer::testing::FakeChannel;
using peer::testing::FakeOpener;
using peer::testing::RecordingHandler;

class CtlFixture : public git::testing::GitTest {
 protected:
  void SetUp() override {
    GitTest::SetUp();
    auto s = files::Service::New(root_);
    ASSERT_TRUE(s) << s.error().message();
    files_ = *s;
    git_ = NewFilesGit(files_, nullptr);
  }
  void TearDown() override {
    if (ch_) (void)ch_->Close();
  }

  /// Closes the channel bound before, if any, and binds a new one to a
  /// control object made from deps; before, when given, sees the object
  /// first (to set its hooks).
  void BindCtl(const Deps& deps, const std::function<void(Ctl&)>& before = {}) {
    if (ch_) (void)ch_->Close();
    ch_ = std::make_shared<FakeChannel>("ctl");
    ctl_ = NewCtl(deps, std::make_shared<FakeOpener>(), base::Logger(std::make_shared<RecordingHandler>()), nullptr);
    if (before) before(*ctl_);
    ctl_->Bind(ch_);
  }

  /// The answer with the id among what the channel has sent, once it is there.
  v1::CtlResponse AnswerTo(uint64_t id) {
    v1::CtlResponse found;
    bool got = testsupport::WaitUntil(
        [&] {
          for (const auto& m : ch_->Sent()) {
            v1::CtlResponse r;
            if (r.ParseFromString(m) && r.req_id() == id) {
              found = r;
              return true;
            }
          }
          return false;
        },
        std::chrono::seconds(30));
    EXPECT_TRUE(got) << "no answer to request " << id;
    return found;
  }
  /// Delivers the request with the next id; that id.
  uint64_t Send(v1::CtlRequest req) {
    req.set_req_id(++lastId_);
    ch_->Deliver(req.SerializeAsString());
    return lastId_;
  }
  v1::CtlResponse Call(const v1::CtlRequest& req) { return AnswerTo(Send(req)); }

  std::shared_ptr<files::Service> files_;
  std::shared_ptr<git::Service> git_;
  std::shared_ptr<FakeChannel> ch_;
  std::shared_ptr<Ctl> ctl_;
  uint64_t lastId_ = 0;
};

}  // namespace quenlor::ctl::testing
