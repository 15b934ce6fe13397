// Package homestyle: the style of the client apps' home screen, kept on the
// computer so that every client of the agent sees the same choice. The agent
// stores the choice and its time stamp; it does not interpret the style.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/base/error.h"

namespace quenlor::homestyle {

/// The file in the configuration folder.
inline constexpr std::string_view kFileName = "home-style.json";

/// The stored choice: {"style": ..., "at": ...}.
struct State {
  std::string Style;  ///< "simple" or "advanced"
  int64_t At = 0;     ///< the client's time stamp, stored and returned as is
};

/// What Load finds; ok false (and the rest empty) when no valid setting is stored.
struct Loaded {
  std::string style;
  int64_t at = 0;
  bool ok = false;
};

/// Exactly "simple" or "advanced".
bool Valid(std::string_view style);
/// Never fails: every problem reads as no setting.
Loaded Load(const std::string& config_dir);
/// "no config directory", "style must be simple or advanced", or the file error.
base::Status Save(const std::string& config_dir, const State& st);

}  // namespace quenlor::homestyle
