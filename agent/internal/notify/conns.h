// The connections the pipe serves, and the cap on them. Internal to the package.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>

#include "agent/internal/notify/sock.h"

namespace quenlor::notify {

/// The most connections the pipe serves at once under a limit of nofile open
/// descriptors: an eighth of them, from 4 to 256, so that the pipe's
/// clients can never take the descriptors that terminals and the rest of
/// the daemon need.
size_t connectionCap(uint64_t nofile);

/// Every connection being served, each either waiting for its request line
/// or being handled. At the cap, a new connection takes the place of the
/// one that has waited longest for its request line: that one is shut down
/// (its loop then ends without an answer). A connection being handled is
/// never cut. Thread-safe.
class ConnTable {
 public:
  using Id = uint64_t;

  explicit ConnTable(size_t cap);
  ConnTable(const ConnTable&) = delete;
  ConnTable& operator=(const ConnTable&) = delete;

  /// Whether a new connection can be taken now: the table is below the cap,
  /// or a connection waits for its request line and can make room.
  bool HasRoom() const;
  /// Registers the connection (waiting since now), making room first when
  /// the table is full. The descriptor must stay open until Remove.
  Id Add(int fd);
  /// The connection has read a request line and is about to handle it;
  /// false when it was shut down to make room, and must end unanswered.
  bool Handling(Id id);
  /// The connection has answered and waits for its next request line.
  void Waiting(Id id);
  /// Forgets the connection; call before its descriptor is closed.
  void Remove(Id id);
  /// Ends the input of every connection (the pipe is going): a loop waiting
  /// for its request line sees the end at once, one being handled still
  /// writes its answer and ends after it.
  void EndInput();
  /// Turns readable whenever HasRoom may have become true (a connection
  /// ended, or one went back to waiting); -1 when none could be made, and
  /// callers then look again after a short while.
  int ChangedFd() const { return changed_.get(); }
  /// Drains ChangedFd.
  void ClearChanged();

 private:
  struct Entry {
    int fd;
    sock::Clock::time_point waiting_since;
    bool waiting = true;
    bool evicted = false;
  };
  size_t LiveLocked() const;
  void SignalLocked();

  const size_t cap_;
  mutable std::mutex mu_;
  std::map<Id, Entry> conns_;
  Id next_ = 1;
  size_t evicted_ = 0;  // entries shut down and not yet removed
  sock::Fd changed_;
};

}  // namespace quenlor::notify
