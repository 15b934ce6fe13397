// The files root service as the git service's path resolver: request paths
// are the files service's view paths, and its refusals (a path that leaves
// the root, a name it does not accept) reach the git service's caller
// unchanged.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/internal/git/git.h"

namespace quenlor::files {
class Service;
}  // namespace quenlor::files

namespace quenlor::ctl {

class FilesResolver : public git::PathResolver {
 public:
  /// files is required and must outlive every git call made through this.
  explicit FilesResolver(std::shared_ptr<files::Service> files) : files_(std::move(files)) {}
  base::Result<std::string> Abs(std::string_view path) const override;
  std::optional<std::string> Rel(std::string_view abs) const override;

 private:
  std::shared_ptr<files::Service> files_;
};

/// A git service whose request paths are those of the files service.
/// auth may be null (no sign-in).
std::shared_ptr<git::Service> NewFilesGit(std::shared_ptr<files::Service> files,
                                          std::shared_ptr<const git::Auth> auth);

}  // namespace quenlor::ctl
