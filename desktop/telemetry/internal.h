// Pieces of the record builder that the panic reports share.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/telemetry/telemetry.h"

namespace quenlor::desktop::telemetry::internal {

/// Compact, without escaping '<', '>' and '&'; invalid UTF-8 replaced.
std::string Encode(const nlohmann::json& j);

/// The "error" event of r (without ts and seq), its breadcrumbs stamped now.
nlohmann::json ErrorEvent(const ErrorRecord& r, int64_t now, const ScrubFn& scrub, nlohmann::json props);

/// What follows a literal piece of a prepared signal line.
enum class Hole : uint8_t { kNone, kTs, kSeq, kName, kFrames };

}  // namespace quenlor::desktop::telemetry::internal

namespace quenlor::desktop::telemetry {

/// The lines of every fatal signal, cut where the values of the moment go.
/// Never changed once made; a newer one replaces it whole.
struct Telemetry::SignalLines {
  struct Piece {
    std::string literal;
    internal::Hole hole = internal::Hole::kNone;  // what follows the literal
  };
  struct Line {
    int sig = 0;
    bool main = false;
    std::vector<Piece> pieces;
  };
  std::vector<std::string> dirs;  // made in this order before the append
  std::string disabled, path;
  std::vector<Line> lines;
};

}  // namespace quenlor::desktop::telemetry
