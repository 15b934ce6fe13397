// A private graphical session for tests: an Xvfb display and a D-Bus session
// bus of the test's own, so that no test touches the user's display or bus.
// GTK tests run on the thread that started the session (the process's main
// thread under gtest).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "pkg/base/error.h"
#include "pkg/base/process.h"

namespace quenlor::desktop::shell::testing {

class GuiSession {
 public:
  /// Starts `Xvfb -displayfd` on a free display and `dbus-daemon --session`,
  /// then points this process's DISPLAY and DBUS_SESSION_BUS_ADDRESS at them
  /// (with GTK's accessibility bus and dconf left out) and initialises GTK.
  static base::Result<std::unique_ptr<GuiSession>> Start();
  ~GuiSession();

  const std::string& display() const { return display_; }
  const std::string& bus() const { return bus_; }

 private:
  GuiSession(base::Process xvfb, base::Process dbus, std::string display, std::string bus);
  base::Process xvfb_, dbus_;
  std::string display_, bus_;
};

/// Runs the GLib main context of this thread until cond holds or the deadline
/// passes; true when cond held. Callable from inside a running loop.
bool PumpUntil(const std::function<bool()>& cond, std::chrono::milliseconds deadline = std::chrono::seconds(30));

/// Where tests leave what a person may look at (screenshots): the build's
/// artifacts folder.
std::string ArtifactsDir();

}  // namespace quenlor::desktop::shell::testing
