// Package netclock: the service-corrected clock. It keeps the offset between
// the service's clock and the local one, learnt from the "Date" header of the
// service's answers, so that times written into and checked in signed peer
// session offers follow the service when the local clock is wrong. Small
// differences (under 5 seconds) are not corrected. It depends only on base.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace quenlor::netclock {

using Clock = std::chrono::system_clock;

/// The result of one observation: the offset now in force, and whether the
/// header was a usable HTTP date.
struct Observation {
  std::chrono::nanoseconds offset{0};
  bool ok = false;
};

/// Parses an HTTP date in any of the three HTTP/1.1 forms, all in GMT:
/// IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT"), RFC 850
/// ("Sunday, 06-Nov-94 08:49:37 GMT") and asctime ("Sun Nov  6 08:49:37 1994").
/// Surrounding spaces are ignored; anything else gives nullopt.
std::optional<Clock::time_point> ParseHTTPDate(std::string_view text);

/// One clock offset. Thread-safe: every member may run at the same time
/// from any thread.
class ServerClock {
 public:
  /// Learns the offset from a "Date" header value (empty when the answer had
  /// none) and the local time at which the answer arrived. An unusable header
  /// answers {0, false} and leaves the offset unchanged; otherwise the
  /// difference, or 0 when it lies strictly between -5 s and +5 s, replaces
  /// the offset and is answered with ok true.
  Observation ObserveDate(std::string_view date, Clock::time_point received);
  /// The offset in force (0 until a date was observed).
  std::chrono::nanoseconds Offset() const;
  /// The local time plus the offset.
  Clock::time_point Now() const;

 private:
  std::atomic<int64_t> offset_ns_{0};
};

/// The process-wide clock that the signalling client feeds and the peer
/// layer reads.
Observation ObserveDate(std::string_view date, Clock::time_point received);
std::chrono::nanoseconds Offset();
Clock::time_point Now();

}  // namespace quenlor::netclock
