// The website a project publishes to, recorded as the "site" of a hosting
// block in its quenlor.json: the file that describes a folder, and the
// rewrite that records a slug while keeping the file's key order and the
// text of its values.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "agent/internal/hosting/projectfile.h"
#include "agent/internal/hosting/rawjson.h"
#include "pkg/base/error.h"

namespace quenlor::hosting {

/// The file that describes dir inside the chat's folder root: root's own
/// file when one of its targets names dir, else the nearest file at or
/// above dir (which may lie above root; callers drop that one).
std::optional<FoundConfig> ProjectQuenlorJSON(const std::string& root, const std::string& dir);

/// Sets the hosting block's "site" to slug (a new key goes last, an
/// existing one keeps its place); false when it already holds exactly slug.
/// An error when the hosting block is there but not an object (null counts
/// as absent).
base::Result<bool> SetSite(OrderedObject& obj, const std::string& slug);

/// Writes the compact JSON text to path in the two-space layout with a
/// final newline, 0644, through a temporary file renamed over the old one.
base::Status WriteJSON(const std::string& path, std::string_view compact);

}  // namespace quenlor::hosting
