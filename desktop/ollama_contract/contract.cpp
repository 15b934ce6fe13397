#include "desktop/ollama_contract/contract.h"

#include <unistd.h>

namespace quenlor::desktop::ollama_contract {

std::string TemporaryModelName() { return "quenlor-update-check-" + std::to_string(::getpid()) + ":latest"; }

base::Result<nlohmann::json> GetJson(const std::string&, const std::string&, const Timing&) {
  return base::Fail("not built yet");
}
base::Result<std::pair<int, nlohmann::json>> PostJson(const std::string&, const std::string&, const nlohmann::json&,
                                                      const Timing&) {
  return base::Fail("not built yet");
}
std::vector<CheckResult> RunContractChecks(const std::string&, const std::string&, uint64_t, const Timing&) {
  return {};
}
base::Result<std::vector<std::string>> DeleteLeftoverModels(const std::string&, const Timing&) {
  return base::Fail("not built yet");
}
bool WaitUntilReady(const std::string&, const Timing&, const base::Stop*) { return false; }
uint64_t CountModelManifests(const std::string&) { return 0; }
std::vector<std::string> RegressedChecks(const std::vector<CheckResult>&,
                                         const std::optional<std::vector<CheckResult>>&) {
  return {};
}
std::optional<std::string> KnownBadReason(const nlohmann::json&, std::string_view) { return std::nullopt; }

}  // namespace quenlor::desktop::ollama_contract
