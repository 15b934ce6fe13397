// The further Android versions the page offers for the emulator: which of
// them an SDK on this computer holds, and the install of one system image
// with a virtual device for it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "desktop/records/records.h"

namespace quenlor::desktop::emulators {

/// One offered version: its system image id, label, platform and whether it
/// is installed (its page form is records::ToJSON's).
using EmuOsVersion = records::OsImage;

/// Android 16 (API 36) down to Android 10 (API 29) for "android"; empty for
/// any other platform.
std::vector<EmuOsVersion> ListOsVersions(const std::string& platform);
/// The toolchain's SDK, ANDROID_HOME, ANDROID_SDK_ROOT (when set and not
/// empty), ~/Library/Android/sdk, ~/Android/Sdk.
std::vector<std::string> AndroidSdkCandidates();
/// "system-images" in each folder, in order.
std::vector<std::string> SystemImageDirs(const std::vector<std::string>& sdks);
/// "quenlor-android-" and the id's second piece without its leading "android-"s.
std::string OsImageDeviceName(const std::string& id);
/// Whether the text is a system image id that may reach the SDK manager and
/// a folder name: system-images;android-<[0-9A-Za-z.]+>;<[a-z_]+>;<x86_64,
/// arm64-v8a, x86 or armeabi-v7a>.
bool IsSystemImageId(std::string_view id);

}  // namespace quenlor::desktop::emulators
