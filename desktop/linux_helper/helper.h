// The Linux update helper: whether this is a deb or rpm install from the
// maker's package repository, the version its package manager installed,
// whether the maker's update helper may run through sudo without a password,
// and running it. On every other build nothing here holds and nothing runs.
// Depends on base and the context's version functions.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/stop.h"

namespace quenlor::desktop::linux_helper {

/// The package format the running build was made for.
enum class BundleType { kDeb, kRpm, kAppImage, kMsi, kNsis, kUnknown };
/// "deb", "rpm", "appimage", "msi", "nsis", "unknown".
std::string_view BundleTypeName(BundleType b);
/// The type of that name (any case); unknown for anything else.
BundleType ParseBundleType(std::string_view name);
/// The build's type: QUENLOR_BUNDLE_TYPE given at build time, else unknown.
BundleType BuildBundleType();

inline constexpr const char *kHelperPath =
    "/usr/lib/quenlor/quenlor-update-helper";

/// Where the helper's files are (tests point them into a folder of theirs).
struct Paths {
  std::string deb_sources = "/etc/apt/sources.list.d/quenlor.sources";
  std::string rpm_repo = "/etc/yum.repos.d/quenlor.repo";
  std::string helper = kHelperPath;
  /// sudo, dpkg-query and rpm are looked up on PATH.
  std::string sudo = "sudo";
};

/// Thread-safe.
class Helper {
public:
  struct Deps {
    BundleType bundle = BundleType::kUnknown;
    /// The running application's version.
    std::string version;
    Paths paths;
    /// The application's exit: a command still running then is ended.
    const base::Stop *stop = nullptr;
  };
  explicit Helper(Deps deps);

  BundleType bundle() const { return deps_.bundle; }
  const Paths &paths() const { return deps_.paths; }

  /// The command that prints the installed package's version, for a deb or
  /// rpm build whose repository file exists; none otherwise.
  std::optional<std::vector<std::string>> PackageOrigin() const;
  /// The version the command prints, when it is a semantic version greater
  /// than the running one; none on every failure. Blocking.
  std::optional<std::string>
  InstalledPackageVersion(const std::vector<std::string> &command) const;
  /// Whether the helper may run without a password ("sudo -n -l <helper>"),
  /// worked out once; concurrent first callers wait for that one answer.
  bool Allowed();
  /// Runs "sudo -n <helper> <args...>": its trimmed output, or the last
  /// non-blank line of its error output (cut to 200 characters; "failed"
  /// when there is none), or the system's error when it can't start.
  /// Blocking.
  base::Result<std::string> Run(const std::vector<std::string> &args) const;

private:
  Deps deps_;
  std::once_flag allowed_once_;
  bool allowed_ = false;
};

} // namespace quenlor::desktop::linux_helper
