#include "agent/internal/desktopbusy/busy.h"

#include <charconv>
#include <thread>

#include "agent/internal/bgjobs/bgjobs.h"
#include "pkg/base/file.h"
#include "pkg/base/strings.h"
#include "pkg/safepath/safepath.h"

namespace quenlor::desktopbusy {

namespace {

// Counted once, when the process starts.
const unsigned kProcessors = std::thread::hardware_concurrency();

}  // namespace

DesktopBusy::DesktopBusy(Sources s) : s_(std::move(s)) {
  if (!s_.background_jobs) s_.background_jobs = [] { return bgjobs::Running(); };
  if (!s_.cpu_busy) s_.cpu_busy = [] { return CPUBusy(); };
  if (!s_.now) s_.now = [] { return std::chrono::system_clock::now(); };
}

std::vector<v1::TerminalSessionInfo> DesktopBusy::recentTerminals() const {
  std::vector<v1::TerminalSessionInfo> recent;
  if (!s_.terminals) return recent;
  const auto now = s_.now();
  for (v1::TerminalSessionInfo& t : s_.terminals()) {
    auto last = std::chrono::system_clock::time_point(std::chrono::seconds(t.last_activity_unix()));
    if (now - last <= kTerminalRecent) recent.push_back(std::move(t));
  }
  return recent;
}

std::vector<std::string> DesktopBusy::Reasons() const {
  std::vector<std::string> r;
  if (s_.live_peers && s_.live_peers() > 0) r.emplace_back("peer");
  if (s_.active_exec_sessions && s_.active_exec_sessions() > 0) r.emplace_back("agent");
  if (!recentTerminals().empty()) r.emplace_back("terminal");
  if (s_.emulator_running && s_.emulator_running()) r.emplace_back("emulator");
  if (s_.background_jobs() > 0) r.emplace_back("background_job");
  if (s_.active_deploys && s_.active_deploys() > 0) r.emplace_back("deploy");
  if (s_.setup_running && s_.setup_running()) r.emplace_back("setup");
  if (s_.remote_installing && s_.remote_installing()) r.emplace_back("remote_install");
  if (s_.cpu_busy()) r.emplace_back("cpu");
  return r;
}

bool DesktopBusy::InUse() const {
  for (const std::string& r : Reasons()) {
    if (r != "cpu") return true;
  }
  return false;
}

std::vector<Activity> DesktopBusy::WorkActivities(const std::string& files_root) const {
  std::vector<Activity> out;
  if (s_.active_exec_dirs) {
    for (std::string& d : s_.active_exec_dirs()) out.push_back({"ai", std::move(d)});
  }
  for (const v1::TerminalSessionInfo& t : recentTerminals()) {
    std::string dir;
    if (!files_root.empty() && !t.cwd().empty()) {
      std::string_view rel = t.cwd();
      // The control channel starts terminals in the folder it resolved: a
      // folder at or below the root is the place itself.
      if (safepath::RelInside(files_root, rel)) {
        dir = std::string(rel);
      } else {
        if (rel.starts_with('/')) rel.remove_prefix(1);
        dir = rel.empty() ? files_root : base::JoinPath(files_root, rel);
      }
    }
    out.push_back({"run", std::move(dir)});
  }
  if (s_.active_deploy_dirs) {
    for (std::string& d : s_.active_deploy_dirs()) out.push_back({"other", std::move(d)});
  }
  // A running emulator is something running, though of no one project.
  if (s_.emulator_running && s_.emulator_running()) out.push_back({"run", ""});
  if (s_.background_jobs() > 0) out.push_back({"other", ""});
  return out;
}

bool CPUBusy(const std::string& loadavg_file, unsigned processors) {
  auto text = base::ReadFile(loadavg_file);
  if (!text) return false;
  // The first field, whatever white space comes before it.
  const std::string& s = *text;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  size_t from = 0;
  while (from < s.size() && space(s[from])) ++from;
  size_t to = from;
  while (to < s.size() && !space(s[to])) ++to;
  if (from == to) return false;
  double load = 0;
  auto [end, ec] = std::from_chars(s.data() + from, s.data() + to, load);
  if (ec != std::errc() || end != s.data() + to) return false;
  return load >= 0.5 * processors;
}

bool CPUBusy() {
  std::string file = base::Getenv("QUENLOR_LOADAVG_FILE");
  if (file.empty()) file = "/proc/loadavg";
  return CPUBusy(file, kProcessors);
}

void RunReporter(const base::Stop& stop, const std::function<std::vector<std::string>()>& reasons,
                 const std::function<void(const std::vector<std::string>&)>& report, std::chrono::milliseconds every) {
  do {
    report(reasons());
  } while (!stop.WaitFor(every));
}

}  // namespace quenlor::desktopbusy
