#include "agent/internal/bridgeproto/line_reader.h"

#include "pkg/base/json.h"
#include "pkg/base/strings.h"

namespace quenlor::bridgeproto {

LineReader::LineReader(base::Logger log, size_t max_line)
    : lines_(max_line, base::LongLine::kDrop, [log = std::move(log), max_line](size_t seen) {
        log.Warn("assistant output line over the size limit dropped", {{"bytes", seen}, {"limit", max_line}});
      }) {}

std::vector<nlohmann::json> LineReader::Feed(std::string_view piece) {
  std::vector<nlohmann::json> out;
  lines_.Add(piece, [&](std::string_view line) {
    Complete(line, out);
    return true;
  });
  return out;
}

void LineReader::Complete(std::string_view raw, std::vector<nlohmann::json>& out) {
  std::string_view line = base::TrimSpace(raw);
  if (!line.empty() && line.front() == '{') {
    if (auto j = base::ParseJSON(line); j && j->is_object()) out.push_back(std::move(*j));
  }
}

}  // namespace quenlor::bridgeproto
