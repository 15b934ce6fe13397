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

/// The folder the files service serves dir from, with its links resolved:
/// the files root when dir lies in it, else the extra folder that holds
/// dir, else dir itself. The project requests read only files that lie in
/// it once their links are followed, as the files service serves only
/// those. Never empty.
std::string ServedFolder(Ctl& c, const std::string& dir);

}  // namespace quenlor::ctl
