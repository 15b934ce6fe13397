#include "agent/internal/automations/engine.h"

#include <utility>

#include "agent/internal/automations/approvals.h"
#include "agent/internal/automations/filter.h"
#include "agent/internal/automations/health.h"
#include "agent/internal/automations/limiter.h"
#include "agent/internal/automations/queue.h"
#include "agent/internal/automations/schedule.h"
#include "agent/internal/automations/store.h"
#include "agent/internal/automations/text.h"
#include "agent/internal/automations/validate.h"
#include "agent/internal/telemetry/guard.h"
#include "agent/internal/telemetry/telemetry.h"
#include "pkg/base/format.h"
#include "pkg/base/platform.h"
#include "pkg/base/strings.h"

namespace quenlor::automations {

const char* const errNotFound = "automation not found";
const char* const errNoChange = "no change";

namespace {

using namespace std::chrono_literals;

// Sources that the agent watches itself; mail and webhooks come relayed.
bool polled(const Automation& a) { return a.Src.Type != "email" && a.Src.Type != "webhook"; }

constexpr const char* kInvestigatePrompt =
    "The user asked you to investigate this event. Find the likely cause. Fix it only if the fix is clearly safe "
    "and in scope; otherwise report what you found and what you recommend.";

}  // namespace

std::string runnerSig(const Automation& a) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["N"] = a.Name;
  j["S"] = ToJSON(a.Src);
  return base::EncodeJSON(j);
}

Engine::Engine(Deps deps) : deps_(std::move(deps)), log_(deps_.Log.Component("automations")) {}

Engine::~Engine() { Close(); }

base::Result<std::shared_ptr<Engine>> Engine::New(Deps deps) {
  if (deps.Dir.empty()) return base::Fail("automations need a folder");
  if (deps.KeyDir.empty()) deps.KeyDir = deps.Dir;
  auto store = Store::Open(deps.Dir, deps.Log.Component("automations"));
  if (!store) return base::Fail(store.error());
  std::shared_ptr<Engine> e(new Engine(std::move(deps)));
  e->store_ = std::move(*store);
  e->lim_ = std::make_unique<Limiter>([clk = e->deps_.Clk] { return clk.Now(); });
  auto key = loadApprovalKey(e->deps_.KeyDir);
  bool created = false;
  if (!key) {
    e->log_.Warn("no approval key: changes made outside the app won't be detected", {{"err", key.error()}});
  } else {
    e->approvalKey_ = key->Key;
    created = key->Created;
  }
  verifyApprovals(*e->store_, e->approvalKey_, created, e->log_);
  e->loadWake();
  e->queued_ = loadQueues(*e->lim_, e->deps_.Dir, e->log_);
  e->loadInbound();
  return e;
}

void Engine::Start(const base::Stop& stop) {
  {
    std::lock_guard lock(mu_);
    if (ctx_ || closing_) return;
    // The engine's own stop: raised with the daemon's, and by Close.
    ctx_ = stop.Child();
    // When it ends, pending drains go with it (the sources end by themselves).
    ctxSub_ = ctx_->OnRaise([this] {
      std::lock_guard lock(mu_);
      for (auto& [id, h] : drains_) timers_.Cancel(h);
    });
  }
  reconcile();
  std::vector<std::string> queued;
  {
    std::lock_guard lock(mu_);
    queued.swap(queued_);
  }
  for (const auto& id : queued) scheduleDrain(id, now());
  startInbox();
}

void Engine::Close() {
  std::optional<base::Stop> ctx;
  {
    std::lock_guard lock(mu_);
    closing_ = true;
    ctx = ctx_;
  }
  if (ctx) ctx->Raise();
  {
    std::lock_guard lock(mu_);
    for (auto& [id, r] : runners_) r.stop.Raise();
    runners_.clear();
    for (auto& [id, h] : drains_) timers_.Cancel(h);
  }
  sources_.JoinAll();
  timers_.Close();
  ctxSub_.Reset();
  flushUsage();
}

void Engine::WaitSources() { sources_.JoinAll(); }

