// The tool's interfaces over the agent's devices, emulator and terminal
// managers.
#include "agent/internal/installtool/installtool.h"
#include "agent/internal/term/manager.h"

namespace quenlor::installtool {

namespace {

class DeviceManager : public Devices {
 public:
  explicit DeviceManager(std::shared_ptr<devices::Manager> m) : m_(std::move(m)) {}
  devices::Listing List() override { return m_->List(); }

 private:
  std::shared_ptr<devices::Manager> m_;
};

class EmulatorManager : public Emulators {
 public:
  explicit EmulatorManager(std::shared_ptr<emulator::Manager> m) : m_(std::move(m)) {}
  std::vector<emulator::Status> List() override { return m_->List(); }
  std::vector<emulator::Avd> ListAvds() override { return m_->ListAvds(); }
  std::vector<emulator::OsVersion> ListOs() override { return m_->ListOs(); }
  emulator::OsProgress OsProgress() override { return m_->GetOsProgress(); }
  void DownloadOs(std::string_view platform, std::string_view id) override { m_->DownloadOs(platform, id); }
  base::Result<emulator::Status> Start(std::string_view name, std::string_view device) override {
    return m_->Start(name, device);
  }

 private:
  std::shared_ptr<emulator::Manager> m_;
};

class TermManager : public Terminals {
 public:
  explicit TermManager(std::shared_ptr<term::Manager> m) : m_(std::move(m)) {}
  base::Result<std::string> CreateTask(const v1::TerminalCreate& req) override { return m_->CreateTask(req); }
  base::Result<TermOutput> Output(const std::string& id) override {
    auto r = m_->Output(id);
    if (!r) return base::Fail(r.error());
    return TermOutput{std::move(r->bytes), r->running};
  }
  base::Status Kill(const std::string& id) override { return m_->Kill(id); }

 private:
  std::shared_ptr<term::Manager> m_;
};

}  // namespace

std::shared_ptr<Devices> OverDevices(std::shared_ptr<devices::Manager> m) {
  return m ? std::make_shared<DeviceManager>(std::move(m)) : nullptr;
}
std::shared_ptr<Emulators> OverEmulators(std::shared_ptr<emulator::Manager> m) {
  return m ? std::make_shared<EmulatorManager>(std::move(m)) : nullptr;
}
std::shared_ptr<Terminals> OverTerminals(std::shared_ptr<term::Manager> m) {
  return m ? std::make_shared<TermManager>(std::move(m)) : nullptr;
}

}  // namespace quenlor::installtool
