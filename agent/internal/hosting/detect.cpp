#include "agent/internal/hosting/hosting.h"

namespace quenlor::hosting {

Plan Detect(const std::string&, Caps, const Override*) {
  Plan p;
  p.Mode = p.Kind = p.Framework = "unknown";
  return p;
}

std::string PlanJSON(const Plan&) { return "{}"; }

}  // namespace quenlor::hosting
