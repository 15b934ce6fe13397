// A loopback stand-in of the npm registry for tests: one package with one
// version, its packument and its tarball (made when the stand-in starts) over
// plain HTTP on 127.0.0.1. Point npm at it with NPM_CONFIG_REGISTRY=URL().
#pragma once

#include <map>
#include <string>
#include <vector>

#include "testsupport/standin.h"

namespace quenlor::testsupport {

class NpmRegistryStandIn {
 public:
  struct Package {
    std::string name;     ///< e.g. "@earendil-works/pi-coding-agent"
    std::string version;  ///< e.g. "1.5.2"
    /// Files of the package (paths relative to its folder) besides the
    /// package.json, which is made from name, version and bin.
    std::map<std::string, std::string> files;
    /// package.json's "bin": command name to file.
    std::map<std::string, std::string> bin;
  };

  explicit NpmRegistryStandIn(Package package);

  /// "http://127.0.0.1:<port>/", as npm's registry setting takes it.
  std::string URL() const { return server_.URL() + "/"; }
  /// The paths of the requests received so far, in order.
  std::vector<std::string> RequestedPaths() const;

 private:
  Package package_;
  TempDir dir_;
  std::string tarball_;
  StandIn server_;
};

}  // namespace quenlor::testsupport
