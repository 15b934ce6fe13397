// The store task area: project scaffolding ("scaffold") and store copies
// ("store-copy"). The settings their scripts use (the Gradle wrapper's
// source, the ready-made Expo folder, the service address) are in the
// task settings (settings.h).
#pragma once

#include <string>
#include <string_view>

#include "agent/internal/tasks/tasks.h"

namespace quenlor::tasks {

/// The exit file name of a scaffold run: ".quenlor-scaffold-" + run id + ".exit".
std::string ScaffoldExitName(std::string_view runID);

/// The script of the scaffold task for its options JSON (as the handler
/// builds it), or the refusal.
base::Result<std::string> ScaffoldScript(const Request& req);

void RegisterScaffoldTask(Tasks& t);
void RegisterStoreCopyTask(Tasks& t);

}  // namespace quenlor::tasks
