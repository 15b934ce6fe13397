// Stored recordings: where finished recordings live (a project's folder
// "recordings" inside the files root, else the application's own), the rule
// for their names, their description file, and the page's commands that
// list, read and reveal them. Only files that pass the path check are read
// or revealed.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"

namespace quenlor::desktop::recording {

/// 6 to 80 bytes, beginning "live-", only ASCII letters, digits and "-".
bool is_recording_name(std::string_view name);

/// files.root of config.toml in the configuration folder (read with the TOML
/// library), else the home folder, else ".".
std::string files_root_from_config(const std::string& config_dir);

/// The absolute form of path with every link resolved; none when some part
/// of it does not exist or cannot be read.
std::optional<std::string> canonical_path(const std::string& path);
/// Whether path is folder or lies beneath it (both canonical), compared
/// component by component, so "/a/bc" is not inside "/a/b".
bool path_inside(std::string_view path, std::string_view folder);

/// "Not a Quenlor recording."
inline constexpr const char* kNotARecording = "Not a Quenlor recording.";

/// "That recording is too large to open here." (a file over 512 MiB).
inline constexpr const char* kTooLargeToRead = "That recording is too large to open here.";

class Stored {
 public:
  struct Deps {
    /// The desktop configuration folder (config.toml is read from it).
    std::function<std::string()> config_dir;
    /// The application's data folder; an error leaves its recordings out.
    std::function<base::Result<std::string>()> app_data_dir;
    /// Shows the file selected in the file manager.
    std::function<base::Status(const std::string& path)> reveal;
  };
  explicit Stored(Deps deps);

  /// <app data>/recordings; not created.
  base::Result<std::string> recordings_dir() const;
  /// The project's recordings folder (when the project is a folder inside
  /// the files root), then the application's; zero to two entries.
  std::vector<std::string> recording_folders(const std::optional<std::string>& project) const;
  /// The canonical path of a recording's .json or .mp4 file in a folder named
  /// "recordings" inside the files root or the application's; else
  /// kNotARecording.
  base::Result<std::string> check_recording_path(const std::string& path) const;

  /// `recording_list`: the compact JSON array of summaries, newest first.
  std::string List(const std::optional<std::string>& project) const;
  /// `recording_read`: the file's bytes; kTooLargeToRead past 512 MiB.
  base::Result<std::string> Read(const std::string& path) const;
  /// `recording_reveal`.
  base::Status Reveal(const std::string& path) const;

 private:
  Deps deps_;
};

}  // namespace quenlor::desktop::recording
