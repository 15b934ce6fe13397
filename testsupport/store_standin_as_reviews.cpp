// The stores' stand-in, App Store Connect: customer reviews and their responses.
#include "testsupport/store_standin_asc_internal.h"

namespace quenlor::testsupport {

using namespace asc;

std::optional<StandIn::Reply> StoreStandIn::Impl::AsReviews(const StandIn::Request&, const std::vector<std::string>&,
                                                     const Call&) {
  return std::nullopt;
}

}  // namespace quenlor::testsupport
