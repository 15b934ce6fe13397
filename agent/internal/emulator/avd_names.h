// Naming and ordering of Android virtual devices and system images, shared
// by the lists (avds.cpp) and the downloads (download.cpp).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quenlor::emulator::internal {

/// One phone profile the OS list offers: the SDK's profile id and the name
/// shown (also the base of the new device's name).
struct PhoneProfile {
  std::string_view id;
  std::string_view label;
};
/// The phone profiles, in the order offered.
const std::vector<PhoneProfile>& AndroidProfiles();

/// Whether the dotted version a is lower than b (pieces compared as whole
/// numbers; a piece that is missing or no number counts as 0).
bool VerLess(std::string_view a, std::string_view b);

/// The device name for a profile label: ASCII letters, digits, "-" and "."
/// stay, every other character becomes "_" ("Pixel 9 Pro" -> "Pixel_9_Pro").
std::string AvdNameFor(std::string_view label);

/// The folders that hold virtual devices: ANDROID_AVD_HOME when set, then
/// ~/.android/avd when the home folder is known.
std::vector<std::string> AvdFolders();

/// Whether an image folder holds a system image: <root>/system-images/
/// <platform>/<tag>/<abi>/system.img is a file.
bool HasSystemImage(const std::string& root, std::string_view platform, std::string_view tag, std::string_view abi);

}  // namespace quenlor::emulator::internal
