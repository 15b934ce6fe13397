#include "desktop/emulators/requests.h"

#include <nlohmann/json.hpp>

#include "desktop/emulators/progress.h"
#include "desktop/store/store.h"
#include "desktop/toolchain/tools.h"
#include "pkg/base/file.h"

namespace quenlor::desktop::emulators {
namespace {

using toolchain::ToolId;

// Clears the flag of a running set-up when the set-up ends.
class RunningFlag {
 public:
  explicit RunningFlag(std::atomic<bool>& flag) : flag_(flag), owner_(!flag.exchange(true)) {}
  ~RunningFlag() {
    if (owner_) flag_.store(false);
  }
  bool owner() const { return owner_; }

 private:
  std::atomic<bool>& flag_;
  bool owner_;
};

// The end of a set-up: the page's final event, then the progress file with
// the ready text or the failure.
void Finish(const EmitFn& emit, const std::string& config_dir, std::string_view part, std::string_view ready,
            const base::Status& outcome) {
  EmitEmuDone(emit, part, outcome);
  std::optional<std::string> error;
  if (!outcome) error = outcome.error().message();
  WriteSetupProgress(config_dir, part, false, outcome ? ready : std::string_view(), error);
}

}  // namespace

void WriteSetupProgress(const std::string& config_dir, std::string_view part, bool running, std::string_view message,
                        const std::optional<std::string>& error) {
  nlohmann::ordered_json j = {{"running", running}, {"message", message}, {"error", nullptr}};
  if (error) j["error"] = *error;
  std::string text;
  try {
    text = j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  } catch (const nlohmann::json::exception&) {
    return;
  }
  (void)base::WriteFileAtomic(base::JoinPath(config_dir, std::string(part) + "-setup.json"), text, 0600);
}

SetupRequests::SetupRequests(Deps deps) : deps_(std::move(deps)) {}

void SetupRequests::HandleAndroidSetupRequest() {
  RunningFlag running(android_running_);
  if (!running.owner()) return;
  const std::string dir = deps_.config_dir();
  toolchain::Installer& inst = *deps_.installer;
  // Once the application closes, nothing more is written: a step cut short
  // is no failure of the set-up.
  if (inst.Stopping()) return;

  WriteSetupProgress(dir, "android", true, "Installing Java (step 1 of 3)…", std::nullopt);
  inst.EnsureTools({ToolId::kJdk});
  if (inst.Stopping()) return;
  WriteSetupProgress(dir, "android", true, "Installing the Android SDK (step 2 of 3)…", std::nullopt);
  inst.EnsureTools({ToolId::kAndroidSdk});
  if (inst.Stopping()) return;

  base::Status outcome;
  if (!toolchain::AndroidSdkInstalled()) {
    outcome =
        base::Fail("Java or the Android SDK didn't install. Open Quenlor on the computer and check Dependencies.");
  } else {
    WriteSetupProgress(dir, "android", true, "Setting up the emulator (step 3 of 3, a large download)…", std::nullopt);
    outcome = deps_.emulators->SetupAndroidEmulator();
  }
  if (inst.Stopping()) return;
  Finish(inst.emit(), dir, "android", "Android emulator ready", outcome);
}

void SetupRequests::HandleIosSetupRequest() {
  RunningFlag running(ios_running_);
  if (!running.owner()) return;
  const std::string dir = deps_.config_dir();
  toolchain::Installer& inst = *deps_.installer;
  if (inst.Stopping()) return;

  constexpr ToolId kTools[] = {ToolId::kCocoapods, ToolId::kXcodegen, ToolId::kIdb};
  int step = 1;
  for (ToolId tool : kTools) {
    std::string line =
        "Installing " + std::string(toolchain::ToolLabel(tool)) + " (step " + std::to_string(step++) + " of 4)…";
    WriteSetupProgress(dir, "ios", true, line, std::nullopt);
    inst.EnsureTools({tool});
    if (inst.Stopping()) return;
  }
  std::string missing;
  for (const std::string& name :
       toolchain::MissingToolNames({std::begin(kTools), std::end(kTools)}, store::DefaultToolchainBinDirs())) {
    missing += (missing.empty() ? "" : ", ") + name;
  }

  base::Status outcome;
  if (!missing.empty()) {
    outcome = base::Fail(missing + " didn't install. Check Homebrew in Computer setup, then try again.");
  } else {
    WriteSetupProgress(dir, "ios", true, "Adding the iPhone simulator (step 4 of 4)…", std::nullopt);
    outcome = base::Fail("iOS simulator is only available on macOS");
  }
  if (inst.Stopping()) return;
  Finish(inst.emit(), dir, "ios", "iPhone simulator ready", outcome);
}

}  // namespace quenlor::desktop::emulators
