// Turning a build's output into the files of a hosting package: a static
// site (its files, with very large files set aside) or a server-rendered
// site (metadata.json, the Worker's modules and its public assets).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "agent/internal/hosting/deployfile.h"
#include "agent/internal/hosting/hosting.h"
#include "agent/internal/hosting/large.h"
#include "pkg/base/error.h"

namespace quenlor::hosting {

/// Limits of one folder read (fixed; tests may lower them).
struct TreeLimits {
  uint64_t maxFile = 67108864;
  size_t maxFiles = 20000;
  uint64_t maxTotal = 536870912;
};

/// The folder to read for the output folder as the settings give it.
base::Result<std::string> OutputBase(const std::string& projectPath, const std::string& outputDir);

/// The folder's files, sorted by name (content left on disk).
base::Result<std::vector<DeployFile>> ReadTree(const std::string& dir, const TreeLimits& limits = {});

/// An error for the first file above 25 MiB.
base::Status CheckAssetSizes(const std::vector<DeployFile>& files);

struct StaticPackage {
  std::vector<DeployFile> files;
  std::vector<LargeFile> large;  ///< described: digest, content type, CDN address
  std::vector<std::string> warnings;
};
base::Result<StaticPackage> PackageStatic(const std::string& projectPath, const std::string& outputDir,
                                          const std::string& cdnHost);

struct SSRPackage {
  std::vector<DeployFile> files;
  std::vector<std::string> warnings;
};
base::Result<SSRPackage> PackageSSR(const std::string& projectPath, const SSRSpec& spec);

/// The steps of PackageSSR.
/// The Worker's modules among the worker folder's files: nothing under the
/// assets folder when it lies inside the worker folder, and only files with
/// a module extension (.js, .mjs, .cjs, .wasm; any letter case).
std::vector<DeployFile> WorkerModules(std::vector<DeployFile> files, const SSRSpec& spec);
/// The module to run: spec's MainModule, else the same name ending ".mjs";
/// nullopt when neither is among the modules.
std::optional<std::string> FindMainModule(const std::vector<DeployFile>& modules, const std::string& mainModule);
/// The files that are public assets (none of the Worker's own files at the top).
std::vector<DeployFile> PublicAssets(std::vector<DeployFile> files);
/// metadata.json, then "worker/" + each module, then "assets/" + each asset.
std::vector<DeployFile> AssembleSSR(const std::vector<DeployFile>& modules, const std::vector<DeployFile>& assets,
                                    const std::string& mainModule, const std::vector<std::string>& compatFlags);

/// Drops what git ignores in the project from both lists, order kept.
void DropGitIgnored(const std::string& projectPath, std::vector<DeployFile>& files, std::vector<LargeFile>& large);

}  // namespace quenlor::hosting
