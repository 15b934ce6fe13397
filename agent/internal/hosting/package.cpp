#include "agent/internal/hosting/package.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <set>

#include "agent/internal/hosting/filter.h"
#include "pkg/base/file.h"
#include "pkg/base/format.h"
#include "pkg/base/json.h"
#include "pkg/base/strings.h"
#include "pkg/safepath/safepath.h"

namespace quenlor::hosting {

namespace {

constexpr uint64_t kMaxAsset = 26214400;

constexpr std::array<std::string_view, 5> kNotAssets = {"_worker.js", "_routes.json", "_headers", "_redirects",
                                                        ".assetsignore"};
constexpr std::array<std::string_view, 4> kModuleExts = {".js", ".mjs", ".cjs", ".wasm"};

/// The path with every symbolic link resolved; nullopt when it can't be.
std::optional<std::string> Resolve(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return std::nullopt;
  return std::string(buf);
}

/// The extension: from the last "." after the last "/", or "".
std::string_view Ext(std::string_view name) {
  size_t slash = name.rfind('/');
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
  return name.substr(dot);
}

bool SkippedDir(std::string_view name) {
  return std::find(kSkipDirs.begin(), kSkipDirs.end(), name) != kSkipDirs.end();
}

class TreeReader {
 public:
  TreeReader(const std::string& root, const TreeLimits& limits) : root_(root), limits_(limits) {}

  base::Status Walk(const std::string& dir, const std::string& rel) {
    auto names = base::ReadNames(dir);
    if (!names) return base::Fail(names.error());
    for (const auto& n : *names) {
      std::string path = base::JoinPath(dir, n);
      std::string name = rel.empty() ? n : rel + "/" + n;
      struct stat st{};
      if (::lstat(path.c_str(), &st) != 0) return base::Fail(base::PathError("lstat", path, errno));
      if (S_ISDIR(st.st_mode)) {
        if (SkippedDir(n)) continue;
        if (auto s = Walk(path, name); !s) return s;
        continue;
      }
      std::string diskPath = path;
      if (S_ISLNK(st.st_mode)) {
        std::string target;
        if (!LinkAllowed(root_, path, &target)) continue;
        if (!target.empty()) diskPath = target;
        if (::stat(diskPath.c_str(), &st) != 0) return base::Fail(base::PathError("stat", path, errno));
      }
      // Pipes, sockets and devices have no content to publish (and reading a
      // pipe would wait for a writer).
      if (!S_ISREG(st.st_mode)) continue;
      if (auto s = Add(std::move(name), std::move(diskPath), static_cast<uint64_t>(st.st_size)); !s) return s;
    }
    return {};
  }

  std::vector<DeployFile> Take() { return std::move(files_); }

 private:
  base::Status Add(std::string name, std::string diskPath, uint64_t size) {
    if (size > limits_.maxFile)
      return base::Fail(base::Errorf("%q is too large (%d bytes; max %d)", name, size, limits_.maxFile));
    if (files_.size() >= limits_.maxFiles) return base::Fail(base::Errorf("too many files (> %d)", limits_.maxFiles));
    if (size + total_ > limits_.maxTotal)
      return base::Fail(base::Errorf("site is too large (> %d bytes)", limits_.maxTotal));
    total_ += size;
    files_.push_back(DeployFile::OnDisk(std::move(name), std::move(diskPath), size));
    return {};
  }

