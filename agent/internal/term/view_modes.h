// Private-mode tracking of view sessions: which DEC private modes the
// program has switched on or off, so that a screen attaching later can be put
// into the same modes without replaying the whole output.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace quenlor::term {

/// The private modes seen in a view session's output. Not thread-safe: the
/// session's lock guards it.
class ViewModes {
 public:
  /// Records every ESC[?<n>;<n>...h / l in the piece. A sequence cut at the
  /// end of one piece is completed by the next.
  void Scan(std::string_view piece);
  /// What a new screen is sent instead of the scrollback: the alternate
  /// screen first when it is on, then every other recorded mode in ascending
  /// order, then reset attributes, clear the screen and home the cursor.
  std::string Preamble() const;

  /// At most this many distinct modes are remembered; further ones are
  /// ignored so that a program printing endless numbers cannot grow the map.
  static constexpr size_t kMaxModes = 1024;
  /// The bytes kept from the end of one piece are fewer than this.
  static constexpr size_t kMaxCarry = 32;

 private:
  void ScanJoined(std::string_view s);
  std::map<long long, bool> on_;
  std::string carry_;
};

}  // namespace quenlor::term
