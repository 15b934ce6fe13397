#include "testsupport/store_keys.h"

#include <png.h>

#include <chrono>
#include <stdexcept>

#include "pkg/base/file.h"
#include "pkg/base/json.h"
#include "pkg/base/process.h"
#include "pkg/base/random.h"

namespace quenlor::testsupport {
namespace {

// Runs the openssl program; a failure throws with its output, which holds
// no key (keys go to files).
void OpenSSL(std::vector<std::string> args) {
  std::string what = "openssl " + args.front();
  base::Command cmd;
  cmd.program = "openssl";
  cmd.args = std::move(args);
  auto out = base::RunCapture(std::move(cmd), std::chrono::seconds(60));
  if (!out) throw std::runtime_error(what + ": " + out.error().message());
  if (!out->status.ok()) throw std::runtime_error(what + " failed: " + out->err);
}

std::string Read(const std::string& path) {
  auto data = base::ReadFile(path);
  if (!data) throw std::runtime_error("read " + path + ": " + data.error().message());
  return *data;
}

}  // namespace

AscKeyFile MakeAscKey(const std::string& dir, const std::string& key_id) {
  AscKeyFile key{key_id, base::JoinPath(dir, "AuthKey_" + key_id + ".p8"), ""};
  // genpkey writes PKCS#8 ("PRIVATE KEY"), the form App Store Connect hands out.
  OpenSSL({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", key.path});
  key.pem = Read(key.path);
  return key;
}

ServiceAccount MakeServiceAccount(const std::string& dir, const ServiceAccountOptions& options) {
  std::string pem_path = base::JoinPath(dir, "sa-" + options.clientEmail + ".pem");
  OpenSSL({"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", pem_path});
  if (options.pkcs1) OpenSSL({"rsa", "-in", pem_path, "-traditional", "-out", pem_path});
  ServiceAccount sa{"", options.clientEmail, Read(pem_path)};
  nlohmann::ordered_json j = {
      {"type", "service_account"},
      {"project_id", options.projectId},
      {"private_key_id", base::RandomHex(20).value_or("0123456789abcdef0123456789abcdef01234567")},
      {"private_key", sa.privateKeyPem},
      {"client_email", options.clientEmail},
      {"client_id", "104729000000000000001"},
      {"auth_uri", "https://accounts.google.com/o/oauth2/auth"},
  };
  if (!options.tokenUri.empty()) j["token_uri"] = options.tokenUri;
  sa.json = base::EncodeJSON(j, {.escape_html = false, .indent = 2});
  return sa;
}

UploadKeystore MakeUploadKeystore(const std::string& dir, const std::string& alias, const std::string& store_password) {
  UploadKeystore ks{base::JoinPath(dir, "upload.p12"), alias, store_password, ""};
  std::string key = base::JoinPath(dir, "upload-key.pem"), cert = base::JoinPath(dir, "upload-cert.pem");
  OpenSSL({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert, "-days", "3650", "-subj",
           "/CN=Quenlor Test Upload"});
  OpenSSL({"pkcs12", "-export", "-inkey", key, "-in", cert, "-name", alias, "-out", ks.path, "-passout",
           "pass:" + store_password});
  std::remove(key.c_str());
  std::remove(cert.c_str());
  ks.bytes = Read(ks.path);
  return ks;
}

void WritePNG(const std::string& path, uint32_t width, uint32_t height, int colour_type, bool transparent) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = width;
  image.height = height;
  std::vector<png_byte> pixels, colormap;
  size_t channels = 0;
  switch (colour_type) {
    case 2:
      image.format = PNG_FORMAT_RGB;
      channels = 3;
      break;
    case 6:
      image.format = PNG_FORMAT_RGBA;
      channels = 4;
      break;
    case 4:
      image.format = PNG_FORMAT_GA;
      channels = 2;
      break;
    case 3:
      // A palette of two entries; the second is see-through when asked (a tRNS chunk).
      image.format = PNG_FORMAT_RGB_COLORMAP;
      if (transparent) image.format = PNG_FORMAT_RGBA_COLORMAP;
      image.colormap_entries = 2;
      colormap = transparent ? std::vector<png_byte>{200, 40, 40, 255, 40, 40, 200, 0}
                             : std::vector<png_byte>{200, 40, 40, 40, 40, 200};
      channels = 1;
      break;
    default:
      throw std::invalid_argument("WritePNG: colour type " + std::to_string(colour_type));
  }
  pixels.resize(static_cast<size_t>(width) * height * channels);
  for (uint32_t y = 0; y < height; y++)
    for (uint32_t x = 0; x < width; x++) {
      png_byte* p = &pixels[(static_cast<size_t>(y) * width + x) * channels];
      bool corner = x < width / 4 && y < height / 4;  // the see-through part
      if (colour_type == 3) {
        p[0] = corner ? 1 : 0;
        continue;
      }
      for (size_t c = 0; c < channels; c++) p[c] = static_cast<png_byte>((x * 7 + y * 3 + c * 50) & 0xff);
      if (colour_type == 6 || colour_type == 4) p[channels - 1] = transparent && corner ? 0 : 255;
    }
  png_alloc_size_t size = 0;
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0,
                                 colormap.empty() ? nullptr : colormap.data()))
    throw std::runtime_error(std::string("WritePNG: ") + image.message);
  std::string out(size, '\0');
  if (!png_image_write_to_memory(&image, out.data(), &size, 0, pixels.data(), 0,
                                 colormap.empty() ? nullptr : colormap.data()))
    throw std::runtime_error(std::string("WritePNG: ") + image.message);
  out.resize(size);
  if (auto st = base::WriteFileAtomic(path, out, 0644); !st)
    throw std::runtime_error("WritePNG " + path + ": " + st.error().message());
}

}  // namespace quenlor::testsupport
