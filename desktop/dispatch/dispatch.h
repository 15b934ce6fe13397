// Package dispatch: the desktop application's page commands. The window shell
// hands every page invocation to one Dispatcher, which finds the command by
// its exact name, reads its arguments, runs its body at once or on the
// asynchronous Runtime, and answers the page once. Modules never register
// commands themselves: they expose plain operations and the application's
// start-up declares the commands. Depends on nothing of the desktop's own.
#pragma once

#include "desktop/dispatch/args.h"
#include "desktop/dispatch/dispatcher.h"
#include "desktop/dispatch/json_reason.h"
#include "desktop/dispatch/request.h"
#include "desktop/dispatch/runtime.h"

namespace quenlor::desktop::dispatch {

/// The answer of operations whose service comes in a later version.
inline constexpr const char* kNotAvailableYet = "not available yet";

}  // namespace quenlor::desktop::dispatch
