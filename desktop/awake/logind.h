// Inhibitors of systemd-logind, asked for over D-Bus: the answer is a
// descriptor, and the inhibitor holds exactly as long as the descriptor is
// open (logind also ends it when its holder dies).
#pragma once

#include <string>

#include "pkg/base/error.h"
#include "pkg/base/fd.h"
#include "pkg/base/stop.h"

namespace quenlor::desktop::awake {

/// Thread-safe: every call dials a connection of its own, so a bus or a
/// logind that comes later is found by the next call.
class Logind {
 public:
  /// bus_address empty: the system bus (DBUS_SYSTEM_BUS_ADDRESS when set).
  explicit Logind(std::string bus_address) : address_(std::move(bus_address)) {}

  /// org.freedesktop.login1.Manager.Inhibit(what, "Quenlor", why, "block").
  /// Fails when the bus or logind cannot be reached or refuses, or when stop
  /// is raised while the call waits.
  base::Result<base::Fd> Inhibit(const std::string& what, const std::string& why, const base::Stop& stop) const;

 private:
  std::string address_;
};

}  // namespace quenlor::desktop::awake
