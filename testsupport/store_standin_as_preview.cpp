// The stores' stand-in, App Store Connect: app preview sets and app previews (over the media side's upload sequence).
#include "testsupport/store_standin_asc_internal.h"

namespace quenlor::testsupport {

using namespace asc;

std::optional<StandIn::Reply> StoreStandIn::Impl::AsPreview(const StandIn::Request&, const std::vector<std::string>&,
                                                     const Call&) {
  return std::nullopt;
}

}  // namespace quenlor::testsupport
