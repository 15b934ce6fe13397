// Server-rendered builds: the framework table, the Worker a project declares
// (wrangler files or a Hono app), the specification for a plan, and the
// files written into the project for the build.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/internal/hosting/hosting.h"
#include "pkg/base/error.h"

namespace quenlor::hosting {

/// The install step most plans carry: installs only without node_modules,
/// picking the package manager by its lock file.
extern const std::string kInstallSnippet;

struct WorkerEntry {
  std::string main;
  std::string assets;
  std::string from;
};

struct Inputs;  // the facts of detection (detect.cpp)

std::shared_ptr<SSRSpec> SSRBuildSpec(const std::string& framework, const Override* override, const Inputs* in);
std::optional<WorkerEntry> DetectWorker(const std::string& dir, const Inputs& in);
std::optional<WorkerEntry> ReadWranglerConfig(const std::string& dir);
WorkerEntry ParseWranglerTOML(std::string_view text);
std::string StripJSONC(std::string_view text);
std::string CleanRel(std::string_view path);
std::string WorkerMainModule(std::string_view entry);

struct PreparedBuild {
  std::vector<std::string> temp;     ///< absolute paths the caller removes afterwards
  std::vector<std::string> created;  ///< file names left in the project
};
/// On an error, what was made so far is in *partial (when given).
base::Result<PreparedBuild> PrepareSSRBuild(const std::string& dir, const SSRSpec& spec,
                                            PreparedBuild* partial = nullptr);

}  // namespace quenlor::hosting
