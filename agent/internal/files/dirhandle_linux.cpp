#include "agent/internal/files/dirhandle.h"

namespace quenlor::files {
DirHandle::~DirHandle() = default;
}  // namespace quenlor::files
