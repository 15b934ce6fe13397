// The agent's requests about the desktop's updates: the status the phone
// sees, its check and its install. Everything here answers at once; the
// check and the install run as tasks of the service's.
#include <chrono>
#include <exception>
#include <string>
#include <vector>

#include "desktop/updates/updates.h"

namespace quenlor::desktop::updates {

namespace {

// The agent's own words for a connected phone and an open terminal: the
// phone knows about those, so they are not shown to it as reasons.
bool HiddenFromPhone(const std::string& reason) { return reason == "terminal" || reason == "peer"; }

}  // namespace

supervisor::DesktopUpdate Updates::DesktopUpdateStatus(const std::string& id) {
  // The answer line names the request's id itself (supervisor::AnswerLine).
  (void)id;
  supervisor::DesktopUpdate u;
  const PhoneCheck check = state_.phone_check.Get();
  u.checking = check.checking;
  u.checked_at = static_cast<int64_t>(check.checked_at);
  u.check_error = check.check_error;

  if (std::optional<UpdateStatus> st = Status()) {
    u.ready = st->version;
    u.notes = st->notes.value_or("");
  }

  // A repository install needs the helper for a downloaded update; whether
  // it runs without a password is worked out once.
  const bool has_ready = state_.ready.With([](const std::optional<ReadyUpdate>& r) { return r.has_value(); });
  const bool installed =
      state_.installed_version.With([](const std::optional<std::string>& v) { return v.has_value(); });
  const linux_helper::BundleType bundle = deps_.helper->bundle();
  if (has_ready && !installed &&
      (bundle == linux_helper::BundleType::kDeb || bundle == linux_helper::BundleType::kRpm)) {
    u.needs_password = !deps_.helper->Allowed();
  }

  if (std::optional<Outcome> last = ReadOutcome(ConfigDir())) {
    u.last_at = static_cast<int64_t>(last->at);
    u.last_from = last->from;
    u.last_to = last->to;
    u.last_outcome = last->outcome;
    u.last_error = last->error;
  }

  u.current = deps_.version;

  busy::Busy& b = *deps_.busy;
  if (b.Jobs() > 0) u.busy.push_back("desktop_task");
  if (b.SignInRunning()) u.busy.push_back("sign_in");
  if (deps_.agent_state && deps_.agent_state() == supervisor::State::kRunning) {
    if (std::optional<busy::Busy::AgentReport> report = b.FreshReport()) {
      for (const std::string& r : report->reasons) {
        if (!HiddenFromPhone(r)) u.busy.push_back(r);
      }
    }
  }

  u.restarting = state_.restarting.load();
  return u;
}

supervisor::DesktopUpdate Updates::HandleDesktopUpdate(const supervisor::IpcRequest& req) {
  if (req.action == "check") {
    const bool was_checking = state_.phone_check.With([](PhoneCheck& c) {
      const bool was = c.checking;
      c.checking = true;
      return was;
    });
    if (!was_checking) {
      // No thread, or the application is closing: the check never runs, so
      // it is not shown as running.
      bool started = false;
      try {
        started = Go([this] { PhoneCheckTask(); });
      } catch (const std::exception& e) {
        LogLine(std::string("phone check failed: ") + e.what());
      }
      if (!started) state_.phone_check.With([](PhoneCheck& c) { c.checking = false; });
    }
    return DesktopUpdateStatus(req.id);
  }

  if (req.action == "apply") {
    supervisor::DesktopUpdate s = DesktopUpdateStatus(req.id);
    if (s.restarting) return s;
    if (s.ready.empty()) {
      s.error = "no_update";
    } else if (s.needs_password) {
      s.error = "needs_password";
    } else if (!s.busy.empty() && !req.force) {
      s.error = "busy";
    } else {
      state_.restarting.store(true);
      LogLine("phone asked to update to " + s.ready);
      bool started = false;
      try {
        started = Go([this] { PhoneUpdateTask(); });
      } catch (const std::exception& e) {
        LogLine(std::string("phone update failed: ") + e.what());
      }
      if (!started) state_.restarting.store(false);
      s.restarting = started;
    }
    return s;
  }

  return DesktopUpdateStatus(req.id);
}

void Updates::PhoneCheckTask() {
  base::Result<std::optional<UpdateStatus>> found = CheckForUpdate(true);
  std::string error;
  if (!found) {
    error = found.error().message();
    LogLine("phone check failed: " + error);
  } else if (!*found) {
    LogLine("phone check: up to date");
  } else {
    LogLine("phone check: update " + (*found)->version + " ready");
  }
  const uint64_t at = NowMs();
  state_.phone_check.With([&](PhoneCheck& c) {
    c.checking = false;
    c.checked_at = at;
    c.check_error = std::move(error);
  });
}

void Updates::PhoneUpdateTask() {
  // The answer reaches the phone before the application goes away.
  if (!Pause(deps_.timings.phone_update_delay)) {
    state_.restarting.store(false);
    return;
  }
  base::Status installed = InstallUpdate(true);
  if (installed) return;  // the restart was asked for
  LogLine("phone update failed: " + installed.error().message());
  state_.restarting.store(false);
}

}  // namespace quenlor::desktop::updates
