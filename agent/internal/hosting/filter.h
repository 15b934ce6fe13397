// The publish filter (what must never be served from a public website) and
// the exposed-secret scan of what will be.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent/internal/hosting/deployfile.h"

namespace re2 {
class RE2;
}

namespace quenlor::hosting {

/// Folder names never entered, at any depth.
extern const std::vector<std::string> kSkipDirs;
/// Deploy-tool artifacts never published as a top-level entry, file or folder.
extern const std::vector<std::string> kStaticArtifacts;
/// Top-level files not published when the project folder itself is (names
/// compared exactly).
extern const std::vector<std::string> kRootOnlySkips;
/// Extensions (lower case, with the dot) of key and database files.
extern const std::vector<std::string> kSensitiveExts;

/// One rule of a .gitignore.
struct IgnoreRule {
  std::shared_ptr<re2::RE2> re;  ///< anchored at both ends
  bool neg = false;
  bool dirOnly = false;
  bool anchored = false;
};

class PublishFilter {
 public:
  bool root = false;  ///< the published folder is the project folder itself
  std::vector<IgnoreRule> ignore;

  /// Whether the entry (relative path, "/" separators) is excluded.
  bool Skip(std::string_view rel, bool isDir) const;
  /// Whether the file or any folder above it is excluded.
  bool SkipPath(std::string_view rel) const;
  /// The files that SkipPath keeps, in their order.
  std::vector<DeployFile> FilterFiles(std::vector<DeployFile> files) const;
};

/// The filter for one deploy; the rules of gitignoreText only when root.
PublishFilter NewPublishFilter(bool root, std::string_view gitignoreText);

/// Whether the symbolic link at linkPath (inside folder) may be followed: it
/// resolves to a regular file inside the folder. On true, *target (when
/// given) is the resolved path.
bool LinkAllowed(const std::string& folder, const std::string& linkPath, std::string* target = nullptr);

std::vector<IgnoreRule> ParseGitignore(std::string_view text);
std::string GlobToRegexp(std::string_view pattern);
bool Gitignored(const std::vector<IgnoreRule>& rules, std::string_view rel, bool isDir);

/// The names among names that git ignores in the project folder; nullopt
/// when none (or git can't tell). One git run, names fed on its input,
/// under a time limit.
std::optional<std::set<std::string>> GitIgnoredNames(const std::string& projectDir,
                                                     const std::vector<std::string>& names);

bool SensitiveFile(std::string_view name);
bool SourceMap(std::string_view name);

/// The sorted warnings about keys and public variables in the text files.
std::vector<std::string> ScanForExposedSecrets(const std::vector<DeployFile>& files);

}  // namespace quenlor::hosting
