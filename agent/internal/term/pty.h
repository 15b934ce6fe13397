// Pseudo-terminals: the interface the terminal manager runs programs
// through, and its implementation over the system's pseudo-terminals, where
// every terminal's program leads a session (and process group) of its own so
// that the whole tree can be ended and its foreground program found.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"

namespace quenlor::term {

/// A one-shot signal: fires once, stays fired. Thread-safe.
class DoneSignal {
 public:
  void Fire();
  bool Fired() const;
  void Wait() const;
  /// True when it fired within d.
  bool WaitFor(std::chrono::nanoseconds d) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool fired_ = false;
};

/// The program in a terminal's foreground.
struct Foreground {
  std::string name;    ///< its program name; empty when none but the terminal's own program
  bool busy = false;   ///< a program other than the terminal's own is in the foreground
  bool known = false;  ///< false when the terminal cannot tell
};

/// A pseudo-terminal running one program. All operations may be called from
/// different threads; Read is called by one reader at a time.
class PTY {
 public:
  virtual ~PTY() = default;
  /// Ends the program (and what it started) and releases the terminal. Acts
  /// once; later calls return the first result. Wakes a blocked Read or Write.
  virtual base::Status Close() = 0;
  /// Fires once the program has ended and been waited for; what it left
  /// running in its terminal's session has been killed by then.
  virtual const DoneSignal& Done() const = 0;
  /// Reads output into buf; an error means there is no more output: every
  /// holder of the terminal has let go of it, or it was closed.
  virtual base::Result<size_t> Read(std::span<char> buf) = 0;
  virtual base::Status Resize(uint32_t cols, uint32_t rows) = 0;
  /// Writes input to the program; returns the bytes written. Fails, dropping
  /// what it could not write, when the program does not take it in.
  virtual base::Result<size_t> Write(std::string_view p) = 0;
  /// Writes what the terminal takes at once, never waiting for room; the
  /// bytes written (0: it took none). Terminals that cannot tell take none.
  virtual base::Result<size_t> TryWrite(std::string_view p) {
    (void)p;
    return size_t{0};
  }
  /// The foreground program. Terminals that cannot tell leave this as is
  /// (known false).
  virtual Foreground ForegroundProgram() { return {}; }
};

/// Starts a program (command, arguments, working folder, columns, rows) in a
/// new pseudo-terminal.
using StartPTY = std::function<base::Result<std::shared_ptr<PTY>>(
    const std::string& command, const std::vector<std::string>& args, const std::string& cwd, uint32_t cols,
    uint32_t rows)>;

/// StartEnv without extra environment; the manager's start function.
base::Result<std::shared_ptr<PTY>> Start(const std::string& command, const std::vector<std::string>& args,
                                         const std::string& cwd, uint32_t cols, uint32_t rows);

/// How long Close waits for the program to end after asking it to, before
/// killing it.
inline constexpr std::chrono::seconds kCloseGrace{3};
/// How long a write to a terminal may go without progress before it fails.
inline constexpr std::chrono::seconds kWriteTimeout{10};

/// The error text of a write that the terminal's program does not take in.
inline constexpr std::string_view kNotReading = "terminal is not reading its input";

/// The limits of a terminal started by StartEnv.
struct PTYOptions {
  std::chrono::milliseconds close_grace = kCloseGrace;
  /// A write that makes no progress for this long fails with kNotReading
  /// and drops what it has not written. Until the program reads again,
  /// later writes fail at once instead of waiting as long again.
  std::chrono::milliseconds write_timeout = kWriteTimeout;
};

/// Starts the program that command resolves to (ResolveShell) with args, in
/// cwd (empty: ours), in a cols by rows terminal (as TerminalSize gives), with
/// the terminal environment plus extra_env (KEY=VALUE entries, replacing).
/// Errors: "open pty: ...", "resize pty: ...", "start <program>: ...".
base::Result<std::shared_ptr<PTY>> StartEnv(const std::string& command, const std::vector<std::string>& args,
                                            const std::string& cwd, uint32_t cols, uint32_t rows,
                                            const std::vector<std::string>& extra_env, const PTYOptions& opts = {});

/// A terminal's size as columns and rows.
struct TermSize {
  uint32_t cols = 0, rows = 0;
  bool operator==(const TermSize&) const = default;
};
/// The size a terminal gets when it is asked for cols by rows: 0 columns
/// mean 80 and 0 rows 24, and neither goes beyond 65,535, the most a
/// terminal's size holds.
TermSize TerminalSize(uint32_t cols, uint32_t rows);

}  // namespace quenlor::term
