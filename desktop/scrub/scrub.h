// The desktop's telemetry scrubber: takes a free text about to go into a
// telemetry record and returns a copy without the user's profile folder,
// personal data (e-mail and IP addresses, home folders) and credentials
// (query strings, tokens, keys, passwords, private keys, long opaque runs),
// cut to a byte limit at a character boundary; and the same in a report's
// form, for texts that support reads (addresses kept, more credentials
// dropped, no cut). Pure apart from the profile folder it is given; depends
// on no other desktop module.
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
  /// The text for a report that support reads (the diagnostics report):
  /// Scrub's steps without its cut and with addresses left readable (no IP
  /// rules), and also without the credentials of an address's user
  /// information, of "-u user:password", of a chat webhook's path and of a
  /// NAME=value whose name holds "token", "secret" or "password".
  std::string ScrubReport(std::string_view text) const;

  /// Whether a setting's name says that its value is a credential: it holds
  /// "token", "secret", "password", "passwd", "credential", "cookie",
  /// "minter", an API, access or private key, "authorization" or a session id
  /// (any letter case).
  static bool SecretName(std::string_view name);

 private:
  std::string profile_;
};

}  // namespace quenlor::desktop::scrub
