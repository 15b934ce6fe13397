// Module store: the desktop application's private toolchain folder and the
// places of the tools in it that other modules look up. Paths are computed
// afresh on every call; nothing is created or cached. Depends on base only.
#pragma once

#include <optional>
#include <string>

namespace quenlor::desktop::store {

/// The toolchain folder: "quenlor/toolchain" in the user's configuration
/// folder ($XDG_CONFIG_HOME, else ~/.config), or "./quenlor/toolchain" when
/// that folder can't be named. It does not follow QUENLOR_CONFIG_DIR.
std::string ToolchainDir();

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

}  // namespace quenlor::desktop::store
