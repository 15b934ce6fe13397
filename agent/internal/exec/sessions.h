// Background sessions: processes started under a session id that live in a
// registry independent of any channel. Every piece of output and the exit
// are stored as numbered frames in a bounded replay buffer (the running
// sessions share one budget for them); a client that
// re-attaches with the last frame it has gets the missing ones as gzip
// batches, or everything still held when it is too far behind, read from
// the buffer a share at a time as they are sent. The agent's
// own assistant turns are such sessions; other services follow them with
// Watch, answer them with WriteInput and CloseInput, and count them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/base/error.h"

namespace quenlor::exec {

/// The registry's bounds; the defaults are the product's.
struct Limits {
  /// Encoded frames kept per session; the oldest go first (one always stays).
  /// A frame the attached client has not been sent yet is not dropped while
  /// that client makes progress: the process's output is held back instead.
  size_t replay_bytes = 8u << 20;
  /// How long an attached client may go without being sent anything while it
  /// holds the process's output back; then it is told to reattach, its
  /// channel is closed and the output is stored on. Zero never holds.
  std::chrono::nanoseconds stall = std::chrono::seconds(10);
  /// Raw bytes of one replay group before it is compressed.
  size_t group_raw = 240u << 10;
  /// Compressed size one replay batch aims at (a single frame excepted).
  size_t batch_target = 60u << 10;
  /// Stored bytes that the replays in progress copy out at once, all
  /// together: each replay takes an equal share of it at a time (at most
  /// group_raw, at least one frame), sends that and reads on, its frames
  /// still held for it in the session's buffer.
  size_t replay_in_flight = 8u << 20;
  /// Memory the stored frames of all running sessions take together (their
  /// written pages, not only the frames' bytes): each takes at most an equal
  /// share of it (and keeps no more than replay_bytes), so that many busy
  /// sessions cannot hold replay_bytes each.
  size_t running_budget = 64u << 20;
  /// Stored bytes of ended sessions kept in the registry.
  size_t done_budget = 128u << 20;
  /// The longest run of a session's process; then it is killed.
  std::chrono::nanoseconds max_run = std::chrono::hours(12);
};

struct RunningChat {
  std::string ID;
  std::string Dir;
};

/// The registry and the chat controls. The daemon's start-up makes one and
/// hands it to the services that start, follow, count or stop sessions.
/// Thread-safe. Its tasks keep the registry's state alive, so a Sessions may
/// be destroyed while sessions run.
class Sessions {
 public:
  explicit Sessions(Limits limits = {});
  ~Sessions();
  Sessions(const Sessions&) = delete;
  Sessions& operator=(const Sessions&) = delete;

  /// Follows a session's standard output: the stored output first, then
  /// each new piece; on_exit once when it ends (at once for an ended one).
  /// Returns the stop function. "no such session" for an unknown id.
  /// on_out must not call back into the session while it replays.
  base::Result<std::function<void()>> Watch(const std::string& id, std::function<void(std::string_view)> on_out,
                                            std::function<void()> on_exit);
  /// Writes line and a line feed to standard input. "no such session",
  /// "the turn has ended".
  base::Status WriteInput(const std::string& id, std::string_view line);
  /// Closes standard input. "no such session".
  base::Status CloseInput(const std::string& id);
  /// Registered and not ended.
  bool SessionRunning(const std::string& id);
  /// Registered sessions that have not ended.
  int ActiveCount();
  /// The folders of the running sessions (empty ones included), any order.
  std::vector<std::string> ActiveDirs();
  /// Running chat sessions, and how many of them the agent started.
  std::pair<int, int> ActiveChats();
  /// Running chats whose folder is one of the non-empty folders or below one.
  int ChatsWorkingIn(const std::vector<std::string>& folders);
  std::vector<RunningChat> RunningChats();

  /// The reason new chats are refused; empty allows them.
  void SetChatsBlocked(std::string reason);
  std::string ChatBlockReason();
  /// Called on a task of its own with (session id, folder) for every chat
  /// session started. Replaces the previous hook.
  void SetChatStartHook(std::function<void(const std::string& id, const std::string& folder)> hook);
  /// Called on a task of its own with the folder when a chat session ends.
  void SetChatEndedHook(std::function<void(const std::string& folder)> hook);
  /// Kills every running chat; returns how many.
  int StopChats();
  /// Kills the running chats whose folder is one of the non-empty folders or
  /// below one (matched as ChatsWorkingIn does); returns their ids.
  std::vector<std::string> StopChatsIn(const std::vector<std::string>& folders);

  struct Impl;
  const std::shared_ptr<Impl>& impl() const { return impl_; }

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace quenlor::exec
