// The step list, the checks over Env and the scripts.
#include "agent/internal/machine/steps.h"

#include <map>

#include "agent/internal/core/config.h"
#include "agent/internal/machine/machine.h"
#include "pkg/base/file.h"
#include "pkg/base/strings.h"

namespace quenlor::machine {
namespace {

constexpr const char* kAdminMessage =
    "This user isn't an administrator of the Mac. Sign in to the Mac as an administrator, or make this user one "
    "(System Settings > Users & Groups).";
constexpr const char* kHomebrewInstallerURL = "https://raw.githubusercontent.com/Homebrew/install/HEAD/install.sh";

const std::vector<std::string> kLinuxCmds = {"git", "unzip", "curl", "make", "g++", "python3"};
const std::vector<std::string> kPkgManagers = {"apt-get", "dnf", "yum", "apk", "pacman", "zypper"};

std::string PackageName(const std::string& manager, const std::string& program) {
  static const std::map<std::string, std::map<std::string, std::string>> names = {
      {"apt-get", {{"g++", "g++"}}},
      {"dnf", {{"g++", "gcc-c++"}}},
      {"yum", {{"g++", "gcc-c++"}}},
      {"apk", {{"g++", "g++"}}},
      {"pacman", {{"g++", "gcc"}, {"python3", "python"}}},
      {"zypper", {{"g++", "gcc-c++"}}},
  };
  auto m = names.find(manager);
  if (m != names.end()) {
    auto p = m->second.find(program);
    if (p != m->second.end()) return p->second;
  }
  return program;
}

// On lines of their own: under set -e a failure before "&&" would not end
// the script, and it would report packages installed that never were.
std::string InstallCommand(const std::string& manager) {
  if (manager == "apt-get") {
    return "$SUDO apt-get update -qq\n$SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq";
  }
  if (manager == "dnf") return "$SUDO dnf install -y -q";
  if (manager == "yum") return "$SUDO yum install -y -q";
  if (manager == "apk") return "$SUDO apk add -q";
  if (manager == "pacman") return "$SUDO pacman -S --noconfirm --needed";
  return "$SUDO zypper -q install -y";
}

bool Mac(const Env& e) { return e.goos == "darwin"; }
bool Linux(const Env& e) { return e.goos == "linux"; }

CheckResult AdminOr(const Env& e, bool done) {
  if (done) return {"done", ""};
  if (MacAdmin(e)) return {"needed", ""};
  return {"blocked", kAdminMessage};
}

const char* kCltScript = R"(set -euo pipefail
if /usr/bin/xcode-select -p >/dev/null 2>&1; then
  echo "Command Line Tools are already installed."
  exit 0
fi
marker=/tmp/.com.apple.dt.CommandLineTools.installondemand.in-progress
touch "$marker"
trap 'rm -f "$marker"' EXIT
echo "Looking for the Command Line Tools in Software Update…"
label=$( { /usr/sbin/softwareupdate -l 2>/dev/null || true; } | { grep -B 1 "Command Line Tools" || true; } \
  | { grep -E '^[[:blank:]]+\*' || true; } | sed -e 's/^[[:blank:]]*\*//' -e 's/^[[:blank:]]*//' -e 's/^Label: *//' \
  | sort -V | tail -n 1)
if [ -z "$label" ]; then
  echo "Software Update doesn't offer the Command Line Tools right now. Try again later." >&2
  exit 1
fi
echo "Installing $label (a few minutes)…"
$SUDO /usr/sbin/softwareupdate -i "$label"
$SUDO /usr/bin/xcode-select --switch /Library/Developer/CommandLineTools
echo "Command Line Tools installed."
)";

std::string HomebrewScript() {
  return std::string(R"(set -euo pipefail
if [ -x /opt/homebrew/bin/brew ] || [ -x /usr/local/bin/brew ]; then
  echo "Homebrew is already installed."
  exit 0
fi
echo "Downloading the Homebrew installer…"
installer=$(curl -fsSL --retry 3 )") +
         base::ShellQuote(kHomebrewInstallerURL) + R"()
if [ -z "${SUDO_ASKPASS:-}" ]; then
  $SUDO -v
fi
export NONINTERACTIVE=1
echo "Installing Homebrew (a few minutes; it adds the Command Line Tools if they're missing)…"
/bin/bash -c "$installer"
echo "Homebrew installed."
)";
}

const char* kLicenseScript = R"(set -euo pipefail
echo "Accepting the Xcode license…"
$SUDO /usr/bin/xcodebuild -license accept
echo "Installing Xcode's first-launch parts…"
$SUDO /usr/bin/xcodebuild -runFirstLaunch
echo "Xcode is set up."
)";

