// The child processes of the drivers, each failure reported the same way
// ("%s %v: %w: %s": program, arguments, cause, the tool's own words); the
// GIF made from a recording; the process-wide clean-up list and fatal.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "pkg/base/error.h"

namespace quenlor::brindlecast {

using Args = std::vector<std::string>;

/// Standard output of the program; standard error is the error's last part.
base::Result<std::string> Output(const std::string& name, const Args& args);
/// Runs with both streams combined; the trimmed output is the error's last part.
base::Status Run(const std::string& name, const Args& args);
/// Runs with standard output written into the file at path.
base::Status CaptureTo(const std::string& path, const std::string& name, const Args& args);
bool FileNonEmpty(const std::string& path);
bool HaveFFmpeg();
/// Makes a GIF (15 frames a second, 640 wide) from an mp4.
base::Status ToGIF(const std::string& mp4, const std::string& gif);
/// Kills the process at once; errors are passed over.
void KillGroup(int pid);

/// Registers an operation for every orderly end; run last first, each once.
void AddCleanup(std::function<void()> op);
void RunCleanups();
/// Prints "brindlecast: " and the message, runs the clean-ups, exits with 1.
[[noreturn]] void Fatal(const std::string& message);

}  // namespace quenlor::brindlecast
