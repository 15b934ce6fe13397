// The emulator manager: configured entries, one running at a time.
#include "agent/internal/emulator/internal.h"

namespace quenlor::emulator {

base::Error ErrNotFound() { return base::Error("emulator not found").WithKind(std::string(kNotFoundKind)); }

Manager::Manager(std::vector<core::EmulatorEntry> entries, base::Logger log, Options options)
    : entries_(std::move(entries)), log_(std::move(log)), opts_(std::move(options)), tasks_(std::make_unique<Tasks>()) {}

Manager::~Manager() {
  stop_.Raise();
  tasks_->JoinAll();
}

std::vector<Status> Manager::List() const { return {}; }
base::Result<Status> Manager::Start(std::string_view, std::string_view) { return base::Fail("not built yet"); }
base::Status Manager::Stop(std::string_view) { return base::Fail("not built yet"); }
std::set<std::string> Manager::StartedIDs() { return {}; }
const core::EmulatorEntry* Manager::find(std::string_view) const { return nullptr; }
base::Status Manager::stopEntry(const core::EmulatorEntry&) { return base::Fail("not built yet"); }
const core::EmulatorEntry* Manager::running() const { return nullptr; }

namespace internal {
bool PortOpen(int64_t, std::chrono::milliseconds) { return false; }
std::string Trim500(std::string_view out) { return std::string(out.size() > 500 ? out.substr(out.size() - 500) : out); }
RunResult RunCombined(base::Command, std::chrono::milliseconds, const base::Stop*, std::string_view) {
  return {base::Fail("not built yet"), {}};
}
std::string Q(std::string_view s) { return std::string(s); }
}  // namespace internal

}  // namespace quenlor::emulator
