// What the sync channels and the control service reach of the peer
// manager's computer sync: explicit pushes to another computer and their
// status, the repository watch that status requests keep alive, and the two
// channel kinds through which another computer's agent talks to this one.
// The peer manager implements it; the handlers the daemon registers with the
// channel router hold it weakly (the manager holds the router's function),
// so a channel that arrives while no manager exists is closed.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/internal/peer/datachannel.h"
#include "pkg/base/error.h"
#include "quenlor/v1/git.pb.h"

namespace quenlor::peer {

/// The label prefixes of the sync wire: the control channel of one exchange
/// and its bundle stream, each followed by the exchange id.
inline constexpr std::string_view kGitSyncLabelPrefix = "gitsync-";
inline constexpr std::string_view kGitBundleLabelPrefix = "gitbundle-";

class SyncService {
 public:
  virtual ~SyncService() = default;

  /// Starts a push of source_path to the device's target_path (the same path
  /// when empty); the push runs by itself. Returns its session id, or the
  /// refusal ("git feature is disabled on this agent", "prefer must be
  /// source, target or empty", "target device is required").
  virtual base::Result<std::string> StartGitSync(std::string_view to_device_id, std::string_view source_path,
                                                 std::string_view target_path, bool combine,
                                                 std::string_view prefer) = 0;
  /// The status snapshot of a push started here; nullopt for an unknown id.
  virtual std::optional<v1::GitSyncStatusResult> GitSyncStatus(std::string_view session_id) = 0;

  /// Keeps the repository of a status request's path watched (90 seconds
  /// past the latest call), publishing "gitChanged" when its status changes.
  virtual void watchGit(const std::string& path) = 0;

  /// A "gitsync-<id>" channel that the other side opened; opener is its
  /// session (whose remote device counts only when another computer's
  /// agent opened it). Returns at once; the exchange runs on a task.
  virtual void serveGitSyncChannel(DataChannelPtr ch, std::shared_ptr<ChannelOpener> opener) = 0;
  /// A "gitbundle-<id>" channel: handed to the exchange waiting under the
  /// id, or closed at once when none waits.
  virtual void serveGitBundleChannel(DataChannelPtr ch) = 0;
};

}  // namespace quenlor::peer
