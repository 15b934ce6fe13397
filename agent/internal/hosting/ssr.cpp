#include "agent/internal/hosting/ssr.h"

namespace quenlor::hosting {

const std::string kInstallSnippet;

std::shared_ptr<SSRSpec> SSRBuildSpec(const std::string&, const Override*, const Inputs*) { return nullptr; }
std::optional<WorkerEntry> DetectWorker(const std::string&, const Inputs&) { return std::nullopt; }
std::optional<WorkerEntry> ReadWranglerConfig(const std::string&) { return std::nullopt; }
WorkerEntry ParseWranglerTOML(std::string_view) { return {}; }
std::string StripJSONC(std::string_view t) { return std::string(t); }
std::string CleanRel(std::string_view p) { return std::string(p); }
std::string WorkerMainModule(std::string_view) { return ""; }
base::Result<PreparedBuild> PrepareSSRBuild(const std::string&, const SSRSpec&, PreparedBuild*) { return PreparedBuild{}; }

}  // namespace quenlor::hosting
