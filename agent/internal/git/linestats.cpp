// A census of lines per file type at the current commit.
#include <algorithm>

#include "agent/internal/git/git.h"
#include "agent/internal/git/pin.h"
#include "agent/internal/git/internal.h"
#include "pkg/base/strings.h"

namespace quenlor::git {

std::map<std::string, int64_t> parseGrepCounts(std::string_view out) {
  std::map<std::string, int64_t> counts;
  while (!out.empty()) {
    const size_t nul = out.find('\0');
    if (nul == std::string_view::npos) break;
    std::string_view name = out.substr(0, nul);
    out.remove_prefix(nul + 1);
    const size_t nl = out.find('\n');
    std::string_view count = out.substr(0, nl);
    out.remove_prefix(nl == std::string_view::npos ? out.size() : nl + 1);
    auto v = base::ParseInt(count);
    if (!v) continue;
    if (base::HasPrefix(name, "HEAD:")) name.remove_prefix(5);
    counts[std::string(name)] = *v;
  }
  return counts;
}

std::string fileType(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  std::string name = base::PathBase(path);
  const size_t dot = name.rfind('.');
  if (dot != std::string::npos && dot != 0 && dot != name.size() - 1) return base::ToLower(name.substr(dot));
  return name;
}

base::Result<v1::GitLineStatsResult> Service::LineStats(std::string_view path) const {
  v1::GitLineStatsResult result;
  FolderPin pin;
  auto dir = openRepo(path, pin);
  if (!dir) {
    if (Is(dir.error(), ErrNotRepo)) return result;
    return base::Fail(dir.error());
  }
  auto head = run(*dir, {"rev-parse", "--short", "HEAD"});
  if (!head) return result;
  result.set_commit(Utf8(base::TrimSpace(*head)));
  auto tree = run(*dir, {"ls-tree", "-r", "-z", "HEAD"});
  if (!tree) return base::Fail(tree.error());
  std::map<std::string, int64_t> counts;
  if (auto grep = run(*dir, {"grep", "-I", "-c", "-z", "", "HEAD", "--"})) counts = parseGrepCounts(*grep);

  struct Tally {
    int64_t files = 0, lines = 0;
  };
  std::map<std::string, Tally> types;
  int64_t files = 0, lines = 0;
  for (std::string_view rec : SplitN(*tree, '\0', SIZE_MAX)) {
    const size_t tab = rec.find('\t');
    if (tab == std::string_view::npos) continue;
    if (rec.substr(0, tab).find(" blob ") == std::string_view::npos) continue;
    const std::string file(rec.substr(tab + 1));
    auto it = counts.find(file);
    const int64_t n = it == counts.end() ? 0 : it->second;
    Tally& t = types[Utf8(fileType(file))];
    ++t.files;
    t.lines += n;
    ++files;
    lines += n;
  }
  std::vector<std::pair<std::string, Tally>> sorted(types.begin(), types.end());
  std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
    if (a.second.lines != b.second.lines) return a.second.lines > b.second.lines;
    if (a.second.files != b.second.files) return a.second.files > b.second.files;
    return a.first < b.first;
  });
  for (const auto& [type, t] : sorted) {
    auto* e = result.add_types();
    e->set_type(type);
    e->set_files(t.files);
    e->set_lines(t.lines);
  }
  result.set_files(files);
  result.set_lines(lines);
  return result;
}

}  // namespace quenlor::git
