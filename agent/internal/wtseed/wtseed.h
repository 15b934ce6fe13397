// Package wtseed: fills a new chat worktree's ignored folders (installed
// dependencies, build caches) from the main checkout by copy-on-write
// clones, and once turns large files of existing chat worktrees that equal
// the main checkout's into shared copies. It runs the plain git program to
// list ignored folders and depends on no service of the agent.
//
// Nothing in the main checkout is ever written: clones and sharing change
// files of the worktree only. Where the file system has no copy-on-write
// clones every clone reports errUnsupported and nothing else is done.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/log.h"
#include "pkg/base/stop.h"

namespace quenlor::wtseed {

/// Folder names that are never seeded, shared or entered.
inline constexpr std::array<std::string_view, 8> skipNames = {
    ".quenlor", ".claude", ".git", "recordings", ".cxx", "DerivedData", ".gradle", ".externalNativeBuild"};
/// Entries whose presence at the top of a folder ties it to its location.
inline constexpr std::array<std::string_view, 4> skipMarkers = {"pyvenv.cfg", "conda-meta", "CMakeCache.txt",
                                                                 ".git"};
/// Files below this size are never shared.
inline constexpr uint64_t kMinShareBytes = 16384;
/// A folder changed this recently counts as being written.
inline constexpr std::chrono::seconds kWriteQuiet{60};

/// "copy-on-write clones not supported here"; recognised with IsUnsupported.
extern const base::Error errUnsupported;
bool IsUnsupported(const base::Error& err);

// The file-level steps.

/// Makes dst a new copy-on-write clone of src with src's permission bits
/// (dst must not exist; nothing is left behind on failure); errUnsupported
/// where the file system has no clones.
base::Status cloneFile(const std::string& src, const std::string& dst);
/// Makes dst share src's storage where their bytes are equal, as the kernel
/// compares them (never by size or mode alone): true when the whole file is
/// shared, false when the contents differ (dst's bytes stay as they were);
/// errUnsupported where the file system cannot share.
base::Result<bool> shareFile(const std::string& src, const std::string& dst);

/// The file-level steps a seeding or sharing pass takes: cloneFile and
/// shareFile unless replaced (tests on file systems without clones give
/// stand-ins).
struct FileOps {
  std::function<base::Status(const std::string& src, const std::string& dst)> clone = cloneFile;
  std::function<base::Result<bool>(const std::string& src, const std::string& dst)> share = shareFile;
};

/// Relative paths ("/"-separated) to skip reasons.
using SkipMap = std::map<std::string, std::string>;

/// The ignored folders of a checkout (relative, "/"-separated, git's
/// order); ignored single files and anything under a skipNames folder are
/// never candidates.
base::Result<std::vector<std::string>> Candidates(const std::string& checkout);

struct SeedResult {
  std::vector<std::string> cloned;  ///< folders cloned into the worktree
  SkipMap skipped;                  ///< folders not cloned, with the reason
  base::Status status;
};
/// Clones the main checkout's ignored folders that the worktree lacks into
/// it. A worktree that is the project or lies inside its files is refused.
SeedResult Seed(const std::string& project, const std::string& worktree, const FileOps& ops = {});
/// Seed on a task of its own; only logs ("worktree seeded", "worktree seed
/// failed", "worktree seed: no copy-on-write here"). Never waits. then, when
/// set, runs on that task once the seeding is over, whatever its outcome.
void SeedAsync(const std::string& project, const std::string& worktree, const base::Logger& log,
               std::function<void()> then = nullptr);

struct ShareResult {
  std::vector<std::string> seeded;  ///< what Seed cloned
  uint64_t shared_files = 0;
  uint64_t shared_bytes = 0;
  SkipMap skipped;
  base::Status status;
};
/// Seeds, then shares the worktree's large files in its other ignored
/// folders with the main checkout's files of the same path, size, mode and
/// content (the kernel compares the bytes). One sharing pass at a time.
ShareResult Share(const std::string& project, const std::string& worktree, const FileOps& ops = {});

/// The chat worktrees under root's worktree store (one or two levels deep)
/// mapped to the main checkout of their repository.
std::map<std::string, std::string> Worktrees(const std::string& root);

/// Once per marker: shares the files of every chat worktree under root with
/// its main checkout, then writes the marker (RFC 3339 time, mode 0600).
/// A raised stop (may be null) ends the migration between files, without
/// the marker, so that the next start carries on.
void MigrateExisting(const std::string& root, const std::string& marker, const base::Logger& log,
                     const base::Stop* stop = nullptr, const FileOps& ops = {});

}  // namespace quenlor::wtseed
