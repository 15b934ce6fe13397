// The TestFlight and App Store listing operations, which this build does not
// have yet: each answers its result with the reason.
#include "agent/internal/publish/internal.h"

namespace quenlor::publish {

namespace {
constexpr const char* kNotYet = "This part of publishing isn\u2019t available in this version of Quenlor yet.";
}  // namespace

v1::PublishTestFlightResult Manager::TestFlight(const v1::PublishTestFlight&) {
  v1::PublishTestFlightResult r;
  r.set_error(kNotYet);
  return r;
}
v1::PublishAppStoreResult Manager::AppStore(const v1::PublishAppStore&) {
  v1::PublishAppStoreResult r;
  r.set_error(kNotYet);
  return r;
}

}  // namespace quenlor::publish
