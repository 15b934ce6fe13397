#include "pkg/safepath/safepath.h"

#include <vector>

namespace quenlor::safepath {

std::string Clean(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    size_t j = i;
    while (j < path.size() && path[j] != '/') ++j;
    std::string_view elem = path.substr(i, j - i);
    i = j;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);  // a relative path may climb; "/.." is "/"
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::optional<std::string> Rel(std::string_view basepath, std::string_view targpath) {
  std::string base = Clean(basepath);
  std::string targ = Clean(targpath);
  if (targ == base) return ".";
  if (base == ".") base.clear();
  const bool baseRooted = !base.empty() && base.front() == '/';
  const bool targRooted = !targ.empty() && targ.front() == '/';
  if (baseRooted != targRooted) return std::nullopt;
  // Skip the elements both share.
  const size_t bl = base.size(), tl = targ.size();
  size_t b0 = 0, bi = 0, t0 = 0, ti = 0;
  for (;;) {
    while (bi < bl && base[bi] != '/') ++bi;
    while (ti < tl && targ[ti] != '/') ++ti;
    if (std::string_view(targ).substr(t0, ti - t0) != std::string_view(base).substr(b0, bi - b0)) break;
    if (bi < bl) ++bi;
    if (ti < tl) ++ti;
    b0 = bi;
    t0 = ti;
  }
  // Climbing out of a ".." of base would need to know what it names.
  if (std::string_view(base).substr(b0, bi - b0) == "..") return std::nullopt;
  if (b0 != bl) {
    std::string out = "..";
    for (size_t k = b0; k < bl; ++k) {
      if (base[k] == '/') out += "/..";
    }
    if (t0 != tl) {
      out += '/';
      out.append(targ, t0);
    }
    return out;
  }
  return targ.substr(t0);
}

std::optional<std::string> RelUnder(std::string_view folder, std::string_view path) {
  auto rel = Rel(folder, path);
  if (!rel || *rel == ".." || rel->starts_with("../")) return std::nullopt;
  return rel;
}

std::optional<std::string> RelInside(std::string_view folder, std::string_view path) {
  auto rel = RelUnder(folder, path);
  if (!rel || rel->starts_with('/')) return std::nullopt;
  return rel;
}

}  // namespace quenlor::safepath
