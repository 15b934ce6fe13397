// Package deskterm opens a command in a new terminal window on the
// computer's desktop, such as the agent's attach command for a terminal
// session that the phone wants shown on the computer. The window's program
// is $TERMINAL when it names a program, else x-terminal-emulator; the window
// is not watched afterwards.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"

namespace quenlor::deskterm {

/// A terminal program and its arguments.
struct Launch {
  std::string program;
  std::vector<std::string> args;
};

/// Opens command (program and arguments) in a new terminal window titled
/// title, running `<terminal> -T <title> -e <command...>`, and returns as
/// soon as the terminal program has started; it is reaped in the background,
/// never waited for. Fails with "nothing to run" for an empty command, when
/// no terminal program is found, or with the start's error. Thread-safe.
base::Status Open(const std::vector<std::string>& command, std::string_view title);

/// The launch for a Windows desktop: a new tab of Windows Terminal when
/// have_wt ("wt.exe new-tab --title <title> -- <command...>"), else the
/// command interpreter's start, which takes its first argument as the
/// window's title ("cmd.exe /c start <title> <command...>").
Launch WindowsLaunch(bool have_wt, const std::vector<std::string>& command, std::string_view title);

}  // namespace quenlor::deskterm
