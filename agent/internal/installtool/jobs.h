// The install tool's jobs, inside the package.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>

#include "agent/internal/installtool/installtool.h"
#include "pkg/base/json.h"
#include "pkg/base/stop.h"

namespace quenlor::installtool {

/// One build the tool started. The fields before mu never change once the
/// job is added.
struct Job {
  using Clock = std::chrono::steady_clock;

  std::string ID;                            ///< the terminal's id
  std::string Kind;                          ///< "phone" or "emulator"
  std::string Platform;                      ///< "android" or "ios"
  std::string Target;                        ///< the phone's or the emulator's name
  std::string Device;                        ///< the phone's id (phone jobs)
  std::optional<emulator::Status> Emulator;  ///< the emulator when the job started (emulator jobs)
  std::string Avd;                           ///< the emulator device asked for; may be empty
  std::string Dir;                           ///< the project folder (emulator jobs)
  Clock::time_point Started;
  base::Stop done;  ///< raised once, when the job ends

  std::mutex mu;                  // guards the fields below
  std::string state = "running";  ///< "running", "done", "failed" or "lost"
  int exit = -1;                  ///< the last done marker's status; -1 until one was read
  std::string out;                ///< the output as last read
  Clock::time_point ended{};
  bool locked = false;  ///< a phone install whose app couldn't open on a locked phone
  std::string emuErr;   ///< why the emulator of the job didn't start

  bool running();
  nlohmann::json brief();
  nlohmann::json view(Clock::time_point now);
  /// Takes one reading of the terminal; true when the job has ended (now or
  /// before).
  bool poll(const base::Result<TermOutput>& r);
};

}  // namespace quenlor::installtool
