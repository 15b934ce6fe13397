// Package starters carries the ready-made starter apps inside the program,
// each as a compressed starter pack, and writes them out as projects: Seed
// puts every pack that was never written before into the files root (once;
// a starter the user deleted or moved never comes back), Extract writes one
// pack into a given folder. It depends on base only; the git set-up of a
// new project comes in as a callback.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/log.h"
#include "pkg/base/stop.h"

namespace quenlor::starters {

/// The seed state's file name in the agent's configuration folder.
inline constexpr std::string_view kStateFile = "starters-seeded.json";
/// The empty file in a project folder that a pack is being written into.
inline constexpr std::string_view kPartialMarker = ".quenlor-starter-partial";

/// One file of a pack: its "/"-separated path in the project and its bytes
/// in the pack's body.
struct Entry {
  std::string Path;
  int64_t Offset = 0;
  int64_t Size = 0;
};

/// A pack as read: the header's fields and the body the entries point into.
struct Pack {
  std::string Name;
  std::string Title;
  std::string Version;
  std::vector<Entry> Files;
  std::string Body;
};

/// Called with "/" and a pack's name once the pack is written; an error is
/// logged, never undoes the write.
using ReadyFn = std::function<base::Status(const std::string& project)>;

/// What Seed did: the packs it wrote, and the error that ended it (a pack
/// that could not be read, or the state file that could not be written
/// after `written` packs).
struct Seeded {
  int written = 0;
  base::Status status;
};

/// Writes every embedded pack that the state file does not name into
/// root/<name> and records it. A folder of that name that exists without
/// the partial marker is the user's own: it is recorded and left alone; one
/// with the marker is written again. A pack that fails to be written is
/// logged and stays unrecorded. ready may be empty. A raised stop ends the
/// seeding before the next pack; the packs written so far are recorded.
Seeded Seed(const std::string& root, const std::string& state_file, const ReadyFn& ready, const base::Logger& log,
            const base::Stop* stop = nullptr);

/// Writes the embedded pack named `name` into `folder` and gives the bytes
/// of the written package.json. "no starter named %q".
base::Result<std::string> Extract(std::string_view name, const std::string& folder);

/// Every embedded pack, read and tested, in seeding order: "pemmy-run",
/// "pinball", "photo-booth", then others in file-name order. An unreadable
/// pack's error reads "<file name>: <why>".
base::Result<std::vector<Pack>> Packs();

/// Reads one pack file: a gzip stream of "QNPK", a little-endian 32-bit
/// header length, the JSON header and the body. Errors: the decompression
/// error, "not a starter pack", "starter pack header cut short", the JSON
/// error, "bad file entry %q".
base::Result<Pack> ReadPack(std::string_view file);

/// Writes the pack into folder (created 0755): the partial marker first,
/// then every file (0644, package.json last), then the marker removed. The
/// first failure ends it with the marker left in place.
base::Status Write(const std::string& folder, const Pack& pack);

/// Whether a pack's entry path stays inside the project: not empty, not
/// absolute, no "\", unchanged by lexical cleaning, not ".." or "../...".
bool SafeRel(std::string_view path);

}  // namespace quenlor::starters
