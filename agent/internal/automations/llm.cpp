// Assistant runs: an automation's run_llm action started in its standing
// chat within its limits, the events parked in its queue while it may not
// start, the drain that replays them (alone, or together when the
// automation may use helpers), and the alert about a run that seems stuck.
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <optional>

#include "agent/internal/automations/engine.h"
#include "agent/internal/automations/limiter.h"
#include "agent/internal/automations/message.h"
#include "agent/internal/automations/queue.h"
#include "pkg/base/file.h"
#include "pkg/base/format.h"
#include "pkg/base/strings.h"

namespace quenlor::automations {

namespace {

using namespace std::chrono_literals;

constexpr auto kMinDrainDelay = 1s;

// Nonzero while this thread is inside a starter's StartTriggeredTurn, and so
// holds the lock of the automation whose turn it starts.
thread_local int insideStarter = 0;

// How one turn's OnFinish meets the answer of the starter that started it:
// a turn that ends before its start is booked (a starter that finishes at
// once, or calls OnFinish before it answers) has its end handled after the
// booking, and only the first call of a started turn counts.
struct TurnEnd {
  std::mutex mu;
  bool answered = false;
  bool started = false;
  bool done = false;
  std::optional<std::string> early;  // the resume id of an end that came before the answer
};

std::string localHHMM(Time t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[8];
  std::strftime(buf, sizeof buf, "%H:%M", &tm);
  return buf;
}

}  // namespace

std::pair<ActionResult, std::string> Engine::runLLM(const HandleOpts& o, const Automation& a, const Action& act,
                                                    const Event& ev) {
  ActionResult r;
  r.Type = "run_llm";
  if (!deps_.Starter) {
    r.Detail = "AI runs are not available on this agent";
    return {r, "error"};
  }
  if (a.Project.empty()) {
    r.Detail = "the automation has no project to run in";
    return {r, "error"};
  }
  if (o.test || o.investigate || o.drain) return startTurn(o, a, act, ev);
  auto adm = lim_->admit(a.ID, a.Lim);
  if (!adm.queue) return startTurn(o, a, act, ev);
  return queueEvent(o, a, act, ev, adm.retry, adm.first);
}

std::pair<ActionResult, std::string> Engine::queueEvent(const HandleOpts& o, const Automation& a, const Action&,
                                                        const Event& ev, Time retry, bool first) {
  ActionResult r;
  r.Type = "run_llm";
  auto q = enqueue(*lim_, deps_.Dir, a.ID, ev, o.test, o.investigate);
  if (!q) {
    r.Detail = "couldn't save the event to the queue: " + q.error().message();
    return {r, "error"};
  }
  if (q->full) {
    r.Detail = base::Format("queue full (%d waiting): this event was not run", q->length);
    if (q->firstFull) {
      pushSystem("⚡ " + a.Name + ": queue full",
                 base::Format("%d events are already waiting, so new ones are recorded but won't get an AI run "
                              "until the queue shrinks.",
                              q->length),
                 "auto:qfull:" + a.ID, a);
    }
    return {r, "capped"};
  }
  if (retry != Time{}) {
    scheduleDrain(a.ID, retry);
    r.Detail = base::Format("queued (%d waiting)", q->length);
    if (first && retry - now() > 1s) {
      pushSystem("⚡ " + a.Name + ": cooling down",
                 base::Format("More events arrived than the automation's limits allow. They're queued and will run "
                              "one at a time, the next at %s.",
                              localHHMM(retry)),
                 "auto:cap:" + a.ID, a);
    }
    return {r, "queued"};
  }
  r.Detail = base::Format("queued (%d waiting): the automation's run is still going", q->length);
  checkStuck(a.ID);
  return {r, "queued"};
}

std::pair<ActionResult, std::string> Engine::startTurn(const HandleOpts& o, const Automation& a, const Action& act,
                                                       const Event& ev) {
  ActionResult r;
  r.Type = "run_llm";
  const std::string id = a.ID;
  const std::string runtime = act.Runtime.empty() ? "claude" : act.Runtime;

  TurnSpec spec;
  spec.AutomationID = id;
  spec.ChatID = "auto-" + id;
  spec.ChatTitle = a.Name;
  spec.Cwd = a.Project;
  spec.Provider = runtime;
  if (a.Chat.Provider.empty() || a.Chat.Provider == runtime) spec.Resume = a.Chat.Resume;
  spec.Message = buildTurnMessage(act.Prompt, o.drain, o.behind, o.batch, a, ev);
  spec.Model = act.Model;
  if (act.Perms) {
    spec.Perms = *act.Perms;
  } else {
    spec.Perms.Mode = "ask";
  }
  spec.Helpers = a.Lim.Helpers;

  auto end = std::make_shared<TurnEnd>();
  std::weak_ptr<Engine> weak = weak_from_this();
  spec.OnFinish = [weak, id, runtime, end](const std::string& resume) {
    {
      std::lock_guard g(end->mu);
      if (end->done || end->early) return;
      if (!end->answered) {
        end->early = resume;
        return;
      }
      end->done = true;
      if (!end->started) return;  // a turn that never started has no end to handle
    }
    auto e = weak.lock();
    if (!e) return;
    if (insideStarter > 0) {
      // This thread holds an automation's lock (the starter called back
      // while starting a turn): the drain would wait on it forever.
      e->timers_.After(0s, [weak, id, runtime, resume] {
        if (auto e = weak.lock()) e->turnFinished(id, runtime, resume);
      });
      return;
    }
    e->turnFinished(id, runtime, resume);
  };

  TurnResult res;
  {
    struct Inside {
      Inside() { ++insideStarter; }
      ~Inside() { --insideStarter; }
    } inside;
    res = deps_.Starter->StartTriggeredTurn(std::move(spec));
  }

  std::pair<ActionResult, std::string> out;
  if (res.Busy) {
    scheduleDrain(id, now() + deps_.BusyRetry);
    if (!o.drain) {
      auto q = enqueue(*lim_, deps_.Dir, id, ev, o.test, o.investigate);
      if (!q || q->full) {
        r.Detail = base::Format("the automation's chat is busy and the event couldn't be queued (%d waiting)",
                                q ? q->length : lim_->queued(id));
        out = {r, "error"};
      }
    }
    if (out.second.empty()) {
      r.Detail = "queued: the automation's chat is busy";
      out = {r, "queued"};
    }
  } else if (res.Started) {
    const Time start = now();
    lim_->start(id);
    turnStarted(id);
    timers_.After(stuckAfter, [weak, id] {
      if (auto e = weak.lock()) e->checkStuck(id);
    });
    updateAutomation(id, [&](Automation& x) {
      x.St.LastRunAt = UnixMs(start);
      if (x.Chat.ChatID.empty() || x.Chat.Provider != runtime) {
        x.Chat = ChatState{};
        x.Chat.ChatID = "auto-" + id;
        x.Chat.Provider = runtime;
        x.Chat.CreatedAt = UnixSec(start);
      }
      x.Chat.WorktreePath = res.WorktreePath;
      x.Chat.Branch = res.Branch;
    });
    r.OK = true;
    r.ChatSession = res.Session;
    r.Detail = std::string(base::TrimSpace(res.Reason));
    out = {r, "ran"};
  } else {
    r.Detail = res.Reason;
    out = {r, "error"};
  }

  // The start is booked: an end that came in before it is handled now, on a
  // task of its own, as this one holds the automation's lock.
  std::optional<std::string> early;
  {
    std::lock_guard g(end->mu);
    end->answered = true;
    end->started = res.Started && !res.Busy;
    if (end->early) {
      end->done = true;
      if (end->started) early = std::move(end->early);
    }
  }
  if (early) {
    timers_.After(0s, [weak, id, runtime, resume = std::move(*early)] {
      if (auto e = weak.lock()) e->turnFinished(id, runtime, resume);
    });
  }
  return out;
}

void Engine::turnFinished(const std::string& id, const std::string& runtime, const std::string& resume) {
  lim_->finish(id);
  turnEnded(id);
  if (!resume.empty()) {
    updateAutomation(id, [&](Automation& x) {
      // A turn of a runtime the action no longer uses leaves the new chat alone.
      if (!x.Chat.Provider.empty() && x.Chat.Provider != runtime) return;
      x.Chat.Resume = resume;
      x.Chat.Provider = runtime;
      if (x.Chat.ChatID.empty()) x.Chat.ChatID = "auto-" + id;
    });
  }
  drainPending(id);
}

void Engine::scheduleDrain(const std::string& id, Time at) {
  auto d = std::chrono::duration_cast<std::chrono::nanoseconds>(at - now());
  if (d < kMinDrainDelay) d = kMinDrainDelay;
  std::weak_ptr<Engine> weak = weak_from_this();
  std::lock_guard g(mu_);
  if (auto it = drains_.find(id); it != drains_.end()) timers_.Cancel(it->second);
  drains_[id] = timers_.After(d, [weak, id] {
    if (auto e = weak.lock()) e->drainPending(id);
  });
}

void Engine::drainPending(const std::string& id) {
  for (;;) {
    {
      // Once the engine stops, a turn's end no longer starts the next one.
      std::lock_guard g(mu_);
      if (closing_ || (ctx_ && ctx_->Raised())) return;
    }
    auto lock = lockFor(id);
    std::unique_lock held(*lock);
    auto a = get(id);
    if (!a || !a->Enabled) {
      dropQueue(id);
      return;
    }
    auto peek = lim_->peek(id, a->Lim);
    held.unlock();
    if (!peek.ok) {
      if (peek.retry != Time{}) scheduleDrain(id, peek.retry);
      return;
    }

    std::vector<QueuedEvent> batch;
    if (a->Lim.Helpers >= 1 && !peek.head.Test && !peek.head.Investigate)
      batch = lim_->following(id, static_cast<int>(BatchMax) - 1);
    HandleOpts o;
    o.test = peek.head.Test;
    o.investigate = peek.head.Investigate;
    o.drain = true;
    o.behind = peek.behind - batch.size();
    for (const auto& q : batch) o.batch.push_back(q.Ev);
    automations::Run run = HandleEvent(id, peek.head.Ev, o);
    if (run.Outcome == "queued") {
      lim_->releaseN(id, 0);
      return;
    }
    if (run.Outcome != "ran") batch.clear();

    auto remove = [&](const std::string& file) {
      if (::unlink(file.c_str()) != 0 && errno != ENOENT)
        log_.Warn("delete queued automation event failed",
                  {{"file", file}, {"err", base::PathError("remove", file, errno)}});
    };
    remove(peek.head.File);
    for (const auto& q : batch) remove(q.File);

    std::string session;
    for (const auto& res : run.Actions) {
      if (!res.ChatSession.empty()) {
        session = res.ChatSession;
        break;
      }
    }
    for (const auto& q : batch) {
      automations::Run r;
      r.ID = q.Ev.ID;
      r.AutomationID = id;
      r.At = UnixMs(now());
      r.Summary = q.Ev.Summary;
      r.Source = q.Ev.Source;
      r.Outcome = "ran";
      r.Ev = q.Ev;
      ActionResult res;
      res.Type = "run_llm";
      res.OK = true;
      res.ChatSession = session;
      res.Detail = base::Format("handled in one run with %d other queued events", batch.size());
      r.Actions.push_back(std::move(res));
      record(r);
    }
    lim_->releaseN(id, static_cast<int>(1 + batch.size()));
  }
}

void Engine::checkStuck(const std::string& id) {
  auto s = lim_->stuck(id, stuckAfter);
  if (!s.ok) return;
  auto a = get(id);
  if (!a) return;
  const std::string waiting =
      s.waiting == 1 ? std::string("1 event is waiting") : base::Format("%d events are waiting", s.waiting);
  const int64_t minutes = std::chrono::duration_cast<std::chrono::minutes>(s.age).count();
  const Action* act = llmAction(*a);
  const bool asks = !act || !act->Perms || act->Perms->Mode.empty() || act->Perms->Mode == "ask";
  std::string title, body;
  if (asks) {
    title = "⚡ " + a->Name + ": waiting for you?";
    body = base::Format(
        "Its run started %d min ago and is probably waiting for your approval in its chat. %s behind it; they'll "
        "run one at a time once it finishes.",
        minutes, waiting);
  } else {
    title = "⚡ " + a->Name + ": still running";
    body = base::Format(
        "Its run started %d min ago and hasn't finished. %s behind it; they'll run one at a time once it does.",
        minutes, waiting);
  }
  pushSystem(title, body, base::Format("auto:stuck:%s:%d", id, UnixSec(s.since)), *a);
}

void Engine::dropQueue(const std::string& id) { automations::dropQueue(*lim_, deps_.Dir, id, log_); }

}  // namespace quenlor::automations
