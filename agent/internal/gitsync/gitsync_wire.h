// The git sync wire between two of the user's computers: one control channel
// ("gitsync-<id>") carrying small JSON messages both ways, and, when commits
// travel, one bundle channel ("gitbundle-<id>") carrying the raw bytes of a
// git bundle file, cut into messages of at most 16 KiB by the framed writer
// and ended by the sender closing the channel.
//
// Every message of every conversation (push, pull, save hint) is one
// syncMsg, encoded as one compact JSON object per channel message with the
// kind in "t"; every other key is left out when empty.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/internal/peer/datachannel.h"
#include "agent/internal/gitsync/sync.h"
#include "pkg/base/error.h"

namespace quenlor::gitsync {

// ---- message kinds ----
inline constexpr std::string_view kSyncInit = "init";
inline constexpr std::string_view kSyncHave = "have";
inline constexpr std::string_view kSyncUpToDate = "uptodate";
inline constexpr std::string_view kSyncBundle = "bundle";
inline constexpr std::string_view kSyncReady = "ready";
inline constexpr std::string_view kSyncBundleDone = "bundle_done";
inline constexpr std::string_view kSyncResult = "result";
inline constexpr std::string_view kSyncError = "error";
inline constexpr std::string_view kSyncPull = "pull";
inline constexpr std::string_view kSyncHint = "hint";
inline constexpr std::string_view kSyncOk = "ok";

/// The target path that stands for the personal store on either side.
inline constexpr std::string_view kUserStorePath = "@user-store";

/// At most this many decoded messages wait in a syncConn; more are dropped.
inline constexpr size_t kSyncQueueMax = 8;
/// The largest bundle either side of a push or a pull accepts, in bytes;
/// one byte more is refused with kSyncTooLarge.
inline constexpr int64_t kSyncBundleMax = 536870912;
inline constexpr std::string_view kSyncTooLarge = "update too large";
/// Watermarks of the bundle stream's framed writer.
inline constexpr uint64_t kBundleLowWater = 1u << 20;
inline constexpr uint64_t kBundleHighWater = 4u << 20;

// ---- time limits ----
/// Serving side, every conversation: the first message after the control channel arrived.
inline constexpr std::chrono::seconds kSyncFirstMsgWait{30};
/// Push source: the reply to "init".
inline constexpr std::chrono::seconds kSyncInitReplyWait{30};
/// Push target: the message after "have".
inline constexpr std::chrono::seconds kSyncAfterHaveWait{30};
/// Push target: "bundle_done" after "bundle", and the bundle channel's close after it.
inline constexpr std::chrono::seconds kSyncBundleDoneWait{300};
inline constexpr std::chrono::seconds kSyncBundleCloseWait{300};
/// Push source: "result" after "bundle_done".
inline constexpr std::chrono::seconds kSyncResultWait{300};

// ---- wait errors of recv ----
inline constexpr std::string_view kSyncChannelClosed = "sync channel closed";
inline constexpr std::string_view kSyncTimedOut = "timed out waiting for the peer";

/// One message of the sync wire. All fields but T are optional.
struct syncMsg {
  std::string T;                            ///< "t": the kind
  std::string TargetPath;                   ///< "target_path"
  std::map<std::string, std::string> Refs;  ///< "refs": branch short name -> tip commit id
  std::string Branch;                       ///< "branch"
  bool Dirty = false;                       ///< "dirty"
  int64_t Size = 0;                         ///< "size"
  std::string Sha256;                       ///< "sha256": 64 lower-case hex digits
  std::string Outcome;                      ///< "outcome"
  std::string OldSha;                       ///< "old_sha"
  std::string NewSha;                       ///< "new_sha"
  std::string Detail;                       ///< "detail"
  std::string Error;                        ///< "error"
  bool Combine = false;                     ///< "combine"
  std::string Prefer;                       ///< "prefer": "", "source" or "target"
  std::vector<std::string> Files;           ///< "files"
  std::vector<std::string> OnlySource;      ///< "only_source"
  std::vector<std::string> OnlyTarget;      ///< "only_target"
};

/// The message as one compact JSON object; "t" always, empty fields left out.
std::string encodeSyncMsg(const syncMsg& m);
/// The message in the bytes; nullopt when they are not a JSON object or a
/// field has the wrong type. Unknown keys are ignored.
std::optional<syncMsg> decodeSyncMsg(std::string_view bytes);

/// The message end of a control channel. Incoming messages are decoded on
/// the channel's callback task and queued (at most kSyncQueueMax; later ones
/// are dropped, as are messages that do not decode). One task takes them
/// with recv and sends with send.
class syncConn {
 public:
  /// Installs the message and close callbacks on the open channel.
  static std::shared_ptr<syncConn> make(peer::DataChannelPtr ch);

  /// Encodes and sends one message; the channel's send error unchanged.
  base::Status send(const syncMsg& m);
  /// The next queued message, in arrival order; "sync channel closed" once
  /// the channel closed (a message still queued may be taken first), "timed
  /// out waiting for the peer" after the limit.
  base::Result<syncMsg> recv(std::chrono::milliseconds limit);
  /// Closes the channel.
  void close();
  const peer::DataChannelPtr& channel() const { return ch_; }

 private:
  explicit syncConn(peer::DataChannelPtr ch) : ch_(std::move(ch)) {}
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<syncMsg> in;
    bool closed = false;
  };
  const peer::DataChannelPtr ch_;
  const std::shared_ptr<State> st_ = std::make_shared<State>();
};

/// newSyncConn of the wire: a syncConn on the channel.
inline std::shared_ptr<syncConn> newSyncConn(peer::DataChannelPtr ch) { return syncConn::make(std::move(ch)); }

/// SHA-256 of the file's contents as 64 lower-case hex digits, read as a
/// stream; "" when the file cannot be opened or read.
std::string fileSHA256(const std::string& path);
/// SHA-256 of the bytes as 64 lower-case hex digits.
std::string sha256Hex(std::string_view bytes);

/// Writes the file's bytes on the bundle channel through the framed writer
/// (kBundleLowWater, kBundleHighWater), reading it piece by piece so the
/// bundle is never held whole; gives the SHA-256 of what was sent. The
/// caller closes the channel.
base::Result<std::string> sendBundleFile(const peer::DataChannelPtr& ch, const std::string& path);

}  // namespace quenlor::gitsync