  const std::string& root_;
  const TreeLimits& limits_;
  std::vector<DeployFile> files_;
  uint64_t total_ = 0;
};

/// The publish filter for a folder: the project's .gitignore rules apply
/// only when the folder is the project folder itself.
PublishFilter FilterFor(const std::string& projectPath, const std::string& base, bool* root) {
  *root = safepath::Clean(base) == safepath::Clean(projectPath);
  std::string gitignore;
  if (*root) {
    if (auto t = base::ReadFile(base::JoinPath(projectPath, ".gitignore"))) gitignore = std::move(*t);
  }
  return NewPublishFilter(*root, gitignore);
}

}  // namespace

base::Result<std::string> OutputBase(const std::string& projectPath, const std::string& outputDir) {
  std::string_view dir = outputDir;
  std::string joined;
  if (dir.empty() || dir == "." || dir == "./") {
    joined = projectPath;
  } else {
    if (dir.starts_with("./")) dir.remove_prefix(2);
    while (!dir.empty() && dir.back() == '/') dir.remove_suffix(1);
    joined = safepath::Clean(base::JoinPath(projectPath, dir));
  }
  if (!safepath::RelInside(projectPath, joined))
    return base::Fail(
        base::Errorf("the website's folder %q is outside the project; it must be a folder inside it", outputDir));
  auto realJoined = Resolve(joined);
  auto realProject = Resolve(projectPath);
  if (realJoined && realProject && !safepath::RelInside(*realProject, *realJoined))
    return base::Fail(
        base::Errorf("the website's folder %q links outside the project; it must be a folder inside it", outputDir));
  return joined;
}

base::Result<std::vector<DeployFile>> ReadTree(const std::string& dir, const TreeLimits& limits) {
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0) return base::Fail(base::PathError("stat", dir, errno));
  if (!S_ISDIR(st.st_mode)) return base::Fail(base::Errorf("%s is not a folder", dir));
  TreeReader reader(dir, limits);
  if (auto s = reader.Walk(dir, ""); !s) return base::Fail(s.error());
  auto files = reader.Take();
  SortDeployFiles(files);
  return files;
}

base::Status CheckAssetSizes(const std::vector<DeployFile>& files) {
  for (const auto& f : files) {
    if (f.size <= kMaxAsset) continue;
    char mb[32];
    std::snprintf(mb, sizeof mb, "%.1f", static_cast<double>(f.size) / 1048576.0);
    return base::Fail(base::Errorf(
        "%q is %s MB — Cloudflare caps hosted static assets at 25 MiB per file (fixed on all plans). Host large "
        "files on object storage (e.g. R2) and link to them instead",
        f.name, std::string(mb)));
  }
  return {};
}

base::Result<StaticPackage> PackageStatic(const std::string& projectPath, const std::string& outputDir,
                                          const std::string& cdnHost) {
  auto base = OutputBase(projectPath, outputDir);
  if (!base) return base::Fail(base.error());
  bool root = false;
  PublishFilter filter = FilterFor(projectPath, *base, &root);
  auto part = PartitionStatic(*base, !cdnHost.empty(), filter);
  if (!part) return base::Fail(part.error());
  StaticPackage pkg;
  pkg.files = std::move(part->assets);
  pkg.large = std::move(part->large);
  if (root) DropGitIgnored(projectPath, pkg.files, pkg.large);
  if (pkg.files.empty() && pkg.large.empty())
    return base::Fail(base::Errorf("no files found in the build output (%s). Did the build succeed?", *base));
  for (auto& lf : pkg.large) {
    auto sum = HashFile(lf.diskPath);
    if (!sum) return base::Fail(base::Errorf("hashing %s: %w", lf.name, sum.error()));
    lf.sha256 = std::move(*sum);
    lf.contentType = LargeFileContentType(lf.name);
    lf.cdnURL = "https://" + cdnHost + "/lg/" + lf.sha256;
  }
  if (auto s = RewriteLargeFileURLs(pkg.files, pkg.large); !s) return base::Fail(s.error());
  pkg.warnings = ScanForExposedSecrets(pkg.files);
  return pkg;
}

std::vector<DeployFile> WorkerModules(std::vector<DeployFile> files, const SSRSpec& spec) {
  std::string assetsPrefix;
  if (!spec.AssetsDir.empty()) {
    auto rel = safepath::Rel(spec.WorkerDir, spec.AssetsDir);
    if (rel && *rel != "." && !rel->starts_with("..")) assetsPrefix = *rel + "/";
  }
  std::erase_if(files, [&](const DeployFile& f) {
    if (!assetsPrefix.empty() && f.name.starts_with(assetsPrefix)) return true;
    std::string ext = base::ToLower(Ext(f.name));
    return std::find(kModuleExts.begin(), kModuleExts.end(), ext) == kModuleExts.end();
  });
  return files;
}

