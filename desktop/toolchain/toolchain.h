// Module toolchain: what the toolchain's installers share — version texts and
// release days, the model server's release address, unpacking a downloaded
// archive and putting an unpacked tool folder in its place. Blocking calls
// say so; run them off the runtime's workers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/store/store.h"
#include "pkg/base/error.h"
#include "pkg/unpack/unpack.h"

namespace quenlor::desktop::toolchain {

using HostOs = store::HostOs;
using store::ThisHostArm64;
using store::ThisHostOs;

/// A version text's numbers: leading "v"s removed, everything from the first
/// "-" or "+" dropped, split at "."; a piece that is not an unsigned 64-bit
/// number (or is empty) counts as 0.
std::vector<uint64_t> VersionNumbers(std::string_view v);
/// True when a is newer than b, position by position, a missing position
/// counting as 0 (1.2 and 1.2.0 are equal: neither is newer).
bool CompareVersions(std::string_view a, std::string_view b);
/// The day number (days since 1970-01-01, proleptic Gregorian, negative
/// before) of a timestamp's first ten characters read as year-month-day;
/// none when the text is shorter or a part is not a number. Ranges are not
/// checked.
std::optional<int64_t> ReleaseDateOf(std::string_view ts);

/// The release archive of a model server version (no leading "v") under the
/// source host (such as "https://github.com", no trailing slash):
/// <host>/ollama/ollama/releases/download/v<version>/<file>, the file
/// ollama-darwin.tgz, ollama-linux-{amd64,arm64}.tar.zst or
/// ollama-windows-{amd64,arm64}.zip.
std::string OllamaDownloadUrl(std::string_view host, std::string_view version, HostOs os, bool arm64);

/// Unpacks an archive of the kind into dest (created with its parents),
/// through libarchive with its secure flags. Blocking.
base::Status ExtractArchive(const std::string& archive, const std::string& dest, unpack::ArchiveKind kind);
/// ExtractArchive of a zstd-compressed tar archive. Blocking.
base::Status ExtractTarZst(const std::string& archive, const std::string& dest);

/// Puts an unpacked tool folder in place: a source holding exactly one
/// entry that is a folder stands for that folder; an existing dest is
/// removed whole; dest's parent is created; the source is renamed onto
/// dest, and copied there when the rename fails. Removal and rename are
/// retried while the system says the files are busy (EBUSY, ETXTBSY) or
/// access is refused (EACCES, EPERM): eight pauses from 100 ms doubling,
/// then one last attempt. Blocking; may sleep.
base::Status PlaceExtractedDir(const std::string& source, const std::string& dest);

/// Removes path and everything below it without following links (a link
/// is removed, not its target); 0 or the errno of the failure. Blocking.
int RemoveTree(const std::string& path);

/// Swaps a new model server in: removes aside (errors ignored), renames live
/// to aside (20 attempts, 250 ms apart, failing with "move the old Ollama
/// aside" over the last rename error and leaving staged unmoved), then
/// PlaceExtractedDir(staged, live). Blocking; may sleep.
base::Status MoveOllamaAside(const std::string& aside, const std::string& live, const std::string& staged);

}  // namespace quenlor::desktop::toolchain
