#include "agent/internal/hostingops/internal.h"

namespace quenlor::hostingops {

std::optional<base::Result<Value>> RunDeployOp(const Runner&, const base::Stop&, const std::string&,
                                               const std::string&, const Args&) {
  return std::nullopt;
}

}  // namespace quenlor::hostingops
