// Package xcode: the Xcode set-up step's pieces: the choice of the Xcode
// version for this Mac, the simulator runtime check and the licence
// acceptance. Everything acts on a Mac; elsewhere Accept does nothing.
#pragma once

#include <string>
#include <string_view>

#include "pkg/base/error.h"
#include "pkg/base/stop.h"

namespace quenlor::xcode {

struct Status {
  bool LicenseNeeded = false;
  bool FirstLaunchNeeded = false;
};

/// Error kinds of Accept (test with Error::Is).
inline constexpr std::string_view kWrongPassword = "xcode.wrong_password";
inline constexpr std::string_view kNotAdmin = "xcode.not_admin";
base::Error ErrWrongPassword();
base::Error ErrNotAdmin();

/// Accepts the licence and installs the first-launch parts with the Mac's
/// administrator password; off a Mac it does nothing and gives both flags false.
base::Result<Status> Accept(const base::Stop& stop, std::string_view password);

/// Whether this Mac's Xcode still wants its licence accepted or its
/// first-launch parts installed; off a Mac both flags false.
Status Check();

/// The newest released Xcode that the macOS version runs, or "".
std::string LatestXcodeFor(const base::Stop& stop, std::string_view macos);
/// This Mac's macOS version, or "".
std::string MacOSVersion();
/// The version pickXcode chooses from a release list, or "".
std::string PickXcode(std::string_view release_list_json, std::string_view macos);
/// -1, 0 or 1.
int VerCmp(std::string_view a, std::string_view b);
/// Whether a `simctl list runtimes -j` output has an available iOS runtime.
bool HasIOSRuntime(std::string_view runtimes_json);

}  // namespace quenlor::xcode
