// Test support for the desktop modules: a private D-Bus session bus and a
// private X display (Xvfb), started by the test itself so that no test
// reaches the user's real bus, display or notification server. The servers
// end with the thread that started them (and with the object that owns them).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "pkg/base/error.h"
#include "pkg/base/process.h"
#include "testsupport/tempdir.h"

namespace quenlor::desktop::testing {

/// A dbus-daemon of the session type on a socket in a temporary folder.
/// Nothing is activated on it: a service runs only when a test starts it.
class PrivateBus {
 public:
  static base::Result<std::unique_ptr<PrivateBus>> Start();
  ~PrivateBus();
  const std::string& address() const { return address_; }
  /// Whether the name has an owner now; false when the bus cannot be asked.
  bool HasOwner(const std::string& name) const;
  /// Waits until the name has an owner (want true) or none (want false).
  bool WaitOwner(const std::string& name, bool want,
                 std::chrono::milliseconds deadline = std::chrono::seconds(30)) const;

 private:
  PrivateBus() = default;
  testsupport::TempDir dir_;
  std::optional<base::Process> daemon_;
  std::string address_;
};

/// python3-dbusmock running one of its templates on a bus.
class Mock {
 public:
  /// Starts the template and waits until it owns bus_name.
  static base::Result<std::unique_ptr<Mock>> Start(const PrivateBus& bus, const std::string& template_name,
                                                   const std::string& bus_name);
  ~Mock();
  /// Ends the mock and waits until its name is gone from the bus.
  bool Stop();

 private:
  Mock(const PrivateBus& bus, std::string name) : bus_(bus), name_(std::move(name)) {}
  const PrivateBus& bus_;
  std::string name_;
  std::optional<base::Process> process_;
};

/// An Xvfb server on a display number it picks itself (-displayfd).
class Display {
 public:
  static base::Result<std::unique_ptr<Display>> Start();
  ~Display();
  /// ":<n>"
  const std::string& name() const { return name_; }

 private:
  Display() = default;
  std::optional<base::Process> server_;
  std::string name_;
};

}  // namespace quenlor::desktop::testing
