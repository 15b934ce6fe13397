// The set-up task of every start: raises the tools already in the toolchain
// to their pinned versions, moves the virtual device to the expected system
// image, installs the missing base tools (restarting a running agent once
// when one appeared), and installs the local model server once.
#pragma once

#include <functional>
#include <string>

#include "desktop/emulators/emulators.h"
#include "desktop/toolchain/installer.h"
#include "pkg/base/error.h"

namespace quenlor::desktop::emulators {

/// The marker in the toolchain folder of the one automatic model-server install.
inline constexpr std::string_view kOllamaAutoInstalledMarker = ".ollama-auto-installed";

struct FirstLaunchDeps {
  toolchain::Installer* installer = nullptr;
  Emulators* emulators = nullptr;
  /// Whether the agent is starting or running.
  std::function<bool()> agent_active;
  /// Stops the agent now and starts it again a second later.
  std::function<void()> restart_agent;
  /// Installs the local model server (progress on "llm://progress").
  std::function<base::Status()> install_ollama;
  /// Starts the local model server.
  std::function<base::Status()> start_ollama;
};

/// The whole task (the caller counts it as one desktop job from the moment
/// it queues it); once the installer's stop is raised it does nothing
/// more. Blocking; run it as a
/// background task that nothing waits for.
void FirstLaunchSetup(const FirstLaunchDeps& deps);

}  // namespace quenlor::desktop::emulators
