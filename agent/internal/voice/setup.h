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
  std::string name;  ///< also its folder in the voice folder
  std::string url;
  std::string sha256;              ///< lower-case hex of the whole archive; empty: no check
  int64_t size = 0;                ///< the archive's size, for progress and the estimate
  std::string prefix;              ///< the folder in the archive that holds the files
  std::vector<std::string> files;  ///< kept, relative to prefix
};

/// The pack table (kokoro, then parakeet) with the overrides of the file
/// that QUENLOR_VOICE_PACKS names applied. That file is a JSON object whose
/// members, named by pack, may set "url", "sha256" and "size"; a file that
/// cannot be read or says something else is an error.
base::Result<std::vector<ModelPack>> LoadPacks();

/// LoadPacks, or the built-in table when the overrides cannot be used (the
/// set-up itself reports that error). For estimates and file lists.
std::vector<ModelPack> Packs();

/// The engine plus every pack, in bytes.
int64_t DownloadBytes();

/// QUENLOR_VOICE_DIR when set and not empty, else the voice folder of the
/// toolchain under the user's configuration folder.
std::string DefaultDir();

/// Whether the set-up in dir is complete: the marker, every pack file and
/// the engine's package.json.
bool Installed(const std::string& dir);

/// Finds a tool on the search path of the agent's environment with the
/// child-process entries (exec::ToolchainEnv) merged over it, so that the
/// toolchain's PATH, the last one, wins. Each PATH folder is tried in order
/// for the bare name (empty elements are skipped: never the working folder);
/// the first that exists and is not a folder is the result. *env (when
/// given) receives that environment, one entry per name, to start the tool
/// with, also on failure ("%s isn't installed on this computer").
base::Result<std::string> LookTool(std::string_view name, std::vector<std::string>* env = nullptr);

/// Receives the set-up's step text and progress fraction (0 to 1).
using StepFn = std::function<void(std::string_view step, double fraction)>;

/// Error kind of a set-up or download ended by the stop signal.
inline constexpr std::string_view kCanceled = "canceled";

/// The whole set-up in dir: the engine (npm), then each pack, then the
/// marker, written last. Any failure ends it with the error the user reads
/// ("speech engine: ...", "download kokoro: ...", "unpack parakeet: ...");
/// raising stop ends it at once with an error of kind kCanceled. step is
/// called on the calling thread.
base::Status RunInstall(const std::string& dir, const StepFn& step, const base::Stop& stop);

/// Downloads one pack and unpacks it into dir/<name> in one pass over the
/// stream: the body is digested and counted as it arrives, only the listed
/// files are written (into dir/.<name>.partial, renamed into place once the
/// archive is complete and its digest checked). progress receives the bytes
/// read so far, at most every 250 ms. A download that receives nothing for
/// QUENLOR_VOICE_STALL_SECONDS (default 60) fails.
base::Status FetchPack(const ModelPack& pack, const std::string& dir, const std::function<void(int64_t)>& progress,
                       const base::Stop& stop);

}  // namespace quenlor::voice
