// The agent's entry: the root command, its sub-commands, signals, exit
// statuses and the exit note.
#pragma once

namespace quenlor::cmd {

/// Runs the program and gives the process status.
int Main(int argc, char** argv);

}  // namespace quenlor::cmd
