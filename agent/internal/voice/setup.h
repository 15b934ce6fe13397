// Setting up on-device speech in the voice folder: the speech engine (an npm
// package installed with npm), the two model packs (bzip2 tar archives,
// streamed, unpacked and verified in one pass), the marker that says the
// set-up is complete, and the search for the Node.js tools it needs.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/stop.h"

namespace quenlor::voice {

inline constexpr int kInstallVersion = 1;
/// What the engine counts for in the progress and the download estimate.
inline constexpr int64_t kEngineBytes = 40 << 20;

/// One model pack: where its archive comes from and which files it keeps.
struct ModelPack {
  std::string name;    ///< also its folder in the voice folder
  std::string url;
  std::string sha256;  ///< lower-case hex of the whole archive; empty: no check
  int64_t size = 0;    ///< the archive's size, for progress and the estimate
  std::string prefix;  ///< the folder in the archive that holds the files
  std::vector<std::string> files;  ///< kept, relative to prefix
};

/// The pack table (kokoro, then parakeet), with the overrides of the file
/// that QUENLOR_VOICE_PACKS names applied.
std::vector<ModelPack> Packs();

/// The engine plus every pack, in bytes.
int64_t DownloadBytes();

/// QUENLOR_VOICE_DIR when set and not empty, else the voice folder of the
/// toolchain under the user's configuration folder.
std::string DefaultDir();

/// Whether the set-up in dir is complete: the marker, every pack file and
/// the engine's package.json.
bool Installed(const std::string& dir);

/// Finds a tool on the search path of the agent's environment followed by
/// the child-process environment. *env (when given) receives that
/// environment list, also on failure ("%s isn't installed on this computer").
base::Result<std::string> LookTool(std::string_view name, std::vector<std::string>* env = nullptr);

/// Receives the set-up's step text and progress fraction (0 to 1).
using StepFn = std::function<void(std::string_view step, double fraction)>;

/// The whole set-up: engine, packs, marker. Ends early, with an error, when
/// stop is raised.
base::Status RunInstall(const std::string& dir, const StepFn& step, const base::Stop& stop);

}  // namespace quenlor::voice
