// The phones connected to this computer.
#include "agent/internal/devices/devices.h"

namespace quenlor::devices {
Manager::Manager(base::Logger log) : log_(std::move(log)) {}
Listing Manager::List() { return {}; }
std::vector<Device> ParseADBDevices(std::string_view) { return {}; }
}  // namespace quenlor::devices
