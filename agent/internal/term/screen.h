// Plain text of terminal output: a small line-oriented renderer that turns
// the bytes a program wrote (escape sequences, carriage returns, overwrites)
// into the text lines a reader would see, for search and status detection.
// It has no screen size: lines end only at line feeds, and cursor moves to
// other lines are ignored.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "agent/internal/term/line_chars.h"

namespace quenlor::term {

/// The furthest column a cursor move (CSI C, CSI G) can reach beyond the end
/// of the current line, and the most blanks one insert (CSI @) adds. Real
/// screens are far narrower; the bound keeps absurd parameters such as
/// ESC[999999999G from allocating.
inline constexpr size_t kMaxColumn = 4096;
/// Numeric parameters saturate here instead of overflowing.
inline constexpr size_t kMaxParam = 1'000'000'000;

/// The line being rendered.
struct RenderLine {
  LineChars chars;       ///< its characters
  size_t column = 0;     ///< the cursor column, 0-based
  /// How many blanks padding (a character put beyond the end of the line) and
  /// inserts may still create. When it runs out, a character beyond the end
  /// lands at the end and inserts add nothing, so the rendered text of any
  /// input stays within a small multiple of the input's size.
  size_t fill_budget = kMaxColumn;
};

/// Renders output bytes into lines of text (UTF-8, invalid bytes shown as
/// U+FFFD). Backspace, tab (one blank, no tab stops), carriage return and
/// line feed move the cursor; CSI sequences are applied with ApplyCSI; other
/// escape sequences and control bytes leave no trace. Lines that are empty
/// or blank after rendering are left out, and trailing blanks are removed.
/// Never fails; the result holds at most about 5 characters per input byte
/// plus 64 Ki blanks.
std::vector<std::string> PlainLines(std::string_view out);

/// Applies one control sequence to line: seq is what follows ESC [, the
/// parameters and the final byte. Only the first number counts; private
/// sequences (with ?, >, = or <) change nothing. Understood final bytes: @
/// (insert blanks), C and D (cursor forward and back), G (cursor to column),
/// J and K (erase in the current line: 0 from the cursor, 1 before it, else
/// all), P (delete characters), X (erase characters). Counts are clamped to
/// kMaxColumn and the fill budget.
void ApplyCSI(std::string_view seq, RenderLine& line);

/// The index just after the escape sequence that starts with the ESC at
/// text[i]: character set designations take 3 bytes, DCS/OSC/PM/APC strings
/// end with BEL or ESC \, CSI sequences with a byte from 0x40 to 0x7E, any
/// other escape takes 2 bytes. An unfinished sequence runs to text.size().
size_t SkipEscape(std::string_view text, size_t i);

}  // namespace quenlor::term
