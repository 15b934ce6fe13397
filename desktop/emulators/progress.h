// The "emu://progress" events of the emulator set-ups and OS image
// installs, and the runners of the long Android SDK tools and npm that they
// share. Every runner starts its program with the toolchain's environment.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/toolchain/tools.h"
#include "pkg/base/error.h"
#include "pkg/base/stop.h"

namespace quenlor::desktop::emulators {

using toolchain::EmitFn;

/// The payload of "emu://progress": {"platform", "message", "done", "error"}.
struct EmuProgress {
  std::string platform, message;
  bool done = false;
  std::optional<std::string> error;
};
nlohmann::ordered_json ToJSON(const EmuProgress& p);

/// A step: the platform, the line, done false, error null.
void EmitEmuStep(const EmitFn& emit, std::string_view platform, std::string_view message);
/// The final event: message empty, done true, the error's whole chain or null.
void EmitEmuDone(const EmitFn& emit, std::string_view platform, const base::Status& outcome);

/// Runs the program, answering "y" 50 times on its input when answer_yes,
/// and sends each non-blank output line, trimmed, as a step of the
/// platform; fails with "<program> exited with <status>" or "spawn
/// <program>" over the start error. A raised stop kills the tool's process
/// group and fails the run with "<program> canceled". Blocking.
base::Status RunStreamed(const EmitFn& emit, std::string_view platform, const std::string& program,
                         const std::vector<std::string>& args, bool answer_yes, const base::Stop* stop = nullptr);
/// Runs the AVD manager answering "no" 20 times; fails with "avdmanager
/// failed (<status>). <the last six lines of its error output, else of its
/// output, else "no output">"; a raised stop ends it ("... canceled").
/// Blocking.
base::Status RunAvdmanager(const std::string& program, const std::vector<std::string>& args,
                           const base::Stop* stop = nullptr);
/// Runs npm in the folder with its output captured; fails with "<program>
/// exited with <status>:\n<the last 15 non-blank lines>" or "run <program>"
/// over the start error; a raised stop ends it ("... canceled"). Blocking.
base::Status RunNpm(const std::string& program, const std::vector<std::string>& args, const std::string& dir,
                    const base::Stop* stop = nullptr);

}  // namespace quenlor::desktop::emulators
