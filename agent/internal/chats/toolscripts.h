// Where the Node scripts that the agent depends on are on disk: the bridge
// to the Claude coding assistant, the Pi adapter and its sign-in script, and
// the tool scripts the assistants call while they work. The desktop
// application ships them among its resources; each can be overridden by an
// environment variable, which for the tool scripts is also the variable
// through which the found path is handed to the assistants.
//
// Every call searches again (nothing is cached), so a script installed or
// removed while the agent runs is seen at the next call. A locator never
// fails: it returns the path as found, or "" when there is none, and logs a
// warning through the logger it is given.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/internal/tasks/settings.h"
#include "pkg/base/error.h"
#include "pkg/base/log.h"

namespace quenlor::framework {
class Guides;  // the guide documents (agent/internal/framework/framework.h)
}  // namespace quenlor::framework

namespace quenlor::chats {

/// The desktop application's source folder under "desktop" in a
/// development checkout, whose resources folder holds the scripts.
inline constexpr std::string_view kDesktopAppFolder = "quenlor";

/// The task settings that come from here: the helper-script folder (beside
/// the assistant bridge scripts, as found now), the API address and the
/// verify script's locator (which searches afresh at every call). The
/// daemon's start-up fills the rest.
tasks::Settings TaskSettings(const std::string& api_url, const base::Logger& log);

/// Each locator looks for its script beside the running program
/// (/proc/self/exe); the overload taking `exe` uses that path instead, or
/// its error as the reason the program's path is unknown.
std::string ClaudeBridgePath(const base::Logger& log);
std::string ClaudeBridgePath(const base::Logger& log, const base::Result<std::string>& exe);
std::string PiAdapterPath(const base::Logger& log);
std::string PiAdapterPath(const base::Logger& log, const base::Result<std::string>& exe);
std::string PiLoginPath(const base::Logger& log);
std::string PiLoginPath(const base::Logger& log, const base::Result<std::string>& exe);
std::string QuenlorVerifyPath(const base::Logger& log);
std::string QuenlorVerifyPath(const base::Logger& log, const base::Result<std::string>& exe);
/// Logs nothing when the script is not found.
std::string QuenlorDriveAndRecordPath(const base::Logger& log);
std::string QuenlorDriveAndRecordPath(const base::Logger& log, const base::Result<std::string>& exe);
std::string QuenlorSecCheckPath(const base::Logger& log);
std::string QuenlorSecCheckPath(const base::Logger& log, const base::Result<std::string>& exe);
std::string QuenlorDocsPath(const base::Logger& log);
std::string QuenlorDocsPath(const base::Logger& log, const base::Result<std::string>& exe);
std::string QuenlorMemoryPath(const base::Logger& log);
std::string QuenlorMemoryPath(const base::Logger& log, const base::Result<std::string>& exe);
std::string QuenlorSkillsPath(const base::Logger& log);
std::string QuenlorSkillsPath(const base::Logger& log, const base::Result<std::string>& exe);
std::string QuenlorTasksPath(const base::Logger& log);
std::string QuenlorTasksPath(const base::Logger& log, const base::Result<std::string>& exe);
std::string QuenlorBgPath(const base::Logger& log);
std::string QuenlorBgPath(const base::Logger& log, const base::Result<std::string>& exe);
std::string QuenlorScaffoldPath(const base::Logger& log);
std::string QuenlorScaffoldPath(const base::Logger& log, const base::Result<std::string>& exe);

/// The scripts that exec channels run or hand to the assistants, as their
/// locators found them ("" for one not found).
struct ToolScripts {
  std::string ClaudeBridge, PiAdapter, PiLogin, Verify, Tasks, SecCheck, Docs, Memory, Skills, Scaffold, Bg,
      DriveAndRecord;
};

/// Runs the twelve locators (each warns through log when its script is missing).
ToolScripts LocateToolScripts(const base::Logger& log);

/// The candidates of the packaged resource folders for folder/file, in
/// order: under $QUENLOR_RESOURCES when it is set and not empty, then under
/// exe_dir/../lib/Quenlor.
std::vector<std::string> InResourceDirs(std::string_view exe_dir, std::string_view folder, std::string_view file);

/// The entry called name in the folder that holds path, when it exists;
/// "" otherwise and for an empty path (then without touching the disk).
std::string SiblingIfExists(std::string_view path, std::string_view name);

/// The tool entries of a chat's environment: the tool scripts that were
/// found, QUENLOR_ALERT (this program), QUENLOR_DRIVE_AND_RECORD, the guides
/// (when given) and, when the local control pipe's socket is given,
/// QUENLOR_NOTIFY_SOCKET and QUENLOR_USER_STORE.
std::vector<std::string> ToolScriptEnv(const base::Logger& log, const std::string& notify_socket,
                                       const framework::Guides* guides);

/// What the environment of a chat that the agent starts itself takes from
/// the agent's services; either may be absent.
struct ChatEnvSources {
  /// The guide documents; no guide entries without them.
  std::shared_ptr<const framework::Guides> Guides;
  /// The MCP entries (the public manifest, the MCP proxy's address and
  /// token, the trust file and global list): the daemon gives its exec
  /// channel service's, so that the chats it starts itself reach the user's
  /// MCP servers like those of an exec channel. None when empty.
  std::function<std::vector<std::string>()> MCPEnv;
};

/// The environment of a chat process that the agent starts itself (an
/// agent-started turn, a desk chat): the toolchain's entries, then those of
/// ToolScriptEnv with the sources' guides, then the sources' MCP entries.
std::vector<std::string> ChatToolEnv(const base::Logger& log, const std::string& notify_socket,
                                     const ChatEnvSources& sources);

}  // namespace quenlor::chats
