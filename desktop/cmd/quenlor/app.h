// The desktop application `quenlor`, put together: the context built once
// on a thread with a large stack, the runtime, the dispatcher with every page
// command, the supervisor of the agent, the window shell, the tray, and the
// start-up sequence. Only this program wires the desktop modules together.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "desktop/context/asset_request.h"
#include "desktop/context/context.h"
#include "desktop/linux_helper/helper.h"
#include "desktop/toolchain/ollama.h"
#include "desktop/toolchain/releases.h"
#include "desktop/updates/updates.h"
#include "pkg/base/error.h"

namespace quenlor::desktop::shell {
class Shell;
}
namespace quenlor::desktop::dispatch {
class Dispatcher;
}

namespace quenlor::desktop::app {

struct Options {
  /// Creates the tray icon; false leaves it out (tests that run many
  /// applications in one process, where the indicator's bus name is shared).
  bool tray = true;
  /// Runs once on the main thread after the setup step, with the shell: tests
  /// drive the running application from here.
  std::function<void(shell::Shell&)> after_setup;
  /// Runs once on the main thread when every page command has been declared,
  /// before the first window opens: tests read the commands' kinds here.
  std::function<void(const dispatch::Dispatcher&)> commands_declared;
  /// The application's resource folder, in place of the one beside the
  /// program (tests that run the application inside their own program).
  std::optional<std::string> resources_dir;
  /// The local model server's port, in place of 11434 (tests that run the
  /// application in their process pick a free one).
  std::optional<uint16_t> model_server_port;
  /// The hosts of the model server's releases and model library, in place
  /// of the public ones (tests point them at a loopback stand-in).
  std::optional<toolchain::OllamaHosts> model_server_hosts;
  /// The hosts of the toolchain's release archives, in place of the public
  /// ones (tests point them at a loopback stand-in).
  std::optional<toolchain::ReleaseHosts> release_hosts;
  /// Whether the set-up task of every start runs (true when unset); the
  /// program's tests leave it out unless they are about it.
  std::optional<bool> first_launch_setup;
  /// The listening worker, in place of quenlor-listen beside the program
  /// (tests that run the application inside their own program).
  std::optional<std::string> listener_program;
  /// The update feed, in place of the built-in one (tests point it at a
  /// loopback feed signed with a key of theirs).
  std::optional<updates::FeedConfig> update_feed;
  /// How long the agent waits for an answer about hosting approvals, in
  /// place of its 15 seconds (tests shorten it).
  std::optional<std::chrono::milliseconds> approvals_wait;
  /// The updates' waits (tests shorten them).
  std::optional<updates::Timings> update_timings;
  /// Whether the background update loop runs (true when unset); the
  /// program's tests leave it out unless they are about it.
  std::optional<bool> update_loop;
  /// The running program's path and the watchdog program, in place of this
  /// executable and quenlor-update-watchdog beside it (tests that run the
  /// application inside their own program give an install folder of theirs).
  std::optional<std::string> program_path;
  std::optional<std::string> watchdog_program;
  /// Called in place of the window shell's restart into the new program
  /// (tests that run the application inside their own program).
  std::function<void(const std::string& program)> restart_into;
  /// The build's package format and the Linux helper's files, in place of
  /// the build's and the system's.
  std::optional<linux_helper::BundleType> bundle;
  std::optional<linux_helper::Paths> helper_paths;
};

/// Builds the application context on a thread of its own with an 8 MiB
/// stack, as the whole embedded page is one large value. Exits the process
/// with status 101 when the thread can't start or the context can't be built.
context::AppContext BuildContextOnBigStack();

/// Runs the application on the calling (main) thread until it exits;
/// returns the exit status.
int Run(int argc, char** argv, context::AppContext ctx, Options opts = {});

}  // namespace quenlor::desktop::app
