#include "desktop/deps/git.h"

namespace quenlor::desktop::deps {

// Stubs until the staged Git is built.
bool PortableGitCurrent(const std::string&) { return false; }
base::Status WriteGitVersionMarker(const std::string&, std::string_view) { return base::Fail("not built"); }
std::string GitReleaseUrl(std::string_view, std::string_view, bool) { return ""; }
std::string SiblingPath(const std::string& path, std::string_view suffix) { return path + std::string(suffix); }
base::Result<bool> ApplyStagedGit(const std::string&) { return false; }
base::Result<bool> RepairGitShell(const std::string&) { return false; }

}  // namespace quenlor::desktop::deps
