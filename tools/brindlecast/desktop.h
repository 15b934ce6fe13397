// The desktop driver: a flow against the computer's real mouse, keyboard and
// screen, through a backend of the operating system's, each input action
// reported to the live drive state file. Off unless QUENLOR_DESKTOP_DRIVE
// is exactly "1".
#pragma once

#include <memory>
#include <string>

#include "pkg/base/error.h"
#include "tools/brindlecast/driver.h"

namespace quenlor::brindlecast {

/// The driver, or the reason there is none.
base::Result<std::unique_ptr<Driver>> NewDesktopDriver(const std::string& device);

}  // namespace quenlor::brindlecast
