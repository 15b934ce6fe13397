// Diffs of files and commits, and the files of one commit.
#include "agent/internal/git/git.h"
#include "agent/internal/git/pin.h"
#include "agent/internal/git/internal.h"
#include "agent/internal/git/launch.h"
#include "agent/internal/git/spawn.h"
#include "pkg/base/format.h"
#include "pkg/base/strings.h"

namespace quenlor::git {
namespace {

/// An untracked file shown as wholly added. Always the "git" of the search
/// path; exit status 1 (differences found) is a success here.
base::Result<std::string> diffNoIndex(const Service& s, const std::string& dir, std::string_view file) {
  GitRun run;
  run.dir = dir;
  run.args = {"diff", "--no-index", "--no-color", "--", "/dev/null", std::string(file)};
  RunOutcome r = s.launch(run);
  if (r.started && (r.code == 0 || r.code == 1)) return std::move(r.out);
  std::string msg(base::TrimSpace(r.err));
  if (msg.empty()) msg = r.FailureText();
  return base::Fail(base::Format("git diff --no-index: %s", Utf8(msg)));
}

}  // namespace

base::Result<v1::GitDiffResult> Service::Diff(std::string_view path, std::string_view file, bool staged,
                                             std::string_view commit) const {
  v1::GitDiffResult result;
  FolderPin pin;
  auto dir = openRepo(path, pin);
  if (!dir) {
    if (Is(dir.error(), ErrNotRepo)) return result;
    return base::Fail(dir.error());
  }
  std::vector<std::string> args;
  if (!commit.empty()) {
    args = {"show", "--no-color", "-m", "--first-parent"};
    if (!file.empty()) args.push_back("--format=");
    // The commit comes from the request: never let it pass for an option
    // (--output=<file> would write anywhere).
    args.push_back("--end-of-options");
    args.emplace_back(commit);
  } else {
    args = {"diff", "--no-color"};
    if (staged) args.push_back("--cached");
  }
  if (!file.empty()) {
    args.push_back("--");
    args.emplace_back(file);
  }
  auto out = run(*dir, args);
  if (!out) {
    if (Is(out.error(), ErrNotRepo)) return result;
    return base::Fail(out.error());
  }
  std::string text = std::move(*out);
  if (commit.empty() && !staged && !file.empty() && base::TrimSpace(text).empty()) {
    if (!run(*dir, {"ls-files", "--error-unmatch", "--", std::string(file)})) {
      if (auto added = diffNoIndex(*this, *dir, file)) text = std::move(*added);
    }
  }
  result.set_diff(CutDiff(text));
  return result;
}

base::Result<v1::GitCommitFilesResult> Service::CommitFiles(std::string_view path, std::string_view commit) const {
  v1::GitCommitFilesResult result;
  FolderPin pin;
  auto dir = openRepo(path, pin);
  if (!dir) {
    if (Is(dir.error(), ErrNotRepo)) return result;
    return base::Fail(dir.error());
  }
  if (auto msg = run(*dir, {"show", "-s", "--format=%B", "--end-of-options", std::string(commit)})) {
    result.set_message(Utf8(base::TrimSpace(*msg)));
  }
  auto out = run(*dir, {"show", "--numstat", "--format=", "--no-color", "--diff-merges=first-parent", "-z",
                        "--end-of-options", std::string(commit)});
  if (!out) {
    if (Is(out.error(), ErrNotRepo)) return result;
    return base::Fail(out.error());
  }
  for (const auto& e : parseNumstatZ(*out)) {
    auto* f = result.add_files();
    f->set_path(Utf8(e.path));
    f->set_additions(e.additions);
    f->set_deletions(e.deletions);
  }
  return result;
}

}  // namespace quenlor::git
