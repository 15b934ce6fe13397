// The files carried inside the program for previews: the phone-frame guest
// files (folder "guest") and the Mac player's files (folder "mac-player").
// A build step turns the asset folder into a table in the binary; these
// functions read that table and write a folder of it to disk once per
// content version.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "pkg/base/error.h"

namespace quenlor::tasks {

/// Path relative to the asset sub-folder ("/"-separated) to the file's text,
/// with every CR LF turned into LF.
using AssetMap = std::map<std::string, std::string>;

/// The asset map of the carried sub-folder `sub`; "no <sub> files in this
/// build" when it holds nothing.
base::Result<AssetMap> assetFiles(std::string_view sub);

/// The eight lower-case hexadecimal digits of the map's content hash.
std::string filesHash(const AssetMap& files);

/// Writes the map's files into `target` unless it is already complete (holds
/// ".complete"). Concurrent writers meet only at the final rename.
base::Status writeFilesOnce(const std::string& target, const AssetMap& files);

/// Writes the guest files once into the private per-user folder and gives
/// the path of their Metro config ("fakes/metro.config.cjs").
base::Result<std::string> installPreviewFakes();

}  // namespace quenlor::tasks
