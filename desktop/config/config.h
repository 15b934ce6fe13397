// Module config: the configuration folder that the desktop application and
// the agent share, and the desktop's access to the agent's config.toml. The
// desktop changes one key at a time (read the whole table, change it, write
// it back) and keeps every key it does not know. Depends on base only.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "pkg/base/error.h"

namespace toml {
inline namespace v3 {
class table;
}
}  // namespace toml

namespace quenlor::desktop::config {

/// The service API address built into the application.
extern const char* const kDefaultApiUrl;

/// QUENLOR_CONFIG_DIR when it is set and not empty (unchanged), else
/// <user config dir>/quenlor, else "./quenlor". Computed on every call; the
/// folder is not created.
std::string ConfigDir();
/// config.toml in ConfigDir().
std::string ConfigPath();

/// The whole of config.toml. A missing file, one that cannot be read, is no
/// regular file, is not UTF-8 or not TOML all give an empty table, without a
/// message.
toml::table ReadConfig();

/// files.root of the table when it is a string (an empty one too).
std::optional<std::string> FilesRootIn(const toml::table& table);
/// files.root of config.toml in config_dir when it is a string (an empty one
/// too); nullopt when the file is missing, is no regular file (a FIFO never
/// holds the reader up), is not UTF-8 or not TOML.
std::optional<std::string> FilesRoot(const std::string& config_dir);

/// The table as config.toml's text, in the layout WriteConfig writes; fails
/// with the TOML writer's text.
base::Result<std::string> RenderConfig(const toml::table& table);

/// Writes the table to config.toml: keys ascending in every table, plain
/// values before sub-tables, sub-tables before arrays of tables. The file is
/// replaced atomically (a temporary file in the folder, then a rename); a
/// new file is 0600, an existing one keeps its mode; a folder this creates
/// is 0700. Writers are serialised with the agent's own saves through the
/// lock file "config.toml.lock". The error is the operating system's text
/// (or the TOML writer's).
base::Status WriteConfig(const toml::table& table);

/// One edit of the file: reads it, hands the table to edit, and writes it
/// back when edit returns true, all under the lock file. A missing file is
/// an empty table. A file that is there but cannot be read or parsed is left
/// as it is and the edit fails with "config.toml can't be read: <why>", so
/// that an edit never replaces keys it could not see.
base::Status EditConfig(const std::function<bool(toml::table&)>& edit);

/// The string under device_token, or "" (also when it is not a string).
std::string ConfigDeviceToken();
/// The string under device_id, or "".
std::string ConfigDeviceId();
/// api_url when it is a non-empty string, else kDefaultApiUrl.
std::string ConfigApiUrl();
/// True when device_token is a non-empty string.
bool IsPaired();
/// Makes sure that the file holds a non-empty api_url (the built-in default
/// replaces an empty or non-string value); the file is not written when it
/// has one already.
base::Status EnsureConfigApiUrl();

}  // namespace quenlor::desktop::config