const char* kRuntimeScript = R"(set -euo pipefail
echo "Downloading the iOS Simulator from Apple (a few GB)…"
/usr/bin/xcodebuild -downloadPlatform iOS
echo "The iOS Simulator is ready."
)";

// A new group membership reaches only new logins, and a user unit's
// processes get their groups from the user's service manager, which keeps
// those it started with: restarting the agent's own unit would leave it
// without the group. On a headless install the user's service manager is
// restarted (as root), and the agent with it.
const char* kKvmScript = R"(set -euo pipefail
user="${USER:-$(id -un)}"
$SUDO usermod -aG kvm "$user"
echo "Added $user to the kvm group."
if [ "${QUENLOR_HEADLESS:-}" = "1" ] && command -v systemctl >/dev/null 2>&1; then
  echo "Restarting Quenlor so it can use the emulator…"
  $SUDO systemctl restart "user@$(id -u).service"
else
  echo "Log out and back in (or restart the computer) for it to take effect."
fi
)";

const char* kLingerScript = R"(set -euo pipefail
user="${USER:-$(id -un)}"
loginctl enable-linger "$user" || $SUDO loginctl enable-linger "$user"
echo "Quenlor now starts at boot and keeps running after you log out."
)";

const char* kSleepScript = R"(set -euo pipefail
if [ -z "${QUENLOR_HEADLESS_DIR:-}" ] || [ ! -f "$QUENLOR_HEADLESS_DIR/install.sh" ]; then
  echo "This isn't a headless install (no install.sh beside quenlor)." >&2
  exit 1
fi
exec bash "$QUENLOR_HEADLESS_DIR/install.sh" --add power
)";

std::string Fixed(const char* text) { return text; }

