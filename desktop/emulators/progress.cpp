#include "desktop/emulators/progress.h"

namespace quenlor::desktop::emulators {

// Stubs until the runners are built.
nlohmann::ordered_json ToJSON(const EmuProgress&) { return nlohmann::ordered_json::object(); }
void EmitEmuStep(const EmitFn&, std::string_view, std::string_view) {}
void EmitEmuDone(const EmitFn&, std::string_view, const base::Status&) {}
base::Status RunStreamed(const EmitFn&, std::string_view, const std::string&, const std::vector<std::string>&, bool) {
  return base::Fail("not built");
}
base::Status RunAvdmanager(const std::string&, const std::vector<std::string>&) { return base::Fail("not built"); }
base::Status RunNpm(const std::string&, const std::vector<std::string>&, const std::string&) {
  return base::Fail("not built");
}
std::vector<std::string> CollectNonblankLines(std::string_view) { return {}; }

}  // namespace quenlor::desktop::emulators
