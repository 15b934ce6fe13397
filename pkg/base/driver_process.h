// Whether a running process is the app driver brindlecast, by its
// executable. The driver's live state file names the driving process by id;
// a file left behind by a killed run may name an id that some other program
// has by now, and only a real driver may be shown as driving or be stopped.
#pragma once

#include <optional>
#include <string>

namespace quenlor::base {

/// The path of the process's executable (/proc/<pid>/exe), without the
/// " (deleted)" mark of a file replaced or removed since the start; none when
/// it cannot be read.
std::optional<std::string> ProcessExecutable(int pid);

/// Whether the process runs a program whose file name is exactly
/// "brindlecast" (a replaced or removed one counts).
bool IsBrindlecastProcess(int pid);

}  // namespace quenlor::base
