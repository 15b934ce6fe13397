// History: the commits of the current branch and those waiting upstream.
#include <future>

#include "agent/internal/git/git.h"
#include "agent/internal/git/pin.h"
#include "agent/internal/git/internal.h"
#include "pkg/base/format.h"
#include "pkg/base/strings.h"

namespace quenlor::git {

namespace {
constexpr int32_t kDefaultLogCount = 50;

std::string LogFormatArg() { return "--format=" + std::string(kLogFormat); }
}  // namespace

std::vector<v1::GitCommit> parseCommitLog(std::string_view text) {
  std::vector<v1::GitCommit> commits;
  const std::string sep = std::string(kCommitSep) + "\n";
  size_t pos = text.find(sep);
  while (pos != std::string_view::npos) {
    const size_t start = pos + sep.size();
    const size_t next = text.find(sep, start);
    std::string_view chunk = text.substr(start, next == std::string_view::npos ? std::string_view::npos : next - start);
    pos = next;
    if (base::TrimSpace(chunk).empty()) continue;
    // The header lines end at the first zero byte; the numstat records follow.
    const size_t nul = chunk.find('\0');
    std::string_view head = chunk.substr(0, nul);
    std::string_view stats = nul == std::string_view::npos ? std::string_view() : chunk.substr(nul + 1);
    auto lines = SplitN(head, '\n', 6);
    if (lines.size() < 6) continue;
    v1::GitCommit c;
    c.set_hash(Utf8(base::TrimSpace(lines[0])));
    c.set_short_hash(Utf8(base::TrimSpace(lines[1])));
    c.set_author_name(Utf8(base::TrimSpace(lines[2])));
    c.set_author_email(Utf8(base::TrimSpace(lines[3])));
    c.set_author_time_unix(base::ParseInt(base::TrimSpace(lines[4])).value_or(0));
    c.set_message(Utf8(base::TrimSpace(lines[5])));
    int64_t add = 0, del = 0;
    int32_t files = 0;
    for (const auto& e : parseNumstatZ(stats)) {
      add += e.additions;
      del += e.deletions;
      ++files;
    }
    c.set_additions(static_cast<int32_t>(std::min<int64_t>(add, INT32_MAX)));
    c.set_deletions(static_cast<int32_t>(std::min<int64_t>(del, INT32_MAX)));
    c.set_files_changed(files);
    commits.push_back(std::move(c));
  }
  return commits;
}

base::Result<v1::GitLogResult> Service::Log(std::string_view path, int32_t max_count) const {
  const int32_t n = max_count > 0 ? max_count : kDefaultLogCount;
  v1::GitLogResult result;
  FolderPin pin;
  auto dir = openRepo(path, pin);
  if (!dir) {
    if (Is(dir.error(), ErrNotRepo)) return result;
    return base::Fail(dir.error());
  }
  // The total does not depend on the history; it is counted beside it.
  auto total = std::async(std::launch::async | std::launch::deferred,
                          [&] { return run(*dir, {"rev-list", "--count", "HEAD"}); });
  auto out = run(*dir, {"log", base::Format("--max-count=%d", n), "--numstat", "-z", LogFormatArg()});
  auto counted = total.get();
  if (!out) {
    if (Is(out.error(), ErrNotRepo)) return result;
    // A repository without commits has an empty history, not a failure.
    if (isUnborn(*dir)) return result;
    return base::Fail(out.error());
  }
  if (counted) {
    auto v = base::ParseInt(base::TrimSpace(*counted));
    result.set_total(v && *v >= 0 && *v <= INT32_MAX ? static_cast<int32_t>(*v) : 0);
  }
  for (auto& c : parseCommitLog(*out)) *result.add_commits() = std::move(c);
  return result;
}

base::Result<v1::GitLogResult> Service::Incoming(std::string_view path) const {
  v1::GitLogResult result;
  FolderPin pin;
  auto dir = openRepo(path, pin);
  if (!dir) {
    if (Is(dir.error(), ErrNotRepo)) return result;
    return base::Fail(dir.error());
  }
  if (!hasUpstream(*dir)) return result;
  auto out = run(*dir, {"log", "--numstat", "-z", LogFormatArg(), "HEAD..@{upstream}"});
  if (!out) return result;
  for (auto& c : parseCommitLog(*out)) *result.add_commits() = std::move(c);
  return result;
}

}  // namespace quenlor::git
