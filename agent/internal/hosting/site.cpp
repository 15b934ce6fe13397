#include "agent/internal/hosting/hosting.h"

namespace quenlor::hosting {

std::string RecordedSite(const std::string&, const std::string&) { return ""; }
base::Result<RecordResult> RecordSite(const std::string&, const std::string&, const std::string&) { return RecordResult{}; }

}  // namespace quenlor::hosting
