// Google's OAuth token endpoint at "/token" and the Google Play Developer
// API under "/androidpublisher/v3" and "/upload/androidpublisher/v3".
#include "testsupport/store_standin_internal.h"

namespace quenlor::testsupport {

StandIn::Reply StoreStandIn::Impl::Token(const StandIn::Request&) { return StandIn::Reply(404); }
StandIn::Reply StoreStandIn::Impl::Play(const StandIn::Request&, bool) { return StandIn::Reply(404); }

}  // namespace quenlor::testsupport
