#include "agent/cmd/quenlor/setupcmds.h"

#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <iostream>
#include <memory>

#include "agent/cmd/quenlor/app.h"
#include "agent/internal/headless/headless.h"
#include "pkg/base/file.h"
#include "pkg/base/format.h"
#include "pkg/base/process.h"
#include "pkg/base/strings.h"
#if QUENLOR_HAVE_MACHINE
#include "agent/internal/machine/machine.h"
#endif

namespace quenlor::cmd {
namespace {

constexpr size_t kErrorTail = 600;

// The steps of `setup`, as its help and its refusal of another word list them.
constexpr const char* kStepList = "clt, homebrew, xcode, xcode_license, ios, android, packages, kvm, linger or sleep";

constexpr const char* kSetupHelp =
    "Installs what Quenlor uses on this computer, with this terminal's prompts:\n"
    "  clt        macOS: Apple's Command Line Tools (git, build tools)\n"
    "  homebrew   macOS: Homebrew\n"
    "  xcode      macOS: Xcode, downloaded from Apple with your Apple ID (xcodes)\n"
    "  xcode_license  macOS: accept Xcode's license and first-launch parts\n"
    "  ios        macOS, headless: CocoaPods, XcodeGen, idb and the iOS Simulator\n"
    "  android    headless: Java, the Android SDK and the emulator where it runs (a few GB)\n"
    "  packages   Linux: git, unzip, curl and build tools from the package manager\n"
    "  kvm        Linux: Android emulator access (kvm group)\n"
    "  linger     Linux, headless: start at boot, keep running after logout\n"
    "  sleep      headless: system sleep settings so the computer stays reachable\n"
    "An emulator it adds shows up on the phone's Emulators screen once the service restarts,\n"
    "which this does for you. The phone runs the same steps (Computer setup).";

constexpr const char* kKeepAwakeHelp =
    "A machine that sleeps drops off your phone. Without the desktop app the agent keeps it\n"
    "awake (the screen can still turn off):\n"
    "  always   whenever Quenlor runs (the default)\n"
    "  working  only while your phone is connected or something is running\n"
    "  off      never; also offers to put back the system sleep settings the installer changed\n"
    "The phone has the same switch: Settings > This computer.";

base::Result<std::string> configPath() {
  if (!G().configPath.empty()) return G().configPath;
  return core::DefaultPath();
}

bool hasEmulator(const std::string& cfg_path, std::string_view platform) {
  auto cfg = core::Load(cfg_path);
  if (!cfg) return false;
  for (const auto& e : cfg->Emulators)
    if (e.Platform == platform) return true;
  return false;
}

base::Status runPartSetup(const base::Stop& stop, const std::string& part, const std::string& progress) {
  auto cfg_path = configPath();
  if (!cfg_path) return base::Fail(cfg_path.error());
  auto changed = headless::Setup(stop, part, *cfg_path, progress, std::cout);
  if (!changed) {
    if (!progress.empty())
      headless::WriteProgress(progress, false, "",
                              setupError(base::DirName(*cfg_path), part, changed.error().message()));
    return base::Fail(changed.error());
  }
  std::string done = part == "android" ? "Android emulator ready" : "iPhone tools ready";
  if (part == "android" && !*changed && !hasEmulator(*cfg_path, "android"))
    done = "Android SDK ready (this machine can't run the emulator)";
  if (*changed && !G().noRestart) {
    if (auto st = headless::RestartService(); !st) {
      std::cerr << "quenlor: restart the service yourself: " << st.error().message() << std::endl;
      done += ". Restart `quenlor-agent run` to see it on the Emulators screen";
    }
  }
  if (!progress.empty()) headless::WriteProgress(progress, false, done, "");
  std::cout << done << "." << std::endl;
  return base::Ok();
}

base::Status runSetup(const base::Stop& stop, const std::string& step, const std::string& progress) {
  if (step == "android" || step == "ios") return runPartSetup(stop, step, progress);
#if QUENLOR_HAVE_MACHINE
  auto cfg_path = configPath();
  auto st = machine::RunTerminal(stop, cfg_path ? *cfg_path : std::string(), step);
  if (!st && st.error().Is(machine::kUnknownStep))
    return base::Fail(base::Errorf("%w: use %s", st.error(), kStepList));
  return st;
#else
  return base::Fail(base::Errorf("the set-up step %q isn't part of this build", step));
#endif
}

base::Status runKeepAwake(const std::string& mode) {
  auto cfg = loadConfig();
  if (!cfg) return base::Fail(cfg.error());
  const std::string script = headless::RestoreSleepScript();
  if (mode.empty()) {
    const std::string shown = headless::ValidAwakeMode(cfg->KeepAwake) ? cfg->KeepAwake : "always (default)";
    std::cout << "keep-awake: " << shown << "\n";
    if (!script.empty())
      std::cout << "system sleep settings: changed by the installer (`quenlor-agent keep-awake off` puts them back)\n";
    std::cout << std::flush;
    return base::Ok();
  }
  if (!headless::ValidAwakeMode(mode))
    return base::Fail(base::Errorf("unknown mode %q: use always, working or off", mode));
  // Only the one key changes; the rest of the file stays as it is.
  auto fresh = core::Load(cfg->Path());
  if (!fresh) return base::Fail(fresh.error());
  fresh->KeepAwake = mode;
  if (auto st = fresh->Save(); !st) return st;
  std::cout << "keep-awake: " << mode << std::endl;
  if (mode != "off" || script.empty()) return base::Ok();
  if (isTerminal(STDIN_FILENO)) {
    std::cout << "Putting back the system sleep settings from before the install (asks for your password)…"
              << std::endl;
    base::Command cmd;
    cmd.program = "sudo";
    cmd.args = {"/bin/sh", script};
    cmd.in = base::Stdio::Inherit();
    cmd.out = base::Stdio::Inherit();
    cmd.err = base::Stdio::Inherit();
    cmd.new_group = false;  // it reads this terminal's keyboard
    base::Status ran = base::Ok();
    if (auto p = base::Process::Start(cmd); !p) {
      ran = base::Fail(p.error());
    } else if (auto st = p->Wait(); !st) {
      ran = base::Fail(st.error());
    } else if (!st->ok()) {
      ran = base::Fail(st->ToString());
    }
    if (!ran) {
      std::cerr << "quenlor: couldn't restore them: " << ran.error().message() << std::endl;
    } else {
      ::unlink(script.c_str());
    }
  } else {
    std::cout << "To put back the system sleep settings too, run: sudo sh " << base::Quote(script) << "\n"
              << std::flush;
  }
  return base::Ok();
}

}  // namespace

std::string keepAwakeMode(std::string_view flag, const core::Config& cfg) {
  if (headless::ValidAwakeMode(flag)) return std::string(flag);
  if (headless::ValidAwakeMode(cfg.KeepAwake)) return cfg.KeepAwake;
  return headless::Supervised() ? "always" : "off";
}

bool isTerminal(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return false;
  struct stat null {};
  if (::stat("/dev/null", &null) != 0) return false;
  return st.st_rdev != null.st_rdev;
}

std::string setupError(std::string_view cfg_dir, std::string_view part, std::string_view message) {
  std::string text;
  if (message.size() > kErrorTail) {
    size_t from = message.size() - kErrorTail;
    // The cut falls on a character boundary.
    while (from < message.size() && (static_cast<unsigned char>(message[from]) & 0xC0) == 0x80) ++from;
    text = "…" + std::string(message.substr(from));
  } else {
    text = std::string(message);
  }
  return text + "\n(Full log on the computer: " + base::JoinPath(cfg_dir, "setup-" + std::string(part) + ".log") +
         ")";
}

void addSetupCommands(CLI::App& root) {
  struct Flags {
    std::string step, progress;
  };
  auto f = std::make_shared<Flags>();
  CLI::App* setup = root.add_subcommand("setup", "Set up tools on this computer (also on the phone: Computer setup)");
  setup->footer(kSetupHelp);
  setup->add_option("step", f->step, kStepList)
      ->required();
  setup->add_option("--progress", f->progress, "write progress JSON here (the phone's Emulators screen)")->group("");
  setup->add_flag("--no-restart", G().noRestart, "don't restart the service afterwards (the installer starts it later)")
      ->group("");
  SetRun(setup, [f]() { return runSetup(G().stop, f->step, f->progress); });

  auto mode = std::make_shared<std::string>();
  CLI::App* awake = root.add_subcommand("keep-awake", "Show or change whether this machine is kept from sleeping");
  awake->footer(kKeepAwakeHelp);
  awake->add_option("mode", *mode, "always, working or off");
  SetRun(awake, [mode]() { return runKeepAwake(*mode); });
}

}  // namespace quenlor::cmd
