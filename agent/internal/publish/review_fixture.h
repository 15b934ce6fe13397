// The fixture of the review, rollout and submission tests: a Manager in a
// temp configuration folder whose every store address is the stand-in's,
// with helpers to connect real keys and seed store records.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "agent/internal/publish/publish.h"
#include "testsupport/store_keys.h"
#include "testsupport/store_standin.h"
#include "testsupport/tempdir.h"

namespace quenlor::publish {

class ReviewTest : public ::testing::Test {
 protected:
  using Store = testsupport::StoreStandIn;

  ReviewTest() { m = MakeManager(); }

  Deps MakeDeps() {
    Deps d;
    d.configDir = dir.path();
    d.endpoints.ascBase = store.AscBase();
    d.endpoints.idmsaBase = store.URL();
    d.endpoints.ascWebBase = store.URL();
    d.endpoints.playHost = store.URL();
    d.endpoints.googleTokenURL = store.TokenURL();
    d.stop = stop;
    return d;
  }
  std::unique_ptr<Manager> MakeManager() { return std::make_unique<Manager>(MakeDeps()); }

  /// Stores a real App Store Connect key that the stand-in accepts.
  void ConnectApple() {
    auto key = testsupport::MakeAscKey(keys.path(), "REVIEW1234");
    store.AddAscKey("issuer-review", key.keyId, key.pem);
    v1::PublishCredentialSet set;
    set.mutable_apple()->set_issuer_id("issuer-review");
    set.mutable_apple()->set_key_id(key.keyId);
    set.mutable_apple()->set_p8_pem(key.pem);
    ASSERT_TRUE(m->SetCredential(set).has_value());
  }
  /// Stores a real service account whose token endpoint is the stand-in's.
  void ConnectGoogle() {
    testsupport::ServiceAccountOptions o;
    o.tokenUri = store.TokenURL();
    auto sa = testsupport::MakeServiceAccount(keys.path(), o);
    store.AddServiceAccount(sa.clientEmail, sa.privateKeyPem);
    v1::PublishCredentialSet set;
    set.mutable_google()->set_service_account_json(sa.json);
    ASSERT_TRUE(m->SetCredential(set).has_value());
  }

  /// Seeds an App Store Connect app named "Notes".
  void AddAscApp(std::string id, std::string bundle_id) {
    Store::AscApp a;
    a.id = std::move(id);
    a.name = "Notes";
    a.bundleId = std::move(bundle_id);
    store.AddApp(std::move(a));
  }
  /// An App Store version; later createdDate means newer.
  static Store::AscVersion Version(std::string id, std::string app_id, std::string version, std::string state,
                                   std::string created) {
    Store::AscVersion v;
    v.id = std::move(id);
    v.appId = std::move(app_id);
    v.versionString = std::move(version);
    v.appStoreState = state;
    v.appVersionState = std::move(state);
    v.createdDate = std::move(created);
    return v;
  }
  static Store::PlayRelease Release(std::string status, std::vector<std::string> codes) {
    Store::PlayRelease r;
    r.status = std::move(status);
    r.versionCodes = std::move(codes);
    return r;
  }

  base::Stop stop;
  testsupport::TempDir dir;   // the configuration folder
  testsupport::TempDir keys;  // key files, apart from the store file
  Store store;
  std::unique_ptr<Manager> m;
};

}  // namespace quenlor::publish
