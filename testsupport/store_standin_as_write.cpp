// The stores' stand-in, App Store Connect: version creation and changes, build attachment, the build's encryption answer, release requests, phased releases, review submissions.
#include "testsupport/store_standin_asc_internal.h"

namespace quenlor::testsupport {

using namespace asc;

std::optional<StandIn::Reply> StoreStandIn::Impl::AsWrite(const StandIn::Request&, const std::vector<std::string>&,
                                                     const Call&) {
  return std::nullopt;
}

}  // namespace quenlor::testsupport
