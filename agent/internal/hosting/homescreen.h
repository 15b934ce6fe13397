// Home-screen web apps: the manifest, icons, tags and add-to-home-screen
// script added to the package of a site deployed under an app address.
#pragma once

#include <string>
#include <vector>

#include "agent/internal/hosting/deployfile.h"
#include "pkg/base/error.h"

namespace quenlor::hosting {

struct HomeScreenBits {
  std::vector<DeployFile> files;  ///< the package's new list
  std::string appName;
  std::vector<std::string> warnings;
};
/// The static package with the home-screen bits added. Fails when the
/// icons it needs cannot be drawn.
base::Result<HomeScreenBits> AddHomeScreenBits(const std::string& projectPath, std::vector<DeployFile> files);

struct HomeScreenAssets {
  std::vector<DeployFile> added;  ///< files to append (names below "assets/")
  std::string appName;
};
/// For a server-rendered package: the assets given with "assets/" removed.
/// Fails when the icons cannot be drawn.
base::Result<HomeScreenAssets> AddHomeScreenAssets(const std::string& projectPath,
                                                   const std::vector<DeployFile>& assets);

}  // namespace quenlor::hosting
