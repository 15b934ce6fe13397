#include "agent/internal/ctl/git_resolver.h"

#include <filesystem>
#include <system_error>

#include "agent/internal/files/files.h"
#include "pkg/safepath/safepath.h"

namespace quenlor::ctl {

namespace {

/// The path with the links of its existing part resolved; the path itself
/// when even that fails.
std::string realPath(const std::string& path) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::weakly_canonical(path, ec);
  if (ec) return path;
  std::string s = p.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

base::Result<std::string> FilesResolver::Abs(std::string_view path) const {
  auto abs = files_->Abs(path);
  if (!abs) return abs;
  // The files service maps the path by name; git then follows the links
  // in it. The folder git would really work in must still be one the files
  // service serves, as for its own reads: a link that leads out is refused.
  const std::string real = realPath(*abs);
  if (real == *abs) return abs;
  if (safepath::RelUnder(realPath(files_->Root()), real)) return abs;
  for (const files::Mount& m : files_->Mounts()) {
    if (safepath::RelUnder(realPath(m.Path), real)) return abs;
  }
  return base::Fail(files::ErrEscapesRoot());
}

std::optional<std::string> FilesResolver::Rel(std::string_view abs) const { return files_->Rel(abs); }

std::shared_ptr<git::Service> NewFilesGit(std::shared_ptr<files::Service> files,
                                          std::shared_ptr<const git::Auth> auth) {
  return std::make_shared<git::Service>(std::make_shared<FilesResolver>(std::move(files)), std::move(auth));
}

}  // namespace quenlor::ctl
