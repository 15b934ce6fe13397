// The fixture of the App Store listing's tests through the running agent:
// the agent with publishing on, its Apple addresses on the stores' loopback
// stand-in (QUENLOR_DEV_FAKE_APPLE), an App Store Connect key the stand-in
// accepts stored over the control channel, and one seeded app. Requests go
// over a control channel of the local socket.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "agent/cmd/quenlor/agent_process_test.h"
#include "agent/cmd/quenlor/frame_client_test.h"
#include "pkg/base/file.h"
#include "quenlor/v1/control.pb.h"
#include "quenlor/v1/publish.pb.h"
#include "testsupport/closed_port.h"
#include "testsupport/store_keys.h"
#include "testsupport/store_standin.h"
#include "testsupport/tempdir.h"

namespace quenlor::cmd {

class AppStoreE2E : public ::testing::Test {
 protected:
  using Store = testsupport::StoreStandIn;
  static constexpr const char* kIssuer = "5d0c9a3e-2b41-4c7f-9e86-1f2a3b4c5d6e";
  static constexpr const char* kBundle = "com.example.quill.ios";

  void SetUp() override {
    for (const std::string& d : {cfgDir_, root_, home_, keys_}) {
      std::filesystem::create_directories(d);
      ::chmod(d.c_str(), 0700);
    }
    appID_ = stores_.AddApp({.name = "Quill", .bundleId = kBundle});
  }

  /// Starts the agent and stores the App Store Connect key.
  void Start() {
    const std::string cfg = base::JoinPath(cfgDir_, "config.toml");
    ASSERT_TRUE(base::WriteFileAtomic(cfg, AgentConfig("dev-appstore", api_.URL(), root_, "")));
    ::chmod(cfg.c_str(), 0600);
    std::vector<std::string> env = {"HOME=" + home_, "QUENLOR_DEV_FAKE_APPLE=" + stores_.URL()};
    ASSERT_NO_FATAL_FAILURE(StartWithClient(cfgDir_, env, "appstore test", true, agent_, client_));
    key_ = testsupport::MakeAscKey(keys_, "AQ7Z2M9PX4");
    stores_.AddAscKey(kIssuer, key_.keyId, key_.pem);
    v1::CtlRequest r;
    auto* k = r.mutable_publish_credential_set()->mutable_apple();
    k->set_issuer_id(kIssuer);
    k->set_p8_path(key_.path);
    auto a = Ctl(r);
    ASSERT_TRUE(a.has_ok()) << a.ShortDebugString();
  }

  v1::CtlResponse Ctl(const v1::CtlRequest& req) {
    auto a = client_->Call(req);
    EXPECT_TRUE(a.has_value()) << req.ShortDebugString() << agent_->err();
    return a.value_or(v1::CtlResponse());
  }
  /// One App Store request for the seeded app (its bundle id filled in when empty).
  v1::PublishAppStoreResult AppStore(v1::PublishAppStore req = {}) {
    if (req.bundle_id().empty()) req.set_bundle_id(kBundle);
    v1::CtlRequest c;
    *c.mutable_publish_app_store() = std::move(req);
    auto a = Ctl(c);
    EXPECT_TRUE(a.has_publish_app_store_result()) << a.ShortDebugString();
    return a.publish_app_store_result();
  }

  testsupport::TempDir tmp_;
  testsupport::ClosedPort api_;
  Store stores_;
  std::string cfgDir_ = tmp_.Join("cfg"), root_ = tmp_.Join("root"), home_ = tmp_.Join("home"),
              keys_ = tmp_.Join("keys");
  std::string appID_;
  testsupport::AscKeyFile key_;
  std::unique_ptr<AgentProcess> agent_;
  std::unique_ptr<FrameClient> client_;
};

}  // namespace quenlor::cmd
