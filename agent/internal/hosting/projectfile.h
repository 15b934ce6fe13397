// The hosting view of the project file quenlor.json: the hosting blocks of
// the folder and of its targets, decoded strictly, and the Override they
// give classification.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "agent/internal/hosting/hosting.h"

namespace quenlor::hosting {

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

/// Decodes the file for the hosting view; nullopt when a value has the
/// wrong type.
std::optional<RawConfig> DecodeRawConfig(std::string_view text);

struct FoundConfig {
  std::string dir;  ///< the folder of the file
  RawConfig config;
};
/// The nearest quenlor.json at or above dir.
std::optional<FoundConfig> NearestQuenlorJSON(const std::string& dir);

std::optional<Override> ParseHostingOverride(const std::optional<RawHosting>& h);
/// The override that applies to the folder, or nullopt.
std::optional<Override> ResolveOverride(const std::string& dir);

/// Whether a target's dir names the folder rel (relative to the file's
/// folder): non-empty and equal after cleaning.
bool TargetMatches(const std::string& targetDir, const std::string& rel);

/// Lexical relative path of path from base ("" when it can't be made).
std::string RelPath(const std::string& base, const std::string& path);
/// ".." or starting with "../".
bool RelOutside(const std::string& rel);

}  // namespace quenlor::hosting
