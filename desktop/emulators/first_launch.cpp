#include "desktop/emulators/first_launch.h"

#include <cstdio>
#include <nlohmann/json.hpp>

#include "desktop/emulators/os_images.h"
#include "desktop/emulators/progress.h"
#include "desktop/emulators/scripts.h"
#include "desktop/store/store.h"
#include "desktop/toolchain/releases.h"
#include "desktop/toolchain/toolchain.h"
#include "desktop/toolchain/tools.h"
#include "pkg/base/file.h"
#include "pkg/base/strings.h"

namespace quenlor::desktop::emulators {
namespace {

using toolchain::ToolId;

constexpr std::string_view kNodeVersion = "22.21.1";
constexpr std::string_view kGhVersion = "2.63.2";
constexpr std::string_view kPiVersion = "1.5.2";
constexpr uint32_t kJdkMajor = 17;

// The output of "<program> <arg>" holds the pinned version; a program that
// prints nothing (or can't be run) is outdated.
bool ReportsVersion(const std::string& program, const std::string& arg, std::string_view version,
                    const base::Stop* stop) {
  auto out = toolchain::RunCaptureOutput(program, arg, stop);
  return out && out->find(version) != std::string::npos;
}

// The JDK's major version: the first number, or the second after a leading 1
// ("1.8.0_402" is 8).
bool JavaIsPinned(const std::string& java, const base::Stop* stop) {
  auto out = toolchain::RunCaptureOutput(java, "-version", stop);
  if (!out) return false;
  auto v = toolchain::ParseVersion(*out);
  if (!v) return false;
  uint32_t major = v->major == 1 ? v->minor : v->major;
  return major == kJdkMajor;
}

// Stage 1: the tools the toolchain already holds, raised to their pinned
// versions. On Linux the system's git is used and not pinned, so Git is left
// alone here.
void RaiseToPinnedVersions(toolchain::Installer& inst) {
  const base::Stop* stop = inst.stop();
  if (auto node = store::FindNode(); node && !ReportsVersion(*node, "--version", kNodeVersion, stop)) {
    if (inst.Stopping()) return;
    inst.InstallTool(ToolId::kNode);
  }
  if (inst.Stopping()) return;
  if (auto gh = store::FindGh(); gh && !ReportsVersion(*gh, "--version", kGhVersion, stop)) {
    if (inst.Stopping()) return;
    inst.InstallTool(ToolId::kGh);
  }
  if (inst.Stopping()) return;
  if (auto java = store::FindJava(); java && !JavaIsPinned(*java, stop)) {
    if (inst.Stopping()) return;
    inst.InstallTool(ToolId::kJdk);
  }
  if (inst.Stopping()) return;
  const std::string sdk = store::AndroidSdkDir();
  if (base::IsDir(base::JoinPath(sdk, "platform-tools"))) {
    for (const char* rel : {"platforms/android-37.0", "build-tools/37.0.0", "emulator"}) {
      if (!base::FileExists(base::JoinPath(sdk, rel))) {
        inst.InstallTool(ToolId::kAndroidSdk);
        break;
      }
    }
  }
}

// Stage 1b: the virtual device moved to the expected system image.
void MoveToExpectedImage(const FirstLaunchDeps& d) {
  const bool arm64 = store::ThisHostArm64();
  const std::string expected = toolchain::AndroidSystemImageId(arm64);
  const std::string sdk = store::AndroidSdkDir();
  std::optional<std::string> old = AvdImageMismatch(arm64);
  if (!old) {
    const std::string avd_dir = base::DirName(AvdConfigPath(std::string(kAvdName)));
    if (base::IsDir(avd_dir) && !SdkPackageInstalled(sdk, expected)) old = expected;
  }
  if (!old) return;

  base::Status outcome = d.emulators->SetupAndroidEmulator();
  if (d.installer->Stopping()) return;
  EmitEmuDone(d.emulators->emit(), "android", outcome);
  if (!outcome) {
    std::fprintf(stderr, "[emulators] moving the Android emulator off %s failed: %s\n", old->c_str(),
                 outcome.error().message().c_str());
    return;
  }
  if (*old == expected) return;
  if (!IsSystemImageId(*old)) {
    std::fprintf(stderr, "[emulators] not a system image id: %s\n", old->c_str());
    return;
  }
  std::string folder = sdk;
  for (const std::string& piece : base::Split(*old, ';')) folder = base::JoinPath(folder, piece);
  (void)toolchain::RemoveTree(folder);
}

// Stage 2: the base tools that are missing, installed in this order; a
// running agent is restarted once when any of them appeared.
void InstallMissingBaseTools(const FirstLaunchDeps& d) {
  toolchain::Installer& inst = *d.installer;
  bool appeared = false;
  // The system's git counts on Linux; it is installed through the package
  // manager only when there is none.
  if (!store::FindGit()) {
    if (inst.Stopping()) return;
    inst.InstallTool(ToolId::kGit);
    appeared |= store::FindGit().has_value();
  }
  if (!store::FindNode()) {
    if (inst.Stopping()) return;
    inst.InstallTool(ToolId::kNode);
    appeared |= store::FindNode().has_value();
  }
  const store::HostOs os = store::ThisHostOs();
  if (toolchain::PiPackageVersion(store::PiDir(), os) != std::optional<std::string>(kPiVersion)) {
    if (inst.Stopping()) return;
    inst.InstallTool(ToolId::kPi);
    appeared |= toolchain::PiPackageVersion(store::PiDir(), os).has_value();
  }
  if (!store::FindGh()) {
    if (inst.Stopping()) return;
    inst.InstallTool(ToolId::kGh);
    appeared |= store::FindGh().has_value();
  }
  if (inst.Stopping()) return;
  if (appeared && d.agent_active && d.agent_active() && d.restart_agent) d.restart_agent();
}

// Stage 3: the local model server, installed automatically once.
void InstallModelServerOnce(const FirstLaunchDeps& d) {
  const std::string marker = base::JoinPath(store::ToolchainDir(), kOllamaAutoInstalledMarker);
  if (base::FileExists(marker) || store::ToolchainOllamaExe()) return;
  if (!d.install_ollama) return;
  base::Status outcome = d.install_ollama();
  // An install the application's exit cut short is no failure to report.
  if (d.installer->Stopping()) return;
  nlohmann::ordered_json ev = {{"phase", "done"}, {"pct", 1.0}, {"message", ""}, {"done", true}, {"error", nullptr}};
  if (!outcome) ev["error"] = outcome.error().message();
  if (const auto& emit = d.installer->emit()) emit("llm://progress", ev);
  if (!outcome) {
    std::fprintf(stderr, "[llm] automatic Ollama install failed (retried next launch): %s\n",
                 outcome.error().message().c_str());
    return;
  }
  (void)base::WriteFileAtomic(marker, "", 0600);
  if (d.installer->Stopping()) return;
  if (d.start_ollama) {
    if (auto st = d.start_ollama(); !st) {
      std::fprintf(stderr, "[llm] start after the automatic install failed: %s\n", st.error().message().c_str());
    }
  }
}

}  // namespace

void FirstLaunchSetup(const FirstLaunchDeps& deps) {
  // Every stage begins only while the application stays open; each also
  // looks again between its tools.
  const toolchain::Installer& inst = *deps.installer;
  if (inst.Stopping()) return;
  RaiseToPinnedVersions(*deps.installer);
  if (inst.Stopping()) return;
  if (deps.emulators) MoveToExpectedImage(deps);
  if (inst.Stopping()) return;
  InstallMissingBaseTools(deps);
  if (inst.Stopping()) return;
  InstallModelServerOnce(deps);
}

}  // namespace quenlor::desktop::emulators
