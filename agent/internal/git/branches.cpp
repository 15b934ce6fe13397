// The branch list with tracking counts.
#include "agent/internal/git/git.h"
#include "agent/internal/git/pin.h"
#include "agent/internal/git/internal.h"
#include "pkg/base/strings.h"

namespace quenlor::git {

base::Result<v1::GitBranchesResult> Service::Branches(std::string_view path) const {
  v1::GitBranchesResult result;
  FolderPin pin;
  auto dir = openRepo(path, pin);
  if (!dir) {
    if (Is(dir.error(), ErrNotRepo)) return result;
    return base::Fail(dir.error());
  }
  const std::string format =
      "%(HEAD)\t%(refname:short)\t%(refname)\t%(upstream:short)\t%(objectname:short)\t%(committerdate:unix)\t"
      "%(upstream:track)\t%(contents:subject)";
  auto out = run(*dir, {"branch", "-a", "--format", format});
  if (!out) {
    if (Is(out.error(), ErrNotRepo)) return result;
    return base::Fail(out.error());
  }
  std::string_view text = *out;
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  for (std::string_view line : SplitN(text, '\n', SIZE_MAX)) {
    if (line.empty()) continue;
    auto f = SplitN(line, '\t', 8);
    if (f.size() < 3) continue;
    const std::string_view name = f[1];
    if (base::PathBase(name) == "HEAD") continue;
    auto* b = result.add_branches();
    b->set_is_current(base::TrimSpace(f[0]) == "*");
    b->set_name(Utf8(name));
    b->set_is_remote(base::HasPrefix(f[2], "refs/remotes/"));
    if (f.size() > 3) b->set_upstream(Utf8(f[3]));
    if (f.size() > 4) b->set_last_commit(Utf8(f[4]));
    if (f.size() > 5) b->set_commit_time_unix(base::ParseInt(base::TrimSpace(f[5])).value_or(0));
    if (f.size() > 6) {
      auto [ahead, behind] = parseTrack(f[6]);
      b->set_ahead(ahead);
      b->set_behind(behind);
    }
    if (f.size() > 7) b->set_subject(Utf8(f[7]));
  }
  return result;
}

}  // namespace quenlor::git
