// The coding assistants' set-up inside a git project: the system's guide,
// the paths of its tool scripts, the hook script that runs when an assistant
// session starts and at every prompt, and the system's MCP server, for
// Claude (CLAUDE.local.md, .claude/settings.local.json, .mcp.json) and Codex
// (.codex/config.toml, .codex/hooks.json). All of it is the user's own local
// set-up, kept out of git through the repository's exclude file.
//
// A set-up is idempotent: a file is written only when its bytes change
// (through "<name>.quenlor-tmp" and a rename), the guide lives in a marked
// block of CLAUDE.local.md, and the system's entries are merged into the
// user's settings files, whose own entries stay. All set-ups of one
// ProjectAgents run one at a time.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/base/error.h"
#include "pkg/base/log.h"
#include "pkg/base/stop.h"

namespace quenlor::framework {
class Guides;  // the guide documents (agent/internal/framework/framework.h)
}  // namespace quenlor::framework

namespace quenlor::chats {

/// The project set-up with the local control pipe's socket path, the guide
/// documents and the logger it uses (the process's default logger when log
/// has no handler). Made once by the daemon; its set-ups run one at a time.
/// Thread-safe. Hold it in a shared_ptr: a set-up started for a chat may
/// still run while the process exits.
class ProjectAgents {
 public:
  ProjectAgents(std::string notify_socket, std::shared_ptr<const framework::Guides> guides, base::Logger log);

  /// Sets up, one after the other in name order, every folder directly
  /// under root that holds a ".git" entry (a folder or a file); hidden
  /// folders are skipped. Nothing when root cannot be read. With stop, no
  /// project is begun once it is raised.
  void SetupUnder(const std::string& root, const base::Stop* stop = nullptr);

  /// Sets up one project. A failure is logged at debug level as "project
  /// agent setup skipped" and goes nowhere else. An empty folder does
  /// nothing.
  void Setup(const std::string& dir);

 private:
  std::mutex mu_;  // held through every set-up
  const std::string notify_socket_;
  const std::shared_ptr<const framework::Guides> guides_;
  const base::Logger log_;
};

namespace projectagents {

/// The marked guide block's lines, without their line feeds.
inline constexpr std::string_view kBeginMarker =
    "<!-- quenlor-agents:begin (added by Quenlor: its tools and guide for agents in this folder) -->";
inline constexpr std::string_view kEndMarker = "<!-- quenlor-agents:end -->";
inline constexpr std::string_view kGuideImport = "@.quenlor/agents/QUENLOR.md";
inline constexpr std::string_view kExcludeHeader = "# Quenlor: its tools and guide for agents in this folder (your own setup)";
/// What marks a Codex settings file as the system's own.
inline constexpr std::string_view kCodexMark = "Added by Quenlor";
inline constexpr std::string_view kCodexSentence =
    "Added by Quenlor: its tools and guide for Codex in this folder (rewritten by Quenlor; your own setup, not "
    "shared in git).";

/// The set-up's steps with the given socket, guides and logger; the first
/// failure ends it and what the earlier steps wrote stays. Without a
/// platform guide it fails with "no guide".
base::Status Setup(const std::string& dir, const std::string& notify_socket, const framework::Guides* guides,
                   const base::Logger& log);

/// The tool environment that the assistants' hooks and MCP server get;
/// every value with forward slashes, empty values left out.
std::map<std::string, std::string> ToolEnv(const std::string& notify_socket, const framework::Guides* guides,
                                           const base::Logger& log);

/// The node program: the toolchain's own, else "node" from our PATH, else
/// the bare word "node".
std::string NodeBinary();

/// Writes bytes to path (parents made 0755) through "<path>.quenlor-tmp"
/// and a rename unless the file already holds exactly those bytes; gives
/// whether it wrote.
base::Result<bool> WriteIfChanged(const std::string& path, std::string_view bytes, mode_t mode);

/// Puts the marked block with the inner line into the file: replaced in
/// place when it is there, else appended after one empty line.
base::Status UpsertMarkedBlock(const std::string& file, std::string_view inner);

/// The object in a JSON file; a missing or blank file gives an empty one.
base::Result<nlohmann::json> ReadJSONObject(const std::string& file);
/// The object with sorted keys, two-space indent and a final line feed.
base::Result<bool> WriteJSONObject(const std::string& file, const nlohmann::json& obj, mode_t mode);

/// Merges the system's session and prompt hooks (and, when enable_mcp_json,
/// "quenlor" among the enabled servers of .mcp.json) into the Claude
/// settings file; the user's own entries stay.
base::Status MergeClaudeSettings(const std::string& file, const std::string& node, const std::string& hook,
                                 const std::string& env_file, bool enable_mcp_json);
/// Whether a hook list element is the system's own.
bool IsQuenlorHook(const nlohmann::json& element);
/// Sets the server "quenlor" of the file's "mcpServers", keeping the others.
base::Status MergeMCPJSON(const std::string& file, const nlohmann::json& server);

/// Registers the server in the user's own Claude configuration for the
/// project (through `claude mcp add-json --scope local`) unless it is there.
void AddLocalClaudeServer(const std::string& dir, const std::string& bridge_dir, const nlohmann::json& server,
                          const base::Logger& log);
/// The Claude program shipped in the bridge folder, or "".
std::string BundledClaude(const std::string& bridge_dir);
/// Those of the paths (relative to dir) that git tracks, through one git
/// call; none when git fails.
std::vector<std::string> TrackedAmong(const std::string& dir, const std::vector<std::string>& rels);
/// Adds the patterns that the repository's exclude file lacks.
void AddGitExcludes(const std::string& dir, const std::vector<std::string>& patterns);

/// The Codex settings; refused with "the project has its own Codex settings"
/// unless both files are the system's own and git tracks neither (tracked:
/// as the caller asked git). guide is the platform guide's text.
base::Status SetupCodexProject(const std::string& dir, const std::string& guide, const std::string& node,
                               const std::string& hook, const std::string& env_file, const nlohmann::json& server,
                               bool tracked);
/// A file that does not exist or carries the ownership mark.
bool Ours(const std::string& file);
/// The Codex settings: the ownership line, then the guide, the environment
/// and the MCP server as TOML.
std::string CodexConfig(std::string_view guide, const std::map<std::string, std::string>& env,
                        const std::string& node, const std::vector<std::string>& args);
std::string CodexHooks(const std::string& node, const std::string& hook, const std::string& env_file);

}  // namespace projectagents
}  // namespace quenlor::chats
