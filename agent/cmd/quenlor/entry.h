// The agent's entry: the root command, its sub-commands, signals, exit
// statuses and the exit note.
#pragma once

#include <optional>
#include <span>

#include "agent/cmd/quenlor/app.h"

namespace quenlor::cmd {

/// The telemetry reports of a fault, made before the crash report; either
/// may be absent.
struct FaultReports {
  void (*fatalSignal)(int) noexcept = nullptr;
  void (*terminate)() = nullptr;
};

/// Runs the program with the sub-commands of the table and gives the
/// process status.
int Main(int argc, char** argv, std::span<const CommandBuilder> commands, const FaultReports& reports);

/// Runs the command line with only the sub-commands of the table, when it
/// names one of them and reads the same as it would with every command;
/// else gives nothing and has touched nothing of the process. These commands
/// run no guarded tasks, so they have no fault reports.
std::optional<int> RunShort(int argc, char** argv, std::span<const CommandBuilder> commands);

}  // namespace quenlor::cmd
