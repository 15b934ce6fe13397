// The project-folder rule that every project request applies to the path it
// is given before it looks at the folder.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quenlor::ctl {

class Ctl;

/// The absolute folder that the request's path names in the files root (its
/// extra mounts included; an empty path is the root itself), or nullopt
/// after answering request id with the error: the files service's own code
/// and text when it refuses the path (2 for a path that escapes the root,
/// also when a link on the way leads out of it), code 1 "not a folder:
/// <path as sent>" when nothing is there or it is not a folder. Needs
/// c.Files (the files gate has run).
std::optional<std::string> ProjectDir(Ctl& c, uint64_t id, std::string_view path);

}  // namespace quenlor::ctl
