// The App Store listing operation, which this build does not have yet: it
// answers its result with the reason.
#include "agent/internal/publish/internal.h"

namespace quenlor::publish {

namespace {
constexpr const char* kNotYet = "This part of publishing isn\u2019t available in this version of Quenlor yet.";
}  // namespace

v1::PublishAppStoreResult Manager::AppStore(const v1::PublishAppStore&) {
  v1::PublishAppStoreResult r;
  r.set_error(kNotYet);
  return r;
}

}  // namespace quenlor::publish
