#include <unistd.h>

#include "desktop/updates/updates.h"
#include "pkg/base/file.h"
#include "pkg/base/strings.h"
#include "pkg/base/utf8.h"

namespace quenlor::desktop::updates {

nlohmann::ordered_json ToJSON(const UpdateStatus& s) {
  nlohmann::ordered_json j;
  j["version"] = s.version;
  j["notes"] = s.notes ? nlohmann::ordered_json(*s.notes) : nlohmann::ordered_json(nullptr);
  j["installsOnQuit"] = s.installs_on_quit;
  return j;
}

PackageFile::~PackageFile() {
  // The package was only ever a download of ours: a failure to remove it is
  // ignored, like every removal of the updates.
  if (!path_.empty()) ::unlink(path_.c_str());
}

UpdateStatus StatusOf(const ReadyUpdate& r) {
  UpdateStatus s{.version = r.update.version, .notes = std::nullopt, .installs_on_quit = false};
  if (r.update.notes && !base::TrimSpaceRunes(*r.update.notes).empty()) s.notes = r.update.notes;
  return s;
}

Updates::Updates(Deps deps) : deps_(std::move(deps)) {}

Updates::~Updates() { tasks_.JoinAll(); }

void Updates::Close() {
  {
    std::lock_guard lock(tasks_mu_);
    closed_ = true;
  }
  // A task starting another while this waits finds the service closed.
  tasks_.JoinAll();
}

std::optional<UpdateStatus> Updates::Status() {
  // Each field under its own lock, one at a time.
  if (auto ready = state_.ready.With([](const std::optional<ReadyUpdate>& r) -> std::optional<UpdateStatus> {
        if (!r) return std::nullopt;
        return StatusOf(*r);
      })) {
    return ready;
  }
  if (auto v = state_.installed_version.Get()) {
    return UpdateStatus{.version = std::move(*v), .notes = std::nullopt, .installs_on_quit = true};
  }
  if (auto v = state_.repo_version.Get()) {
    return UpdateStatus{.version = std::move(*v), .notes = std::nullopt, .installs_on_quit = false};
  }
  return std::nullopt;
}

void Updates::LogLine(std::string_view text) {
  std::string line = "[updates] ";
  line += text;
  Stderr(line);
  if (deps_.push_log) deps_.push_log(line);
}

Clock::time_point Updates::Now() const { return deps_.now ? deps_.now() : Clock::now(); }
uint64_t Updates::NowMs() const { return deps_.now_millis ? deps_.now_millis() : NowMillis(); }
std::string Updates::ConfigDir() const { return deps_.config_dir(); }
bool Updates::Pause(std::chrono::milliseconds d) const {
  if (deps_.pause) return deps_.pause(d);
  return !deps_.stop->WaitFor(d);
}
bool Updates::Go(std::function<void()> fn) {
  std::lock_guard lock(tasks_mu_);
  if (closed_) return false;
  tasks_.Go(std::move(fn));
  return true;
}
// The hook, like fd 2, gets the whole line with its line feed, in one write;
// callers may leave the line feed out.
void Updates::Stderr(std::string_view line) const {
  std::string whole(line);
  if (!base::HasSuffix(whole, "\n")) whole += '\n';
  if (deps_.write_stderr) {
    deps_.write_stderr(whole);
  } else {
    base::WriteFull(2, whole);
  }
}

}  // namespace quenlor::desktop::updates
