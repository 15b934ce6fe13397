// The emulator manager and the connected-phone lister as the daemon hands
// them on: the control channels' services, the peer sessions' video source,
// the busy reason and the leftover sweeper's device ids.
#pragma once

#include <memory>
#include <set>
#include <string>

#include "agent/internal/core/config.h"
#include "agent/internal/ctl/deps.h"
#include "agent/internal/devices/devices.h"
#include "agent/internal/emulator/emulator.h"
#include "agent/internal/peer/deps.h"
#include "pkg/base/log.h"

namespace quenlor::cmd {

/// The emulator manager behind the control channels and the peer sessions.
class EmulatorCalls : public ctl::EmulatorService, public peer::VideoSource {
 public:
  explicit EmulatorCalls(std::shared_ptr<emulator::Manager> m) : m_(std::move(m)) {}

  void DownloadOs(std::string_view platform, std::string_view id) override { m_->DownloadOs(platform, id); }
  base::Status InjectKey(std::string_view button, std::string_view text) override {
    return m_->InjectKey(button, text);
  }
  base::Status InjectTouch(std::string_view action, double x, double y, int32_t pointer_id) override {
    return m_->InjectTouch(action, x, y, pointer_id);
  }
  std::vector<emulator::Status> List() override { return m_->List(); }
  std::vector<emulator::Avd> ListAvds() override { return m_->ListAvds(); }
  std::vector<emulator::OsVersion> ListOs() override { return m_->ListOs(); }
  emulator::OsProgress OsProgress() override { return m_->GetOsProgress(); }
  base::Result<emulator::Status> Start(std::string_view name, std::string_view avd) override {
    return m_->Start(name, avd);
  }
  base::Status Stop(std::string_view name) override { return m_->Stop(name); }
  base::Status StreamVideo(const base::Stop& stop, const emulator::SampleSink& sink) override {
    return m_->StreamVideo(stop, sink);
  }

 private:
  std::shared_ptr<emulator::Manager> m_;
};

/// The connected-phone lister behind the control channels.
class DeviceCalls : public ctl::DeviceService {
 public:
  explicit DeviceCalls(std::shared_ptr<devices::Manager> m) : m_(std::move(m)) {}
  devices::Listing List() override { return m_->List(); }

 private:
  std::shared_ptr<devices::Manager> m_;
};

/// The emulator manager of the configuration's entries, or none when the
/// emulator feature is off. Old entries are brought up to date first; when
/// that changed any, the entries of the file are upgraded and saved too (a
/// failed save is logged; the manager still gets the upgraded entries).
std::shared_ptr<emulator::Manager> OpenEmulators(const core::Config& cfg, bool enabled, const base::Logger& log);

/// The configured emulators and the connected phones, each only with its
/// feature on, with the adapters the other services see them through.
struct Devices {
  std::shared_ptr<emulator::Manager> emulators;  ///< none with the emulator feature off
  std::shared_ptr<EmulatorCalls> emulatorCalls;  ///< none without emulators
  std::shared_ptr<devices::Manager> phones;      ///< none with the devices feature off
  std::shared_ptr<DeviceCalls> deviceCalls;      ///< none without phones
};
Devices OpenDevices(const core::Config& cfg, const core::Features& on, const base::Logger& log);

/// Whether one of the manager's emulators is running (its stream port
/// answers); false without a manager.
bool EmulatorRunning(const std::shared_ptr<emulator::Manager>& m);

/// The device ids of the emulators the manager started; none without one.
std::set<std::string> StartedEmulatorIDs(const std::shared_ptr<emulator::Manager>& m);

}  // namespace quenlor::cmd
