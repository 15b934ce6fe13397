#include "desktop/emulators/os_images.h"

#include <dirent.h>
#include <re2/re2.h>

#include <cstdlib>

#include "desktop/deps/releases.h"
#include "desktop/emulators/emulators.h"
#include "desktop/store/store.h"
#include "pkg/base/platform.h"
#include "pkg/base/utf8.h"

namespace quenlor::desktop::emulators {

namespace {

struct OfferedVersion {
  const char* api;
  const char* version;
};
constexpr OfferedVersion kAndroidOsVersions[] = {
    {"36", "16"}, {"35", "15"}, {"34", "14"}, {"33", "13"}, {"32", "12L"}, {"31", "12"}, {"30", "11"}, {"29", "10"},
};

std::string ProcessorPart() { return store::ThisHostArm64() ? "arm64-v8a" : "x86_64"; }

// The entry names of a folder; nothing when it can't be listed.
std::vector<std::string> EntryNames(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return names;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(base::RepairUTF8(name));
  }
  ::closedir(d);
  return names;
}

bool HoldsApi(const std::vector<std::string>& names, std::string_view api) {
  const std::string exact = "android-" + std::string(api);
  for (const auto& n : names) {
    if (n == exact || n.starts_with(exact + ".")) return true;
  }
  return false;
}

std::optional<std::string> NonEmptyEnv(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

}  // namespace

nlohmann::ordered_json ToJSON(const EmuOsVersion& v) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["id"] = v.id;
  j["label"] = v.label;
  j["platform"] = v.platform;
  j["installed"] = v.installed;
  return j;
}

std::vector<EmuOsVersion> ListOsVersions(const std::string& platform) {
  std::vector<EmuOsVersion> out;
  if (platform != "android") return out;
  std::vector<std::vector<std::string>> listings;
  for (const auto& dir : SystemImageDirs(AndroidSdkCandidates())) listings.push_back(EntryNames(dir));
  for (const auto& row : kAndroidOsVersions) {
    EmuOsVersion v;
    v.id = std::string("system-images;android-") + row.api + ";google_apis;" + ProcessorPart();
    v.label = std::string("Android ") + row.version + " (API " + row.api + ")";
    v.platform = "android";
    for (const auto& names : listings) v.installed = v.installed || HoldsApi(names, row.api);
    out.push_back(std::move(v));
  }
  return out;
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
  auto job = deps_.installer->StartJob();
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
  const std::string sdk = store::AndroidSdkDir();
  const std::string java = store::JavaExe();
  EmitEmuStep(emit(), "android", "Downloading " + id + " (large — this can take a while)…");
  if (auto st =
          RunStreamed(emit(), "android", java, deps::SdkmanagerCommand(sdk, deps::SdkTool::kSdkManager, {id}), true);
      !st) {
    return base::Fail(st.error().Wrap("sdkmanager install"));
  }
  const std::string name = OsImageDeviceName(id);
  EmitEmuStep(emit(), "android", "Creating " + name + "…");
  if (auto st = RunAvdmanager(java, deps::SdkmanagerCommand(sdk, deps::SdkTool::kAvdManager, AvdCreateArgs(name, id)));
      !st) {
    return base::Fail(st.error().Wrap("avdmanager create"));
  }
  return base::Ok();
}

}  // namespace quenlor::desktop::emulators