std::shared_ptr<std::mutex> Engine::lockFor(const std::string& id) {
  std::lock_guard lock(mu_);
  auto& m = locks_[id];
  if (!m) m = std::make_shared<std::mutex>();
  return m;
}

std::optional<Automation> Engine::get(const std::string& id) { return store_->Get(id); }

void Engine::updateAutomation(const std::string& id, const std::function<void(Automation&)>& change) {
  bool missing = false;
  auto st = store_->Update([&](File& f) -> base::Status {
    for (auto& a : f.Automations) {
      if (a.ID == id) {
        change(a);
        return base::Ok();
      }
    }
    missing = true;
    return base::Fail(errNotFound);
  });
  if (!st && !missing) log_.Warn("save automation state failed", {{"id", id}, {"err", st.error()}});
}

void Engine::setStatus(const std::string& id, const std::string& status, const std::string& text) {
  updateAutomation(id, [&](Automation& a) {
    a.St.Status = status;
    a.St.Error = text;
  });
}

void Engine::reconcile() {
  File snap = store_->Snapshot();
  base::Stop ctx;
  {
    std::lock_guard lock(mu_);
    if (!ctx_) return;
    ctx = *ctx_;
  }
  if (ctx.Raised()) return;
  std::map<std::string, const Automation*> wanted;
  for (const auto& a : snap.Automations) {
    const std::string want = a.Enabled ? "watching" : "disabled";
    if (a.St.Status != want && !(a.Enabled && a.St.Status == "error")) setStatus(a.ID, want, "");
    if (a.Enabled && polled(a)) wanted[a.ID] = &a;
  }
  std::lock_guard lock(mu_);
  for (auto it = runners_.begin(); it != runners_.end();) {
    auto w = wanted.find(it->first);
    if (w == wanted.end() || runnerSig(*w->second) != it->second.sig) {
      it->second.stop.Raise();
      it = runners_.erase(it);
    } else {
      ++it;
    }
  }
  for (const auto& [id, a] : wanted) {
    if (runners_.count(id)) continue;
    base::Stop stop = ctx.Child();
    runners_[id] = Runner{stop, runnerSig(*a)};
    // The task holds the engine until it ends; the engine may end on this
    // task, whose join it then leaves out.
    sources_.Go([self = shared_from_this(), stop, copy = *a]() mutable {
      base::SetThreadName("auto-source");
      telemetry::Recover("automations.supervise", [&] { self->supervise(stop, copy); });
      self.reset();
    });
  }
}

void Engine::supervise(const base::Stop& stop, Automation a) {
  const base::Logger log = log_.With("automation", a.ID).With("source", a.Src.Type);
  auto backoff = 1s;
  while (!stop.Raised()) {
    const auto began = std::chrono::steady_clock::now();
    auto st = runSource(stop, a);
    if (stop.Raised()) return;
    const std::string msg = st ? "source stopped" : st.error().message();
    log.Warn("automation source stopped; restarting", {{"err", msg}, {"in", backoff}});
    setStatus(a.ID, "error", msg);
    auto wait = backoff;
    if (std::chrono::steady_clock::now() - began > 120s) wait = 1s;
    if (!deps_.Clk.Sleep(stop, wait)) return;
    setStatus(a.ID, "watching", "");
    backoff = std::min<std::chrono::seconds>(wait * 2, 300s);
  }
}

base::Status Engine::runSource(const base::Stop& stop, const Automation& a) {
  const std::string& type = a.Src.Type;
  EmitFunc emitFn = [this, id = a.ID](Event ev) { emit(id, std::move(ev)); };
  if (type == "schedule") return runScheduleSource(stop, a);
  if (type == "http" || type == "tcp") {
    const auto every = everyOr(a.Src.EverySec, 60);
    auto clock = newCheckClock(every, a, [this, id = a.ID](int64_t ms) {
      updateAutomation(id, [&](Automation& x) { x.St.LastCheckAt = ms; });
    });
    Source src = a.Src;
    std::function<base::Result<std::string>(const base::Stop&)> check;
    if (type == "tcp") check = [src](const base::Stop& s) { return checkTCP(s, src); };
    else check = [src](const base::Stop& s) { return checkHTTP(s, src); };
    return runHealth(stop, a, every, clock ? &*clock : nullptr, check, emitFn, deps_.Clk);
  }
  if (type == "log") return runLogTail(stop, a, emitFn);
  if (type == "script") return runScriptSource(stop, a, emitFn);
  if (type == "command") return runCommandSource(stop, a, emitFn);
  if (type == "process") return runProcess(stop, a, emitFn);
  if (type == "imap") return runIMAP(stop, a, emitFn);
  stop.Wait();
  return base::Ok();
}

