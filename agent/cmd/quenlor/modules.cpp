#include "agent/cmd/quenlor/modules.h"

#include <dlfcn.h>

#include <string>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "pkg/base/file.h"
#include "pkg/base/format.h"
#include "pkg/base/platform.h"

namespace quenlor::cmd {

base::Result<void*> ModuleEntry(std::string_view file, const char* entry) {
  auto self = base::ExecutablePath();
  if (!self) return base::Fail(base::Errorf("load %s: %w", file, self.error()));
  const std::string path = base::JoinPath(base::DirName(*self), file);
#if defined(__SANITIZE_ADDRESS__)
  // What the module's libraries allocate as they load (GLib's first quark
  // table) stays for the life of the process (see main.cpp).
  __lsan_disable();
#endif
  void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
#if defined(__SANITIZE_ADDRESS__)
  __lsan_enable();
#endif
  if (!module) return base::Fail(base::Format("load %s: %s", path, dlerror()));
  void* sym = dlsym(module, entry);
  if (!sym) return base::Fail(base::Format("load %s: it has no %s", path, entry));
  return sym;
}

}  // namespace quenlor::cmd
