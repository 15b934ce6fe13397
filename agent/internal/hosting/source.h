// Source sharing: each production deploy of a home-screen app uploads a copy
// of the project's code, which the service keeps for people who make their
// own copy of the app.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/internal/hosting/deployfile.h"
#include "agent/internal/hosting/hosting.h"
#include "pkg/base/error.h"
#include "pkg/base/stop.h"

namespace quenlor::hosting {

/// Packs (with pack) and uploads the copy; gives a warning for the deploy's
/// report, or "" (success gives none). Never fails the deploy.
std::string ShareSource(const base::Stop& stop, const Options& opts, const TarPacker& pack, const EventFunc& emit);

/// Whether a relative path is never shared (keys, credentials, local state).
bool SourceExcluded(std::string_view rel);

/// The kind of the error of a copy over the size limits ("source too big").
inline constexpr std::string_view kSourceTooBigKind = "hosting.source_too_big";

struct CopiesAllowedResult {
  bool allowed = false;
  bool known = false;  ///< the listing was readable
};
CopiesAllowedResult CopiesAllowed(const base::Stop& stop, const Options& opts);

/// The packed copy of a project's code.
struct SourceResult {
  TarGz gz;
  int files = 0;
  uint64_t bytes = 0;                ///< the files' total before compression
  std::vector<std::string> skipped;  ///< over 5 MiB, in path order
};
base::Result<SourceResult> PackageSource(const std::string& dir, const TarPacker& pack);

/// The candidate paths: git's list, else a walk of the folder.
base::Result<std::vector<std::string>> SourceFileList(const std::string& dir);
/// Tracked and not-ignored untracked files; nullopt when git can't list them.
std::optional<std::vector<std::string>> GitSourceFiles(const std::string& dir);

/// The bytes of quenlor.json to share (without the recorded website), or
/// nullopt when the file is not to be shared.
std::optional<std::string> StripHostingSite(std::string_view data);

/// The service's answer to an upload.
struct SourceUpload {
  int64_t files = 0;                 ///< the number of files the service took
  std::string code;                  ///< the refusal's code
  std::vector<std::string> flagged;  ///< the files the service flagged
  std::optional<base::Error> error;  ///< set on a refusal or a failed request
};
SourceUpload UploadSource(const base::Stop& stop, const Options& opts, const TarGz& archive);

/// "a, b, c" — at most five names, then " and %d more".
std::string ListFiles(const std::vector<std::string>& names);

}  // namespace quenlor::hosting
