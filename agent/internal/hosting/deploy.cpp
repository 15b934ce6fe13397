#include "agent/internal/hosting/hosting.h"

namespace quenlor::hosting {

void Deploy(const base::Stop&, const Options&, const EventFunc& emit) {
  Event e;
  e.Type = "error";
  e.Message = "not built yet";
  emit(e);
}
int ActiveDeploys() { return 0; }
std::vector<std::string> ActiveDeployDirs() { return {}; }

}  // namespace quenlor::hosting
