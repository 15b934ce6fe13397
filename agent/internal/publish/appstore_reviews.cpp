// Customer reviews and the developer's answers to them.
#include "agent/internal/publish/appstore.h"

namespace quenlor::publish {

namespace {
base::Error notYet() { return base::Error("not built yet"); }
}  // namespace

void AsRecord::reviewsOp(const v1::PublishAppStore&, v1::PublishAppStoreResult& r) { r.set_error(notYet().message()); }

}  // namespace quenlor::publish
