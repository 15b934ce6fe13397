#include "agent/internal/warmrun/warmrun.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "agent/internal/appdetect/appdetect.h"
#include "agent/internal/warmmetro/warmmetro.h"
#include "pkg/base/fd.h"
#include "pkg/base/file.h"
#include "pkg/base/format.h"
#include "pkg/base/json.h"
#include "pkg/base/platform.h"
#include "pkg/base/strings.h"
#include "pkg/safepath/safepath.h"

namespace quenlor::warmrun {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kDidntBuild = "[quenlor] the app didn't build: ";
constexpr size_t kLimit = 65536;

// The last n bytes of s, starting on a character boundary.
std::string_view tail(std::string_view s, size_t n) {
  if (s.size() <= n) return s;
  s.remove_prefix(s.size() - n);
  size_t skip = 0;
  while (skip < s.size() && skip < 3 && (static_cast<unsigned char>(s[skip]) & 0xC0) == 0x80) ++skip;
  return s.substr(skip);
}

bool isPhoneApp(const std::string& folder) {
  if (!base::IsDir(folder)) return false;
  auto first = appdetect::Detect(folder);
  auto app = appdetect::At(first.AppDir.empty() ? folder : base::JoinPath(folder, first.AppDir));
  return app.Type == "expo" || app.Type == "react-native";
}

// The kept server's log, its last bytes only, never through a link.
std::string logTail(size_t n) {
  const std::string path = warmmetro::LogPath(kPort);
  if (path.empty()) return "";
  base::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  struct stat st {};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return "";
  // Enough to find the last n bytes after trimming what the end holds.
  const off_t want = static_cast<off_t>(n) * 4;
  const off_t from = st.st_size > want ? st.st_size - want : 0;
  std::string buf(static_cast<size_t>(st.st_size - from), '\0');
  ssize_t got = ::pread(fd.get(), buf.data(), buf.size(), from);
  if (got <= 0) return "";
  buf.resize(static_cast<size_t>(got));
  return std::string(tail(base::TrimSpace(buf), n));
}

std::string devServerLog(std::string_view output) {
  std::string s(tail(base::TrimSpace(output), 1000));
  if (std::string log = logTail(4000); !log.empty()) s += "\n" + log;
  return std::string(base::TrimSpace(s));
}

}  // namespace

void AppendLimited(std::string& buf, std::string_view data) {
  buf.append(data);
  if (buf.size() > kLimit) buf = std::string(tail(buf, kLimit / 2));
}

std::string FailureMessage(std::string_view output, const base::Status& err) {
  if (size_t at = output.rfind(kDidntBuild); at != std::string_view::npos) {
    std::string_view rest = output.substr(at + kDidntBuild.size());
    rest = rest.substr(0, rest.find('\n'));
    return "The app didn't build: " + std::string(base::TrimSpace(rest));
  }
  if (!err) return "The app's dev server stopped before it was ready";
  return "";
}

std::string BaseProject(const std::string& folder) {
  auto text = base::ReadFile(base::JoinPath(folder, ".git"), 64 << 10);
  if (!text) return folder;
  std::string_view s = base::TrimSpace(*text);
  if (base::HasPrefix(s, "gitdir:")) s.remove_prefix(7);
  std::string gitdir(base::TrimSpace(s));
  for (char& c : gitdir)
    if (c == '\\') c = '/';
  const size_t at = gitdir.find("/.git/worktrees/");
  if (at == std::string::npos || at == 0) return folder;
  return gitdir.substr(0, at);
}

Manager::Manager(Options o) : o_(std::move(o)) {
  o_.log = o_.log.Component("warmrun");
  last_open_ = now();
}

Manager::~Manager() {
  stop_.Raise();
  std::vector<Task> tasks;
  {
    std::lock_guard l(mu_);
    tasks.swap(tasks_);
  }
  for (auto& t : tasks) t.thread.join();
}

std::chrono::steady_clock::time_point Manager::now() const {
  return o_.now ? o_.now() : std::chrono::steady_clock::now();
}

void Manager::spawn(std::string_view name, std::function<void()> fn) {
  std::vector<Task> ended;
  {
    std::lock_guard l(mu_);
    if (stop_.Raised()) return;
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      if (it->done->load()) {
        ended.push_back(std::move(*it));
        it = tasks_.erase(it);
      } else {
        ++it;
      }
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    tasks_.push_back({std::thread([name = std::string(name), fn = std::move(fn), done] {
                        base::SetThreadName(name);
                        fn();
                        *done = true;
                      }),
                      done});
  }
  for (auto& t : ended) t.thread.join();  // already at their end
}

void Manager::SetHooks(DesktopOpenFunc desktop_open, ReportFunc report) {
  std::lock_guard l(mu_);
  desktop_open_ = std::move(desktop_open);
  report_ = std::move(report);
}

void Manager::SetClient(ClientKey key, Client c, bool kick) {
  bool turned_open = false;
  {
    std::lock_guard l(mu_);
    auto it = clients_.find(key);
    const bool was_open = it != clients_.end() && it->second.open;
    turned_open = c.open && !was_open;
    if (c.open) last_open_ = now();
    clients_[key] = std::move(c);
  }
  if (kick && turned_open) PhoneConnected();
}

