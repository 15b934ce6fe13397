// The toolchain's own Git: its version marker, the staged update that is
// unpacked beside the live folder and swapped in when nothing holds it, and
// the repair of its shell program. The calls take no locks and report plain
// file-system errors; callers make their own messages.
#pragma once

#include <string>
#include <string_view>

#include "pkg/base/error.h"

namespace quenlor::desktop::toolchain {

/// The version a Git folder must be marked with to count as current.
inline constexpr std::string_view kPinnedGitVersion = "2.56.1";
/// The marker file directly in a Git folder, written after a complete unpack.
inline constexpr std::string_view kGitVersionMarker = ".quenlor-version";

/// bin/bash and usr/bin/sleep are regular files and the marker, trimmed,
/// holds exactly kPinnedGitVersion.
bool PortableGitCurrent(const std::string& folder);
/// Writes the version as the marker's whole content (atomically).
base::Status WriteGitVersionMarker(const std::string& folder, std::string_view version);
/// <host>/git-for-windows/git/releases/download/v<v>.windows.1/Git-<v>-<64-bit|arm64>.tar.bz2
std::string GitReleaseUrl(std::string_view host, std::string_view version, bool arm64);
/// The path with its last component followed by the suffix ("git" when it
/// has none).
std::string SiblingPath(const std::string& path, std::string_view suffix);
/// Swaps a current staged folder (<live>.next) in, moving the live one to
/// <live>.old-<nanoseconds>; deletes an incomplete staged folder; then
/// deletes every <live>.old-* left over. True when it swapped.
base::Result<bool> ApplyStagedGit(const std::string& live);
/// Makes usr/bin/bash from usr/bin/sh when only sh is there. True when it did.
base::Result<bool> RepairGitShell(const std::string& live);

}  // namespace quenlor::desktop::toolchain
