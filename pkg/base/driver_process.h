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

/// A live drive state file as read: its text and the process id it names.
struct LiveDriveFile {
  std::string text;
  int pid = 0;
};

/// Reads the live drive state file at path (at most 1 MiB). Only a JSON
/// object whose "pid" is a JSON integer from 2 to the largest process id
/// counts (1 is the system's first process, never a driver); none otherwise.
/// Whether that process is a driver is IsBrindlecastProcess's to say.
std::optional<LiveDriveFile> ReadLiveDriveFile(const std::string& path);

}  // namespace quenlor::base
