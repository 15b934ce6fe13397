// The confirmation after an update restart: the new version watches the
// agent for a while and then confirms the update, or asks the watchdog to
// roll it back, or records the failure when nothing can roll it back.
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>

#include "desktop/context/context.h"
#include "desktop/updates/updates.h"
#include "pkg/base/file.h"
#include "pkg/base/format.h"

namespace quenlor::desktop::updates {

namespace {

int64_t WholeSeconds(Clock::duration d) { return std::chrono::duration_cast<std::chrono::seconds>(d).count(); }

std::optional<context::SemVer> VersionOf(std::string_view text) {
  auto v = context::ParseSemVer(text);
  if (!v) return std::nullopt;
  return *v;
}

// Whether the two texts name one version (as versions when both are ones).
bool SameVersion(std::string_view a, std::string_view b) {
  auto va = VersionOf(a), vb = VersionOf(b);
  if (va && vb) return context::CompareSemVer(*va, *vb) == 0;
  return a == b;
}

// Why the version that started may not be confirmed as the update; none
// when it may. The version a feed names is not part of what is signed, so
// an older signed package could come under a newer version's name: only
// the version the record expects counts, and never one older than the one
// it replaced.
std::optional<std::string> Unexpected(const Pending& p, const std::string& running) {
  if (!p.to.empty() && !SameVersion(running, p.to)) {
    return base::Format("the version that started (%s) is not the update's (%s)", running, p.to);
  }
  auto now = VersionOf(running), before = VersionOf(p.from);
  if (now && before && context::CompareSemVer(*now, *before) < 0) {
    return base::Format("the version that started (%s) is older than the one it replaced (%s)", running, p.from);
  }
  return std::nullopt;
}

}  // namespace

void Updates::ConfirmUpdateOnStart() {
  const std::string& v = deps_.version;
  const std::string cfg = ConfigDir();
  std::optional<Pending> p = ReadPending(cfg);
  if (!p) return;
  if (v != p->from || p->from == p->to) {
    (void)base::WriteFileAtomic(UpdateFile(cfg, kNewPidFile), std::to_string(::getpid()));
    if (auto why = Unexpected(*p, v)) {
      LogLine(base::Format("update to %s refused: %s; rolling back", p->to, *why));
      (void)MarkUpdateFailed(*p, *why);
      return;
    }
    LogLine(base::Format("updated %s \u2192 %s; checking it works", p->from, v));
    // The watch only looks: whether the agent runs is the start-up's
    // decision (its automatic start, the relaunch note), never the watch's.
    Go([this, rec = *p, v] { WatchAgentAfterUpdate(rec, v); });
    return;
  }
  LogLine(base::Format("update %s didn't install; still on %s", p->to, v));
  RemovePath(UpdateFile(cfg, kPendingFile));
  RemovePath(UpdateFile(cfg, kNewPidFile));
  if (!p->backup.empty()) RemovePath(p->backup);
  (void)WriteOutcome(
      cfg,
      Outcome{
          .at = NowMs(), .from = p->from, .to = p->to, .outcome = "failed", .error = "the new version didn't install"});
}

void Updates::WatchAgentAfterUpdate(Pending p, std::string running_version) {
  const Timings& t = deps_.timings;
  const Clock::time_point started = Now();
  std::optional<Clock::time_point> healthy_since;
  while (Pause(t.confirm_tick)) {
    const auto state = deps_.agent_state ? deps_.agent_state() : supervisor::State::kStopped;
    const Clock::time_point now = Now();
    // When the agent ran before the update, one that is starting or failing
    // restarts the count. A stopped agent does not: its automatic start may
    // be off, or the user stopped it, and neither says the update is bad.
    const bool healthy =
        !p.agent || (state != supervisor::State::kStarting && state != supervisor::State::kError);
    if (!healthy) {
      healthy_since.reset();
    } else {
      if (!healthy_since) healthy_since = now;
      if (WholeSeconds(now - *healthy_since) > t.confirm_healthy.count()) {
        LogLine(base::Format("update to %s confirmed", running_version));
        ConfirmUpdate(p, running_version);
        return;
      }
    }
    if (WholeSeconds(now - started) >= t.confirm_limit.count()) {
      const char* reason = state == supervisor::State::kStarting ? "still starting"
                           : state == supervisor::State::kError  ? "it kept failing"
                                                                 : "it stopped";
      const std::string message = base::Format("the new version's background service didn't stay running (%s)", reason);
      LogLine(base::Format("update to %s unhealthy: %s; rolling back", running_version, message));
      (void)MarkUpdateFailed(p, message);
      return;
    }
  }
}

void Updates::ConfirmUpdate(const Pending& p, const std::string& version) {
  const std::string cfg = ConfigDir();
  RemovePath(UpdateFile(cfg, kPendingFile));
  RemovePath(UpdateFile(cfg, kNewPidFile));
  (void)WriteOutcome(cfg, Outcome{.at = NowMs(), .from = p.from, .to = version, .outcome = "updated", .error = ""});
  // However large the backup, the watch ends at once: it moves aside under
  // a name of its own now, so the removal never meets the next backup.
  if (!p.backup.empty() && base::ExistsNoFollow(p.backup)) {
    static std::atomic<uint64_t> removals{0};
    const std::string aside = base::Format("%s.old-%d-%d", p.backup, ::getpid(), removals.fetch_add(1) + 1);
    if (::rename(p.backup.c_str(), aside.c_str()) == 0) {
      Go([aside] { RemovePath(aside); });
    } else {
      RemovePath(p.backup);
    }
  }
}

bool Updates::MarkUpdateFailed(const Pending& p, const std::string& message) {
  const std::string cfg = ConfigDir();
  const std::string filtered = SanitizeScriptValue(message, 200);
  if (!p.backup.empty() || p.package) {
    (void)base::WriteFileAtomic(UpdateFile(cfg, kRollbackFile), filtered);
    // The flag is for the watchdog of the install; when none runs any more
    // (it was ended, or the machine restarted), one starts now and acts on
    // the flag at once: the old version's copy in the backup, else ours.
    if (!WatchdogAlive(cfg)) {
      std::string program = WatchdogFor(p);
      if (::access(program.c_str(), X_OK) != 0 && deps_.watchdog_program) program = deps_.watchdog_program();
      const std::optional<std::string> self = deps_.program_path ? deps_.program_path() : std::nullopt;
      const WatchdogKind kind = p.package ? WatchdogKind::kPackage : WatchdogKind::kFile;
      if (auto ok = StartWatchdog(program, WatchdogEnv(cfg, kind, p, std::chrono::seconds(0), self.value_or("")));
          !ok) {
        LogLine("couldn't start the update safety check: " + SanitizeScriptValue(ok.error().message(), 200));
      }
    }
    return true;
  }
  RemovePath(UpdateFile(cfg, kPendingFile));
  (void)WriteOutcome(cfg, Outcome{.at = NowMs(), .from = p.from, .to = p.to, .outcome = "failed", .error = filtered});
  return false;
}

}  // namespace quenlor::desktop::updates
