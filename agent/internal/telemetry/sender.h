// The values that identify the sender of telemetry: the install id kept in
// the telemetry folder, a fresh session id per process, the build, the OS
// version, the locale and the hardware facts of the "agent_start" event.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "agent/internal/telemetry/event.h"

namespace quenlor::telemetry {

/// The install id kept in dir/"install_id" (one lower-case UUID and a
/// newline). Reads it, or creates it exclusively so that processes starting
/// at once agree on one id. When the id cannot be kept, the answer is a
/// fresh id for this process only; an error only without random bytes.
base::Result<std::string> InstallID(const std::string& dir);

/// A random version-4 UUID in lower-case hex, 8-4-4-4-12.
base::Result<std::string> newUUID();

/// The first 12 characters of the source revision the program was built
/// from; empty when none was recorded or it is shorter than 7.
std::string buildID();
/// The same rule over a given revision.
std::string buildIDFrom(std::string_view revision);

/// The running kernel's version as "major.minor.patch".
std::string osVersion();
/// "major.minor.patch" from a kernel release text ("6.1.0-18-amd64" gives
/// "6.1.0"); missing parts are 0, "" when it does not start with a number.
std::string osVersionFrom(std::string_view release);

/// The first of LC_ALL, LC_MESSAGES and LANG that is set and neither "C"
/// nor "POSIX", cut at "." or "@", "_" turned into "-", used when 1 to 20
/// bytes long; "" when none gives one.
std::string locale();

/// The hardware facts that travel with "agent_start".
struct Hardware {
  unsigned cpus = 0;      ///< logical processors
  std::string model;      ///< the computer's model; may be empty
  std::string cpu;        ///< the processor's name; may be empty
  uint64_t ram_bytes = 0; ///< installed memory; 0 when unknown
};

/// This computer's facts (the DMI vendor and product, /proc/cpuinfo and
/// /proc/meminfo). Reads files only and runs no outside program, so it is
/// cheap enough for the daemon's start.
Hardware probeHardware();

/// The model text from the DMI vendor and product names: the product, or
/// "vendor product" when both are present and the product does not already
/// name the vendor (compared without case).
std::string modelName(std::string_view vendor, std::string_view product);

/// Every run of white space becomes one space, the ends are trimmed, the
/// result is cut to n bytes (not inside a UTF-8 sequence).
std::string hwClean(std::string_view s, size_t n);

/// Installed memory in whole GiB to the nearest: (bytes + 512 MiB) / 1 GiB.
int64_t ramGB(uint64_t bytes);

/// "cpus", "model" (60 bytes), "cpu" (80 bytes) and "ram_gb" (when known).
Props hardwareProps(const Hardware& hw);

}  // namespace quenlor::telemetry
