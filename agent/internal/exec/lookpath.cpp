#include "agent/internal/exec/lookpath.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "pkg/base/format.h"
#include "pkg/base/process.h"

namespace quenlor::exec {

base::Result<std::string> LookPath(const std::string& name, const std::vector<std::string>& env) {
  if (name.find('/') != std::string::npos) {
    struct stat st;
    if (stat(name.c_str(), &st) != 0) return base::Fail(base::PathError("stat", name, errno));
    if (S_ISDIR(st.st_mode)) return base::Fail(name + " is a directory");
    if (access(name.c_str(), X_OK) != 0) return base::Fail(base::ErrnoError(errno).Wrap(name));
    return name;
  }
  if (auto found = base::LookPath(name, base::EnvPath(env).value_or(""))) return *found;
  return base::Fail(base::Format("executable %q not found in PATH", name));
}

}  // namespace quenlor::exec
