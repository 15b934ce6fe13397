#include "agent/internal/git/internal.h"
#include "pkg/base/strings.h"
#include "pkg/base/utf8.h"

namespace quenlor::git {

std::vector<std::string_view> SplitN(std::string_view s, char sep, size_t n) {
  std::vector<std::string_view> out;
  while (out.size() + 1 < n) {
    const size_t i = s.find(sep);
    if (i == std::string_view::npos) break;
    out.push_back(s.substr(0, i));
    s.remove_prefix(i + 1);
  }
  out.push_back(s);
  return out;
}

int64_t parseLeadingInt(std::string_view s) {
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') break;
    if (v > (INT64_MAX - 9) / 10) break;
    v = v * 10 + (c - '0');
  }
  return v;
}

int32_t CountOf(std::string_view s) {
  auto v = base::ParseInt(s);
  if (!v || *v < 0 || *v > INT32_MAX) return 0;
  return static_cast<int32_t>(*v);
}

std::string Utf8(std::string_view s) { return base::ValidUTF8(s) ? std::string(s) : base::RepairUTF8(s); }

std::vector<NumstatEntry> parseNumstatZ(std::string_view out) {
  std::vector<NumstatEntry> entries;
  auto records = SplitN(out, '\0', SIZE_MAX);
  for (size_t i = 0; i < records.size(); ++i) {
    std::string_view rec = records[i];
    // Between the history header and the records git puts a newline.
    while (!rec.empty() && rec.front() == '\n') rec.remove_prefix(1);
    if (rec.empty()) continue;
    auto f = SplitN(rec, '\t', 3);
    if (f.size() < 3) continue;
    NumstatEntry e;
    e.additions = CountOf(f[0]);
    e.deletions = CountOf(f[1]);
    if (f[2].empty()) {
      // A rename: the old and the new path follow as records of their own.
      if (i + 2 >= records.size()) break;
      e.path = std::string(records[i + 2]);
      i += 2;
    } else {
      e.path = std::string(f[2]);
    }
    entries.push_back(std::move(e));
  }
  return entries;
}

std::pair<int32_t, int32_t> parseTrack(std::string_view s) {
  int32_t ahead = 0, behind = 0;
  if (size_t i = s.find("ahead "); i != std::string_view::npos)
    ahead = static_cast<int32_t>(std::min<int64_t>(parseLeadingInt(s.substr(i + 6)), INT32_MAX));
  if (size_t i = s.find("behind "); i != std::string_view::npos)
    behind = static_cast<int32_t>(std::min<int64_t>(parseLeadingInt(s.substr(i + 7)), INT32_MAX));
  return {ahead, behind};
}

std::string CutDiff(std::string_view diff) {
  std::string d = Utf8(diff);
  if (d.size() <= kDiffCut) return d;
  std::string cut(base::TruncateUTF8(d, kDiffCut));
  cut += kDiffCutMark;
  return cut;
}

}  // namespace quenlor::git
