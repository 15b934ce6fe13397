// The fixture of the TestFlight builds and groups tests: a Manager whose
// App Store Connect is the stores' stand-in, a key the stand-in accepts and
// a TfRecord for one seeded app. App ids hold a "/", which reaches the
// stand-in's records only when it is escaped as one path segment.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "agent/internal/publish/ios.h"
#include "pkg/base/json.h"
#include "pkg/base/strings.h"
#include "testsupport/store_keys.h"
#include "testsupport/store_standin.h"
#include "testsupport/tempdir.h"

namespace quenlor::publish::tftest {

class TfTest : public ::testing::Test {
 protected:
  using Store = testsupport::StoreStandIn;
  using Reply = testsupport::StandIn::Reply;
  static constexpr const char* kApp = "app/1";

  TfTest() {
    Deps d;
    d.configDir = dir.path();
    d.endpoints.ascBase = store.AscBase();
    m = std::make_unique<Manager>(std::move(d));
    auto key = testsupport::MakeAscKey(dir.path(), "TFKEY12345");
    store.AddAscKey("issuer-tf", key.keyId, key.pem);
    AppleCred cred;
    cred.IssuerID = "issuer-tf";
    cred.KeyID = key.keyId;
    cred.P8PEM = key.pem;
    auto token = ascToken(m->state(), cred);
    EXPECT_TRUE(token.has_value());
    Store::AscApp app;
    app.id = kApp;
    app.name = "Notes";
    app.bundleId = "com.quenlor.notes";
    store.AddApp(app);
    tf = std::make_unique<TfRecord>(TfRecord{m->state(), token.value_or(""), kApp, std::nullopt});
  }

  /// A fresh record for the same app (nothing loaded).
  TfRecord fresh() const { return TfRecord{m->state(), tf->token, kApp, std::nullopt}; }

  /// The requests the stand-in got for method and path (under "/api").
  std::vector<testsupport::StandIn::Request> sent(std::string_view method, const std::string& path) {
    return store.Server().RequestsTo(method, "/api" + path);
  }
  /// The JSON body of a request ({} when it has none or it does not decode).
  static nlohmann::json body(const testsupport::StandIn::Request& r) {
    return base::ParseJSON(r.body).value_or(nlohmann::json::object());
  }
  /// The form query of a request, decoded.
  static std::map<std::string, std::string> query(const testsupport::StandIn::Request& r);

  testsupport::TempDir dir;
  Store store;
  std::unique_ptr<Manager> m;
  std::unique_ptr<TfRecord> tf;
};

inline std::map<std::string, std::string> TfTest::query(const testsupport::StandIn::Request& r) {
  std::map<std::string, std::string> q;
  size_t at = 0;
  while (at <= r.query.size() && !r.query.empty()) {
    size_t amp = r.query.find('&', at);
    std::string_view pair =
        std::string_view(r.query).substr(at, amp == std::string::npos ? std::string::npos : amp - at);
    size_t eq = pair.find('=');
    q[base::FormDecode(pair.substr(0, eq))] = eq == std::string_view::npos ? "" : base::FormDecode(pair.substr(eq + 1));
    if (amp == std::string::npos) break;
    at = amp + 1;
  }
  return q;
}

}  // namespace quenlor::publish::tftest
