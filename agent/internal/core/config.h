// Package core: the agent's configuration file, config.toml — its record,
// defaults, load and save, and the paths derived from it. The desktop
// application and several agent commands write the same file, so Save keeps
// every key it does not know and serialises writers with a lock file.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "pkg/base/error.h"

namespace toml {
inline namespace v3 {
class table;
}
}  // namespace toml

namespace quenlor::core {

/// The service's API address built into the program.
extern const char* const DefaultAPIURL;
inline constexpr int64_t kDefaultScrollbackBytes = 2 * 1024 * 1024;

/// Feature switches; a switch missing from the file is on.
struct Features {
  bool Terminal = true;
  bool Files = true;
  bool Forward = true;
  bool Emulator = true;
  bool Devices = true;
  bool Git = true;
  bool Exec = true;
  bool Publish = true;
  bool Integrations = true;
};

struct LinkedApp {
  std::string Path;
  std::string Name;
  bool Moved = false;
};

struct FilesConfig {
  std::string Root;
  std::vector<std::string> PreviousRoots;
  std::vector<LinkedApp> Linked;
};

struct ForwardConfig {
  std::vector<int64_t> AllowedPorts;
};

struct EmulatorEntry {
  std::string Name;
  std::string Platform;
  int64_t StreamPort = 0;
  std::string StreamKind;
  std::string Start;
  std::string Stop;
};

class Config {
 public:
  std::string APIURL;
  std::string DeviceID;
  std::string DeviceToken;
  std::string LogLevel;
  int64_t ScrollbackBytes = 0;
  core::Features Features;
  FilesConfig Files;
  ForwardConfig Forward;
  std::vector<EmulatorEntry> Emulators;
  std::string KeepAwake;              ///< left out of the file when empty
  std::optional<bool> AutoUpdate;     ///< left out of the file when unset; unset counts as on

  /// The file the record was loaded from or will be saved to.
  const std::string& Path() const { return path_; }
  void SetPath(std::string p) { path_ = std::move(p); }
  /// The configuration folder (the file's folder).
  std::string Dir() const;
  std::string IdentityPath() const;  ///< identity.key in Dir()
  std::string SocketPath() const;    ///< agent.sock in Dir()

  /// Writes the record to Path() (DefaultPath() when empty). Keys and tables
  /// of the file that the record does not know are kept. Saves from any
  /// process are serialised by "<path>.lock"; a file that is there but
  /// cannot be parsed is left alone and reported.
  base::Status Save();

 private:
  std::string path_;
};

/// <user config dir>/quenlor, or "resolve user config dir: ...".
base::Result<std::string> DefaultDir();
/// config.toml in DefaultDir().
base::Result<std::string> DefaultPath();

/// Loads the file (DefaultPath() when path is empty). A missing file gives
/// the defaults; anything else that fails gives "load config <path>: <why>".
base::Result<Config> Load(const std::string& path);

/// Rewrites the file's whole TOML table through fn, keeping everything fn
/// does not change (a missing file counts as empty). Serialised like Save.
base::Status UpdateTable(const std::string& path, const std::function<base::Status(toml::table&)>& fn);

}  // namespace quenlor::core