base::Status Engine::runScheduleSource(const base::Stop& stop, const Automation& a) {
  Time last{};
  if (a.St.LastFireAt > 0) {
    last = FromUnixMs(a.St.LastFireAt);
  } else if (a.Src.Cron.empty()) {
    if (a.St.ScheduleFrom > 0) {
      last = FromUnixMs(a.St.ScheduleFrom);
    } else {
      last = now();
      const int64_t ms = UnixMs(last);
      updateAutomation(a.ID, [&](Automation& x) {
        if (x.St.ScheduleFrom == 0) x.St.ScheduleFrom = ms;
      });
    }
  }
  return runSchedule(
      stop, a.Src, last, deps_.Clk,
      [this, id = a.ID](Time fire) {
        const int64_t ms = UnixMs(fire);
        updateAutomation(id, [&](Automation& x) { x.St.LastFireAt = ms; });
      },
      [this, id = a.ID](Event ev) { emit(id, std::move(ev)); });
}

void Engine::emit(const std::string& id, Event ev) {
  auto a = get(id);
  if (!a) return;
  if (ev.ID.empty()) ev.ID = newEventID();
  ev.AutomationID = id;
  if (ev.Source.empty()) ev.Source = a->Src.Type;
  if (ev.At == 0) ev.At = UnixMs(now());
  ev.Untrusted = ev.Untrusted || untrustedSource(a->Src.Type);
  if (ev.Kind == "down" || ev.Kind == "recovered") {
    const bool down = ev.Kind == "down";
    const int64_t at = ev.At;
    updateAutomation(id, [&](Automation& x) {
      x.St.Down = down;
      x.St.DownSince = down ? at : 0;
    });
  }
  (void)HandleEvent(id, std::move(ev));
}

