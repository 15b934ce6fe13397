// The installers' shared step of keeping the working model server at hand
// while a new one is placed.
#pragma once

#include <string>

#include "pkg/base/error.h"

namespace quenlor::desktop::toolchain::internal {

/// Removes aside (errors ignored), then renames live to aside: 20 attempts,
/// 250 ms apart, failing with "move the old Ollama aside" over the last
/// rename error (live then stays where it was). Blocking; may sleep.
base::Status MoveAside(const std::string& live, const std::string& aside);

}  // namespace quenlor::desktop::toolchain::internal
