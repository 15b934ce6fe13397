// Server-rendered builds: the framework table, the Worker a project declares
// (wrangler files or a Hono app), the build recipe for a plan, and the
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

/// A Worker that a project declares.
struct WorkerEntry {
  std::string main;    ///< entry module, relative, "/" separators; may be empty
  std::string assets;  ///< assets folder, relative; may be empty
  std::string from;    ///< "wrangler.jsonc", "wrangler.json", "wrangler.toml" or "Hono"
};

struct Inputs;  // the facts of detection (detect_internal.h)

/// The build recipe for a server-rendered plan of the framework, with
/// the project file's settings applied; nullptr when none can be made (an
/// unknown framework without a build command, a Worker without an entry).
/// in may be null.
std::shared_ptr<SSRSpec> SSRBuildSpec(const std::string& framework, const Override* override, const Inputs* in);
/// The build recipe of a plain Worker: the declared entry, or the override's.
std::shared_ptr<SSRSpec> WorkerSpec(const Inputs& in, const Override* override);
/// The Worker declared by a wrangler file or a Hono app; reads only in.pkg.
std::optional<WorkerEntry> DetectWorker(const std::string& dir, const Inputs& in);
/// wrangler.jsonc, else wrangler.json, else wrangler.toml. A JSON file that
/// does not parse gives nullopt, and no other file is read.
std::optional<WorkerEntry> ReadWranglerConfig(const std::string& dir);
/// The top-level main and the assets folder of a wrangler.toml; never fails.
WorkerEntry ParseWranglerTOML(std::string_view text);
/// JSON with comments made JSON: comments outside strings are dropped (a line
/// comment keeps its line feed) and commas before "}" or "]" outside strings
/// are removed. Strings are left exactly as they are.
std::string StripJSONC(std::string_view text);
/// Trimmed, backslashes made "/", one leading "./" and all trailing "/" removed.
std::string CleanRel(std::string_view path);
/// The file wrangler's dry run writes for the entry: its base name with ".js"
/// in place of its extension.
std::string WorkerMainModule(std::string_view entry);
/// wrangler's dry run that bundles the entry into .quenlor-worker.
std::string WranglerDryRun(std::string_view entry);

/// The wrangler.jsonc and open-next.config.ts written for Next.js when missing.
extern const std::string kDefaultWranglerJSONC;
extern const std::string kDefaultOpenNextConfig;

struct PreparedBuild {
  std::vector<std::string> temp;     ///< absolute paths the caller removes afterwards
  std::vector<std::string> created;  ///< file names left in the project
};
/// Writes what the build needs into the project folder dir: the generated
/// entry module when the project has none (a temporary file), and for
/// Next.js the default OpenNext files that are missing (created, left in the
/// project). Only new files are made: nothing that is there is replaced,
/// also when it appears while this runs. On an error, what was made so far
/// is in *partial (when given); the caller removes the temp paths.
base::Result<PreparedBuild> PrepareSSRBuild(const std::string& dir, const SSRSpec& spec,
                                            PreparedBuild* partial = nullptr);

}  // namespace quenlor::hosting
