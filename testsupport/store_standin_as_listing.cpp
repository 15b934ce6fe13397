// The stores' stand-in, App Store Connect: the listing's reads: app fields, app infos and their localizations, categories, age rating declarations, App Review details, version localizations and versions with their includes, open submissions; added latency.
#include "testsupport/store_standin_asc_internal.h"

namespace quenlor::testsupport {

using namespace asc;

std::optional<StandIn::Reply> StoreStandIn::Impl::AsListing(const StandIn::Request&, const std::vector<std::string>&,
                                                     const Call&) {
  return std::nullopt;
}

}  // namespace quenlor::testsupport
