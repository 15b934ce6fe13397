// The desktop's telemetry scrubber: takes a free text about to go into a
// telemetry record and returns a copy without the user's profile folder,
// personal data (e-mail and IP addresses, home folders) and credentials
// (query strings, tokens, keys, passwords, private keys, long opaque runs),
// cut to a byte limit at a character boundary. Pure apart from the profile
// folder it is given; depends on no other desktop module.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quenlor::desktop::scrub {

/// Holds the profile folder; the compiled rules are shared by every
/// Scrubber of the process (built once, on first use). Thread-safe.
class Scrubber {
 public:
  /// profile: the user's profile (home) folder; shorter than 4 bytes or empty: no folder step.
  explicit Scrubber(std::string profile);
  /// The text without personal data and credentials, at most limit bytes (limit >= 3). Never fails; thread-safe.
  std::string Scrub(std::string_view text, size_t limit) const;

 private:
  std::string profile_;
};

}  // namespace quenlor::desktop::scrub
