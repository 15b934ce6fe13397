// The agent's settings as the desktop shows and changes them: the
// AgentSettings record read from config.toml, the edits of single keys, and
// the settings commands, which write the file and then restart or stop the
// agent.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/base/error.h"

namespace toml {
inline namespace v3 {
class table;
}
}  // namespace toml

namespace quenlor::desktop::supervisor {

class Supervisor;

/// The local model server's port, which forwards must be able to reach.
inline constexpr int64_t kModelServerPort = 11434;

/// {apiUrl, deviceId, paired, filesRoot, scrollbackBytes, forwardAllowedPorts,
/// logLevel, features{terminal, files, forward, emulator, devices, git}}, in
/// this order. The device token itself is never in it.
nlohmann::ordered_json ParseAgentConfig(const toml::table& t);

// Edits of the table (the caller writes it).
void SetApiUrl(toml::table& t, std::string_view url);
/// Only the six feature names the page shows; any other changes nothing.
void SetFeature(toml::table& t, std::string_view name, bool value);
/// Only "debug", "info", "warn" and "error" (exactly); any other changes nothing.
void SetLogLevel(toml::table& t, std::string_view level);
/// An empty path removes files.root.
void SetFilesRoot(toml::table& t, std::string_view path);
/// 0 or less removes scrollback_bytes.
void SetScrollbackBytes(toml::table& t, int64_t bytes);
/// An empty list removes forward.allowed_ports.
void SetForwardPorts(toml::table& t, const std::vector<int64_t>& ports);
/// Appends 11434 to a non-empty forward.allowed_ports that lacks it; true
/// when the table changed (an empty list allows every port and stays).
bool AddModelServerPort(toml::table& t);

// The page's settings commands. Each reads config.toml, applies its edit,
// writes the file and restarts the agent; a failed read or write comes back
// as the command's error and leaves the agent alone.
/// ParseAgentConfig of config.toml, with an empty filesRoot also when the
/// root names the home folder.
nlohmann::ordered_json SettingsAgentGet();
base::Status SettingsSetFeature(Supervisor& sup, std::string_view name, bool value);
base::Status SettingsSetLogLevel(Supervisor& sup, std::string_view level);
base::Status SettingsSetFilesRoot(Supervisor& sup, std::string_view path);
base::Status SettingsSetScrollback(Supervisor& sup, int64_t bytes);
base::Status SettingsSetForwardPorts(Supervisor& sup, const std::vector<int64_t>& ports);
/// Stores the address, removes the device token and id, and stops the agent
/// (the computer is paired again before it runs).
base::Status SettingsSetApiUrl(Supervisor& sup, std::string_view url);
/// Removes the device token and id, deletes the minter credential, stops the agent.
base::Status SettingsUnpair(Supervisor& sup);
/// The model server's start calls this: 11434 is added to a non-empty port
/// list, and the agent restarted when the file changed. Failures are dropped.
void AllowModelServerPort(Supervisor& sup);

}  // namespace quenlor::desktop::supervisor
