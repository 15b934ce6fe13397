#include "testsupport/npm_registry.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <nlohmann/json.hpp>

#include "pkg/base/base64.h"
#include "pkg/base/digest.h"
#include "pkg/base/file.h"
#include "pkg/base/hex.h"
#include "pkg/base/strings.h"
#include "testsupport/toolchain_hosts.h"

namespace quenlor::testsupport {

namespace {

std::string Sha512(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha512(), nullptr);
  return std::string(reinterpret_cast<const char*>(md), n);
}

// The packument path npm asks for: the name with the scope's "/" encoded.
std::string PackumentPath(const std::string& name) {
  std::string p = name;
  if (auto slash = p.find('/'); slash != std::string::npos) p.replace(slash, 1, "%2f");
  return "/" + p;
}

}  // namespace

NpmRegistryStandIn::NpmRegistryStandIn(Package package) : package_(std::move(package)) {
  nlohmann::ordered_json manifest{{"name", package_.name}, {"version", package_.version}};
  if (!package_.bin.empty()) manifest["bin"] = package_.bin;
  dir_.Write("src/package.json", manifest.dump());
  for (const auto& [path, content] : package_.files) dir_.Write("src/" + path, content);
  // npm's tarballs hold the package under one top folder, "package".
  const std::string tgz = dir_.Join("package.tgz");
  if (PackFolder(dir_.Join("src"), tgz, PackFormat::kTarGz, "package").empty()) {
    ADD_FAILURE() << "packing the npm package into " << tgz;
  }
  tarball_ = base::ReadFile(tgz).value_or("");

  const std::string file = base::PathBase(package_.name) + "-" + package_.version + ".tgz";
  const std::string tarball_path = "/tarballs/" + file;
  server_.Route("GET", tarball_path, [this](const StandIn::Request&) {
    return StandIn::Reply(200, tarball_, {{"Content-Type", "application/octet-stream"}});
  });
  server_.Route("GET", PackumentPath(package_.name), [this, tarball_path](const StandIn::Request&) {
    nlohmann::ordered_json v{{"name", package_.name}, {"version", package_.version}};
    if (!package_.bin.empty()) v["bin"] = package_.bin;
    v["dist"] = {{"tarball", server_.URL() + tarball_path},
                 {"shasum", base::HexEncode(base::Sha1(tarball_))},
                 {"integrity", "sha512-" + base::Base64Encode(Sha512(tarball_))}};
    nlohmann::ordered_json doc{
        {"name", package_.name}, {"dist-tags", {{"latest", package_.version}}}, {"versions", {{package_.version, v}}}};
    return StandIn::Reply::JSON(200, doc.dump());
  });
}

std::vector<std::string> NpmRegistryStandIn::RequestedPaths() const {
  std::vector<std::string> out;
  for (const auto& r : server_.Requests()) out.push_back(r.path);
  return out;
}

}  // namespace quenlor::testsupport
