#include "agent/internal/hosting/hosting.h"

namespace quenlor::hosting {

std::string EventJSON(const Event& e) { return "{\"type\":\"" + e.Type + "\"}"; }

}  // namespace quenlor::hosting
