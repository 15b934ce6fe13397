// The hosting view of the project file quenlor.json: the hosting blocks of
// the folder and of its targets, decoded strictly, and the Override they
// give classification.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "agent/internal/hosting/hosting.h"

namespace quenlor::hosting {

/// The largest project file (quenlor.json, package.json, a framework's or
/// Wrangler's configuration, a page) that the detection reads. Those files
/// are read as regular files only: a FIFO or a device among them, or one
/// over this size, counts as missing.
inline constexpr size_t kMaxProjectFile = 4u << 20;

struct RawHosting {
  std::optional<bool> Static;
  std::optional<std::string> Build;  ///< the raw JSON text of "build" (any value)
  std::optional<std::string> Output;
  std::string Site;
  std::string Kind;
  std::string Main;
  std::string Assets;
};

struct RawTarget {
  std::string Dir;
  std::optional<RawHosting> Hosting;
};

struct RawConfig {
  std::optional<RawHosting> Hosting;
  std::vector<RawTarget> Targets;
};

/// Decodes the file for the hosting view; nullopt when the text is not one
/// JSON value, or when "hosting", "targets", a target or its "dir" or
/// "hosting", or a hosting key other than "build" has the wrong type. Other
/// keys are ignored; null counts as absent (but "build" keeps the text
/// null, which asks for no build step).
std::optional<RawConfig> DecodeRawConfig(std::string_view text);

struct FoundConfig {
  std::string dir;  ///< the folder of the file
  RawConfig config;
};
/// The nearest quenlor.json at or above dir. A file that can't be read
/// (missing, a folder) is passed over; one that does not decode ends the
/// search with nullopt.
std::optional<FoundConfig> NearestQuenlorJSON(const std::string& dir);

/// The override a hosting block asks for; nullopt when it asks for nothing
/// (no block, or none of static true, build, output, a dynamic kind).
std::optional<Override> ParseHostingOverride(const std::optional<RawHosting>& h);
/// The override that applies to the folder, or nullopt: from the nearest
/// file, its first target that names the folder (that target's block
/// only), else the file's top-level block.
std::optional<Override> ResolveOverride(const std::string& dir);

/// Whether a target's dir names the folder rel (relative to the file's
/// folder): non-empty and equal after cleaning.
bool TargetMatches(const std::string& targetDir, const std::string& rel);

/// Lexical relative path of path from base ("" when it can't be made).
std::string RelPath(const std::string& base, const std::string& path);
/// ".." or starting with "../".
bool RelOutside(const std::string& rel);

}  // namespace quenlor::hosting
