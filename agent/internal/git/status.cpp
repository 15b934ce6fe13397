// The working-tree status with line counts per file.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <map>

#include "agent/internal/git/git.h"
#include "agent/internal/git/pin.h"
#include "agent/internal/git/internal.h"
#include "pkg/base/strings.h"
#include "pkg/base/utf8.h"

namespace quenlor::git {
namespace {

constexpr int kCountedUntracked = 300;
// Where no thread can be made, the work runs when its result is wanted.
constexpr auto kAsync = std::launch::async | std::launch::deferred;
constexpr size_t kLineChunk = 32768;
constexpr int64_t kLineReadMax = 2097152;

void SetCodes(v1::GitFileStatus& f, std::string_view xy) {
  f.set_staging(std::string(1, xy[0]));
  f.set_worktree(std::string(1, xy[1]));
}

void parseOrdinaryEntry(std::string_view rec, v1::GitStatusResult& result) {
  auto f = SplitN(rec, ' ', 9);
  if (f.size() < 9 || f[1].size() < 2) return;
  auto* e = result.add_files();
  SetCodes(*e, f[1]);
  e->set_path(std::string(f[8]));
}

void parseRenamedEntry(std::string_view rec, v1::GitStatusResult& result) {
  auto f = SplitN(rec, ' ', 10);
  if (f.size() < 10 || f[1].size() < 2) return;
  auto* e = result.add_files();
  SetCodes(*e, f[1]);
  e->set_path(std::string(f[9]));
}

void parseUnmergedEntry(std::string_view rec, v1::GitStatusResult& result) {
  auto f = SplitN(rec, ' ', 11);
  if (f.size() < 11 || f[1].size() < 2) return;
  auto* e = result.add_files();
  SetCodes(*e, f[1]);
  e->set_path(std::string(f[10]));
  e->set_unmerged(true);
}

std::optional<int32_t> SignedInt(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  auto v = base::ParseInt(s);
  if (!v || *v < INT32_MIN || *v > INT32_MAX) return std::nullopt;
  return static_cast<int32_t>(*v);
}

using NumstatTable = std::map<std::string, NumstatEntry, std::less<>>;

NumstatTable TableOf(const base::Result<std::string>& out) {
  NumstatTable t;
  if (!out) return t;
  for (auto& e : parseNumstatZ(*out)) {
    std::string key = e.path;
    t[std::move(key)] = std::move(e);
  }
  return t;
}

}  // namespace

void parseStatusZ(std::string_view out, v1::GitStatusResult& result) {
  auto records = SplitN(out, '\0', SIZE_MAX);
  for (size_t i = 0; i < records.size(); ++i) {
    std::string_view rec = records[i];
    if (rec.empty()) continue;
    if (base::HasPrefix(rec, "# branch.head ")) {
      result.set_branch(Utf8(rec.substr(14)));
    } else if (base::HasPrefix(rec, "# branch.upstream ")) {
      result.set_upstream(Utf8(rec.substr(18)));
    } else if (base::HasPrefix(rec, "# branch.ab ")) {
      std::vector<std::string_view> fields;
      for (auto w : SplitN(rec, ' ', SIZE_MAX))
        if (!w.empty()) fields.push_back(w);
      if (fields.size() >= 4) {
        if (auto a = SignedInt(fields[2])) result.set_ahead(*a);
        if (auto b = SignedInt(fields[3])) result.set_behind(-*b);
      }
    } else if (base::HasPrefix(rec, "1 ")) {
      parseOrdinaryEntry(rec, result);
    } else if (base::HasPrefix(rec, "2 ")) {
      parseRenamedEntry(rec, result);
      ++i;  // the path the file had before is a record of its own
    } else if (base::HasPrefix(rec, "? ")) {
      auto* e = result.add_files();
      e->set_path(std::string(rec.substr(2)));
      e->set_staging("?");
      e->set_worktree("?");
    } else if (base::HasPrefix(rec, "u ")) {
      parseUnmergedEntry(rec, result);
    }
  }
}

int64_t countFileLines(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return 0;
  std::string buf(kLineChunk, '\0');
  int64_t lines = 0, total = 0;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::string_view chunk(buf.data(), static_cast<size_t>(n));
    if (chunk.find('\0') != std::string_view::npos) {
      lines = 0;
      break;
    }
    for (char c : chunk) lines += c == '\n';
    total += n;
    if (total > kLineReadMax) break;
  }
  ::close(fd);
  return lines;
}

base::Result<v1::GitStatusResult> Service::Status(std::string_view path) const {
  FolderPin pin;
  auto dir = openFolder(path, pin);
  if (!dir) return base::Fail(dir.error());
  v1::GitStatusResult result;
  if (!ownsRepo(*dir)) {
    if (auto v = run(*dir, {"--version"}); !v) return base::Fail(v.error());
    return result;
  }
  // The two numstat runs and the merge test do not depend on the status;
  // they run beside it.
  auto staged = std::async(kAsync, [&] {
    return run(*dir, {"diff", "--numstat", "--no-color", "-z", "--cached"});
  });
  auto unstaged = std::async(kAsync, [&] { return run(*dir, {"diff", "--numstat", "--no-color", "-z"}); });
  auto merging = std::async(kAsync, [&] { return mergeInProgress(*dir); });
  auto out = run(*dir, {"status", "--porcelain=v2", "--branch", "-uall", "-z"});
  const NumstatTable staged_t = TableOf(staged.get());
  const NumstatTable unstaged_t = TableOf(unstaged.get());
  const bool is_merging = merging.get();
  if (!out) {
    if (Is(out.error(), ErrNotRepo)) return result;
    return base::Fail(out.error());
  }
  result.set_is_repo(true);
  parseStatusZ(*out, result);

  // fillLineDeltas
  int untracked = 0;
  for (auto& f : *result.mutable_files()) {
    if (f.staging() == "?" && f.worktree() == "?") {
      if (untracked < kCountedUntracked) {
        ++untracked;
        const int64_t n = countFileLines(*dir + "/" + f.path());
        f.set_additions(static_cast<int32_t>(std::min<int64_t>(n, INT32_MAX)));
      }
      continue;
    }
    const NumstatTable& t = f.staging() != "." ? staged_t : unstaged_t;
    if (auto it = t.find(f.path()); it != t.end()) {
      f.set_additions(it->second.additions);
      f.set_deletions(it->second.deletions);
    }
  }
  // The paths were kept as git wrote them to find their files and counts;
  // protocol strings must be UTF-8.
  for (auto& f : *result.mutable_files()) {
    if (!base::ValidUTF8(f.path())) f.set_path(base::RepairUTF8(f.path()));
  }
  result.set_is_merging(is_merging);
  return result;
}

}  // namespace quenlor::git
