// Placeholder bodies until stored recordings land.
#include "desktop/recording/stored.h"

namespace quenlor::desktop::recording {

bool is_recording_name(std::string_view) { return false; }
std::string files_root_from_config(const std::string&) { return "."; }
Stored::Stored(Deps deps) : deps_(std::move(deps)) {}
base::Result<std::string> Stored::recordings_dir() const { return base::Fail("not available yet"); }
std::vector<std::string> Stored::recording_folders(const std::optional<std::string>&) const { return {}; }
base::Result<std::string> Stored::check_recording_path(const std::string&) const { return base::Fail(kNotARecording); }
std::string Stored::List(const std::optional<std::string>&) const { return "[]"; }
base::Result<std::string> Stored::Read(const std::string&) const { return base::Fail("not available yet"); }
base::Status Stored::Reveal(const std::string&) const { return base::Fail("not available yet"); }

}  // namespace quenlor::desktop::recording
