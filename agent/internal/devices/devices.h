// Package devices: the phones connected to this computer, as adb lists them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/log.h"

namespace quenlor::devices {

/// One connected phone.
struct Device {
  std::string ID;        ///< the serial number as adb reports it
  std::string Name;      ///< the model, or the serial when adb reports none
  std::string Platform;  ///< "android"
  std::string Model;     ///< "_" turned into spaces; may be empty
  std::string State;     ///< adb's state word
};

/// What List gives: the phones in adb's order, and the iOS team ids (none
/// on this platform).
struct Listing {
  std::vector<Device> devices;
  std::vector<std::string> ios_team_ids;
};

/// The devices service. Thread-safe; every List runs adb once.
class Manager {
 public:
  explicit Manager(base::Logger log);
  /// Never fails: a missing adb gives no phones silently, a failing one
  /// gives none and a warning.
  Listing List();

 private:
  /// The Android phones; empty when adb is missing or fails.
  std::vector<Device> listAndroid();

  base::Logger log_;
};

/// The devices of an "adb devices -l" output.
std::vector<Device> ParseADBDevices(std::string_view out);

}  // namespace quenlor::devices
