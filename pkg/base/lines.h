// Cuts a byte stream that arrives in pieces into lines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "pkg/base/waiter.h"

namespace quenlor::base {

/// What a LineSplitter does with a line longer than its limit.
enum class LongLine {
  /// Gives it in parts of at most the limit, cut between UTF-8 characters
  /// (a half line too is given as soon as it grows past the limit).
  kCut,
  /// Gives it whole; a half line is given as it stands once it has grown
  /// past the limit, and its rest comes as a line of its own.
  kFlush,
  /// Drops it whole up to its line feed, however it was cut into pieces.
  kDrop,
  /// Ends the splitting: no later line is given.
  kStop,
};

/// Splits the pieces of a stream at line feeds, which may fall anywhere in
/// a piece (inside a UTF-8 sequence too). Each complete line goes to on_line
/// without its line feed; what follows the last line feed waits for the next
/// piece, up to max_line bytes. on_line returns false to end the splitting.
/// Not thread-safe; one splitter per stream.
class LineSplitter {
 public:
  using OnLine = std::function<bool(std::string_view line)>;
  /// on_drop (kDrop only) hears of each dropped line when it crosses the
  /// limit, with the bytes seen of it by then.
  explicit LineSplitter(size_t max_line = SIZE_MAX, LongLine too_long = LongLine::kCut,
                        std::function<void(size_t seen)> on_drop = {});

  /// Adds a piece; false once the splitting has ended (now or before).
  bool Add(std::string_view piece, const OnLine& on_line);
  /// At the stream's end: gives the last line when it lacks a line feed.
  /// False when the splitting had ended or on_line ends it.
  bool Finish(const OnLine& on_line);

  bool ended() const { return ended_; }
  /// Lines dropped for being too long (kDrop).
  size_t dropped() const { return dropped_; }
  /// Bytes of the half line held for the next piece.
  size_t pending() const { return pending_.size(); }

 private:
  bool Give(std::string_view line, const OnLine& on_line);
  void End();

  size_t max_line_;
  LongLine too_long_;
  std::function<void(size_t)> on_drop_;
  std::string pending_;
  bool skipping_ = false;  // inside a dropped line, up to its line feed
  bool ended_ = false;
  size_t dropped_ = 0;
};

class Process;

/// Reads the process's standard output pipe to its end, splitting it with
/// lines. The pipe is watched together with the waiter's stop: a raised stop
/// ends the reading at once (kStopped, the half line held back). Otherwise
/// the last line without a line feed is given too and the result is kReady,
/// or kFailed when waiting or reading failed; on_line returning false ends
/// the reading early (kReady). The process is neither ended nor waited for.
Wake StreamLines(Process& process, const Waiter& waiter, const LineSplitter::OnLine& on_line,
                 LineSplitter lines = LineSplitter());

/// The same for any readable descriptor (a pipe, a socket, a file), read to
/// its end; fd stays open and remains the caller's. A regular file is always
/// ready, so its reading ends only at its end, a read failure or on_line.
Wake StreamLines(int fd, const Waiter& waiter, const LineSplitter::OnLine& on_line,
                 LineSplitter lines = LineSplitter());

}  // namespace quenlor::base
