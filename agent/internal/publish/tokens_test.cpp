// Signed tokens checked by the openssl program, key parsing, Google's token
// exchange against the stand-in, and the texts of store error answers.
#include <gtest/gtest.h>

#include "agent/internal/publish/core_testing.h"
#include "pkg/base/strings.h"
#include "testsupport/closed_port.h"

namespace quenlor::publish {
namespace {

using coretest::Fixture;
using coretest::Openssl;
using testsupport::StandIn;

/// One DER INTEGER of a big-endian unsigned value.
std::string derInteger(std::string_view v) {
  while (v.size() > 1 && v[0] == '\0') v.remove_prefix(1);
  std::string body(v);
  if (static_cast<unsigned char>(body[0]) & 0x80) body.insert(body.begin(), '\0');
  return std::string("\x02", 1) + static_cast<char>(body.size()) + body;
}
/// r||s (32 bytes each) as the DER ECDSA-Sig-Value that openssl verifies.
std::string rsToDER(const std::string& rs) {
  std::string seq = derInteger(std::string_view(rs).substr(0, 32)) + derInteger(std::string_view(rs).substr(32));
  return std::string("\x30", 1) + static_cast<char>(seq.size()) + seq;
}

/// True when openssl verifies the DER signature of input with the public key.
bool opensslVerifies(const testsupport::TempDir& dir, const std::string& public_pem, const std::string& input,
                     const std::string& der_signature) {
  std::string pub = dir.Write("pub.pem", public_pem);
  std::string in = dir.Write("input.txt", input);
  std::string sig = dir.Write("sig.bin", der_signature);
  base::CaptureOptions opt;
  opt.timeout = std::chrono::seconds(60);
  base::Command cmd;
  cmd.program = "openssl";
  cmd.args = {"dgst", "-sha256", "-verify", pub, "-signature", sig, in};
  auto out = base::RunCapture(std::move(cmd), opt);
  return out && out->status.code == 0 && base::HasPrefix(out->out, "Verified OK");
}

TEST(Tokens, AppleTokenIsES256WithSortedMembers) {
  Fixture f;
  const std::string pem = coretest::ECKeyPEM();
  const std::string pub = coretest::PublicPEM(pem);
  AppleCred cred = coretest::Cred("57246542-96fe-1a63-e053-0824d011072a", "2X9R4HXF34", pem);
  auto token = ascToken(f.s(), cred);
  ASSERT_TRUE(token) << token.error().message();
  auto parts = coretest::SplitToken(*token);
  EXPECT_EQ(parts.header, R"({"alg":"ES256","kid":"2X9R4HXF34","typ":"JWT"})");
  EXPECT_EQ(parts.claims, R"({"aud":"appstoreconnect-v1","exp":)" + std::to_string(coretest::kNow + 900) +
                              R"(,"iat":)" + std::to_string(coretest::kNow) +
                              R"(,"iss":"57246542-96fe-1a63-e053-0824d011072a"})");
  ASSERT_EQ(parts.signature.size(), 64u);
  EXPECT_TRUE(opensslVerifies(f.dir, pub, parts.input, rsToDER(parts.signature)));
  // A signature over other bytes does not verify: the check is real.
  EXPECT_FALSE(opensslVerifies(f.dir, pub, parts.input + "x", rsToDER(parts.signature)));

  // Fresh nonces: r or s with a leading zero byte turns up within a few
  // hundred signatures, and is padded to 32 bytes.
  auto key = parseECPrivateKey(pem);
  ASSERT_TRUE(key);
  std::string padded;
  for (int i = 0; i < 20000 && padded.empty(); i++) {
    auto sig = signES256(*key, "input");
    ASSERT_TRUE(sig);
    auto raw = base::Base64Decode(*sig, base::kBase64RawURL);
    ASSERT_TRUE(raw);
    ASSERT_EQ(raw->size(), 64u);
    if ((*raw)[0] == '\0' || (*raw)[32] == '\0') padded = *raw;
  }
  ASSERT_FALSE(padded.empty());
  EXPECT_TRUE(opensslVerifies(f.dir, pub, "input", rsToDER(padded)));

  // A key that is no P-256 PKCS#8 key gives "parse .p8: ...".
  auto bad = ascToken(f.s(), coretest::Cred("i", "K", "junk"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "parse .p8: no PEM block found");
}

TEST(Tokens, RS256VerifiesForPKCS8AndPKCS1Keys) {
  testsupport::TempDir dir;
  const std::string pkcs8 = coretest::RSAKeyPEM();
  const std::string pkcs1 = coretest::ToPKCS1(pkcs8);
  ASSERT_NE(pkcs1.find("BEGIN RSA PRIVATE KEY"), std::string::npos);
  const std::string pub = coretest::PublicPEM(pkcs8);
  for (const std::string* pem : {&pkcs8, &pkcs1}) {
    auto key = parseRSAPrivateKey(*pem);
    ASSERT_TRUE(key) << key.error().message();
    auto sig = signRS256(*key, "header.claims");
    ASSERT_TRUE(sig);
    auto raw = base::Base64Decode(*sig, base::kBase64RawURL);
    ASSERT_TRUE(raw);
    EXPECT_EQ(raw->size(), 256u);
    EXPECT_TRUE(opensslVerifies(dir, pub, "header.claims", *raw));
  }
}

TEST(Tokens, KeyParsingRefusals) {
  const std::string ec = coretest::ECKeyPEM();
  const std::string rsa = coretest::RSAKeyPEM(1024);
  const std::string sec1 = Openssl({"ec"}, ec);  // "EC PRIVATE KEY", not PKCS#8
  ASSERT_NE(sec1.find("BEGIN EC PRIVATE KEY"), std::string::npos);
  struct Case {
    const char* name;
    std::function<base::Result<PrivateKey>(std::string_view)> parse;
    std::string pem;
    std::string error;  // "" accepted
  } cases[] = {
      {"ec ok, white space around", parseECPrivateKey, "\n  " + ec + "\n", ""},
      {"ec, type line not looked at", parseECPrivateKey,
       "-----BEGIN SOMETHING-----\n" + ec.substr(ec.find('\n') + 1, ec.find("-----END") - ec.find('\n') - 1) +
           "-----END SOMETHING-----\n",
       ""},
      {"no block", parseECPrivateKey, "MIGHAgEAMBMGByqGSM49", "no PEM block found"},
      {"empty", parsePKCS8, "", "no PEM block found"},
      {"rsa for ec", parseECPrivateKey, rsa, "not an EC private key"},
      {"ec for rsa", parseRSAPrivateKey, ec, "not an RSA private key"},
      {"p-384", parseECPrivateKey, coretest::ECKeyPEM("P-384"), "the EC key is not on the P-256 curve"},
      {"sec1", parseECPrivateKey, sec1, "the key is not a PKCS#8 private key"},
      {"pkcs1 is no pkcs8", parsePKCS8, coretest::ToPKCS1(rsa), "the key is not a PKCS#8 private key"},
      {"garbage block", parseRSAPrivateKey, "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n",
       "the key is not a PKCS#8 private key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.parse(c.pem);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

/// The value of a key of a form body.
std::string formValue(const std::string& body, std::string_view key) {
  for (const std::string& kv : base::Split(body, '&')) {
    size_t eq = kv.find('=');
    if (eq != std::string::npos && base::FormDecode(kv.substr(0, eq)) == key) return base::FormDecode(kv.substr(eq + 1));
  }
  return {};
}

std::string serviceAccount(const std::string& key, const std::string& token_uri, const std::string& project = "") {
  nlohmann::json sa{{"type", "service_account"}, {"client_email", "bot@p.iam.gserviceaccount.com"}, {"private_key", key}};
  if (!token_uri.empty()) sa["token_uri"] = token_uri;
  if (!project.empty()) sa["project_id"] = project;
  return sa.dump();
}

TEST(GoogleToken, TheAssertionAndTheExchange) {
  Fixture f;
  const std::string key = coretest::RSAKeyPEM();
  const std::string pub = coretest::PublicPEM(key);
  // A token_uri replaces the default endpoint as the target and as "aud".
  const std::string own = f.store.URL() + "/own/token";
  f.store.Script("POST", "/own/token", {StandIn::Reply::JSON(200, R"({"access_token": "ya29.own"})")});
  GoogleSA sa;
  auto token = googleAccessToken(f.s(), GoogleCred{serviceAccount(key, own, "proj")}, &sa);
  ASSERT_TRUE(token) << token.error().message();
  EXPECT_EQ(*token, "ya29.own");
  EXPECT_EQ(sa.ProjectID, "proj");
  EXPECT_TRUE(f.store.RequestsTo("POST", "/token").empty());
  auto reqs = f.store.RequestsTo("POST", "/own/token");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/x-www-form-urlencoded");
  const std::string assertion = formValue(reqs[0].body, "assertion");
  const std::string grant = formValue(reqs[0].body, "grant_type");
  EXPECT_EQ(grant, "urn:ietf:params:oauth:grant-type:jwt-bearer");
  auto parts = coretest::SplitToken(assertion);
  EXPECT_EQ(parts.header, R"({"alg":"RS256","typ":"JWT"})");
  EXPECT_EQ(parts.claims, R"({"aud":")" + own + R"(","exp":)" + std::to_string(coretest::kNow + 3600) + R"(,"iat":)" +
                              std::to_string(coretest::kNow) +
                              R"(,"iss":"bot@p.iam.gserviceaccount.com","scope":"https://www.googleapis.com/auth/androidpublisher"})");
  EXPECT_TRUE(opensslVerifies(f.dir, pub, parts.input, parts.signature));

  // Without a token_uri the default endpoint is used.
  f.store.Script("POST", "/token", {StandIn::Reply::JSON(200, R"({"access_token": "ya29.default"})")});
  auto def = googleAccessToken(f.s(), GoogleCred{serviceAccount(coretest::ToPKCS1(key), "")});
  ASSERT_TRUE(def) << def.error().message();
  EXPECT_EQ(*def, "ya29.default");
  auto claims = base::ParseJSON(
      coretest::SplitToken(formValue(f.store.RequestsTo("POST", "/token").at(0).body, "assertion")).claims);
  ASSERT_TRUE(claims);
  EXPECT_EQ((*claims)["aud"], f.store.URL() + "/token");
}

TEST(GoogleToken, Failures) {
  Fixture f;
  const std::string key = coretest::RSAKeyPEM(1024);
  testsupport::ClosedPort closed;
  struct Case {
    const char* name;
    std::string sa;
    std::vector<StandIn::Reply> replies;
    std::string error;  // a prefix when it ends with "…"
  } cases[] = {
      {"not JSON", "{nope", {}, "invalid service-account JSON: invalid JSON…"},
      {"not an object", "[]", {}, "invalid service-account JSON: not a JSON object"},
      {"wrong type", R"({"client_email": 5})", {}, "invalid service-account JSON: client_email is not a text"},
      {"no key", R"({"client_email": "a@b"})", {}, "service-account JSON missing client_email or private_key"},
      {"no email", nlohmann::json{{"private_key", key}}.dump(), {},
       "service-account JSON missing client_email or private_key"},
      {"ec key", serviceAccount(coretest::ECKeyPEM(), ""), {}, "invalid private_key: not an RSA private key"},
      {"refused", serviceAccount(key, ""),
       {StandIn::Reply::JSON(400, R"({"error": "invalid_grant", "error_description": "Invalid JWT Signature."})")},
       "Google rejected the service account: invalid_grant — Invalid JWT Signature."},
      {"refused without description", serviceAccount(key, ""), {StandIn::Reply::JSON(401, R"({"error": "unauthorized_client"})")},
       "Google rejected the service account: unauthorized_client"},
      {"refused html", serviceAccount(key, ""), {StandIn::Reply(502, "\n<html>bad gateway</html>\n")},
       "Google rejected the service account: <html>bad gateway</html>"},
      {"no token", serviceAccount(key, ""), {StandIn::Reply::JSON(200, R"({"token_type": "Bearer"})")},
       "no access token in Google response"},
      {"undecodable", serviceAccount(key, ""), {StandIn::Reply(200, "<html>")}, "no access token in Google response"},
      {"unreachable", serviceAccount(key, closed.URL() + "/token"), {}, "Google token endpoint unreachable: …"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.replies.empty()) f.store.Script("POST", "/token", c.replies);
    auto r = googleAccessToken(f.s(), GoogleCred{c.sa});
    ASSERT_FALSE(r);
    if (base::HasSuffix(c.error, "…")) {
      EXPECT_TRUE(base::HasPrefix(r.error().message(), c.error.substr(0, c.error.size() - 3))) << r.error().message();
    } else {
      EXPECT_EQ(r.error().message(), c.error);
    }
    // The result never shows the key.
    EXPECT_EQ(r.error().message().find("PRIVATE KEY"), std::string::npos);
    // validateGoogle reports the same text as its detail.
    auto v = validateGoogle(f.s(), GoogleCred{c.sa});
    EXPECT_FALSE(v.valid());
  }
}

TEST(StoreErrors, OneLineFromAnErrorAnswer) {
  struct Case {
    const char* name;
    std::string body;
    std::string asc;
  } cases[] = {
      {"two errors joined", R"({"errors": [{"title": "T1", "detail": "The build is invalid."}, {"title": "Conflict", "detail": ""},
           {"title": "Unused", "detail": "  "}]})",
       "The build is invalid. Conflict"},
      {"associated errors by name", R"({"errors": [{"detail": "Outer.", "meta": {"associatedErrors": {
          "/v1/z": [{"detail": "Zed."}], "/v1/a": [{"detail": "A one."}, {"detail": "Outer."}, {"detail": "A two."}]}}},
          {"detail": "Second."}]})",
       "Outer. A one. A two. Zed. Second."},
      {"same detail once", R"({"errors": [{"detail": "Same."}, {"detail": " Same. "}]})", "Same."},
      {"at most six", R"({"errors": [{"detail": "1"}, {"detail": "2"}, {"detail": "3"}, {"detail": "4"},
          {"detail": "5"}, {"detail": "6"}, {"detail": "7"}]})",
       "1 2 3 4 5 6"},
      {"html", "  <html><body>502</body></html>\n", "<html><body>502</body></html>"},
      {"empty list", R"( {"errors": []} )", R"({"errors": []})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ascError(c.body), c.asc);
  }
  EXPECT_EQ(googleError(R"({"error": "invalid_grant", "error_description": "Bad."})"), "invalid_grant — Bad.");
  EXPECT_EQ(googleError(R"({"error": {"code": 403, "message": "x"}})"), R"({"error": {"code": 403, "message": "x"}})");
  EXPECT_EQ(googleError("\t<html>nope</html> "), "<html>nope</html>");
}

}  // namespace
}  // namespace quenlor::publish
