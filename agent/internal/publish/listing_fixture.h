// The pushes' and preflight's test set-up: a Manager pointed at the stores'
// stand-in, with an App Store Connect key and a Google service account that
// the stand-in knows, and a project folder in a temp folder.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "agent/internal/publish/internal.h"
#include "pkg/base/file.h"
#include "testsupport/store_keys.h"
#include "testsupport/store_standin.h"
#include "testsupport/tempdir.h"

namespace quenlor::publish {

inline testsupport::StoreStandIn::AscApp ascApp(std::string id, std::string name, std::string bundle_id) {
  testsupport::StoreStandIn::AscApp a;
  a.id = std::move(id);
  a.name = std::move(name);
  a.bundleId = std::move(bundle_id);
  a.sku = a.bundleId;
  return a;
}

struct StoreFixture : ::testing::Test {
  testsupport::TempDir tmp;
  testsupport::StoreStandIn stores;
  std::string project = tmp.Join("app");
  std::unique_ptr<Manager> m;

  static constexpr const char* kIssuer = "69a6de7f-03c4-47e3-e053-5b8c7c11a4d1";
  static constexpr const char* kKeyID = "QK7Y2X4P9A";

  void SetUp() override {
    ASSERT_TRUE(base::MkdirAll(project, 0755));
    ASSERT_TRUE(base::MkdirAll(tmp.Join("config"), 0700));
    Deps d;
    d.configDir = tmp.Join("config");
    d.endpoints.ascBase = stores.AscBase();
    d.endpoints.playHost = stores.URL();
    d.endpoints.googleTokenURL = stores.TokenURL();
    m = std::make_unique<Manager>(std::move(d));
  }

  /// Stores an Apple key that the stand-in accepts.
  void connectApple() {
    const auto key = testsupport::MakeAscKey(tmp.path(), kKeyID);
    stores.AddAscKey(kIssuer, kKeyID, key.pem);
    v1::PublishCredentialSet set;
    set.mutable_apple()->set_issuer_id(kIssuer);
    set.mutable_apple()->set_key_id(kKeyID);
    set.mutable_apple()->set_p8_pem(key.pem);
    auto st = m->SetCredential(set);
    ASSERT_TRUE(st) << st.error().message();
  }

  /// Stores a Google service account that the stand-in accepts.
  void connectGoogle() {
    testsupport::ServiceAccountOptions o;
    o.tokenUri = stores.TokenURL();
    const auto sa = testsupport::MakeServiceAccount(tmp.path(), o);
    stores.AddServiceAccount(sa.clientEmail, sa.privateKeyPem);
    v1::PublishCredentialSet set;
    set.mutable_google()->set_service_account_json(sa.json);
    auto st = m->SetCredential(set);
    ASSERT_TRUE(st) << st.error().message();
  }

  void writeListing(v1::PublishProvider provider, const v1::PublishMetadata& md) {
    auto st = m->WriteMetadata(project, provider, &md);
    ASSERT_TRUE(st) << st.error().message();
  }
};

}  // namespace quenlor::publish
