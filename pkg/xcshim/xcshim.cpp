// The Xcode developer folder.
#include "pkg/xcshim/xcshim.h"

namespace quenlor::xcshim {
const std::string& DeveloperDir() {
  static const std::string none;
  return none;
}
std::vector<std::string> Env(const std::optional<std::vector<std::string>>& env) { return env.value_or(std::vector<std::string>{}); }
void RestartStaleCompanions(const std::string&) {}
}  // namespace quenlor::xcshim
