#include "desktop/deps/ollama.h"

namespace quenlor::desktop::deps {

nlohmann::ordered_json ToJSON(const LlmProgress& p) {
  nlohmann::ordered_json j;
  j["phase"] = p.phase;
  j["pct"] = p.pct ? nlohmann::ordered_json(*p.pct) : nlohmann::ordered_json(nullptr);
  j["message"] = p.message;
  j["done"] = p.done;
  j["error"] = p.error ? nlohmann::ordered_json(*p.error) : nlohmann::ordered_json(nullptr);
  return j;
}

std::mutex& ServerFilesMutex() {
  static std::mutex mu;
  return mu;
}

std::string StagingDir(std::string_view) { return ""; }
base::Result<std::string> DownloadOllama(const InstallDeps&, std::string_view, const EmitProgress&) {
  return base::Fail("not built yet");
}
base::Status InstallOllama(const InstallDeps&, const EmitProgress&) { return base::Fail("not built yet"); }
std::string OuterMessage(const base::Error& e) { return e.message(); }

}  // namespace quenlor::desktop::deps
