#include "agent/internal/bridgeproto/line_reader.h"

#include "pkg/base/json.h"
#include "pkg/base/strings.h"

namespace quenlor::bridgeproto {

LineReader::LineReader(base::Logger log, size_t max_line) : log_(std::move(log)), max_line_(max_line) {}

std::vector<nlohmann::json> LineReader::Feed(std::string_view piece) {
  std::vector<nlohmann::json> out;
  while (!piece.empty()) {
    const size_t lf = piece.find('\n');
    const bool ends = lf != std::string_view::npos;
    const std::string_view part = piece.substr(0, ends ? lf : piece.size());
    piece.remove_prefix(ends ? lf + 1 : piece.size());

    if (skipping_) {
      if (ends) skipping_ = false;
      continue;
    }
    if (pending_.size() + part.size() > max_line_) {
      // Reported when the cap is crossed, not at the line's end, which may never come.
      Drop(pending_.size() + part.size());
      pending_.clear();
      pending_.shrink_to_fit();
      skipping_ = !ends;
      continue;
    }
    pending_.append(part);
    if (ends) Complete(out);
  }
  return out;
}

void LineReader::Drop(size_t seen) {
  ++dropped_;
  log_.Warn("assistant output line over the size limit dropped", {{"bytes", seen}, {"limit", max_line_}});
}

void LineReader::Complete(std::vector<nlohmann::json>& out) {
  std::string_view line = base::TrimSpace(pending_);
  if (!line.empty() && line.front() == '{') {
    if (auto j = base::ParseJSON(line); j && j->is_object()) out.push_back(std::move(*j));
  }
  pending_.clear();
}

}  // namespace quenlor::bridgeproto
