#include "desktop/updates/updates.h"

namespace quenlor::desktop::updates {

nlohmann::ordered_json ToJSON(const UpdateStatus &s) {
  nlohmann::ordered_json j;
  j["version"] = s.version;
  j["notes"] = s.notes ? nlohmann::ordered_json(*s.notes)
                       : nlohmann::ordered_json(nullptr);
  j["installsOnQuit"] = s.installs_on_quit;
  return j;
}

PackageFile::~PackageFile() {}

UpdateStatus StatusOf(const ReadyUpdate &r) {
  return {r.update.version, r.update.notes, false};
}

Updates::Updates(Deps deps) : deps_(std::move(deps)) {}

Updates::~Updates() { tasks_.JoinAll(); }

std::optional<UpdateStatus> Updates::Status() { return std::nullopt; }

void Updates::LogLine(std::string_view text) { (void)text; }

Clock::time_point Updates::Now() const {
  return deps_.now ? deps_.now() : Clock::now();
}
uint64_t Updates::NowMs() const {
  return deps_.now_millis ? deps_.now_millis() : NowMillis();
}
std::string Updates::ConfigDir() const { return deps_.config_dir(); }
bool Updates::Pause(std::chrono::milliseconds d) const {
  if (deps_.pause) return deps_.pause(d);
  return !deps_.stop->WaitFor(d);
}
void Updates::Go(std::function<void()> fn) { tasks_.Go(std::move(fn)); }
void Updates::Stderr(std::string_view line) const { (void)line; }

} // namespace quenlor::desktop::updates
