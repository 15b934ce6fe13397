// Terminal display names and the command line that the terminal-workspace
// mirror types into a new pane to show one of the agent's terminals there.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace quenlor::v1 {
class TerminalSessionInfo;
}

namespace quenlor::cmd {

/// The separator between a terminal's folder and its program: space,
/// U+00B7 MIDDLE DOT, space.
inline constexpr std::string_view kNameSeparator = " \u00b7 ";

/// The display name of a terminal from its working folder and the program
/// it runs: the folder's last element ("Home" for an empty folder, "/" or
/// "."), then the separator and the program's file name when there is one.
std::string terminalName(std::string_view cwd, std::string_view command);
/// terminalName of the record's cwd and command.
std::string terminalName(const v1::TerminalSessionInfo& info);

/// The path of the running program with symbolic links resolved; the
/// unresolved path when resolving fails; "quenlor" when it cannot be found.
std::string mirrorExe();

/// The mirror pane's shell text for one terminal: clears the pane, runs
/// program's "attach --herdr" for the terminal with the configuration file
/// and ends the pane's shell when the attachment ends. Every value is
/// quoted for a POSIX shell.
std::string mirrorCommandLine(std::string_view program, std::string_view configPath, std::string_view id);

/// The same invocation as an argument list:
/// {program, "--config", configPath, "attach", "--herdr", id}.
std::vector<std::string> mirrorArgs(std::string_view program, std::string_view configPath, std::string_view id);

/// Looks the program up once (now) and returns the function from a terminal
/// id to its mirror pane command line.
std::function<std::string(std::string_view id)> mirrorCommand(std::string_view configPath);

}  // namespace quenlor::cmd
