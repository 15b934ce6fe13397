#include "agent/internal/hosting/build.h"

namespace quenlor::hosting {

base::Result<int> RunBuild(const base::Stop&, const std::string&, const std::string&,
                           const std::optional<std::vector<std::string>>&, const EventFunc&) { return base::Fail("not built yet"); }

}  // namespace quenlor::hosting
