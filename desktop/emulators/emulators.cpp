#include "desktop/emulators/emulators.h"

#include <stdlib.h>

#include <cstdio>

#include <nlohmann/json.hpp>
#include <thread>

#include "desktop/emulators/entries.h"
#include "desktop/store/store.h"
#include "desktop/toolchain/download.h"
#include "desktop/toolchain/releases.h"
#include "desktop/toolchain/toolchain.h"
#include "desktop/toolchain/tools.h"
#include "pkg/base/file.h"
#include "pkg/base/json.h"
#include "pkg/base/platform.h"
#include "pkg/base/strings.h"

namespace quenlor::desktop::emulators {
namespace {

constexpr std::string_view kPlatform = "android";
constexpr std::string_view kMarker = ".quenlor-installed";
constexpr std::string_view kBuildOverride = R"({ "INCLUDE_ADB_SHELL": false })";
constexpr std::string_view kStubPackage =
    R"({ "name": "node-pty", "version": "0.0.0-quenlor-stub", "types": "index.d.ts" })";
constexpr std::string_view kStubTypes =
    "export interface IPty { [key: string]: any }\n"
    "export declare function spawn(file: string, args: string[] | string, options: any): IPty;\n";
constexpr size_t kMaxPackageJson = 16u << 20;

std::string MirrorDir() { return base::JoinPath(store::ToolchainDir(), "ws-scrcpy"); }

// Writes a file of the mirror through a temporary file beside it; the rename
// replaces whatever stands at the name (a link included) instead of writing
// through it, so a link planted in the source archive can't send the write
// elsewhere.
base::Status WriteMirrorFile(const std::string& path, std::string_view data) {
  return base::WriteFileVia(path + ".quenlor-tmp", path, data, 0644);
}

// A private download folder of this set-up alone (mkdtemp makes it 0700),
// removed with everything in it when the set-up is done with it.
class DownloadFolder {
 public:
  base::Status Make() {
    std::string tmpl = base::JoinPath(base::TempDir(), "quenlor-wsscrcpy-XXXXXX");
    if (!mkdtemp(tmpl.data())) return base::Fail(base::PathError("create", tmpl, errno));
    path_ = tmpl;
    return base::Ok();
  }
  ~DownloadFolder() {
    if (!path_.empty()) (void)toolchain::RemoveTree(path_);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

constexpr std::string_view kClosing = "the application is closing";

bool HasFileLockCode(const std::string& text) {
  for (const char* code : {"EPERM", "EBUSY", "EACCES"}) {
    if (text.find(code) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> AvdImageMismatch(bool arm64) {
  auto text = base::ReadRegularFile(AvdConfigPath(std::string(kAvdName)), 1u << 20);
  if (!text) return std::nullopt;
  for (const std::string& line : base::Split(*text, '\n')) {
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    if (base::TrimSpace(std::string_view(line).substr(0, eq)) != "image.sysdir.1") continue;
    std::string value(base::TrimSpace(std::string_view(line).substr(eq + 1)));
    while (!value.empty() && (value.back() == '/' || value.back() == '\\')) value.pop_back();
    if (value.empty()) continue;
    for (char& c : value) {
      if (c == '/' || c == '\\') c = ';';
    }
    if (value == toolchain::AndroidSystemImageId(arm64)) return std::nullopt;
    return value;
  }
  return std::nullopt;
}

bool SdkPackageInstalled(const std::string& sdk, const std::string& id) {
  std::string path = sdk;
  for (const std::string& piece : base::Split(id, ';')) path = base::JoinPath(path, piece);
  return base::FileExists(path);
}

base::Status PrepareWsScrcpy(const std::string& mirror) {
  if (auto st = WriteMirrorFile(base::JoinPath(mirror, "build.config.override.json"), kBuildOverride); !st) return st;
  const std::string package = base::JoinPath(mirror, "package.json");
  auto text = base::ReadRegularFile(package, kMaxPackageJson);
  if (!text) return base::Fail(text.error());
  // nlohmann::json keeps object keys sorted, which is the order written back.
  auto parsed = base::ParseJSON(*text);
  if (!parsed) return base::Fail("parse " + package + ": not valid JSON");
  nlohmann::json& doc = *parsed;
  if (doc.is_object()) {
    auto deps = doc.find("dependencies");
    if (deps != doc.end() && deps->is_object()) deps->erase("node-pty");
  }
  const std::string out = base::EncodeJSON(doc, {.escape_html = false, .indent = 2});
  if (auto st = WriteMirrorFile(package, out); !st) return st;
  (void)unlink(base::JoinPath(mirror, "package-lock.json").c_str());
  return base::Ok();
}

std::string NpmCmdPath() { return base::JoinPath(store::ToolchainDir(), "node/bin/npm"); }

std::string AvdConfigPath(const std::string& avd) {
  return base::JoinPath(store::ToolchainDir(), "android-user/avd/" + avd + ".avd/config.ini");
}

Emulators::Emulators(Deps deps) : deps_(std::move(deps)) {}

void Emulators::EmuSetupTask(const std::string& platform) {
  base::Status outcome;
  if (platform == "ios") {
    outcome = base::Fail("iOS simulator is only available on macOS");
  } else if (platform == "android") {
    outcome = SetupAndroidEmulator();
  } else {
    outcome = base::Fail("unknown platform " + platform);
  }
  EmitEmuDone(emit(), platform, outcome);
}

base::Status Emulators::SetupAndroidEmulator() {
  const EmitFn& ev = emit();
  auto lock = deps_.installer->TryLockInstalls();
  if (!lock.owns_lock()) {
    EmitEmuStep(ev, kPlatform, "Waiting for another install to finish…");
    lock = deps_.installer->LockInstalls();
  }
  const base::Stop* stop = deps_.installer->stop();
  // Each step begins only while the application stays open.
  auto closing = [this] { return deps_.installer->Stopping(); };
  if (closing()) return base::Fail(std::string(kClosing));

  if (!toolchain::AndroidSdkInstalled()) {
    return base::Fail(
        "The Android SDK isn’t fully installed — install “Java (JDK 17)” and “Android SDK” from Dependencies first, "
        "then retry.");
  }

  // The web mirror, built once; the marker is written only after a whole build.
  const std::string mirror = MirrorDir();
  if (!base::FileExists(base::JoinPath(mirror, kMarker))) {
    const std::string npm = NpmCmdPath();
    if (!base::FileExists(npm))
      return base::Fail("Node.js isn't installed yet. Install it from Dependencies, then try again.");

    // The mirror's source is built and run here. A branch archive has no
    // fixed digest, so it comes only over HTTPS with the certificate checked
    // at every hop; a digest that is configured (QUENLOR_WS_SCRCPY_SHA256,
    // or the build's) must match as well.
    const toolchain::ReleaseHosts& hosts = deps_.installer->hosts();
    if (closing()) return base::Fail(std::string(kClosing));
    EmitEmuStep(ev, kPlatform, "Downloading ws-scrcpy…");
    DownloadFolder dl;
    if (auto st = dl.Make(); !st) return st;
    std::optional<toolchain::ArchiveCheck> check;
    if (!hosts.ws_scrcpy_sha256.empty()) {
      check.emplace();
      check->sha256 = hosts.ws_scrcpy_sha256;
    }
    toolchain::DownloadDeps downloads = deps_.installer->Downloads();
    downloads.https_only = true;
    const std::string archive = base::JoinPath(dl.path(), "ws.zip");
    if (auto st = toolchain::DownloadFile(downloads, hosts.ws_scrcpy_url, archive, check); !st) return st;
    Log(check ? "the ws-scrcpy source matches its configured SHA-256"
              : "the ws-scrcpy source has no configured SHA-256; its HTTPS download vouches for it");

    if (closing()) return base::Fail(std::string(kClosing));
    EmitEmuStep(ev, kPlatform, "Extracting ws-scrcpy…");
    const std::string unpacked = base::JoinPath(dl.path(), "x");
    if (auto st = toolchain::ExtractArchive(archive, unpacked, toolchain::ArchiveKind::kZip); !st) return st;
    if (auto st = toolchain::PlaceExtractedDir(unpacked, mirror); !st) return st;

    if (auto st = PrepareWsScrcpy(mirror); !st) return st;

    if (closing()) return base::Fail(std::string(kClosing));
    EmitEmuStep(ev, kPlatform, "Installing ws-scrcpy deps (npm)…");
    const std::vector<std::string> install = {"install", "--omit=optional"};
    auto st = RunNpm(npm, install, mirror, stop);
    if (!st && HasFileLockCode(st.error().message())) {
      // A file still held by a closing program (an editor, a virus scanner,
      // the old mirror) usually lets go within moments.
      if (deps_.pause) {
        deps_.pause(std::chrono::seconds(3));
      } else {
        std::this_thread::sleep_for(std::chrono::seconds(3));
      }
      if (closing()) return base::Fail(std::string(kClosing));
      st = RunNpm(npm, install, mirror, stop);
    }
    if (!st) return base::Fail(st.error().Wrap("ws-scrcpy npm install"));

    const std::string stub = base::JoinPath(mirror, "node_modules/node-pty");
    if (auto s = base::MkdirAll(stub, 0755); !s) return s;
    if (auto s = WriteMirrorFile(base::JoinPath(stub, "package.json"), kStubPackage); !s) return s;
    if (auto s = WriteMirrorFile(base::JoinPath(stub, "index.d.ts"), kStubTypes); !s) return s;

    if (closing()) return base::Fail(std::string(kClosing));
    EmitEmuStep(ev, kPlatform, "Building ws-scrcpy…");
    if (auto s = RunNpm(npm, {"run", "dist"}, mirror, stop); !s) return base::Fail(s.error().Wrap("ws-scrcpy build"));

    if (auto s = WriteMirrorFile(base::JoinPath(mirror, kMarker), ""); !s) return s;
  }

  const std::string java = store::JavaExe();
  const std::string sdk = store::AndroidSdkDir();
  if (closing()) return base::Fail(std::string(kClosing));
  if (!base::IsDir(base::JoinPath(sdk, "emulator"))) {
    EmitEmuStep(ev, kPlatform, "Installing the Android emulator…");
    auto args = toolchain::SdkmanagerCommand(sdk, toolchain::SdkTool::kSdkManager, {"emulator"});
    if (auto st = RunStreamed(ev, kPlatform, java, args, true, stop); !st) {
      return base::Fail(st.error().Wrap("sdkmanager emulator"));
    }
  }
  const std::string image = toolchain::AndroidSystemImageId(store::ThisHostArm64());
  if (closing()) return base::Fail(std::string(kClosing));
  if (!SdkPackageInstalled(sdk, image)) {
    EmitEmuStep(ev, kPlatform, "Downloading the emulator system image (large)…");
    auto args = toolchain::SdkmanagerCommand(sdk, toolchain::SdkTool::kSdkManager, {image});
    if (auto st = RunStreamed(ev, kPlatform, java, args, true, stop); !st) {
      return base::Fail(st.error().Wrap("sdkmanager system image"));
    }
  }

  if (closing()) return base::Fail(std::string(kClosing));
  EmitEmuStep(ev, kPlatform, "Creating emulator (AVD)…");
  auto create = toolchain::SdkmanagerCommand(sdk, toolchain::SdkTool::kAvdManager, AvdCreateArgs(kAvdName, image));
  if (auto st = RunAvdmanager(java, create, stop); !st) return base::Fail(st.error().Wrap("avdmanager create"));

  if (closing()) return base::Fail(std::string(kClosing));
  EmitEmuStep(ev, kPlatform, "Writing config + restarting agent…");
  EmulatorEntry entry = EmulatorScripts(DefaultScriptPlaces(), kAvdName, kStreamPort);
  return SaveEmulatorEntry(entry, deps_.restart_agent);
}

const EmitFn& Emulators::emit() const { return deps_.installer->emit(); }

void Emulators::Log(const std::string& line) const {
  if (deps_.log) {
    deps_.log(line);
  } else {
    std::fprintf(stderr, "[emulators] %s\n", line.c_str());
  }
}

}  // namespace quenlor::desktop::emulators
