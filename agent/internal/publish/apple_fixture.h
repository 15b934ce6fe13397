// The fixture of the Apple account tests: a Manager whose Apple addresses
// are the store stand-in's (REST, sign-in and web front), a clock of the
// test's own (from the real time) and waits that return at once; the membership watcher's
// 20-minute waits block until the test lets one pass.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "agent/internal/publish/internal.h"
#include "agent/internal/publish/wait_fixture.h"
#include "testsupport/store_standin.h"
#include "testsupport/tempdir.h"

namespace quenlor::publish::appletest {

class AppleTest : public ::testing::Test {
 protected:
  using Store = testsupport::StoreStandIn;

  AppleTest() {
    waits.Hold(kEnrollPoll);
    Open();
  }
  ~AppleTest() override { m.reset(); }

  void Open() {
    m.reset();
    Deps d = waittest::AppleDeps(dir.path(), store);
    d.stop = stop;
    waits.Wire(d);
    m = std::make_unique<Manager>(std::move(d));
  }

  // ---- requests ----
  v1::PublishAppleSignInResult Password(const std::string& email, const std::string& password) {
    v1::PublishAppleSignIn req;
    req.set_email(email);
    req.set_password(password);
    return m->AppleSignIn(req);
  }
  v1::PublishAppleSignInResult Code(const std::string& code) {
    v1::PublishAppleSignIn req;
    req.set_code(code);
    return m->AppleSignIn(req);
  }
  v1::PublishAppleSignInResult Status() { return m->AppleSignIn({}); }
  v1::PublishAppleSetupResult Setup(const std::string& bundle_id = "", const std::string& name = "",
                                    const std::string& version = "") {
    v1::PublishAppleSetup req;
    req.set_bundle_id(bundle_id);
    req.set_app_name(name);
    req.set_version(version);
    return m->AppleSetup(req);
  }

  /// An Apple ID with one team and no second factor, signed in.
  void SignedIn(Store::AppleIDOptions o = {}) {
    if (o.teams.empty()) o.teams.push_back(Store::AppleTeam{.name = "Quill Labs"});
    store.AddAppleID("dev@example.com", "pw-1", std::move(o));
    auto r = Password("dev@example.com", "pw-1");
    ASSERT_TRUE(r.signed_in()) << r.ShortDebugString();
  }

  base::Stop stop;
  testsupport::TempDir dir;
  Store store;
  /// The test clock starts at the real time: the stand-in checks token times against it.
  const int64_t kStart =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  /// The clock stays unless a test moves it: the stand-in's REST side judges
  /// token times by the real one. Waits of the membership watcher's length
  /// are held.
  waittest::TestWaits waits{{.start = std::chrono::system_clock::time_point(std::chrono::seconds(kStart)),
                             .blockedLimit = std::chrono::seconds(60)}};
  std::unique_ptr<Manager> m;
};

}  // namespace quenlor::publish::appletest