void Manager::DropClient(ClientKey key) {
  std::lock_guard l(mu_);
  auto it = clients_.find(key);
  if (it == clients_.end()) return;
  if (it->second.open) last_open_ = now();
  clients_.erase(it);
}

bool Manager::anyOpen() {
  DesktopOpenFunc desktop;
  {
    std::lock_guard l(mu_);
    for (auto& [_, c] : clients_)
      if (c.open) return true;
    desktop = desktop_open_;
  }
  return desktop && desktop();
}

Manager::Decision Manager::earlyOn() {
  std::string platform;
  {
    std::lock_guard l(mu_);
    for (auto& [_, c] : clients_)
      if (c.open && platform.empty()) platform = c.platform;
  }
  if (!warmmetro::Managed() && !anyOpen()) return {};
  return {true, platform};
}

void Manager::PhoneConnected() {
  if (!warmmetro::Enabled()) return;
  if (auto last = warmmetro::Last()) Kick(last->dir, "connect");
}

void Manager::ChatEnded(const std::string& folder) {
  if (!warmmetro::Enabled() || folder.empty()) return;
  Kick(BaseProject(folder), "chat");
}

void Manager::Kick(const std::string& project, const std::string& reason) {
  auto d = earlyOn();
  if (!d.allowed || project.empty() || !isPhoneApp(project)) return;
  {
    std::lock_guard l(mu_);
    auto at = last_at_.find(project);
    const bool too_soon = at != last_at_.end() && now() - at->second < o_.min_gap;
    if (running_ || too_soon) {
      if (reason == "chat") queued_ = project;
      return;
    }
    running_ = true;
    last_at_[project] = now();
  }
  spawn("warmrun.start", [this, project, reason, platform = d.platform] { start(project, reason, platform); });
}

void Manager::start(std::string project, std::string reason, std::string platform) {
  if (auto last = warmmetro::Last(); last && !last->platform.empty()) platform = last->platform;
  nlohmann::ordered_json opts;
  opts["mode"] = "run-app";
  opts["platform"] = platform;
  opts["port"] = kPort;
  opts["warm"] = true;
  std::string out;
  const auto began = std::chrono::steady_clock::now();
  base::Status err = o_.run(base::EncodeJSON(opts), project, [&](std::string_view s) { AppendLimited(out, s); });
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began);
  const std::string failed = FailureMessage(out, err);
  o_.log.Info("early start of the app's dev server",
              {{"why", reason},
               {"project", project},
               {"platform", platform},
               {"secs", static_cast<int64_t>(secs.count())},
               {"err", err ? std::string() : err.error().message()},
               {"failed", failed},
               {"tail", std::string(tail(base::TrimSpace(out), 600))}});
  if (!failed.empty()) {
    ReportFunc report;
    {
      std::lock_guard l(mu_);
      report = report_;
    }
    if (report) report(project, failed, devServerLog(out));
  }
  finish();
}

void Manager::finish() {
  std::string next;
  std::chrono::steady_clock::time_point began{};
  bool ever = false;
  {
    std::lock_guard l(mu_);
    running_ = false;
    next.swap(queued_);
    if (!next.empty()) {
      auto at = last_at_.find(next);
      ever = at != last_at_.end();
      if (ever) began = at->second;
    }
  }
  if (next.empty()) return;
  if (ever) {
    const auto wait = began + o_.min_gap - now();
    if (wait > std::chrono::steady_clock::duration::zero() && stop_.WaitFor(wait)) return;
  }
  Kick(next, "chat");
}

void Manager::StartReaper() {
  if (warmmetro::Managed() || !warmmetro::Enabled()) return;
  {
    std::lock_guard l(mu_);
    if (reaping_) return;
    reaping_ = true;
    last_open_ = now();
  }
  spawn("warmrun.reaper", [this] {
    while (!stop_.WaitFor(o_.reap_every)) ReapOnce();
  });
}

void Manager::ReapOnce() {
  if (anyOpen()) {
    std::lock_guard l(mu_);
    last_open_ = now();
    return;
  }
  std::chrono::steady_clock::duration idle;
  {
    std::lock_guard l(mu_);
    idle = now() - last_open_;
  }
  if (idle < o_.idle_stop) return;
  auto st = warmmetro::Running(kPort);
  if (!st) return;
  warmmetro::Stop(kPort);
  const auto rounded = std::chrono::round<std::chrono::seconds>(idle);
  o_.log.Info("stopped the app's dev server: Quenlor isn't open on the phone",
              {{"project", st->dir}, {"idle", base::FormatDuration(rounded)}});
}

void Manager::Shutdown() {
  if (!warmmetro::Enabled() || warmmetro::Managed()) return;
  warmmetro::Stop(kPort);
}

void Manager::StopIn(const std::string& folder) {
  auto st = warmmetro::Running(kPort);
  if (!st || st->dir.empty()) return;
  const std::string have = safepath::Clean(st->dir), given = safepath::Clean(folder);
  if (have == given || base::HasPrefix(have, given == "/" ? given : given + "/")) warmmetro::Stop(kPort);
}

}  // namespace quenlor::warmrun
