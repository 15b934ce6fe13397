// What the files of the emulator package share and no caller sees.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agent/internal/emulator/emulator.h"
#include "pkg/base/error.h"
#include "pkg/base/process.h"
#include "pkg/base/stop.h"

namespace quenlor::emulator {

namespace internal {

/// Whether a TCP connection to 127.0.0.1 on the port succeeds within the
/// limit (closed at once); a port of 0 or less is never open.
bool PortOpen(int64_t port, std::chrono::milliseconds limit = std::chrono::milliseconds(400));

/// The last 500 bytes of a process's output (all of it when shorter), cut
/// at a character boundary.
std::string Trim500(std::string_view out);

/// The result of running a program to its end with stdout and stderr
/// collected together.
struct RunResult {
  base::Status status;  ///< the start failure, the time limit, the stop, or "exit status N"
  std::string out;      ///< stdout and stderr together, in the order written
};
/// Runs the command to its end within the limit (no limit when zero), or
/// until stop is raised, with standard output and standard error going to
/// one pipe; input, when given, is written to its standard input. The run
/// ends when the program does, even when something it left running in the
/// background still holds the output open; the time limit and the stop kill
/// the program's whole process group, and the output read by then is kept.
RunResult RunCombined(base::Command cmd, std::chrono::milliseconds limit, const base::Stop* stop = nullptr,
                      std::string_view input = {});

/// The environment of the SDK processes and the scripts (AndroidEnv's
/// work), given the agent's own environment and toolchainEnv; split out for
/// tests.
std::vector<std::string> EmuEnv(const std::vector<std::string>& own, const std::vector<std::string>& toolchain);
/// The SDK roots, given toolchainEnv, the agent's ANDROID_HOME and
/// ANDROID_SDK_ROOT, and the home folder (any may be empty).
std::vector<std::string> SdkRoots(const std::vector<std::string>& toolchain, std::string_view android_home,
                                  std::string_view android_sdk_root, std::string_view home);

/// "%q" of the design: Go's strconv.Quote.
std::string Q(std::string_view s);

/// Where the acceleration check looks (tests point these at their own files).
struct AccelPaths {
  std::string kvm_device = "/dev/kvm";
  std::string kvm_module = "/sys/module/kvm";
  std::string modules = "/proc/modules";
  std::string cpuinfo = "/proc/cpuinfo";
};
/// The fix that the files at paths call for, probed now (no cache, no
/// override).
std::optional<AccelFix> ProbeAccel(const AccelPaths& paths);
/// AndroidAccelProblem over the files at paths: the override, the 30-second
/// cache shared with AndroidAccelProblem, then ProbeAccel.
std::optional<AccelFix> AccelProblemAt(const AccelPaths& paths);
/// The Linux fixes, chosen by what is missing.
extern const AccelFix AccelFixKvmModule;    ///< the kvm module is not loaded (processor maker unknown)
extern const AccelFix AccelFixKvmIntel;     ///< the same on an Intel processor
extern const AccelFix AccelFixKvmAmd;       ///< the same on an AMD processor
extern const AccelFix AccelFixKvmFirmware;  ///< the processor offers no virtualization
extern const AccelFix AccelFixKvmAccess;    ///< /dev/kvm is there but this user may not open it

}  // namespace internal
}  // namespace quenlor::emulator
