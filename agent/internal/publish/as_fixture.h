// The fixture of the App Store listing tests: a Manager whose Apple
// addresses are the stores' stand-in (REST, sign-in and web front) with a
// stored App Store Connect key the stand-in accepts, waits that return at
// once (the processing polls' included) and one seeded app. App ids hold a
// "/", which reaches the stand-in's records only when it is escaped as one
// path segment.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "agent/internal/publish/appstore.h"
#include "agent/internal/publish/wait_fixture.h"
#include "pkg/base/json.h"
#include "pkg/base/strings.h"
#include "testsupport/store_keys.h"
#include "testsupport/store_standin.h"
#include "testsupport/tempdir.h"

namespace quenlor::publish::astest {

class AsTest : public ::testing::Test {
 protected:
  using Store = testsupport::StoreStandIn;
  using Request = testsupport::StandIn::Request;
  static constexpr const char* kIssuer = "7b1d2c3e-4f50-4a6b-8c7d-9e0f1a2b3c4d";
  static constexpr const char* kApp = "app/1";
  static constexpr const char* kBundle = "com.quenlor.notes";

  AsTest() {
    key = testsupport::MakeAscKey(dir.path(), "AS7Q2M9PX4");
    store.AddAscKey(kIssuer, key.keyId, key.pem);
    Open();
    Store::AscApp app;
    app.id = kApp;
    app.name = "Notes";
    app.bundleId = kBundle;
    store.AddApp(app);
  }
  ~AsTest() override { m.reset(); }

  /// A new Manager over the same folder, with the key stored.
  void Open() {
    m.reset();
    Deps d = waittest::AppleDeps(dir.path(), store);
    d.stop = stop;
    waits.Wire(d);
    m = std::make_unique<Manager>(std::move(d));
    v1::PublishCredentialSet set;
    set.mutable_apple()->set_issuer_id(kIssuer);
    set.mutable_apple()->set_key_id(key.keyId);
    set.mutable_apple()->set_p8_pem(key.pem);
    EXPECT_TRUE(m->SetCredential(set));
  }
  State& s() { return m->state(); }

  /// A fresh record of the seeded app with a valid token (nothing loaded).
  AsRecord rec(const std::string& want = "") {
    auto cred = s().apple();
    EXPECT_TRUE(cred != nullptr);
    auto token = cred ? ascToken(s(), *cred) : base::Result<std::string>(base::Fail("no key"));
    EXPECT_TRUE(token.has_value());
    AsRecord r{s()};
    r.token = token.value_or("");
    r.appID = kApp;
    r.want = want;
    return r;
  }
  /// A loaded record (the load must succeed); r gets the load's answer.
  AsRecord loaded(v1::PublishAppStoreResult* r = nullptr, const std::string& want = "") {
    AsRecord a = rec(want);
    v1::PublishAppStoreResult own;
    auto st = a.load(r ? *r : own);
    EXPECT_TRUE(st.has_value()) << (st ? "" : st.error().message());
    return a;
  }
  /// The App Store request through the Manager for the seeded app.
  v1::PublishAppStoreResult request(v1::PublishAppStore req = {}) {
    if (req.bundle_id().empty()) req.set_bundle_id(kBundle);
    return m->AppStore(req);
  }

  /// The requests the stand-in got for method and path (under "/api").
  std::vector<Request> sent(std::string_view method, const std::string& path) {
    return store.Server().RequestsTo(method, "/api" + path);
  }
  /// The JSON body of a request ({} when it has none or it does not decode).
  static nlohmann::json body(const Request& r) {
    return base::ParseJSON(r.body).value_or(nlohmann::json::object());
  }

  base::Stop stop;
  testsupport::TempDir dir;
  Store store;
  testsupport::AscKeyFile key;
  waittest::TestWaits waits;
  std::unique_ptr<Manager> m;
};

}  // namespace quenlor::publish::astest
