// The daemon's emulator manager: made once, from the upgraded entries.
#include "agent/cmd/quenlor/emulators.h"

namespace quenlor::cmd {

std::shared_ptr<emulator::Manager> OpenEmulators(const core::Config& cfg, bool enabled, const base::Logger& log) {
  if (!enabled) return nullptr;
  base::Logger elog = log.Component("emulator");
  std::vector<core::EmulatorEntry> entries = cfg.Emulators;
  if (emulator::UpgradeEntries(entries)) {
    // The record in hand may carry settings of this run only (an address
    // given on the command line): the file's own record is the one saved.
    auto onDisk = core::Load(cfg.Path());
    base::Status saved = onDisk ? base::Ok() : base::Status(base::Fail(onDisk.error()));
    if (onDisk) {
      emulator::UpgradeEntries(onDisk->Emulators);
      saved = onDisk->Save();
    }
    if (!saved) elog.Warn("save upgraded emulator entries", {{"err", saved.error()}});
  }
  return std::make_shared<emulator::Manager>(std::move(entries), elog);
}

Devices OpenDevices(const core::Config& cfg, const core::Features& on, const base::Logger& log) {
  Devices d;
  d.emulators = OpenEmulators(cfg, on.Emulator, log);
  if (d.emulators) d.emulatorCalls = std::make_shared<EmulatorCalls>(d.emulators);
  if (on.Devices) d.phones = std::make_shared<devices::Manager>(log.Component("devices"));
  if (d.phones) d.deviceCalls = std::make_shared<DeviceCalls>(d.phones);
  return d;
}

bool EmulatorRunning(const std::shared_ptr<emulator::Manager>& m) {
  if (!m) return false;
  for (const emulator::Status& st : m->List())
    if (st.Running) return true;
  return false;
}

std::set<std::string> StartedEmulatorIDs(const std::shared_ptr<emulator::Manager>& m) {
  return m ? m->StartedIDs() : std::set<std::string>{};
}

}  // namespace quenlor::cmd
