#include "agent/internal/term/screen_search.h"

#include <algorithm>
#include <limits>

#include "agent/internal/term/screen.h"
#include "agent/internal/term/screen_text.h"

namespace quenlor::term {
namespace {

uint32_t Clamp32(size_t v) { return static_cast<uint32_t>(std::min<size_t>(v, std::numeric_limits<uint32_t>::max())); }

}  // namespace

std::string NormalizeQuery(std::string_view query) { return ToLowerText(TrimSpaceText(query)); }

std::vector<SearchHit> SearchLines(const std::vector<std::string>& lines, std::string_view query, int64_t limit) {
  std::vector<SearchHit> hits;
  if (query.empty()) return hits;
  const size_t max = static_cast<size_t>(limit < 1 ? kDefaultSearchLimit : limit);
  const uint32_t query_len = Clamp32(RuneCount(query));
  for (size_t i = lines.size(); i-- > 0 && hits.size() < max;) {
    const std::string lower = ToLowerText(lines[i]);
    const size_t at = lower.find(query);
    if (at == std::string::npos) continue;
    hits.push_back(SearchHit{
        .line = lines[i],
        .match_start = Clamp32(RuneCount(std::string_view(lower).substr(0, at))),
        .match_length = query_len,
        .lines_ago = Clamp32(lines.size() - 1 - i),
    });
  }
  return hits;
}

std::vector<SearchHit> SearchOutput(std::string_view output, std::string_view query, int64_t limit) {
  const std::string q = NormalizeQuery(query);
  if (q.empty()) return {};
  return SearchLines(PlainLines(output), q, limit);
}

}  // namespace quenlor::term
