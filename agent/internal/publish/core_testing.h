// Helpers of the store, token and App Store Connect tests: keys made by the
// openssl program, a Manager over a temp folder and the stand-in, and the
// parts of a token.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "agent/internal/publish/internal.h"
#include "pkg/base/base64.h"
#include "pkg/base/file.h"
#include "pkg/base/json.h"
#include "pkg/base/process.h"
#include "pkg/base/strings.h"
#include "testsupport/standin.h"
#include "testsupport/tempdir.h"

namespace quenlor::publish::coretest {

/// Runs the openssl program with the arguments (and input); its output. A
/// failure fails the test.
inline std::string Openssl(std::vector<std::string> args, std::string_view input = {}) {
  base::CaptureOptions opt;
  opt.timeout = std::chrono::seconds(60);
  opt.input = input;
  base::Command cmd;
  cmd.program = "openssl";
  cmd.args = std::move(args);
  auto out = base::RunCapture(std::move(cmd), opt);
  EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().message());
  if (!out) return {};
  EXPECT_EQ(out->status.code, 0) << out->err;
  return out->out;
}

/// A new EC private key on the curve, PEM of PKCS#8.
inline std::string ECKeyPEM(const std::string& curve = "P-256") {
  return Openssl({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:" + curve});
}
/// A new RSA private key, PEM of PKCS#8 ("PRIVATE KEY").
inline std::string RSAKeyPEM(int bits = 2048) {
  return Openssl({"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:" + std::to_string(bits)});
}
/// The same RSA key as PKCS#1 ("RSA PRIVATE KEY").
inline std::string ToPKCS1(const std::string& pem) { return Openssl({"rsa", "-traditional"}, pem); }
/// The public key of a private key, PEM.
inline std::string PublicPEM(const std::string& pem) { return Openssl({"pkey", "-pubout"}, pem); }

/// An Apple record without team.
inline AppleCred Cred(std::string issuer, std::string key_id, std::string pem) {
  AppleCred c;
  c.IssuerID = std::move(issuer);
  c.KeyID = std::move(key_id);
  c.P8PEM = std::move(pem);
  return c;
}

/// A token's three parts, the first two decoded.
struct TokenParts {
  std::string header, claims, signature;  ///< signature: the raw bytes
  std::string input;                      ///< header.claims as sent
};
inline TokenParts SplitToken(const std::string& token) {
  TokenParts p;
  size_t a = token.find('.');
  size_t b = token.find('.', a + 1);
  EXPECT_NE(a, std::string::npos);
  EXPECT_NE(b, std::string::npos);
  if (a == std::string::npos || b == std::string::npos) return p;
  p.input = token.substr(0, b);
  p.header = base::Base64Decode(token.substr(0, a), base::kBase64RawURL).value_or("?");
  p.claims = base::Base64Decode(token.substr(a + 1, b - a - 1), base::kBase64RawURL).value_or("?");
  p.signature = base::Base64Decode(token.substr(b + 1), base::kBase64RawURL).value_or("?");
  return p;
}

/// The bearer token of a request the stand-in received.
inline std::string Bearer(const testsupport::StandIn::Request& r) {
  std::string h = r.Header("Authorization");
  return h.rfind("Bearer ", 0) == 0 ? h.substr(7) : "";
}

/// A fixed time for tokens and validation times.
inline constexpr int64_t kNow = 1767139200;  // 2026-12-31T00:00:00Z

/// A Manager over a temp folder of its own, its stores at the stand-in.
struct Fixture {
  testsupport::TempDir dir;
  testsupport::StandIn store;
  std::unique_ptr<Manager> m;

  Fixture() { Open(); }
  /// Makes a new Manager (reading the store file again).
  void Open() {
    m.reset();
    Deps d;
    d.configDir = dir.path();
    d.endpoints.ascBase = store.URL() + "/api";
    d.endpoints.googleTokenURL = store.URL() + "/token";
    d.endpoints.playHost = store.URL() + "/play";
    d.now = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(kNow)); };
    m = std::make_unique<Manager>(std::move(d));
  }
  State& s() { return m->state(); }
  std::string storePath() const { return dir.Join("publish-credentials.json"); }
  std::string file() const { return base::ReadFile(storePath()).value_or("<none>"); }
  /// Stores an Apple key with a fresh P-256 key; returns the PEM.
  std::string SetApple(const std::string& issuer = "issuer-1", const std::string& key_id = "KEY123ABCD") {
    std::string pem = ECKeyPEM();
    v1::PublishCredentialSet req;
    req.mutable_apple()->set_issuer_id(issuer);
    req.mutable_apple()->set_key_id(key_id);
    req.mutable_apple()->set_p8_pem(pem);
    auto st = m->SetCredential(req);
    EXPECT_TRUE(st.has_value()) << (st ? "" : st.error().message());
    return pem;
  }
};

}  // namespace quenlor::publish::coretest
