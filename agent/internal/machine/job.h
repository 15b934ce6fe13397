// One running step script as the phone's runner sees it: its streams, its
// output read into progress text and questions, and how it ended.
#pragma once

#include <chrono>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "agent/internal/machine/machine.h"
#include "pkg/base/process.h"
#include "pkg/base/stop.h"
#include "pkg/base/waiter.h"

namespace quenlor::machine {

/// Guarded by mu.
struct Job {
  std::mutex mu;
  bool running = false;
  std::string title;
  std::string marker;  // sudo's prompt, never shown
  int in_fd = -1;      // our end of the script's standard input
  base::Stop cancel;               // raised by a cancel or the manager's end
  const base::Waiter wake{cancel};  // the runner's wait, which cancel ends
  bool canceled = false;
  std::chrono::steady_clock::time_point last_output;
  std::string partial;
  std::string last_line;
  std::deque<std::string> tail;
  std::string stage, version, code_to;
  std::string message;
  std::optional<Prompt> prompt;
  std::string error;
  bool ok = false;

  ~Job();

  /// Takes one whole line of output.
  void Line(std::string raw);
  // Reads what the script printed: whole lines become progress, an
  // unfinished line may be a question.
  void Feed(std::string_view data);
  /// The script ended: the job stops running, its answers' stream closes and
  /// a failure becomes the error text.
  void End(const base::ExitStatus& status, bool canceled);
};

}  // namespace quenlor::machine