std::optional<std::string> FindMainModule(const std::vector<DeployFile>& modules, const std::string& mainModule) {
  std::string_view ext = Ext(mainModule);
  std::string alt = mainModule.substr(0, mainModule.size() - ext.size()) + ".mjs";
  std::optional<std::string> found;
  for (const auto& m : modules) {
    if (m.name == mainModule) return m.name;
    if (!found && m.name == alt) found = m.name;
  }
  return found;
}

std::vector<DeployFile> PublicAssets(std::vector<DeployFile> files) {
  std::erase_if(files, [](const DeployFile& f) {
    std::string_view first = std::string_view(f.name).substr(0, f.name.find('/'));
    return std::find(kNotAssets.begin(), kNotAssets.end(), first) != kNotAssets.end();
  });
  return files;
}

std::vector<DeployFile> AssembleSSR(const std::vector<DeployFile>& modules, const std::vector<DeployFile>& assets,
                                    const std::string& mainModule, const std::vector<std::string>& compatFlags) {
  nlohmann::json meta = nlohmann::json::object();
  meta["compatibility_date"] = std::string(kCompatDate);
  meta["compatibility_flags"] = compatFlags.empty() ? nlohmann::json(nullptr) : nlohmann::json(compatFlags);
  meta["main_module"] = mainModule;
  std::vector<DeployFile> out;
  out.reserve(1 + modules.size() + assets.size());
  out.push_back(DeployFile::InMemory("metadata.json", base::EncodeJSON(meta)));
  auto addAll = [&out](std::vector<DeployFile> files, const std::string& prefix) {
    SortDeployFiles(files);
    for (auto& f : files) {
      f.name = prefix + f.name;
      out.push_back(std::move(f));
    }
  };
  addAll(modules, "worker/");
  addAll(assets, "assets/");
  return out;
}

base::Result<SSRPackage> PackageSSR(const std::string& projectPath, const SSRSpec& spec) {
  auto workerBase = OutputBase(projectPath, spec.WorkerDir);
  if (!workerBase) return base::Fail(workerBase.error());
  auto workerFiles = ReadTree(*workerBase);
  if (!workerFiles) return base::Fail(workerFiles.error());
  auto modules = WorkerModules(std::move(*workerFiles), spec);
  auto mainModule = FindMainModule(modules, spec.MainModule);
  if (!mainModule)
    return base::Fail(base::Errorf("SSR build output %s/ has no %s — did the Cloudflare adapter run? (%s)",
                                   spec.WorkerDir, spec.MainModule, spec.Note));
  std::vector<DeployFile> assets;
  if (!spec.AssetsDir.empty()) {
    auto assetsBase = OutputBase(projectPath, spec.AssetsDir);
    if (!assetsBase) return base::Fail(assetsBase.error());
    auto read = ReadTree(*assetsBase);
    if (!read) return base::Fail(read.error());
    bool root = false;
    PublishFilter filter = FilterFor(projectPath, *assetsBase, &root);
    assets = filter.FilterFiles(PublicAssets(std::move(*read)));
    if (root) {
      std::vector<LargeFile> none;
      DropGitIgnored(projectPath, assets, none);
    }
    if (auto s = CheckAssetSizes(assets); !s) return base::Fail(s.error());
  }
  SSRPackage pkg;
  pkg.warnings = ScanForExposedSecrets(assets);
  pkg.files = AssembleSSR(modules, assets, *mainModule, spec.CompatFlags);
  return pkg;
}

void DropGitIgnored(const std::string& projectPath, std::vector<DeployFile>& files, std::vector<LargeFile>& large) {
  std::vector<std::string> names;
  names.reserve(files.size() + large.size());
  for (const auto& f : files) names.push_back(f.name);
  for (const auto& l : large) names.push_back(l.name);
  auto ignored = GitIgnoredNames(projectPath, names);
  if (!ignored || ignored->empty()) return;
  std::erase_if(files, [&](const DeployFile& f) { return ignored->count(f.name) > 0; });
  std::erase_if(large, [&](const LargeFile& l) { return ignored->count(l.name) > 0; });
}

}  // namespace quenlor::hosting
