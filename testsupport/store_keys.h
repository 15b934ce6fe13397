// Keys and images for the publishing tests, made with the `openssl`
// program (and libpng) in a folder the test gives.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quenlor::testsupport {

/// An App Store Connect API key: a P-256 private key as PKCS#8
/// ("PRIVATE KEY") PEM in <dir>/AuthKey_<keyId>.p8.
struct AscKeyFile {
  std::string keyId{};
  std::string path{};
  std::string pem{};
};
AscKeyFile MakeAscKey(const std::string& dir, const std::string& key_id);

/// A Google service-account JSON text with an RSA 2048 key.
struct ServiceAccountOptions {
  std::string clientEmail = "publisher@quenlor-test.iam.gserviceaccount.com";
  std::string projectId = "quenlor-test";
  std::string tokenUri{};  ///< StoreStandIn::TokenURL() usually; omitted when ""
  bool pkcs1 = false;      ///< "RSA PRIVATE KEY" instead of PKCS#8 "PRIVATE KEY"
};
struct ServiceAccount {
  std::string json{};  ///< the whole service-account JSON text
  std::string clientEmail{};
  std::string privateKeyPem{};
};
ServiceAccount MakeServiceAccount(const std::string& dir, const ServiceAccountOptions& options = {});

/// An Android upload keystore (PKCS#12, RSA 2048, self-signed) in
/// <dir>/upload.p12; the key password is the store password.
struct UploadKeystore {
  std::string path{};
  std::string alias{};
  std::string storePassword{};
  std::string bytes{};  ///< the file's content
};
UploadKeystore MakeUploadKeystore(const std::string& dir, const std::string& alias = "upload",
                                  const std::string& store_password = "store-pass-1");

/// Writes a PNG of width x height (8 bits a sample). colour_type: 2 (RGB),
/// 6 (RGBA), 4 (grey and alpha) or 3 (palette). transparent: the top left
/// corner is see-through; for type 3 that comes from a tRNS chunk, for 4
/// and 6 from the alpha channel (which they carry either way); ignored for 2.
void WritePNG(const std::string& path, uint32_t width, uint32_t height, int colour_type = 2, bool transparent = false);

}  // namespace quenlor::testsupport
