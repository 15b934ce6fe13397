// The child processes of the drivers, each failure reported the same way
// ("%s %v: %w: %s": program, arguments, cause, the tool's own words), and
// the GIF made from a recording. idb gets the run's developer folder.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/format.h"
#include "pkg/base/process.h"
#include "tools/brindlecast/run_context.h"

namespace quenlor::brindlecast {

using Args = std::vector<std::string>;

/// The time limit of every command that does not give its own: generous,
/// so that only a tool that hangs meets it. A recorder that runs as long as
/// a flow passes a longer one.
inline constexpr std::chrono::nanoseconds kCommandLimit = std::chrono::minutes(10);

/// The error of a command: "%s %v: %w: %s" with the program, its arguments,
/// the cause and the tool's own words.
base::Error CommandError(const std::string& name, const Args& args, const base::Error& cause, std::string_view words);

/// Standard output of the program; standard error is the error's last part.
base::Result<std::string> Output(const RunContext& ctx, const std::string& name, const Args& args);
base::Result<std::string> Output(const RunContext& ctx, const std::string& name, const Args& args,
                                 std::chrono::nanoseconds limit);
/// What a program printed on its standard output, also when it failed.
struct CommandOutput {
  std::string out;
  base::Status status;
};
/// Output, keeping whatever standard output was read when the program fails.
CommandOutput OutputKeep(const RunContext& ctx, const std::string& name, const Args& args,
                         std::chrono::nanoseconds limit = kCommandLimit);
/// Runs with both streams combined; the trimmed output is the error's last part.
base::Status Run(const RunContext& ctx, const std::string& name, const Args& args);
base::Status Run(const RunContext& ctx, const std::string& name, const Args& args, std::chrono::nanoseconds limit);
/// Runs with standard output written into the file at path.
base::Status CaptureTo(const RunContext& ctx, const std::string& path, const std::string& name, const Args& args);
base::Status CaptureTo(const RunContext& ctx, const std::string& path, const std::string& name, const Args& args,
                       std::chrono::nanoseconds limit);
/// Up to the first line break ("\r" or "\n"), trimmed; the whole text
/// trimmed when it has none: the gist of a tool's or a page's words.
std::string FirstLine(std::string_view text);
/// Whether a failed command should run once more: only idb complaining that
/// SimulatorKit is required while a developer folder is known, after its
/// companions were stopped with "idb kill".
bool RetryIdb(const RunContext& ctx, const std::string& name, const std::string& text);
/// Starts the program without waiting for it (its streams on /dev/null), as
/// the leader of a new process group when new_group is set. The caller waits
/// for or kills it (KillGroup).
base::Result<base::Process> StartCommand(const RunContext& ctx, const std::string& name, const Args& args,
                                         bool new_group = true);
bool FileNonEmpty(const std::string& path);
/// A fresh folder under the system's temporary folder whose name begins with prefix.
base::Result<std::string> MakeTempDir(const std::string& prefix);
/// Removes the folder and everything in it; an empty path or a failure is passed over.
void RemoveTree(const std::string& path);
bool HaveFFmpeg();
/// Makes a GIF (15 frames a second, 640 wide) from an mp4.
base::Status ToGIF(const RunContext& ctx, const std::string& mp4, const std::string& gif);
/// Kills the process at once, with its group when it leads one; a child
/// already reaped is passed over (its pid may be another process's by now).
void KillGroup(base::Process& p);

}  // namespace quenlor::brindlecast
