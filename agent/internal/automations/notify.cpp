// Run notifications: a notify action's alert for one event, and the system
// alerts with which the engine warns about an automation.
#include "agent/internal/automations/engine.h"
#include "agent/internal/automations/limiter.h"
#include "agent/internal/automations/render.h"
#include "agent/internal/automations/text.h"

namespace quenlor::automations {

namespace {
constexpr size_t kTitleMax = 200;
constexpr size_t kBodyMax = 1000;
}  // namespace

ActionResult Engine::doNotify(const HandleOpts& o, const Automation& a, const Action& act, const Event& ev) {
  ActionResult r;
  r.Type = "notify";
  const std::string level = act.Level.empty() ? "info" : act.Level;
  if (!o.test && level != "critical" && inQuietHours(a.Lim.Quiet, now())) {
    r.Detail = "quiet hours";
    return r;
  }
  if (!deps_.Notify) {
    r.Detail = "push unavailable";
    return r;
  }

  std::string title = render(act.Title, a, ev);
  if (title.empty()) title = a.Name + ": " + ev.Summary;
  std::string body;
  if (!act.Body.empty()) {
    body = render(act.Body, a, ev);
  } else {
    body = ev.Text;
    // A custom title hides the summary, so the body carries it.
    if (body.empty() && !act.Title.empty()) body = ev.Summary;
  }

  Alert alert;
  alert.Title = clip(title, kTitleMax);
  alert.Body = clip(body, kBodyMax);
  alert.Level = level;
  alert.Link = render(act.Link, a, ev);
  alert.Source = a.Name;
  alert.AutomationID = a.ID;
  alert.EventID = ev.ID;
  alert.DedupeKey = "auto:" + a.ID + ":" + ev.ID;
  if (auto st = deps_.Notify(alert); !st) {
    r.Detail = st.error().message();
    return r;
  }
  r.OK = true;
  return r;
}

void Engine::pushSystem(const std::string& title, const std::string& body, const std::string& key,
                        const Automation& a) {
  if (!deps_.Notify) return;
  Alert alert;
  alert.Title = title;
  alert.Body = body;
  alert.Level = "info";
  alert.Source = a.Name;
  alert.AutomationID = a.ID;
  alert.DedupeKey = key;
  if (auto st = deps_.Notify(alert); !st) log_.Warn("system alert dropped", {{"err", st.error()}});
}

}  // namespace quenlor::automations
