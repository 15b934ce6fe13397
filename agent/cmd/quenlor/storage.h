// The daemon's storage collector: made over the workspaces service with the
// hooks that tie it to the rest of the agent (the low-space notification,
// and on a managed cloud computer the npm cache, the space reserve and the
// disk-full pause of chats and terminals).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "agent/cmd/quenlor/hooks.h"
#include "agent/internal/trash/trash.h"
#include "pkg/base/log.h"
#include "pkg/base/stop.h"

namespace quenlor::storagegc {
class GC;
struct Engine;
}
namespace quenlor::term {
class Manager;
}
namespace quenlor::workspaces {
class Service;
}
namespace quenlor::exec {
class Sessions;
}

namespace quenlor::cmd {

/// The state file of the storage collector, in the configuration folder.
inline constexpr const char* kStorageStateFile = "storage-gc.json";

/// Shown while the disk is full, by the chats and terminals that are refused.
inline constexpr const char* kDiskFullReason =
    "Your cloud computer is full, so chats and terminals are paused. Free up space in Storage (or delete a project "
    "you don't need) to keep going.";

struct StorageOptions {
  std::shared_ptr<workspaces::Service> workspaces;  ///< may be absent
  std::string configDir;
  /// The files service's root, kept out of every clean-up's reach; empty when there is none.
  std::string filesRoot;
  std::string deviceID;
  bool managed = false;
  /// The terminal manager, whose terminals a full disk closes.
  std::shared_ptr<term::Manager> terminals;
  /// The exec session registry, whose chats a full disk blocks and stops.
  std::shared_ptr<exec::Sessions> sessions;
  base::Logger log;  ///< the daemon's logger; the collector's gets component "storagegc"
  /// How often the space reserve is checked; zero keeps the collector's period.
  std::chrono::milliseconds reserveEvery{0};
  /// The trash that the collector moves a project's other folders to.
  trash::Bin trash;
  /// One pass of dependency-folder sharing, the bytes it freed; may be empty.
  std::function<uint64_t(const base::Stop& ctx)> share;
};

/// The period that a setting of the environment gives (the space reserve's
/// check, "QUENLOR_RESERVE_EVERY"; the busy reports and the warm-run
/// reaper's passes): a duration such as "15s" or "200ms"; zero (the
/// service's own period) when the setting is empty, unreadable or not above
/// zero.
std::chrono::milliseconds periodSetting(std::string_view setting);

/// The clean-up engine's functions as the storage collector calls them:
/// each call works on a fresh environment over the files root and the
/// configuration folder whose model-use record is the collector's.
storagegc::Engine cleanupEngine(const std::string& filesRoot, const std::string& configDir);

/// The storage collector, made with its hooks; on a managed computer the
/// disk-full state of the last run is applied at once.
std::shared_ptr<storagegc::GC> openStorage(const StorageOptions& o, PushSender push);

/// The disk-full hook: with full, chats and terminals are refused with
/// kDiskFullReason, every running chat of the registry is stopped and every
/// terminal closed; without, both are allowed again. Either may be absent.
void applyDiskFull(bool full, exec::Sessions* sessions, term::Manager* terminals, const base::Logger& log);

}  // namespace quenlor::cmd
