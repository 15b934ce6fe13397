#include "agent/internal/hosting/filter.h"

namespace quenlor::hosting {

const std::vector<std::string> kSkipDirs = {"node_modules", ".git", ".hg", ".svn", ".cache", ".DS_Store"};
bool PublishFilter::Skip(std::string_view, bool) const { return false; }
bool PublishFilter::SkipPath(std::string_view) const { return false; }
std::vector<DeployFile> PublishFilter::FilterFiles(std::vector<DeployFile> files) const { return files; }
PublishFilter NewPublishFilter(bool root, std::string_view) { PublishFilter f; f.root = root; return f; }
bool LinkAllowed(const std::string&, const std::string&, std::string*) { return false; }
std::vector<IgnoreRule> ParseGitignore(std::string_view) { return {}; }
std::string GlobToRegexp(std::string_view p) { return std::string(p); }
bool Gitignored(const std::vector<IgnoreRule>&, std::string_view, bool) { return false; }
std::optional<std::set<std::string>> GitIgnoredNames(const std::string&, const std::vector<std::string>&) { return std::nullopt; }
bool SensitiveFile(std::string_view) { return false; }
bool SourceMap(std::string_view) { return false; }
std::vector<std::string> ScanForExposedSecrets(const std::vector<DeployFile>&) { return {}; }

}  // namespace quenlor::hosting
