// Brings emulator entries written by older set-ups up to date: Android
// entries mirrored by ws-scrcpy get the boot wait in their start script, and
// a stop script that matches the mirror's processes without matching itself
// and also ends whatever listens on the stream port.
#include <re2/re2.h>

#include "agent/internal/emulator/internal.h"
#include "pkg/base/format.h"
#include "pkg/base/strings.h"

namespace quenlor::emulator {
namespace {

constexpr std::string_view kBootWait =
    "for i in $(seq 1 180); do [ \"$(\"%s\" -e shell getprop "
    "sys.boot_completed 2>/dev/null | tr -d '\\r')\" = 1 ] "
    "&& break; sleep 1; done ; ";
constexpr std::string_view kOldKill = "pkill -f ws-scrcpy";
constexpr std::string_view kNewKill = "pkill -f '[w]s-scrcpy'";
constexpr std::string_view kNewKillMarker = "[w]s-scrcpy";

std::string PortKill(int64_t port) {
  const std::string p = std::to_string(port);
  return "{ lsof -ti tcp:" + p + " -sTCP:LISTEN 2>/dev/null || fuser -n tcp " + p +
         " 2>/dev/null; } | xargs kill 2>/dev/null; ";
}

// The point of a start script right after adb has seen the emulator.
const RE2& WaitForDeviceRe() {
  static const RE2 re(R"re("([^"]+)" -e wait-for-device && \{ )re");
  return re;
}

std::string ReplaceAll(std::string s, std::string_view from, std::string_view to) {
  size_t at = 0;
  while ((at = s.find(from, at)) != std::string::npos) {
    s.replace(at, from.size(), to);
    at += to.size();
  }
  return s;
}

bool upgradeEntry(core::EmulatorEntry& e) {
  if (e.Platform != "android" || e.StreamKind != "ws-scrcpy") return false;
  if (base::HasPrefix(base::TrimSpace(e.Start), "powershell")) return false;
  bool changed = false;

  if (e.Start.find("boot_completed") == std::string::npos) {
    const re2::StringPiece input(e.Start);
    re2::StringPiece groups[2];  // the whole match and the adb path
    if (WaitForDeviceRe().Match(input, 0, input.size(), RE2::UNANCHORED, groups, 2)) {
      const size_t end = static_cast<size_t>(groups[0].data() - input.data()) + groups[0].size();
      e.Start.insert(end, base::Format(kBootWait, std::string_view(groups[1].data(), groups[1].size())));
      changed = true;
    }
  }

  if (e.Stop.find(kOldKill) != std::string::npos) {
    e.Stop = ReplaceAll(e.Stop, kOldKill, kNewKill);
    changed = true;
  }

  if (e.StreamPort > 0 && e.Stop.find("tcp:" + std::to_string(e.StreamPort)) == std::string::npos &&
      e.Stop.find(kNewKillMarker) != std::string::npos) {
    // Only a replacement that took place counts: a stop script that matches
    // the mirror some other way is left as it is and not reported changed.
    if (size_t at = e.Stop.find(kNewKill); at != std::string::npos) {
      e.Stop.insert(at, PortKill(e.StreamPort));
      changed = true;
    }
  }
  return changed;
}

}  // namespace

bool UpgradeEntries(std::vector<core::EmulatorEntry>& entries) {
  bool any = false;
  for (auto& e : entries) {
    core::EmulatorEntry copy = e;
    if (upgradeEntry(copy)) {
      e = std::move(copy);
      any = true;
    }
  }
  return any;
}

}  // namespace quenlor::emulator
