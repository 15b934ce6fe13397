// Terminal status detection: what a terminal's program is doing ("working",
// "idle", "done", "needs_you", "error"), derived once a second from its
// output, its input, its foreground program and what it reports itself
// through OSC 7501 status reports and OSC 133 shell marks.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quenlor::term {

inline constexpr std::string_view kStatusWorking = "working";
inline constexpr std::string_view kStatusIdle = "idle";
inline constexpr std::string_view kStatusDone = "done";
inline constexpr std::string_view kStatusNeedsYou = "needs_you";
inline constexpr std::string_view kStatusError = "error";

/// The status carried by an OSC 7501 report (the payload after "7501;"):
/// fields separated by ";", the state taken from "state=" or "s=" (the last
/// one wins) or else from the first bare word, then mapped (busy/working,
/// done/finished, idle, error/failed, blocked/waiting/needs_input) to a
/// status value. Empty when the state is missing or not understood.
std::string ParseStatusReport(std::string_view report);

/// Whether a program of this name (any letter case) normally sits waiting
/// for the user: assistants, editors, pagers, shells, interpreters and the
/// like, so that being in the foreground does not mean it is working.
bool IsInteractiveProgram(std::string_view name);

/// Whether any of the last 6 lines holds a question to the user ("(y/n)",
/// "Do you want to", "Press Enter to", a numbered "1. Yes" choice...).
bool ScreenAsksQuestion(const std::vector<std::string>& lines);

/// The most telling of the last 6 lines: from the bottom up, the first
/// non-blank line that does not look like a shell prompt; when all look like
/// prompts, the bottom-most non-blank one; empty when all are blank. Trimmed
/// and cut to 120 characters.
std::string LastLineOf(const std::vector<std::string>& lines);

/// The screen of a terminal that status detection reads: the last this many
/// bytes of its scrollback.
inline constexpr size_t kStatusTailBytes = 4096;

/// One session's status detection state. Not thread-safe: the session's
/// lock guards every field and call.
struct SessionStatus {
  using Clock = std::chrono::steady_clock;
  using Time = Clock::time_point;

  std::string reported;             ///< last OSC 7501 report as a status value; empty: none
  bool shell_marks = false;         ///< an OSC 133 mark has been seen
  bool cmd_running = false;         ///< by the shell marks, a command is running
  std::optional<Time> last_output;  ///< set by the pump on every read
  std::optional<Time> last_input;   ///< set on every write of input
  bool bell_unseen = false;         ///< a bell rang with no screen attached; set by the pump
  bool done_unseen = false;         ///< went from working to finished with nobody watching
  std::string current;              ///< the last evaluation's status; empty before the first (set by the caller)
  std::string last_line;            ///< LastLineOf the screen, for listings
  bool asks = false;                ///< ScreenAsksQuestion of the screen
  std::optional<Time> read_at;      ///< the last_output that last_line and asks belong to

  /// Takes a complete OSC payload from the output (BellScanner's callback):
  /// "7501;<report>" replaces `reported`; "133;<mark>" notes shell marks, C
  /// meaning a command started and D or A that it ended. Others are ignored.
  void HandleOSC(std::string_view payload);

  /// The session's next status. viewed: a screen is attached. fg_*: the
  /// foreground program (known false when the terminal cannot tell). tail(n)
  /// returns the last n bytes of the scrollback; it is called only when
  /// output arrived since the last call. Updates last_line, asks, read_at,
  /// bell_unseen and done_unseen; the caller stores the result in `current`.
  std::string Evaluate(Time now, bool viewed, std::string_view fg_name, bool fg_busy, bool fg_known,
                       const std::function<std::string(size_t)>& tail);
};

}  // namespace quenlor::term
