#include "agent/internal/framework/framework.h"

namespace quenlor::framework {

void SetGuidesDir(std::string) {}
std::pair<std::string, std::string> Guides() { return {}; }
std::vector<std::string> GuideEnv() { return {}; }
base::Result<bool> PrepareProject(const std::string&, const base::Logger*) { return false; }
int Cleanup(const std::string&, const base::Logger*) { return 0; }
bool ProjectHasAgentGuide(const std::string&) { return false; }

}  // namespace quenlor::framework
