#include "agent/internal/ctl/project_dir.h"

#include <sys/stat.h>

#include "agent/internal/ctl/ctl.h"
#include "agent/internal/files/files.h"

namespace quenlor::ctl {

std::optional<std::string> ProjectDir(Ctl& c, uint64_t id, std::string_view path) {
  auto abs = c.Files->Abs(path);
  if (!abs) {
    c.sendError(id, Ctl::errCode(abs.error()), abs.error().message());
    return std::nullopt;
  }
  struct stat st;
  if (::stat(abs->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    c.sendError(id, kCodeNotFound, "not a folder: " + std::string(path));
    return std::nullopt;
  }
  return *abs;
}

}  // namespace quenlor::ctl
