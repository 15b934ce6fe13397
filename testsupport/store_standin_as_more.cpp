// The stores' stand-in, App Store Connect: age rating and category writes, licence agreements, accessibility declarations, price points, price schedules, territories, availability and territory availabilities, pre-orders.
#include "testsupport/store_standin_asc_internal.h"

namespace quenlor::testsupport {

using namespace asc;

std::optional<StandIn::Reply> StoreStandIn::Impl::AsMore(const StandIn::Request&, const std::vector<std::string>&,
                                                     const Call&) {
  return std::nullopt;
}

}  // namespace quenlor::testsupport
