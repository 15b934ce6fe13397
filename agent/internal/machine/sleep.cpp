// Whether the system's own sleep settings already keep the computer reachable.
#include <map>

#include "agent/internal/machine/steps.h"
#include "pkg/base/strings.h"

namespace quenlor::machine {
namespace {

bool LinuxSleepOK(const Env& e) {
  if (e.out("systemctl", {"is-enabled", "suspend.target"}) == "masked") return true;
  // A machine that boots without a graphical desktop and has no battery.
  if (e.out("systemctl", {"get-default"}) == "graphical.target") return false;
  return !(e.glob_any && e.glob_any("/sys/class/power_supply/BAT*"));
}

bool MacSleepOK(const Env& e) {
  std::string custom = e.out("/usr/bin/pmset", {"-g", "custom"});
  std::vector<std::string> mains;
  bool in_mains = false;
  for (const auto& raw : base::Split(custom, '\n')) {
    std::string_view line = base::TrimSpace(raw);
    if (base::HasSuffix(line, "Power:")) {
      in_mains = base::HasPrefix(line, "AC");
      continue;
    }
    if (in_mains) mains.emplace_back(line);
  }
  auto value = [&](std::string_view key) -> std::optional<std::string> {
    for (const auto& l : mains) {
      auto words = base::Fields(l);
      if (!words.empty() && words[0] == key) return words.size() > 1 ? std::string(words[1]) : std::string();
    }
    return std::nullopt;
  };
  if (value("sleep") != "0") return false;
  if (value("womp") == "0") return false;
  bool battery = e.out("/usr/bin/pmset", {"-g", "batt"}).find("InternalBattery") != std::string::npos;
  if (!battery && value("autorestart") == "0") return false;
  return true;
}

}  // namespace

bool SleepOK(const Env& e) {
  if (e.goos == "linux") return LinuxSleepOK(e);
  if (e.goos == "darwin") return MacSleepOK(e);
  return true;
}

}  // namespace quenlor::machine
