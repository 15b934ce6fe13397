// iPhones and install links. (Not built yet.)
#include "agent/internal/publish/ios.h"

namespace quenlor::publish {

std::vector<KnownIPhone> ListIPhones() { return listIPhonesDevicectl(); }
std::vector<KnownIPhone> listIPhonesDevicectl() { return {}; }
bool realDeviceUDID(std::string_view) { return false; }
std::string registerKnownIPhones(State&, const AppleCred&) { return ""; }
void listIPhonesInto(State&, const AppleCred&, const std::string&, v1::PublishTestFlightResult&) {}
base::Status publishLocalIPA(State&, const base::Stop&, const std::shared_ptr<UploadJob>&) {
  return base::Fail(prepError("not built yet"));
}

}  // namespace quenlor::publish