automations::Run Engine::HandleEvent(const std::string& id, Event ev, const HandleOpts& o) {
  auto held = lockFor(id);
  std::lock_guard lock(*held);
  auto a = get(id);
  const Time start = now();
  automations::Run run;
  run.ID = ev.ID;
  run.AutomationID = id;
  run.At = UnixMs(start);
  run.Summary = ev.Summary;
  run.Source = ev.Source;
  run.Test = o.test;
  run.Ev = ev;
  if (ev.Source == "email" || ev.Source == "imap")
    run.From = base::ToLower(base::TrimSpace(fieldString(eventData(ev), "from")));
  if (!a) {
    run.Outcome = "error";
    run.Actions.push_back({"lookup", false, errNotFound, ""});
    return run;
  }
  if (!a->Enabled && !o.test && !o.investigate) {
    run.Outcome = "filtered";
    run.Actions.push_back({"filter", false, "automation is disabled", ""});
    return run;
  }
  if (run.At - a->St.LastEventAt > 30000) {
    const int64_t at = run.At;
    updateAutomation(id, [&](Automation& x) { x.St.LastEventAt = at; });
  }
  if (!o.investigate && !o.drain && !o.skipFilter) {
    FilterVerdict v = MatchFilter(a->Filt, ev);
    if (!v.pass) {
      run.Outcome = "filtered";
      run.Actions.push_back({"filter", false, v.reason, ""});
      record(run);
      return run;
    }
  }
  if (!o.test && !o.investigate && a->MutedUntil > UnixSec(start)) {
    run.Outcome = "muted";
    record(run);
    return run;
  }
  bool notified = false;
  if (!o.investigate && !o.drain) {
    for (const auto& act : a->Actions) {
      if (act.Type != "notify") continue;
      ActionResult r = doNotify(o, *a, act, ev);
      notified = notified || r.OK;
      run.Actions.push_back(std::move(r));
    }
  }
  std::string aiOutcome;
  const Action* llm = llmAction(*a);
  if (llm || o.investigate) {
    Action act;
    if (llm) {
      act = *llm;
    } else {
      act.Type = "run_llm";
      act.Runtime = "claude";
      act.Perms = Permissions{"ask", {}, false};
    }
    if (o.investigate && base::TrimSpace(act.Prompt).empty()) act.Prompt = kInvestigatePrompt;
    auto [result, outcome] = runLLM(o, *a, act, ev);
    run.Actions.push_back(std::move(result));
    aiOutcome = std::move(outcome);
  }
  if (!aiOutcome.empty()) run.Outcome = aiOutcome;
  else if (notified) run.Outcome = "notified";
  else if (!run.Actions.empty() && run.Actions[0].Detail == "quiet hours") run.Outcome = "muted";
  else run.Outcome = "error";
  record(run);
  if (run.Outcome != "queued" && run.Outcome != "muted") {
    auto active = std::chrono::duration_cast<std::chrono::milliseconds>(now() - start);
    if (!o.test) {
      if (inWake(id)) active = 0ms;
      else countedSinceBoot(id, active);
    }
    addUsage(id, 1, active);
  }
  telemetry::Props props{{"trigger", a->Src.Type},
                         {"outcome", run.Outcome},
                         {"test", o.test},
                         {"investigate", o.investigate}};
  if (deps_.Track) deps_.Track("automation_run", std::move(props));
  else telemetry::Track("automation_run", std::move(props));
  return run;
}

void Engine::record(const automations::Run& run) {
  if (auto st = store_->AppendRun(run); !st) log_.Warn("append run history failed", {{"err", st.error()}});
  if (deps_.Changed) deps_.Changed();
}

// Usage counters change with every handled event; writing the whole
// automations file for each would make an event cost as much as the number
// of automations. An automation's first count is written at once, later
// ones at most every 30 seconds (the rest at Close), each in its own month.
void Engine::addUsage(const std::string& id, int64_t runs, std::chrono::milliseconds active) {
  if (runs == 0 && active == 0ms) return;
  const Time t = now();
  std::vector<UsageDelta> due;
  {
    std::lock_guard lock(usageMu_);
    PendingUsage& p = usage_[id];
    p.deltas.push_back({t, runs, active});
    if (!p.written || t - p.lastWrite >= 30s || t < p.lastWrite) {
      due.swap(p.deltas);
      p.written = true;
      p.lastWrite = t;
    }
  }
  writeUsage(id, due);
}

void Engine::writeUsage(const std::string& id, const std::vector<UsageDelta>& deltas) {
  if (deltas.empty()) return;
  updateAutomation(id, [&](Automation& a) {
    if (!a.St.Use) a.St.Use = Usage{};
    for (const auto& d : deltas) automations::addUsage(*a.St.Use, d.at, d.runs, d.active);
  });
}

void Engine::flushUsage() {
  std::map<std::string, std::vector<UsageDelta>> due;
  {
    std::lock_guard lock(usageMu_);
    for (auto& [id, p] : usage_)
      if (!p.deltas.empty()) due[id].swap(p.deltas);
  }
  for (const auto& [id, d] : due) writeUsage(id, d);
}

void Engine::turnStarted(const std::string& id) {
  std::lock_guard lock(mu_);
  turnStart_[id] = now();
}

void Engine::turnEnded(const std::string& id) {
  Time began{};
  {
    std::lock_guard lock(mu_);
    auto it = turnStart_.find(id);
    if (it == turnStart_.end()) return;
    began = it->second;
    turnStart_.erase(it);
  }
  if (inWake(id)) return;
  auto active = std::chrono::duration_cast<std::chrono::milliseconds>(now() - began);
  countedSinceBoot(id, active);
  addUsage(id, 0, active);
}


}  // namespace quenlor::automations
