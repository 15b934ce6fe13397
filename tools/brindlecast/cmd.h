// The command line: its flags, the usage text with the flow spec reference, the
// choice of driver by platform and the start-up steps that lead to one of
// the three modes (export, inspect or the run of the flows).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pkg/base/error.h"
#include "tools/brindlecast/driver.h"
#include "tools/brindlecast/flow_spec.h"
#include "tools/brindlecast/run_context.h"

namespace quenlor::brindlecast {

struct Options {
  std::string platform = "ios";
  std::string device;
  std::string spec = "flows.json";
  std::string flow;
  std::string out = "recordings";
  std::string install;
  bool inspect = false;
  std::string export_maestro;
};

/// What the parser made of the arguments (the program name left out).
struct Parsed {
  Options options;
  bool help = false;  ///< -h or -help
  std::string error;  ///< the parser's complaint; empty when it accepted the line
};

/// Flags with one or two dashes, a value after "=" or as the next argument,
/// the switch by its bare name; parsing stops at the first argument that is
/// not a flag (or after "--").
Parsed ParseArgs(const std::vector<std::string>& args);

/// The usage text: the synopsis, the flags and the flow spec and step reference.
std::string UsageText();

/// A driver for the lowered platform value, given the device flag.
using DriverFactory = std::function<base::Result<std::unique_ptr<Driver>>(RunContext& ctx, const std::string& platform,
                                                                          const std::string& device)>;

/// The drivers this build has, by the lowered platform value.
base::Result<std::unique_ptr<Driver>> NewDriver(RunContext& ctx, const std::string& platform,
                                                const std::string& device);

/// Whether the lowered value names a platform: ios, android, web or one of
/// the desktop names.
bool KnownPlatform(const std::string& platform);

/// The flow spec's app id for the platform value (looked up in lower case); "".
std::string AppID(const Spec& spec, const std::string& platform);

/// Start-up after the parse and then the chosen mode, in the run's context;
/// gives the exit status (a fatal error ends the process itself).
int Execute(RunContext& ctx, const Options& o, const DriverFactory& factory);

/// The whole program: makes the run's context and catches the stop signals,
/// parses, prints the usage or the error, then Execute with NewDriver; ends
/// the process with the exit status.
[[noreturn]] void Main(const std::vector<std::string>& args);

}  // namespace quenlor::brindlecast
