// The hardware acceleration check of the Android emulator. On Linux the
// emulator runs accelerated through KVM: the kvm module must be loaded and
// its device /dev/kvm open to the user for reading and writing. When it is
// not, the fix names what is missing. The Windows fixes are kept as they are
// worded for the peers that show them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "agent/internal/emulator/internal.h"
#include "pkg/base/file.h"
#include "pkg/base/format.h"
#include "pkg/base/strings.h"

namespace quenlor::emulator {

const AccelFix AccelFixFeature{"Turn on Windows Hypervisor Platform",
                               "The Android emulator needs it. On the PC:",
                               {"Open Start and search for \"Windows features\".",
                                "Tick Windows Hypervisor Platform, then OK.", "Restart the PC."},
                               "Needs an administrator account."};

const AccelFix AccelFixFirmware{"Turn on virtualization",
                                "The Android emulator needs it, and it's off in this PC's firmware. On the "
                                "PC:",
                                {"Restart into the BIOS/UEFI settings and turn on Intel VT-x or AMD SVM.",
                                 "Back in Windows, open Start and search for \"Windows features\".",
                                 "Tick Windows Hypervisor Platform, then OK.", "Restart the PC."},
                                "Needs an administrator account."};

namespace internal {

namespace {
constexpr const char* kJoinKvmGroup = "Run: sudo usermod -aG kvm $USER";
constexpr const char* kSignInAgain = "Sign out and back in (or restart the computer).";
constexpr const char* kSudoNote = "Needs an account that may use sudo.";

AccelFix KvmModuleFix(const std::string& load_step) {
  return AccelFix{"Turn on KVM",
                  "The Android emulator needs it, and its kernel module isn't "
                  "loaded. On the computer:",
                  {load_step, kJoinKvmGroup, kSignInAgain},
                  kSudoNote};
}
}  // namespace

const AccelFix AccelFixKvmModule = KvmModuleFix(
    "Run: sudo modprobe kvm_intel (Intel processor) or sudo "
    "modprobe kvm_amd (AMD processor)");
const AccelFix AccelFixKvmIntel = KvmModuleFix("Run: sudo modprobe kvm_intel");
const AccelFix AccelFixKvmAmd = KvmModuleFix("Run: sudo modprobe kvm_amd");

const AccelFix AccelFixKvmFirmware{"Turn on virtualization",
                                   "The Android emulator needs it, and this computer's processor doesn't "
                                   "offer it. On the computer:",
                                   {"Restart into the BIOS/UEFI settings and turn on Intel VT-x or AMD SVM.",
                                    "Back in Linux, run: sudo modprobe kvm_intel (Intel) or sudo modprobe "
                                    "kvm_amd (AMD)",
                                    kJoinKvmGroup, kSignInAgain},
                                   "Needs an account that may use sudo. In a virtual machine, turn on nested "
                                   "virtualization in its host instead."};

const AccelFix AccelFixKvmAccess{"Let this account use KVM",
                                 "The Android emulator needs /dev/kvm, which "
                                 "this account may not open. On the computer:",
                                 {kJoinKvmGroup, kSignInAgain},
                                 kSudoNote};

namespace {

bool ModuleLoaded(const AccelPaths& paths) {
  if (base::IsDir(paths.kvm_module)) return true;
  auto mods = base::ReadFile(paths.modules, 4u << 20);
  if (!mods) return false;
  for (const auto& line : base::Split(*mods, '\n')) {
    if (base::HasPrefix(line, "kvm ")) return true;
  }
  return false;
}

enum class Cpu { kUnknown, kNone, kIntel, kAmd };

/// Which virtualization the processor offers, from its "flags" lines.
Cpu CpuVirtualization(const AccelPaths& paths) {
  auto info = base::ReadFile(paths.cpuinfo, 16u << 20);
  if (!info) return Cpu::kUnknown;
  bool flags_seen = false;
  for (const auto& line : base::Split(*info, '\n')) {
    if (!base::HasPrefix(line, "flags")) continue;
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    flags_seen = true;
    for (const auto& flag : base::Split(base::TrimSpace(std::string_view(line).substr(colon + 1)), ' ')) {
      if (flag == "vmx") return Cpu::kIntel;
      if (flag == "svm") return Cpu::kAmd;
    }
  }
  return flags_seen ? Cpu::kNone : Cpu::kUnknown;
}

}  // namespace

std::optional<AccelFix> ProbeAccel(const AccelPaths& paths) {
  struct stat st {};
  const bool present = stat(paths.kvm_device.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
  const bool loaded = ModuleLoaded(paths);
  if (present && loaded) {
    int fd = open(paths.kvm_device.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY);
    if (fd >= 0) {
      close(fd);
      return std::nullopt;
    }
    if (errno == EACCES || errno == EPERM) return AccelFixKvmAccess;
    return std::nullopt;  // something else is wrong; the emulator says what
  }
  switch (CpuVirtualization(paths)) {
    case Cpu::kNone:
      return AccelFixKvmFirmware;
    case Cpu::kIntel:
      return AccelFixKvmIntel;
    case Cpu::kAmd:
      return AccelFixKvmAmd;
    case Cpu::kUnknown:
      break;
  }
  return AccelFixKvmModule;
}

namespace {

struct AccelCache {
  std::mutex mu;
  std::chrono::steady_clock::time_point at{};  // the zero time: never probed
  std::optional<AccelFix> fix;
};

AccelCache& Cache() {
  static AccelCache cache;
  return cache;
}

}  // namespace

std::optional<AccelFix> AccelProblemAt(const AccelPaths& paths) {
  auto& c = Cache();
  std::lock_guard lock(c.mu);
  const auto now = std::chrono::steady_clock::now();
  if (c.at != std::chrono::steady_clock::time_point{} && now - c.at < std::chrono::seconds(30)) return c.fix;
  const std::string fake = base::Getenv("QUENLOR_DEV_FAKE_ACCEL");
  if (fake == "feature") return AccelFixFeature;
  if (fake == "firmware") return AccelFixFirmware;
  c.fix = ProbeAccel(paths);
  c.at = std::chrono::steady_clock::now();
  return c.fix;
}

}  // namespace internal

std::string AccelFix::Text() const {
  std::string out = Title + ". " + Intro;
  for (size_t i = 0; i < Steps.size(); ++i) out += base::Format("\n%d. %s", i + 1, Steps[i]);
  out += "\n" + Note;
  return out;
}

std::optional<AccelFix> AndroidAccelProblem() { return internal::AccelProblemAt(internal::AccelPaths{}); }

void ClearAccelCache() {
  auto& c = internal::Cache();
  std::lock_guard lock(c.mu);
  c.at = {};
  c.fix.reset();
}

}  // namespace quenlor::emulator