std::vector<Def> BuildStepDefs() {
  std::vector<Def> d;
  auto add = [&](Def def) { d.push_back(std::move(def)); };
  add({"clt", "Command Line Tools", "git and the build tools, from Apple Software Update (about 1 GB).",
       {"password"}, false, false, false,
       [](const Env& e) -> CheckResult {
         if (!Mac(e)) return {};
         return AdminOr(e, CltInstalled(e));
       },
       [](const Env&) { return Fixed(kCltScript); }, ""});
  add({"homebrew", "Homebrew", "The package manager the iPhone tools install with (https://brew.sh).",
       {"password"}, false, false, false,
       [](const Env& e) -> CheckResult {
         if (!Mac(e)) return {};
         return AdminOr(e, !BrewPath(e).empty());
       },
       [](const Env&) { return HomebrewScript(); }, ""});
  add({"xcode", "Xcode",
       "Builds iPhone apps and runs the iOS Simulator. Downloads from Apple with your Apple ID (about 3 GB, 20-60 "
       "minutes; needs 40 GB free).",
       {"password", "apple_id"}, false, false, false,
       [](const Env& e) -> CheckResult {
         if (!Mac(e)) return {};
         return AdminOr(e, XcodeInstalled(e));
       },
       [](const Env&) { return XcodeScript(); }, ""});
  add({"xcode_license", "Xcode license",
       "Accept Xcode's license and install its first-launch parts; until then git and builds stop with a license "
       "error.",
       {"password"}, false, false, false,
       [](const Env& e) -> CheckResult {
         if (!Mac(e) || !XcodeInstalled(e)) return {};
         if (e.xcode_setup_needed && e.xcode_setup_needed()) return {"needed", ""};
         return {"done", ""};
       },
       [](const Env&) { return Fixed(kLicenseScript); }, ""});
  add({"ios_runtime", "iOS Simulator download",
       "The iOS system the iPhone simulator runs, from Apple (a few GB). Xcode from the App Store can come without it.",
       {}, false, false, false,
       [](const Env& e) -> CheckResult {
         if (!Mac(e) || !XcodeInstalled(e)) return {};
         if (e.ios_runtime_ready && e.ios_runtime_ready()) return {"done", ""};
         if (e.xcode_setup_needed && e.xcode_setup_needed()) return {"blocked", "Accept the Xcode license above first."};
         return {"needed", ""};
       },
       [](const Env&) { return Fixed(kRuntimeScript); }, ""});
  add({"ios", "iPhone simulator",
       "CocoaPods, XcodeGen and idb with Homebrew, plus the iOS Simulator on the phone's Emulators screen.", {}, true,
       true, true,
       [](const Env& e) -> CheckResult {
         if (!Mac(e)) return {};
         if (e.has_emulator && e.has_emulator("ios")) return {"done", ""};
         if (!IOSSimBlocker().empty()) {
           return {"blocked",
                   "Finish the Xcode, Xcode license, iOS Simulator download and Homebrew steps above first."};
         }
         return {"needed", ""};
       },
       nullptr, "ios"});
  add({"packages", "System packages", "git, unzip and the build tools (make, g++, python3) from your package manager.",
       {"password"}, false, false, false,
       [](const Env& e) -> CheckResult {
         if (!Linux(e)) return {};
         auto missing = MissingPackages(e);
         if (missing.empty()) return {"done", ""};
         if (!PkgManager(e).empty()) return {"needed", ""};
         std::string list;
         for (size_t i = 0; i < missing.size(); i++) list += (i ? ", " : "") + missing[i];
         return {"blocked",
                 "No supported package manager (apt, dnf, yum, apk, pacman, zypper). Install " + list + " yourself."};
       },
       ScriptPackages, ""});
  add({"kvm", "Emulator access",
       "Lets your user run the Android emulator with hardware acceleration (adds it to the kvm group).", {"password"},
       true, true, false,
       [](const Env& e) -> CheckResult {
         if (!Linux(e) || !e.exists("/dev/kvm")) return {};
         if (e.opens_rw && e.opens_rw("/dev/kvm")) return {"done", ""};
         return {"needed", ""};
       },
       [](const Env&) { return Fixed(kKvmScript); }, ""});
  add({"linger", "Keep running after logout",
       "Starts Quenlor at boot and keeps it running when nobody is logged in (systemd linger).", {"password"}, false,
       false, true,
       [](const Env& e) -> CheckResult {
         if (!Linux(e) || !e.look("loginctl")) return {};
         std::string user = e.getenv ? e.getenv("USER") : "";
         if (e.out("loginctl", {"show-user", user, "-p", "Linger"}).find("Linger=yes") != std::string::npos) {
           return {"done", ""};
         }
         return {"needed", ""};
       },
       [](const Env&) { return Fixed(kLingerScript); }, ""});
  add({"android", "Android emulator", "Java, the Android SDK and, where it can run, the Android emulator (about 6 GB).",
       {}, true, true, true,
       [](const Env& e) -> CheckResult {
         if (!Mac(e) && !Linux(e)) return {};
         if ((e.has_emulator && e.has_emulator("android")) ||
             (!e.toolchain.empty() && e.exists(e.toolchain + "/android-sdk/platform-tools"))) {
           return {"done", ""};
         }
         if (Linux(e) && !e.look("unzip")) return {"blocked", "Install the system packages above first."};
         return {"needed", ""};
       },
       nullptr, "android"});
  add({"sleep", "Stay awake",
       "System sleep settings so the computer never sleeps and, on a Mac, starts again after a power cut. Turn off "
       "later in Settings.",
       {"password"}, true, false, true,
       [](const Env& e) -> CheckResult {
         if (!Mac(e) && !Linux(e)) return {};
         if (!e.restore_sleep_script.empty() || SleepOK(e)) return {"done", ""};
         return {"needed", ""};
       },
       [](const Env&) { return Fixed(kSleepScript); }, ""});
  return d;
}

}  // namespace

