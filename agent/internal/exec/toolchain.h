// The extra environment of every child process the agent starts: the
// private toolchain that the desktop application installs under the user's
// configuration folder, put first on PATH, with the model server, Java and
// Android variables pointing into it, a UTF-8 locale when the user has none,
// the Claude program bundled with the assistant bridge when no Claude is
// installed, and the agent's own executable path.
#pragma once

#include <mutex>
#include <string>
#include <vector>

namespace quenlor::exec {

/// The Android builds' CMake version, pinned by the Gradle init script.
inline constexpr const char* kAndroidCMake = "3.31.6";

/// The child-process entries, "KEY=value", in this order: PATH (toolchain
/// folders first, the bridge's Claude folder last when needed), OLLAMA_*,
/// JAVA_HOME, ANDROID_HOME and ANDROID_SDK_ROOT, LANG and LC_ALL,
/// QUENLOR_ANDROID_CMAKE, QUENLOR_AGENT. Missing pieces are left out; without
/// a toolchain folder the result is QUENLOR_AGENT alone (or empty when the
/// executable path is unknown). Never fails.
///
/// Not a whole environment: callers merge the entries over their own
/// (MergeEnv, CommandEnv), and an entry here must win over an inherited
/// variable of the same name. Appended after a whole environment they would
/// not: a child reads the first entry of a name.
///
/// Looks at the disk on every call. The first call in the process that finds
/// the toolchain also puts the Gradle init script in place (errors ignored);
/// concurrent first calls wait until that is done. Thread-safe.
std::vector<std::string> ToolchainEnv();
/// The same; the name the terminal manager knows it by.
inline std::vector<std::string> toolchainEnv() { return ToolchainEnv(); }

/// ToolchainEnv with the caller's once-guard for the Gradle step (tests).
std::vector<std::string> ToolchainEnvWith(std::once_flag& gradle_once);

/// <user configuration folder>/quenlor/toolchain when that is a folder, else "".
std::string ToolchainBase();

/// The entries that toolchain folder base gives: PATH, OLLAMA_*, JAVA_HOME,
/// ANDROID_*, and, when any of those was produced, LANG/LC_ALL (when our LANG
/// is not UTF-8) and QUENLOR_ANDROID_CMAKE. An empty folder gives none.
std::vector<std::string> ToolchainEnvForBase(const std::string& base);

/// The folder of the Claude program bundled with the assistant bridge: the
/// first node_modules/@anthropic-ai/claude-agent-sdk-* folder (in name order)
/// of the bridge folder that holds a "claude" file. The bridge folder is the
/// folder of $QUENLOR_CLAUDE_BRIDGE, else $QUENLOR_RESOURCES/claude-bridge.
/// "" when there is none.
std::string BridgeClaudeDir();

/// Adds dir last to the PATH of entries (the first "PATH=" entry, which it
/// replaces, else our own PATH) unless that PATH already has a folder with a "claude" file: an
/// installed Claude wins over the bundled one. An empty dir changes nothing.
std::vector<std::string> AddClaudeDir(std::vector<std::string> entries, const std::string& dir);

/// entries with "QUENLOR_AGENT=<our executable>" appended when the path is known.
std::vector<std::string> AgentEnv(std::vector<std::string> entries);

}  // namespace quenlor::exec
