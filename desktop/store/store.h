// Module store: the desktop application's private toolchain folder, the
// layout of every component in it, the environment that puts it first for
// the programs the application starts, and program lookup in lists of
// folders. Paths are computed afresh on every call; nothing is created, and
// only the base search path is kept (taken once). None of these calls fails:
// absence is the answer. Depends on base only.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quenlor::desktop::store {

/// The system a package is laid out for: Windows packages are flat, macOS
/// and Linux ones use bin and lib sub-folders.
enum class HostOs { kMacOS, kLinux, kWindows };

/// The system this build runs on (Linux here).
HostOs ThisHostOs();
/// Whether this build runs on a 64-bit Arm processor (fixed when built).
bool ThisHostArm64();

/// The toolchain folder: "quenlor/toolchain" in the user's configuration
/// folder ($XDG_CONFIG_HOME, else ~/.config), or "quenlor/toolchain" in the
/// current folder when that folder can't be named; a relative folder is
/// anchored to the current one at the call (left relative only when the
/// current folder can't be read). It does not follow QUENLOR_CONFIG_DIR.
std::string ToolchainDir();

/// Component folders directly under the toolchain folder.
std::string AndroidSdkDir();  ///< "android-sdk"
std::string GitDir();         ///< "git"
std::string PiDir();          ///< "pi"
/// The local model server's folder, "ollama" in the toolchain folder.
std::string OllamaDir();
/// The local model server's model store, "ollama-models" in the toolchain folder.
std::string OllamaModelsDir();

/// The model server's program in a folder laid out as its release archive
/// unpacks: the first that exists of bin/ollama and ollama; none when
/// neither does.
std::optional<std::string> OllamaExeIn(const std::string& folder);
/// OllamaExeIn(OllamaDir()): none means the server is not installed.
std::optional<std::string> ToolchainOllamaExe();

/// The first of jdk-17/bin/java and jdk-17/Contents/Home/bin/java that is a
/// regular file; otherwise the bare name "java", resolved through the search
/// path when it is started.
std::string JavaExe();

/// Node's program in a Node folder: node.exe (Windows), bin/node (macOS, Linux).
std::string NodeExeIn(const std::string& node_dir, HostOs os);
/// npm's CLI script in a Node folder: node_modules/npm/bin/npm-cli.js
/// (Windows), lib/node_modules/npm/bin/npm-cli.js (macOS, Linux).
std::string NpmCliScript(const std::string& node_dir, HostOs os);
/// The Pi coding agent's package folder under an npm prefix:
/// node_modules/@earendil-works/pi-coding-agent (Windows), with lib/ in
/// front on macOS and Linux.
std::string PiPackageDir(const std::string& prefix, HostOs os);
/// PiPackageDir followed by dist/bundle/cli.js.
std::string PiEntryScript(const std::string& prefix, HostOs os);

/// The toolchain's program folders under root that exist, in this order:
/// node/bin, node, jdk-17/bin, jdk-17/Contents/Home/bin,
/// android-sdk/platform-tools, android-sdk/emulator,
/// android-sdk/cmdline-tools/latest/bin, gh/bin, git/cmd, git/mingw64/bin,
/// git/usr/bin, git/bin, ollama/bin, ollama, pi/bin, pi, aider/bin.
std::vector<std::string> ToolchainBinDirs(const std::string& root);
/// ToolchainBinDirs(ToolchainDir()).
std::vector<std::string> DefaultToolchainBinDirs();

/// The process's PATH as it was at the first call, cleaned once
/// (CleanSearchPath). Empty when PATH is missing or not UTF-8. Later changes
/// of PATH are not seen.
std::string BasePath();
/// A ":"-separated search path cleaned: empty entries, relative ones (they
/// would name whatever folder we happen to be in) and repeats (exact text)
/// dropped, order kept; empty when the text is not UTF-8.
std::string CleanSearchPath(std::string_view path);

/// (name, value) pairs set over the inherited environment, in list order.
using EnvList = std::vector<std::pair<std::string, std::string>>;

/// The environment every child of the application gets on top of its own,
/// for the toolchain at root, in this order and each only under its
/// condition: PATH (the program folders, then BasePath(); only for an
/// absolute root), NPM_CONFIG_CACHE,
/// QUENLOR_PI_BIN, QUENLOR_PI_PACKAGE_DIR, QUENLOR_PI_NODE, JAVA_HOME,
/// GRADLE_USER_HOME, ANDROID_HOME, ANDROID_SDK_ROOT, ANDROID_USER_HOME,
/// ANDROID_AVD_HOME, OLLAMA_MODELS, OLLAMA_HOST, OLLAMA_API_BASE.
EnvList ToolchainEnvFor(const std::string& root);
/// ToolchainEnvFor(ToolchainDir()).
EnvList ToolchainEnv();

/// The first regular, executable file named name in the folders, in order
/// (links followed, empty folder names skipped); none when there is none (or
/// name is empty or holds a "/").
std::optional<std::string> FindInDirs(const std::vector<std::string>& dirs, const std::string& name);
/// FindInDirs over dirs, then base::LookPath over search_path (empty and
/// relative folders skipped).
std::optional<std::string> FindProgram(const std::string& name, const std::vector<std::string>& dirs,
                                       std::string_view search_path);
/// FindProgram over dirs, then BasePath().
std::optional<std::string> FindProgram(const std::string& name, const std::vector<std::string>& dirs);
/// folder/bin/name, then folder/name: the first that exists (links
/// followed, any kind of entry); none when name is empty or holds a "/".
std::optional<std::string> FindExeIn(const std::string& folder, const std::string& name);

/// The toolchain's own programs: node (node), gh (gh), java (jdk-17, then
/// jdk-17/Contents/Home). Git is the toolchain's git/cmd when it holds one,
/// else the system's git on the base search path.
std::optional<std::string> FindNode();
std::optional<std::string> FindGit();
std::optional<std::string> FindGh();
std::optional<std::string> FindJava();

/// A resolved resource folder with a Windows verbatim prefix removed
/// ("\\?\UNC\server\share" becomes "\\server\share", "\\?\C:\x" becomes
/// "C:\x"); any other path unchanged.
std::string WithoutVerbatimPrefix(const std::string& path);

}  // namespace quenlor::desktop::store
