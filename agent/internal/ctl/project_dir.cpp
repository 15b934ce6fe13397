#include "agent/internal/ctl/project_dir.h"

#include <sys/stat.h>

#include <cstdlib>

#include "agent/internal/ctl/ctl.h"
#include "agent/internal/files/files.h"
#include "pkg/safepath/safepath.h"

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
  // The files service confines the path as written; a link on the way may
  // still lead out of the root, and the requests then would read and write
  // there. The folder the path really names must lie in the root as well.
  char* real = ::realpath(abs->c_str(), nullptr);
  if (!real) {
    c.sendError(id, kCodeNotFound, "not a folder: " + std::string(path));
    return std::nullopt;
  }
  const std::string resolved(real);
  std::free(real);
  if (resolved != *abs && !c.Files->Rel(resolved)) {
    const base::Error escapes = files::ErrEscapesRoot();
    c.sendError(id, Ctl::errCode(escapes), escapes.message());
    return std::nullopt;
  }
  return *abs;
}

std::string ServedFolder(Ctl& c, const std::string& dir) {
  std::string served = dir;
  if (safepath::RelInside(c.Files->Root(), dir)) {
    served = c.Files->Root();
  } else {
    for (const files::Mount& m : c.Files->Mounts()) {
      if (safepath::RelInside(m.Path, dir)) {
        served = m.Path;
        break;
      }
    }
  }
  // A folder that cannot be resolved keeps its path as written: links then
  // lead nowhere, rather than anywhere.
  char* real = ::realpath(served.c_str(), nullptr);
  if (!real) return served;
  std::string out(real);
  std::free(real);
  return out;
}

}  // namespace quenlor::ctl
