// Rewrite rules for scrubbing text. A rule is an RE2 expression and its
// rewrite, applied as by one global replace over the whole text. To keep the
// work near one pass of the text rather than one pass per rule, a rule's
// expression only runs over the lines that can hold a match: cheap forward
// scans for what every match must contain (a literal, a word without regard
// to case, a digit-dot-digit, a long token run) find them. The rule tables
// (which expressions, which scans) belong to the scrubbers that use this;
// this package knows none of them and depends on nothing of the project.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}

namespace quenlor::redact {

/// Finds, at or after a position, the earliest position that every match of
/// a rule must cover: a literal, a word without regard to ASCII case (needle
/// in lower case), or a custom scan (returns npos when there is none).
struct Scan {
  enum class Type { literal, folded, custom } type;
  std::string needle;
  size_t (*fn)(std::string_view, size_t) = nullptr;
};
std::vector<Scan> Literals(std::initializer_list<const char*> lits);
std::vector<Scan> Folded(std::initializer_list<std::string> words);
std::vector<Scan> Custom(size_t (*fn)(std::string_view, size_t));

/// Custom scans. A digit, '.', a digit (what every dotted IPv4 address holds).
size_t DigitDotDigit(std::string_view s, size_t from);
/// A hex digit, ':', then a hex digit or ':' (what every IPv6 address holds).
size_t HexColon(std::string_view s, size_t from);
/// The start of a run of at least 32 of [A-Za-z0-9_+=-].
size_t LongRun(std::string_view s, size_t from);

/// ASCII helpers for the scrubbers' continuation tests.
bool IsSpace(char c);
/// Whether s ends with lower, ASCII letters compared without case.
bool EndsWithFold(std::string_view s, std::string_view lower);

/// One compiled rule. Immutable after construction; Apply is safe from any
/// number of threads at once.
class Rule {
 public:
  enum class Kind {
    lines,   ///< no match crosses a line end, except as continues allows
    whole,   ///< runs over the whole text whenever a scan finds something
    opaque,  ///< the pattern's group 1 becomes "<redacted>" when it holds an ASCII digit and an ASCII letter
    checked,  ///< like lines, but a match counts only when accept says so; otherwise the search goes on
              ///< from the character after its start (linear only for matches of bounded length)
  };
  /// For Kind::checked: whether the match [begin, end) of w counts (w is the
  /// window; the characters around the match are there to look at).
  using Accept = bool (*)(std::string_view w, size_t begin, size_t end);
  /// scans: at most 8, together finding every match's first must-have place.
  /// continues (lines only, optional): whether a match could go on over the
  /// end of this text (a window without its last line end, white space not
  /// trimmed); the window then grows over the white space after the line
  /// end (ASCII and Unicode) and the next line.
  Rule(const std::string& pattern, std::string rewrite, std::vector<Scan> scans, Kind kind = Kind::lines,
       bool (*continues)(std::string_view) = nullptr, Accept accept = nullptr);
  ~Rule();
  Rule(const Rule&) = delete;
  Rule& operator=(const Rule&) = delete;

  /// False when the expression did not compile; Apply then does nothing.
  bool ok() const;
  /// Replaces every match in s. whole_text: run the expression over the whole
  /// text instead of the windows (the plain reading of the rule, slower;
  /// gives the same text, which tests check).
  void Apply(std::string& s, bool whole_text) const;

 private:
  bool Replace(std::string& w) const;
  bool ReplaceChecked(std::string& w) const;

  std::unique_ptr<re2::RE2> re_;
  std::string rewrite_;
  std::vector<Scan> scans_;
  Kind kind_;
  bool (*continues_)(std::string_view);
  Accept accept_;
};

}  // namespace quenlor::redact
