#include "desktop/deps/releases.h"

namespace quenlor::desktop::deps {

// Stubs until the release locations are built.
std::string NodeDownloadUrl(std::string_view, std::string_view, store::HostOs, bool) { return ""; }
std::string GhDownloadUrl(std::string_view, std::string_view, store::HostOs, bool) { return ""; }
std::string CmdlineToolsUrl(std::string_view, std::string_view, store::HostOs) { return ""; }
std::string JdkDownloadUrl(std::string_view, int, store::HostOs, bool) { return ""; }
std::vector<std::string> SdkmanagerCommand(const std::string&, SdkTool, const std::vector<std::string>&) { return {}; }
std::string AndroidSystemImageId(bool) { return ""; }
std::vector<std::string> AndroidSdkPackages(bool) { return {}; }
base::Status RunSdkmanager(const std::string&, const std::vector<std::string>&) { return base::Fail("not built"); }
std::vector<std::string> CollectSdkmanagerLines(std::string_view) { return {}; }

}  // namespace quenlor::desktop::deps
