// Package pkgshare keeps one copy of each distinct npm install of a managed
// cloud computer in a store and lets every project and chat worktree that
// needs it see that copy as an overlay mount (the stored install read-only
// below, a writable layer of its own above). The mounting is done by the
// computer's share daemon, reached over a Unix socket with one JSON line each
// way; the sharer decides what to share, moves installs into the store, asks
// for mounts and unmounts, and drops stored installs nobody uses any more.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/log.h"
#include "pkg/base/stop.h"

namespace quenlor::pkgshare {

struct Mount {
  std::string Target, Lower, Upper;
};

struct Report {
  int Mounted = 0, Replaced = 0, Promoted = 0;
  uint64_t Freed = 0;
  std::vector<std::string> Errors;
};

/// The key of an install: the SHA-256 (hex) of the lock file written
/// compactly with sorted keys, without the project's own name and version.
std::string LockKey(const std::string& lockFile);
/// SHA-256 of the bytes in lower-case hex.
std::string RawHash(const std::string& bytes);

/// What the sharer is given: its settings and hooks. The daemon hands them
/// to the constructor.
struct Deps {
  std::string Socket;    ///< the share daemon's socket
  std::string State;     ///< the folder that holds the store
  std::string Prebuilt;  ///< ready installs of the computer's image; may be empty
  std::function<std::vector<std::string>()> Dirs;  ///< the folders to consider
  /// Folders under the given ones that a program is using, and whether that could be told.
  std::function<std::pair<std::set<std::string>, bool>(const std::vector<std::string>& folders)> OpenUnder;
  std::optional<base::Logger> Log;
  std::function<std::chrono::system_clock::time_point()> Now;
  std::function<std::vector<Mount>()> Mounts;  ///< absent: the overlay mounts of /proc/self/mountinfo
};

/// Shares the installed dependency folders of projects with the same lock
/// file. Made from its Deps, which are its own from then on: nobody changes
/// a setting or hook once it is made.
class Sharer : private Deps {
 public:
  explicit Sharer(Deps deps) : Deps(std::move(deps)) {}

  /// The socket exists, is a socket and belongs to this user or to root.
  bool Available() const;
  /// One sharing pass over every folder of Dirs.
  Report Pass(const base::Stop& ctx);
  /// Mounts a matching stored or ready install on a folder whose
  /// node_modules is missing; whether it did.
  base::Result<bool> ShareDir(const std::string& dir);
  /// Unmounts every mount whose target lies inside the folder.
  base::Status UnmountUnder(const std::string& dir);

  std::vector<Mount> mounts() const;
  std::string store() const;

 private:
  enum class NM { kMissing, kComplete, kUnsettled };
  struct Member {
    std::string dir, nm, hash, raw;
    std::optional<Mount> mount;
    NM state = NM::kUnsettled;
  };
  base::Status call(const std::string& op, const std::string& lower, const std::string& target) const;
  NM installState(const std::string& nm, const std::string& lock) const;
  std::string lowerFor(const std::string& key, const std::string& raw) const;
  void shareGroup(std::vector<Member>& group, Report& r);
  base::Result<std::string> promote(const Member& m);
  base::Result<uint64_t> replace(const std::string& lower, const Member& m);
  bool busy(const std::string& dir) const;
  uint64_t gcStore(const std::vector<Mount>& mounts);
  void touchStore(const std::string& lower) const;
  base::Logger log() const;

  std::mutex mu_;
};

/// Checks the whole chain of package sharing on this computer in the test
/// folder with a sharer made from deps whose folders are the test's own
/// (deps.Dirs is replaced): phase "prepare", "after-restart", "cleanup" or
/// "all" ("prepare" then "cleanup"). Each check that holds is printed as
/// "ok: ..."; the first that fails ends the phase with "FAIL: ...".
base::Status SelfTest(const base::Stop& ctx, Deps deps, const std::string& dir, const std::string& phase,
                      const std::function<void(const std::string&)>& logf);

}  // namespace quenlor::pkgshare
