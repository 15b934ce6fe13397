// The whole command tree, as the shared module that quenlor-agent loads for
// every command it does not run on its own (see main.cpp).
#include "agent/cmd/quenlor/commands.h"
#include "agent/cmd/quenlor/entry.h"
#include "agent/internal/telemetry/guard.h"

extern "C" __attribute__((visibility("default"))) int quenlor_agent_main(int argc, char** argv) {
  const auto commands = quenlor::cmd::commandTable();
  return quenlor::cmd::Main(argc, argv, commands,
                            {quenlor::telemetry::reportFatalSignal, quenlor::telemetry::reportTerminate});
}
