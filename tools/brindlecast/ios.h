// The iOS simulator driver: simulator control through "xcrun simctl", touches,
// typing, buttons and the accessibility tree through idb. Coordinates are the
// simulator's points. The device operations live in ios_device.cpp.
#pragma once

#include <memory>
#include <string>

#include "pkg/base/error.h"
#include "tools/brindlecast/driver.h"

namespace quenlor::brindlecast {

/// A driver for the simulator named (or with that UDID), or for the first
/// available iPhone.
base::Result<std::unique_ptr<Driver>> NewIOSDriver(const std::string& device);

}  // namespace quenlor::brindlecast
