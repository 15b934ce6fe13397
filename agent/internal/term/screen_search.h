// Searching the plain text of one terminal's output for the most recent
// lines that contain a query, ignoring letter case.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quenlor::term {

/// Hits per session when the caller asks for fewer than 1.
inline constexpr int64_t kDefaultSearchLimit = 5;

/// One matching line. Positions and lengths count characters (code points).
struct SearchHit {
  std::string line;           ///< the line as rendered, in its own letter case
  uint32_t match_start = 0;   ///< characters of the lower-cased line before the match
  uint32_t match_length = 0;  ///< characters of the (normalised) query
  uint32_t lines_ago = 0;     ///< rendered lines that come after this one
};

/// The form a query is matched in: trimmed of white space and lower-cased.
/// Empty means "no hits".
std::string NormalizeQuery(std::string_view query);

/// The hits among lines, newest (last) first: a line matches when its
/// lower-cased form contains query, which must already be normalised; the
/// first occurrence counts. Stops after limit hits (below 1: the default).
std::vector<SearchHit> SearchLines(const std::vector<std::string>& lines, std::string_view query, int64_t limit);

/// Renders output with PlainLines and searches it for query (any form: it is
/// normalised here). An empty query gives no hits. Never fails.
std::vector<SearchHit> SearchOutput(std::string_view output, std::string_view query, int64_t limit);

}  // namespace quenlor::term
