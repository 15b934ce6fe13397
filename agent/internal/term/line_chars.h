// The characters of the line the plain-text renderer is working on. Programs
// edit a line anywhere (delete, insert and erase characters at the cursor,
// which may sit at the start of a line a megabyte long), so the characters
// are kept as pieces in a balanced tree: every edit costs O(log n) plus the
// characters it writes, never a shift of the rest of the line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quenlor::term {

/// A sequence of characters with cheap edits at any position. Positions are
/// 0-based; every operation clamps what would reach past the end. Copyable;
/// not thread-safe.
class LineChars {
 public:
  LineChars() = default;
  /// Implicit, so that a line can be written as its text.
  LineChars(const std::u32string& text);  // NOLINT(google-explicit-constructor)

  size_t size() const;
  bool empty() const { return size() == 0; }
  /// The character at i (i < size()).
  char32_t At(size_t i) const;
  /// The whole line.
  std::u32string Str() const;
  /// Appends the whole line to out.
  void AppendTo(std::u32string& out) const;
  bool operator==(const std::u32string& text) const { return Str() == text; }

  /// Writes text at position at (at most size()): it replaces the characters
  /// there, and what reaches past the end is appended.
  void Write(size_t at, std::u32string_view text);
  /// Write for bytes below 0x80, each one character.
  void WriteASCII(size_t at, std::string_view text);
  /// Appends n blanks.
  void AppendBlanks(size_t n) { InsertBlanks(size(), n); }
  /// Inserts n blanks before position at (at most size()).
  void InsertBlanks(size_t at, size_t n);
  /// Removes up to n characters from position at.
  void Erase(size_t at, size_t n);
  /// Replaces up to n characters from position at with blanks.
  void Blank(size_t at, size_t n);
  /// Keeps the first n characters.
  void Truncate(size_t n);
  void Clear();

 private:
  static constexpr uint32_t kNil = UINT32_MAX;

  // A piece of the line: either characters of store_ (off, len) or len
  // blanks that take no storage.
  struct Node {
    uint32_t left = kNil, right = kNil;
    uint32_t prio = 0;
    bool blank = false;
    size_t off = 0, len = 0;
    size_t total = 0;  // characters in this subtree
  };

  template <typename Text>
  void WriteText(size_t at, const Text& text);
  size_t Total(uint32_t t) const { return t == kNil ? 0 : nodes_[t].total; }
  void Pull(uint32_t t);
  uint32_t NewNode(bool blank, size_t off, size_t len);
  uint32_t NewText(const char32_t* chars, size_t n);
  /// Appends chars to store_.
  template <typename Char>
  void Store(const Char* chars, size_t n);
  template <typename Char>
  uint32_t NewTextFrom(const Char* chars, size_t n);
  void Free(uint32_t t);
  void Split(uint32_t t, size_t k, uint32_t& a, uint32_t& b);
  uint32_t Merge(uint32_t a, uint32_t b);
  /// The piece holding position i (i < size()), with the position its
  /// characters start at.
  uint32_t Find(size_t i, size_t& start) const;
  /// Replaces the n characters from at with the piece (kNil: none).
  void Replace(size_t at, size_t n, uint32_t piece);
  /// Grows the last piece of t by n when it is blank (blank) or ends the
  /// store (text); adjusts the totals on the way. False when it is not.
  bool GrowLast(uint32_t t, bool blank, size_t n);
  /// Turns the blanks around position i into stored characters, so that
  /// writing there one character at a time does not split the line into one
  /// piece per character.
  void Materialize(size_t i, uint32_t piece, size_t start);

  std::vector<Node> nodes_;
  std::vector<uint32_t> free_;
  std::u32string store_;
  uint32_t root_ = kNil;
  uint32_t seed_ = 0x9E3779B9u;
};

}  // namespace quenlor::term
