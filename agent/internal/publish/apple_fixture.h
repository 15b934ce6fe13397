// The fixture of the Apple account tests: a Manager whose Apple addresses
// are the store stand-in's (REST, sign-in and web front), a clock of the
// test's own (from the real time) and waits that return at once; the membership watcher's
// 20-minute waits block until the test lets one pass.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/internal/publish/internal.h"
#include "testsupport/store_standin.h"
#include "testsupport/tempdir.h"

namespace quenlor::publish::appletest {

class AppleTest : public ::testing::Test {
 protected:
  using Store = testsupport::StoreStandIn;

  AppleTest() { Open(); }
  ~AppleTest() override { m.reset(); }

  void Open() {
    m.reset();
    Deps d;
    d.configDir = dir.path();
    d.endpoints.ascBase = store.AscBase();
    d.endpoints.idmsaBase = store.IdmsaBase();
    d.endpoints.ascWebBase = store.AscWebBase();
    d.stop = stop;
    d.now = [this] { return std::chrono::system_clock::time_point(std::chrono::seconds(clock.load())); };
    d.sleep = [this](const base::Stop& st, std::chrono::milliseconds ms) { return Sleep(st, ms); };
    m = std::make_unique<Manager>(std::move(d));
  }

  /// Records the wait; one of the length `held` waits for Pass (or the stop).
  bool Sleep(const base::Stop& st, std::chrono::milliseconds ms) {
    auto wake = st.OnRaise([this] {
      std::lock_guard l(mu);
      cv.notify_all();
    });
    std::unique_lock l(mu);
    waits.push_back(ms);
    if (ms == held && holds != 0) {
      if (holds > 0) --holds;
      ++blocked;
      cv.notify_all();
      cv.wait(l, [&] { return passes > 0 || st.Raised(); });
      --blocked;
      if (st.Raised()) return false;
      --passes;
    }
    // The clock stays: the stand-in's REST side judges token times by the
    // real one. Tests move it themselves.
    return !st.Raised();
  }
  /// Waits until a wait of the held length has begun and not passed.
  bool WaitBlocked() {
    std::unique_lock l(mu);
    return cv.wait_for(l, std::chrono::seconds(60), [&] { return blocked > 0; });
  }
  /// Lets one held wait pass.
  void Pass() {
    std::lock_guard l(mu);
    ++passes;
    cv.notify_all();
  }
  std::vector<std::chrono::milliseconds> Waits() {
    std::lock_guard l(mu);
    return waits;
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
  std::atomic<int64_t> clock{kStart};
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::chrono::milliseconds> waits;
  std::chrono::milliseconds held = kEnrollPoll;
  int holds = -1;  ///< how many waits of the held length are held; -1: all
  int passes = 0;
  int blocked = 0;
  std::unique_ptr<Manager> m;
};

}  // namespace quenlor::publish::appletest
