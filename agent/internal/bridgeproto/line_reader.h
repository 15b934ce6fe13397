// Joins the raw pieces of a script's standard output into whole JSON lines.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/lines.h"
#include "pkg/base/log.h"

namespace quenlor::bridgeproto {

/// Cuts a byte stream into lines at line feeds and keeps the JSON objects
/// among them. Pieces may be cut anywhere, inside a line or inside a UTF-8
/// sequence. Each line is trimmed of white space; a line that does not begin
/// with "{" or does not decode as JSON is skipped.
///
/// A line longer than the cap is dropped whole, however it was cut: the
/// reader keeps at most max_line bytes of a half line; when a line grows past
/// that it logs one warning (with the bytes seen so far), counts the line in
/// dropped() and discards the rest of it up to its line feed. Not
/// thread-safe; one reader per stream.
class LineReader {
 public:
  /// Far above any event line the scripts print (a long reply piece or a
  /// big tool input), and small enough that a runaway script cannot make the
  /// agent hold more than this per stream.
  static constexpr size_t kDefaultMaxLine = 4u << 20;

  explicit LineReader(base::Logger log = {}, size_t max_line = kDefaultMaxLine);

  /// Adds a piece of output and returns the objects of the lines it completed, in order.
  std::vector<nlohmann::json> Feed(std::string_view piece);

  /// Lines dropped for being longer than the cap.
  size_t dropped() const { return lines_.dropped(); }
  /// Bytes of the half line held for the next piece.
  size_t pending() const { return lines_.pending(); }

 private:
  static void Complete(std::string_view line, std::vector<nlohmann::json>& out);

  base::LineSplitter lines_;
};

}  // namespace quenlor::bridgeproto
