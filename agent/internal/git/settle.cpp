// Settling a branch that moved on two computers with its sync ref.
#include "agent/internal/git/git.h"
#include "agent/internal/git/settle_internal.h"

namespace quenlor::git {

base::Result<Service::SettleResult> Service::SettleSynced(std::string_view, std::string_view, std::string_view,
                                                          std::string_view) const {
  return base::Fail("not built yet");
}

}  // namespace quenlor::git
