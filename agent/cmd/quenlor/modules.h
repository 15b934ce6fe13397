// The parts of the program that bring heavy libraries with them live in
// modules beside it, loaded on first use (rtcstack.h, storestack.h), so that
// an agent that never needs them never maps them.
#pragma once

#include <string_view>

#include "pkg/base/error.h"

namespace quenlor::cmd {

/// The address of entry in the module file beside this program, loading
/// the module first. A module once loaded stays for the life of the
/// process, since what it made may outlive any caller.
base::Result<void*> ModuleEntry(std::string_view file, const char* entry);

}  // namespace quenlor::cmd
