// The agent's exit note and how an exit is explained: the note's last lines,
// the log timestamp that the agent writes in front of them, and the cause
// that an unexpected exit is reported with.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quenlor::desktop::supervisor {

/// How much of the note's end is read, how many of its lines are kept, and
/// how long a kept line may be (in characters).
inline constexpr size_t kNoteTailBytes = 16 * 1024;
inline constexpr size_t kNoteMaxLines = 60;
inline constexpr size_t kNoteLineChars = 300;

/// The line without a leading timestamp word: a first word (before the first
/// blank) of at least 20 characters that has "-" as its fifth character and
/// holds a "T" is dropped with its blank; any other line comes back as it is.
std::string StripLogTimestamp(std::string_view line);

/// The text without its trailing Unicode white space.
std::string_view TrimRight(std::string_view text);

/// The note lines of the note's last bytes: invalid UTF-8 replaced, a "\r"
/// before "\n" dropped, trailing white space removed, empty lines dropped,
/// each cut to kNoteLineChars characters, the last kNoteMaxLines kept.
std::vector<std::string> NoteLines(std::string_view tail);

/// Reads the note's last kNoteTailBytes and deletes the file; no lines when
/// it cannot be read.
std::vector<std::string> TakeExitNote(const std::string& path);

/// Why the agent ended, as its note tells.
struct ExitCause {
  std::string cause;  ///< "killed", "crash", "error" or "signal"
  std::optional<std::string> detail;
};
ExitCause ExplainExit(const std::vector<std::string>& note);

/// "signal N", else "exit status N", else "unknown".
std::string ExitText(std::optional<int> code, std::optional<int> signal);

/// True when a line begins with "panic:" or "fatal error:".
bool IsPanicLine(std::string_view line);

}  // namespace quenlor::desktop::supervisor
