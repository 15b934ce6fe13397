// The program's one printer and one clock: every line it prints goes
// through Say (standard error, one message a line), and every pause and
// deadline of the runner and the screen checks through the pacer, so that
// tests read the lines and run the waits on a virtual clock.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "tools/brindlecast/driver.h"

namespace quenlor::brindlecast {

/// Writes one line (without its newline) to standard error, or to the sink a test installed.
void Say(const std::string& line);
/// Installs a sink for Say's lines (an empty function puts standard error back).
void SetSayer(std::function<void(const std::string&)> sink);

/// The sleeps and the notion of now.
class Pacer {
 public:
  virtual ~Pacer() = default;
  virtual void Sleep(Millis d);
  virtual std::chrono::steady_clock::time_point Now();
};

/// The pacer in use: the real clock unless a test installed its own.
Pacer& CurrentPacer();
/// Installs a pacer (nullptr puts the real clock back); the caller keeps it alive.
void SetPacer(Pacer* pacer);

}  // namespace quenlor::brindlecast
