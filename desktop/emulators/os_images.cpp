#include "desktop/emulators/os_images.h"

#include <re2/re2.h>

#include <cstdlib>
#include <optional>
#include <utility>

#include "desktop/emulators/emulators.h"
#include "desktop/store/store.h"
#include "desktop/textutil/folders.h"
#include "desktop/toolchain/releases.h"
#include "pkg/base/platform.h"

namespace quenlor::desktop::emulators {

namespace {

// The API level and Android version of each version offered, newest first.
const std::vector<std::pair<std::string, std::string>>& AndroidOsVersions() {
  static const std::vector<std::pair<std::string, std::string>> kVersions = {
      {"36", "16"}, {"35", "15"}, {"34", "14"}, {"33", "13"}, {"32", "12L"}, {"31", "12"}, {"30", "11"}, {"29", "10"},
  };
  return kVersions;
}

std::string ProcessorPart() { return store::ThisHostArm64() ? "arm64-v8a" : "x86_64"; }

std::optional<std::string> NonEmptyEnv(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

}  // namespace

std::vector<EmuOsVersion> ListOsVersions(const std::string& platform) {
  if (platform != "android") return {};
  return textutil::CollectOsVersions(AndroidOsVersions(), ProcessorPart(), SystemImageDirs(AndroidSdkCandidates()));
}

std::vector<std::string> AndroidSdkCandidates() {
  std::vector<std::string> out = {store::AndroidSdkDir()};
  if (auto home = NonEmptyEnv("ANDROID_HOME")) out.push_back(*home);
  if (auto root = NonEmptyEnv("ANDROID_SDK_ROOT")) out.push_back(*root);
  if (auto home = base::HomeDir()) {
    out.push_back(*home + "/Library/Android/sdk");
    out.push_back(*home + "/Android/Sdk");
  }
  return out;
}

std::vector<std::string> SystemImageDirs(const std::vector<std::string>& sdks) {
  std::vector<std::string> out;
  for (const auto& sdk : sdks) out.push_back(sdk + "/system-images");
  return out;
}

std::string OsImageDeviceName(const std::string& id) {
  std::string_view api;
  if (size_t semi = id.find(';'); semi != std::string::npos) {
    api = std::string_view(id).substr(semi + 1);
    api = api.substr(0, api.find(';'));
  }
  while (api.starts_with("android-")) api.remove_prefix(8);
  return "quenlor-android-" + std::string(api);
}

bool IsSystemImageId(std::string_view id) {
  static const re2::RE2 kImageId("system-images;android-[0-9A-Za-z.]+;[a-z_]+;(x86_64|arm64-v8a|x86|armeabi-v7a)");
  return re2::RE2::FullMatch(id, kImageId);
}

void Emulators::OsDownloadTask(const std::string& platform, const std::string& id) {
  base::Status outcome;
  if (platform == "ios") {
    outcome = base::Fail("iOS runtimes are macOS-only");
  } else if (platform == "android") {
    outcome = InstallOsImage(id);
  } else {
    outcome = base::Fail("unknown platform " + platform);
  }
  EmitEmuDone(emit(), platform, outcome);
}

base::Status Emulators::InstallOsImage(const std::string& id) {
  // The id reaches the SDK manager's arguments and, through the device
  // name, a folder name: only a system image id is let through.
  if (!IsSystemImageId(id)) return base::Fail("not a system image id: " + id);
  const base::Stop* stop = deps_.installer->stop();
  auto closing = [this] { return deps_.installer->Stopping(); };
  if (closing()) return base::Fail("the application is closing");
  const std::string sdk = store::AndroidSdkDir();
  const std::string java = store::JavaExe();
  EmitEmuStep(emit(), "android", "Downloading " + id + " (large — this can take a while)…");
  if (auto st = RunStreamed(emit(), "android", java,
                            toolchain::SdkmanagerCommand(sdk, toolchain::SdkTool::kSdkManager, {id}), true, stop);
      !st) {
    return base::Fail(st.error().Wrap("sdkmanager install"));
  }
  if (closing()) return base::Fail("the application is closing");
  const std::string name = OsImageDeviceName(id);
  EmitEmuStep(emit(), "android", "Creating " + name + "…");
  if (auto st = RunAvdmanager(
          java, toolchain::SdkmanagerCommand(sdk, toolchain::SdkTool::kAvdManager, AvdCreateArgs(name, id)), stop);
      !st) {
    return base::Fail(st.error().Wrap("avdmanager create"));
  }
  return base::Ok();
}

}  // namespace quenlor::desktop::emulators
