// Scrubbing: removes personal data and secrets (home folders, credentials in
// URLs, query strings, tokens and keys, e-mail and IP addresses, private
// keys, opaque token-like runs) from every text before it leaves the
// computer. Every rule is an RE2 expression, so the work is linear in the
// length of the text whatever the text holds.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quenlor::telemetry {

/// A compiled set of scrub rules. Immutable after construction and safe to
/// use from any thread.
class Scrubber {
 public:
  /// The rules, plus the home-folder rule for home when it is longer than 3
  /// characters (matched literally and without case). Each rule's expression
  /// runs only over the lines that can hold one of its matches, which gives
  /// the same text as running it over the whole text (whole_text true: the
  /// plain reading of the rules, slower; tests compare the two).
  explicit Scrubber(std::string_view home, bool whole_text = false);
  ~Scrubber();
  Scrubber(const Scrubber&) = delete;
  Scrubber& operator=(const Scrubber&) = delete;

  /// Runs every rule in order over the whole text, each replacing all of its
  /// matches. Never fails.
  std::string Scrub(std::string_view s) const;

 private:
  struct Rule;
  std::vector<std::unique_ptr<Rule>> rules_;
  bool whole_text_;
};

/// Scrub with this process's rules (home folder from $HOME), compiled once.
std::string Scrub(std::string_view s);

/// s when it has at most n bytes; otherwise, for n >= 2, the longest prefix
/// of at most n-3 bytes that does not split a UTF-8 sequence followed by "…"
/// (never more than n bytes); for n < 2 the first n bytes.
std::string Truncate(std::string_view s, int n);

/// Truncate(Scrub(s), n).
std::string clean(std::string_view s, int n);

/// The first 16 of the 40 lower-case hex digits of SHA-1 over the parts
/// joined by "|".
std::string Fingerprint(const std::vector<std::string>& parts);

}  // namespace quenlor::telemetry
