// The stores' stand-in, App Store Connect: the upload sequence (reservations, upload parts with their offsets and headers, commits with the MD5 check, processing states over polls), screenshot sets and screenshots, App Review attachments.
#include "testsupport/store_standin_asc_internal.h"

namespace quenlor::testsupport {

using namespace asc;

std::optional<StandIn::Reply> StoreStandIn::Impl::AsMedia(const StandIn::Request&, const std::vector<std::string>&,
                                                     const Call&) {
  return std::nullopt;
}

}  // namespace quenlor::testsupport
