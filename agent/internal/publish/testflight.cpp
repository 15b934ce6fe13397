// The TestFlight request and its overview. (Not built yet.)
#include "agent/internal/publish/ios.h"

namespace quenlor::publish {

v1::PublishTestFlightResult Manager::TestFlight(const v1::PublishTestFlight&) {
  v1::PublishTestFlightResult r;
  r.set_error("This part of publishing isn\u2019t available in this version of Quenlor yet.");
  return r;
}
base::Status TfRecord::load(v1::PublishTestFlightResult&) { return base::Fail("not built yet"); }
base::Status TfRecord::loadBuildsInto(v1::PublishTestFlightResult&) { return base::Fail("not built yet"); }
void TfRecord::usage(v1::TestFlightBuild&) {}
void noPageUpload(State&, const AppleCred&, const std::string&, const v1::PublishTestFlight&,
                  v1::PublishTestFlightResult&) {}
base::Result<std::optional<AscApp>> createAppPage(Manager&, const std::string&, const std::string&,
                                                  const std::string&) {
  return std::optional<AscApp>();
}

}  // namespace quenlor::publish
