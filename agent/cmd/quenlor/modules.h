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

/// The table of functions that the module's entry gives (the entry takes no
/// arguments and returns a pointer to it), loaded once for the life of the
/// process; the error of the first try, wrapped with what, stays.
template <typename Table>
const base::Result<const Table*>& ModuleTable(std::string_view file, const char* entry, std::string_view what) {
  static const base::Result<const Table*> table = [&]() -> base::Result<const Table*> {
    auto made = ModuleEntry(file, entry);
    if (!made) return base::Fail(what.empty() ? made.error() : made.error().Wrap(what));
    return reinterpret_cast<const Table* (*)()>(*made)();
  }();
  return table;
}

}  // namespace quenlor::cmd