const std::vector<Def>& StepDefs() {
  static const std::vector<Def> defs = BuildStepDefs();
  return defs;
}

std::vector<Def> Defs() {
  std::vector<Def> defs;
#ifdef QUENLOR_E2E_HOOKS
  // Test builds only: a step whose script the test gives.
  std::string script = base::Getenv("QUENLOR_E2E_STEP_SCRIPT");
  if (!script.empty()) {
    defs.push_back({"e2e", "E2E step", "test only", {}, true, false, false,
                    [](const Env& e) -> CheckResult {
                      std::string done = e.getenv ? e.getenv("QUENLOR_E2E_STEP_DONE") : "";
                      if (!done.empty() && e.exists(done)) return {"done", ""};
                      return {"needed", ""};
                    },
                    [script](const Env&) { return script; }, ""});
  }
#endif
  const auto& fixed = StepDefs();
  defs.insert(defs.end(), fixed.begin(), fixed.end());
  return defs;
}

const Def* FindDef(const std::vector<Def>& defs, std::string_view id) {
  for (const auto& d : defs) {
    if (d.id == id) return &d;
  }
  return nullptr;
}

bool CltInstalled(const Env& e) {
  return !e.out("/usr/bin/xcode-select", {"-p"}).empty() ||
         e.exists("/Library/Developer/CommandLineTools/usr/bin/git");
}

bool XcodeInstalled(const Env& e) {
  return e.out("/usr/bin/xcode-select", {"-p"}).find(".app/") != std::string::npos;
}

bool MacAdmin(const Env& e) {
  std::string groups = e.out("/usr/bin/id", {"-Gn"});
  for (auto w : base::Fields(groups)) {
    if (w == "admin") return true;
  }
  return false;
}

std::string BrewPath(const Env& e) {
  for (const char* p : {"/opt/homebrew/bin/brew", "/usr/local/bin/brew"}) {
    if (e.exists(p)) return p;
  }
  return "";
}

std::string PkgManager(const Env& e) {
  for (const auto& m : kPkgManagers) {
    if (e.look(m)) return m;
  }
  return "";
}

std::vector<std::string> MissingPackages(const Env& e) {
  std::vector<std::string> missing;
  for (const auto& c : kLinuxCmds) {
    if (!e.look(c)) missing.push_back(c);
  }
  return missing;
}

std::string ScriptPackages(const Env& e) {
  std::string manager = PkgManager(e);
  auto missing = MissingPackages(e);
  if (manager.empty() || missing.empty()) return "echo \"Nothing to install.\"";
  std::string pkgs;
  for (const auto& p : missing) pkgs += (pkgs.empty() ? "" : " ") + PackageName(manager, p);
  return "set -euo pipefail\necho \"Installing " + pkgs + "…\"\n" + InstallCommand(manager) + " " + pkgs +
         "\necho \"Installed " + pkgs + ".\"\n";
}

bool HasEmulator(const std::string& cfg_path, const std::string& platform) {
  if (cfg_path.empty() || !base::FileExists(cfg_path)) return false;
  auto cfg = core::Load(cfg_path);
  if (!cfg) return false;
  for (const auto& em : cfg->Emulators) {
    if (em.Platform == platform) return true;
  }
  return false;
}

}  // namespace quenlor::machine
