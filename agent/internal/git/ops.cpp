// Staging, commits and branches: the changes a user makes to a project's
// repository by hand.
#include "agent/internal/git/ops.h"

#include <set>

#include "agent/internal/git/git.h"
#include "agent/internal/git/internal.h"
#include "agent/internal/git/pin.h"
#include "pkg/base/format.h"
#include "pkg/base/strings.h"
#include "pkg/safepath/safepath.h"

namespace quenlor::git {

base::Status checkName(std::string_view what, std::string_view value) {
  if (!value.empty() && value.front() == '-') {
    return base::Fail(base::Format("git: not a valid %s name: %q", what, Utf8(value)));
  }
  return base::Ok();
}

base::Status checkRefName(std::string_view what, std::string_view value) {
  if (auto ok = checkName(what, value); !ok) return ok;
  // A refspec in place of a name would force ("+a") or delete (":a") refs.
  if (!value.empty() && (value.front() == '+' || value.find(':') != std::string_view::npos)) {
    return base::Fail(base::Format("git: not a valid %s name: %q", what, Utf8(value)));
  }
  return base::Ok();
}

base::Result<std::vector<std::string>> confinedFiles(const std::string& dir, const std::vector<std::string>& files) {
  std::vector<std::string> out;
  out.reserve(files.size());
  for (const auto& f : files) {
    // An empty pathspec matches everything.
    if (f.empty()) return base::Fail("git: empty file name");
    const std::string joined = f.front() == '/' ? f : dir + "/" + f;
    auto rel = safepath::RelInside(dir, safepath::Clean(joined));
    if (!rel) return base::Fail(base::Format("git: file outside the project: %q", Utf8(f)));
    out.push_back(std::move(*rel));
  }
  return out;
}

namespace {

/// Pathspecs for names already confined: taken literally, so "*" or ":/"
/// in a name never widen what git touches.
std::vector<std::string> Literal(const std::vector<std::string>& rels) {
  std::vector<std::string> out;
  out.reserve(rels.size());
  for (const auto& r : rels) out.push_back(":(literal)" + r);
  return out;
}

std::vector<std::string> With(std::vector<std::string> args, const std::vector<std::string>& more) {
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

}  // namespace

base::Status Service::Init(std::string_view path, std::string_view default_branch) const {
  FolderPin pin;
  auto dir = openFolder(path, pin);
  if (!dir) return base::Fail(dir.error());
  if (auto ok = checkName("branch", default_branch); !ok) return ok;
  std::vector<std::string> args{"init"};
  if (!default_branch.empty()) {
    args.emplace_back("-b");
    args.emplace_back(default_branch);
  }
  if (auto r = run(*dir, args); !r) return base::Fail(r.error());
  return base::Ok();
}

base::Status Service::Add(std::string_view path, const std::vector<std::string>& files) const {
  FolderPin pin;
  auto dir = openRepo(path, pin);
  if (!dir) return base::Fail(dir.error());
  auto rels = confinedFiles(*dir, files);
  if (!rels) return base::Fail(rels.error());
  // Without files, everything under the folder: a project folder inside an
  // enclosing repository stages its own changes, not the enclosing ones.
  auto r = rels->empty() ? run(*dir, {"add", "-A", "--", "."}) : run(*dir, With({"add", "--"}, Literal(*rels)));
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

base::Status Service::Unstage(std::string_view path, const std::vector<std::string>& files) const {
  FolderPin pin;
  auto dir = openRepo(path, pin);
  if (!dir) return base::Fail(dir.error());
  auto rels = confinedFiles(*dir, files);
  if (!rels) return base::Fail(rels.error());
  // restore has no HEAD to restore from before the first commit; reset
  // then takes the files out of the index all the same.
  const std::vector<std::string> cmd = isUnborn(*dir) ? std::vector<std::string>{"reset", "-q", "--"}
                                                    : std::vector<std::string>{"restore", "--staged", "--"};
  auto r = run(*dir, With(cmd, rels->empty() ? std::vector<std::string>{"."} : Literal(*rels)));
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

base::Status Service::Discard(std::string_view path, const std::vector<std::string>& files) const {
  if (files.empty()) return base::Fail("discard requires explicit files");
  FolderPin pin;
  auto dir = openRepo(path, pin);
  if (!dir) return base::Fail(dir.error());
  auto rels = confinedFiles(*dir, files);
  if (!rels) return base::Fail(rels.error());
  const auto specs = Literal(*rels);

  (void)run(*dir, With({"reset", "-q", "--"}, specs));
  std::set<std::string, std::less<>> tracked;
  if (auto out = run(*dir, With({"ls-files", "-z", "--"}, specs))) {
    for (std::string_view name : SplitN(*out, '\0', SIZE_MAX)) {
      if (!name.empty()) tracked.emplace(name);
    }
  }
  std::vector<std::string> restore, clean;
  for (const auto& rel : *rels) (tracked.contains(rel) ? restore : clean).push_back(rel);

  if (!restore.empty()) {
    if (auto r = run(*dir, With({"checkout", "--"}, Literal(restore))); !r) return base::Fail(r.error());
  }
  if (!clean.empty()) {
    if (auto r = run(*dir, With({"clean", "-fd", "--"}, Literal(clean))); !r) return base::Fail(r.error());
  }
  return base::Ok();
}

base::Status Service::Checkout(std::string_view path, std::string_view branch, bool create) const {
  FolderPin pin;
  auto dir = openRepo(path, pin);
  if (!dir) return base::Fail(dir.error());
  if (branch.empty()) return base::Fail("git: checkout requires a branch");
  if (auto ok = checkName("branch", branch); !ok) return ok;
  std::vector<std::string> args{"checkout"};
  if (create) args.emplace_back("-b");
  args.emplace_back(branch);
  // The branch is a revision only: a name that is also a file must never
  // check the file out over its changes.
  args.emplace_back("--");
  if (auto r = run(*dir, args); !r) return base::Fail(r.error());
  return base::Ok();
}

base::Status Service::BranchDelete(std::string_view path, std::string_view name, bool force) const {
  FolderPin pin;
  auto dir = openRepo(path, pin);
  if (!dir) return base::Fail(dir.error());
  if (name.empty()) return base::Fail("git: branch delete requires a name");
  if (auto ok = checkName("branch", name); !ok) return ok;
  auto r = run(*dir, {"branch", force ? "-D" : "-d", "--end-of-options", std::string(name)});
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

std::string shortHashOf(std::string_view out) {
  for (std::string_view line : SplitN(out, '\n', SIZE_MAX)) {
    line = base::TrimSpace(line);
    if (!base::HasPrefix(line, "[")) continue;
    const size_t close = line.find(']');
    std::string_view text = line.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1);
    const size_t blank = text.find_last_of(" \t");
    return std::string(blank == std::string_view::npos ? text : text.substr(blank + 1));
  }
  return {};
}

base::Result<v1::GitCommitResult> Service::CommitCreate(std::string_view path, std::string_view message) const {
  FolderPin pin;
  auto dir = openRepo(path, pin);
  if (!dir) return base::Fail(dir.error());
  ensureIdentity(*dir);
  auto out = run(*dir, {"commit", "-m", std::string(message)});
  if (!out) {
    // "nothing to commit" goes to standard output only, which the runner
    // drops; say it rather than a bare exit status.
    if (out.error().message().ends_with(": exit status 1") && !mergeInProgress(*dir) &&
        run(*dir, {"diff", "--cached", "--quiet"})) {
      return base::Fail("git commit: nothing to commit");
    }
    return base::Fail(out.error());
  }
  v1::GitCommitResult result;
  std::string short_hash = shortHashOf(*out);
  if (short_hash.empty()) {
    if (auto s = run(*dir, {"rev-parse", "--short", "HEAD"})) short_hash = base::TrimSpace(*s);
  }
  if (auto h = run(*dir, {"rev-parse", "HEAD"})) result.set_hash(std::string(base::TrimSpace(*h)));
  result.set_short_hash(Utf8(short_hash));
  return result;
}

}  // namespace quenlor::git
