// The automation operations: the request interface of the engine. The apps
// reach every op through Call; the coding assistants reach a few through
// CallTool, and may change automations only within the approval and
// narrowing rules. Every change goes through one store update.
#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <thread>
#include <utility>

#include "agent/internal/automations/approvals.h"
#include "agent/internal/automations/engine.h"
#include "agent/internal/automations/message.h"
#include "agent/internal/automations/narrow.h"
#include "agent/internal/automations/store.h"
#include "agent/internal/automations/templates.h"
#include "agent/internal/automations/validate.h"
#include "pkg/base/format.h"
#include "pkg/base/json.h"
#include "pkg/base/platform.h"
#include "pkg/base/process.h"
#include "pkg/base/strings.h"
#include "pkg/base/url.h"

namespace quenlor::automations {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using namespace std::chrono_literals;

constexpr std::array<std::string_view, 10> kChatOps = {"get",   "list",    "mute",     "alerts",    "enable",
                                                       "upsert", "history", "unsorted", "templates", "detect_provider"};

constexpr const char* kStale = "this automation changed since you saw it; review it again";

// The body of one request: a JSON object read once; every op takes the keys
// it needs, and a key that is missing or of another type reads as zero.
class Body {
 public:
  static base::Result<Body> Parse(std::string_view text) {
    Body b;
    if (base::TrimSpace(text).empty()) return b;
    auto j = base::ParseJSON(text);
    if (!j) return base::Fail(j.error().Wrap("bad request"));
    if (j->is_null()) return b;
    if (!j->is_object()) return base::Fail("bad request: the body must be a JSON object");
    b.j_ = std::move(*j);
    return b;
  }

  std::string str(const char* key) const {
    const json* m = member(key);
    return m && m->is_string() ? m->get<std::string>() : std::string();
  }
  bool boolean(const char* key) const {
    const json* m = member(key);
    return m && m->is_boolean() && m->get<bool>();
  }
  /// A number with its fraction dropped.
  int64_t num(const char* key) const {
    const json* m = member(key);
    if (!m || !m->is_number()) return 0;
    if (m->is_number_unsigned()) {
      const auto u = m->get<uint64_t>();
      return u > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(u);
    }
    if (m->is_number_integer()) return m->get<int64_t>();
    const double d = std::trunc(m->get<double>());
    if (!(d > -9.2e18)) return d != d ? 0 : INT64_MIN;
    if (d > 9.2e18) return INT64_MAX;
    return static_cast<int64_t>(d);
  }
  /// The member's value when it is there and not null.
  const json* member(const char* key) const {
    if (!j_.is_object()) return nullptr;
    auto it = j_.find(key);
    if (it == j_.end() || it->is_null()) return nullptr;
    return &*it;
  }

 private:
  json j_ = json::object();
};

std::string answer(const ordered_json& j) { return base::EncodeJSON(j); }

ordered_json automationAnswer(const Automation& a, bool withFingerprint) {
  ordered_json o = ordered_json::object();
  o["automation"] = ToJSON(a);
  if (withFingerprint) o["fingerprint"] = Fingerprint(a);
  return o;
}

// An event handed to an assistant is data in a fence that its content can't
// close, marked untrusted when it came from outside, as in a run's message.
ordered_json framedEvent(const Event& ev) {
  std::string block;
  writeEventBlock(block, singleEventCap, ev);
  return block;
}

ordered_json runForCaller(Run r, bool chat) {
  if (!r.Ev) return ToJSON(r);
  std::optional<Event> ev = std::move(r.Ev);
  r.Ev.reset();
  r.HasEvent = true;
  ordered_json o = ToJSON(r);
  if (chat) o["eventData"] = framedEvent(*ev);
  return o;
}

ordered_json unsortedForCaller(const UnsortedItem& item, bool chat) {
  if (!chat) return ToJSON(item);
  ordered_json o = ordered_json::object();
  o["eventData"] = framedEvent(item.Ev);
  o["kind"] = item.Kind;
  if (!item.Link.empty()) o["link"] = item.Link;
  if (!item.Code.empty()) o["code"] = item.Code;
  return o;
}

// The accepted form of an address to open: http or https with a host.
base::Result<std::string> checkOpenURL(const std::string& text) {
  auto u = base::ParseURL(text);
  if (!u || (u->scheme != "http" && u->scheme != "https") || u->Host().empty())
    return base::Fail("only http(s) URLs can be opened");
  return u->String();
}

int64_t historyLimit(int64_t n) { return n < 1 ? 50 : std::min<int64_t>(n, 500); }

}  // namespace

// The handlers of one request, with the two facts that travel with it:
// whether it came from a chat and, for a chat, the calling automation.
class Engine::Ops {
 public:
  Ops(Engine& e, const Body& b, bool chat, std::string caller)
      : e_(e), b_(b), chat_(chat), caller_(std::move(caller)), key_(e.approvalKey_) {}

  base::Result<std::string> serve(std::string_view op) {
    if (op == "get") return get();
    if (op == "list") return list();
    if (op == "mute") return mute();
    if (op == "enable") return enable();
    if (op == "upsert") return upsert();
    if (op == "history") return runs(false);
    if (op == "alerts") return runs(true);
    if (op == "unsorted") return unsorted();
    if (op == "templates") return templates();
    if (op == "detect_provider") return detectProvider();
    if (op == "test") return test();
    if (op == "investigate") return investigate();
    if (op == "event") return event();
    if (op == "revert") return revertOp();
    if (op == "approve") return approve();
    if (op == "delete") return remove();
    if (op == "open_url") return openURL();
    if (op == "imap_test") return imapTest();
    if (op == "settings_get") return settingsGet();
    if (op == "settings_set") return settingsSet();
    if (op == "unsorted_assign") return unsortedAssign();
    if (op == "unsorted_dismiss") return unsortedDismiss();
    return base::Fail(base::Format("unknown op %q", op));
  }

 private:
  using Change = std::function<base::Status(Automation&)>;

  // Applies the change to the stored automation in one store update and
  // answers the changed record; a failed change saves nothing.
  base::Result<Automation> mutate(const std::string& id, const Change& change) {
    Automation out;
    auto st = e_.store_->Update([&](File& f) -> base::Status {
      for (auto& a : f.Automations) {
        if (a.ID != id) continue;
        if (auto c = change(a); !c) return c;
        out = a;
        return base::Ok();
      }
      return base::Fail(errNotFound);
    });
    if (!st) return base::Fail(st.error());
    changed();
    return out;
  }

  // Restarts what changed, sends the routes and tells the clients.
  void changed() {
    e_.reconcile();
    e_.SendRoutes();
    if (e_.deps_.Changed) e_.deps_.Changed();
  }

  void recordSelfEdit(const SelfEdit& edit, const std::string& id) {
    automations::Run run;
    run.ID = newEventID();
    run.AutomationID = id;
    run.At = UnixMs(e_.now());
    std::string_view field = edit.Field;
    if (base::HasPrefix(field, "filter.")) field.remove_prefix(7);
    run.Summary = "The automation's chat changed " + std::string(field);
    run.Source = "selfEdit";
    run.Outcome = "selfEdit";
    run.Edit = edit;
    e_.record(run);
  }

  // Whether the stored record is as the user last saw and allowed it: signed
  // with the key, or (without a key, when nothing can be signed) not waiting.
  bool reviewed(const Automation& a) const {
    return approved(key_, a) || (key_.empty() && !a.NeedsApproval);
  }

  void sign(Automation& a) const {
    a.NeedsApproval = false;
    a.Previous.reset();
    a.Approval = signature(key_, a);
  }

  base::Result<std::string> get() {
    auto a = e_.store_->Get(b_.str("id"));
    if (!a) return base::Fail(errNotFound);
    return answer(automationAnswer(*a, true));
  }

  base::Result<std::string> list() {
    File f = e_.store_->Snapshot();
    ordered_json all = ordered_json::array();
    ordered_json prints = ordered_json::object();
    for (const auto& a : f.Automations) {
      all.push_back(ToJSON(a));
      if (a.NeedsApproval) prints[a.ID] = Fingerprint(a);
    }
    ordered_json o = ordered_json::object();
    o["automations"] = std::move(all);
    o["fingerprints"] = std::move(prints);
    o["settings"] = ToJSON(f.Set);
    return answer(o);
  }

  base::Result<std::string> mute() {
    const std::string id = b_.str("id");
    if (chat_ && id != caller_) return base::Fail("a chat may only mute its own automation");
    const int64_t minutes = b_.num("minutes");
    const int64_t until = minutes > 0 ? UnixSec(e_.now()) + std::min<int64_t>(minutes, INT64_MAX / 120) * 60 : 0;
    std::optional<SelfEdit> edit;
    auto a = mutate(id, [&](Automation& x) -> base::Status {
      if (chat_) {
        if (until < x.MutedUntil) return base::Fail("a chat may only extend a mute");
        edit = SelfEdit{"mutedUntil", x.MutedUntil, until};
      }
      x.MutedUntil = until;
      return base::Ok();
    });
    if (!a) return base::Fail(a.error());
    if (edit) recordSelfEdit(*edit, id);
    return answer(automationAnswer(*a, false));
  }

  // Turning an automation on or off. A signature is only ever renewed for a
  // record the user has already allowed: an app "enable" of a record that
  // waits for approval needs the fingerprint the user reviewed (as
  // "approve" does), and turning such a record off leaves it unsigned.
  base::Result<std::string> enable() {
    const std::string id = b_.str("id");
    const bool want = b_.boolean("enabled");
    if (chat_ && (want || id != caller_))
      return base::Fail(
          "only the user can turn automations on (in the Quenlor app); a chat may only turn its own automation off");
    const std::string fingerprint = b_.str("fingerprint");
    std::optional<SelfEdit> edit;
    auto a = mutate(id, [&](Automation& x) -> base::Status {
      const bool wasApproved = approved(key_, x);
      bool signIt = chat_ ? wasApproved : reviewed(x);
      if (!chat_ && want && !signIt) {
        if (fingerprint.empty())
          return base::Fail("this automation is waiting for your approval; review it and approve it first");
        if (fingerprint != Fingerprint(x)) return base::Fail(kStale);
        signIt = true;
      }
      if (chat_ && x.Enabled) edit = SelfEdit{"enabled", true, false};
      x.Enabled = want;
      if (signIt) sign(x);
      return base::Ok();
    });
    if (!a) return base::Fail(a.error());
    if (edit) recordSelfEdit(*edit, id);
    return answer(automationAnswer(*a, false));
  }

  base::Result<std::string> approve() {
    const std::string fingerprint = b_.str("fingerprint");
    auto a = mutate(b_.str("id"), [&](Automation& x) -> base::Status {
      if (fingerprint.empty() || fingerprint != Fingerprint(x)) return base::Fail(kStale);
      x.Enabled = true;
      sign(x);
      return base::Ok();
    });
    if (!a) return base::Fail(a.error());
    return answer(automationAnswer(*a, false));
  }

  base::Result<std::string> revertOp() {
    const std::string id = b_.str("id");
    auto a = mutate(id, [&](Automation& x) { return revert(key_, x); });
    if (!a) return base::Fail(a.error());
    if (!a->Enabled) e_.dropQueue(id);
    return answer(automationAnswer(*a, false));
  }

  base::Result<std::string> remove() {
    const std::string id = b_.str("id");
    auto st = e_.store_->Update([&](File& f) -> base::Status {
      auto it = std::find_if(f.Automations.begin(), f.Automations.end(),
                             [&](const Automation& a) { return a.ID == id; });
      if (it == f.Automations.end()) return base::Fail(errNotFound);
      f.Automations.erase(it);
      return base::Ok();
    });
    if (!st) return base::Fail(st.error());
    e_.dropQueue(id);
    changed();
    return std::string("{}");
  }

  base::Result<std::string> upsert() {
    const json* raw = b_.member("automation");
    if (!raw) return base::Fail("automation: the request holds no automation record");
    Automation rec;
    if (auto st = FromJSON(*raw, rec); !st) return base::Fail(st.error().Wrap("automation"));
    normalize(rec);
    rec.Approval.clear();
    rec.NeedsApproval = false;
    rec.Previous.reset();
    if (auto st = Validate(rec); !st) return base::Fail(st.error());

    std::vector<SelfEdit> edits;
    Automation saved;
    auto st = e_.store_->Update([&](File& f) -> base::Status {
      if (rec.ID.empty()) {
        rec.ID = newAutomationID();
        if (chat_) {
          rec.CreatedBy = "llm";
          rec.Enabled = false;
          rec.NeedsApproval = true;
        } else if (rec.CreatedBy.empty()) {
          rec.CreatedBy = "user";
        }
        rec.Chat = ChatState{};
        rec.St = State{};
        rec.St.Status = rec.Enabled ? "watching" : "disabled";
        if (!chat_) sign(rec);
        f.Automations.push_back(rec);
        saved = rec;
        return base::Ok();
      }
      auto it = std::find_if(f.Automations.begin(), f.Automations.end(),
                             [&](const Automation& a) { return a.ID == rec.ID; });
      if (it == f.Automations.end()) return base::Fail(errNotFound);
      const Automation& stored = *it;
      Automation next = rec;
      next.Chat = stored.Chat;
      next.St = stored.St;
      next.CreatedBy = stored.CreatedBy;
      if (!chat_) {
        sign(next);
      } else {
        bool widens = false;
        if (!caller_.empty()) {
          if (next.ID != caller_) return base::Fail("an automation's chat may only edit its own automation");
          auto narrowed = CheckNarrow(stored, next);
          if (!narrowed) return base::Fail(narrowed.error());
          edits = std::move(*narrowed);
        } else {
          widens = !CheckNarrow(stored, next);
        }
        if (widens) {
          next.Enabled = false;
          next.Approval.clear();
          next.NeedsApproval = true;
          keepPrevious(key_, next, stored);
        } else if (approved(key_, stored)) {
          sign(next);
        } else {
          next.NeedsApproval = stored.NeedsApproval;
          next.Previous = stored.Previous;
          next.Approval.clear();
        }
      }
      *it = next;
      saved = std::move(next);
      return base::Ok();
    });
    if (!st) return base::Fail(st.error());
    for (const auto& edit : edits) recordSelfEdit(edit, saved.ID);
    if (!saved.Enabled) e_.dropQueue(saved.ID);
    changed();
    auto back = e_.store_->Get(saved.ID);
    return answer(automationAnswer(back ? *back : saved, true));
  }

  base::Result<std::string> runs(bool alerts) {
    RunQuery q;
    q.Limit = historyLimit(b_.num("limit"));
    q.Before = b_.num("before");
    if (alerts) {
      q.Match = [](const automations::Run& r) {
        return std::any_of(r.Actions.begin(), r.Actions.end(),
                           [](const ActionResult& a) { return a.Type == "notify" && a.OK; });
      };
    } else {
      q.AutomationID = b_.str("id");
    }
    ordered_json list = ordered_json::array();
    for (auto& r : e_.store_->Runs(q)) list.push_back(runForCaller(std::move(r), chat_));
    ordered_json o = ordered_json::object();
    o["runs"] = std::move(list);
    return answer(o);
  }

  base::Result<std::string> unsorted() {
    ordered_json items = ordered_json::array();
    for (const auto& item : e_.store_->Unsorted()) items.push_back(unsortedForCaller(item, chat_));
    ordered_json o = ordered_json::object();
    o["items"] = std::move(items);
    return answer(o);
  }

  base::Result<std::string> templates() {
    ordered_json list = ordered_json::array();
    for (const auto& t : Templates()) list.push_back(ToJSON(t));
    ordered_json o = ordered_json::object();
    o["templates"] = std::move(list);
    return answer(o);
  }

  base::Result<std::string> detectProvider() {
    LookupMXFunc lookup = e_.deps_.LookupMX ? LookupMXFunc(e_.deps_.LookupMX) : LookupMXFunc(systemLookupMX);
    return Encode(DetectProvider(b_.str("email"), lookup));
  }

  base::Result<std::string> test() {
    Event ev;
    ev.Source = "test";
    ev.Summary = "Test event";
    ev.Text = "This is a test event sent from the Quenlor app.";
    bool given = false;
    if (const json* raw = b_.member("event")) {
      if (auto st = FromJSON(*raw, ev); !st) return base::Fail(st.error().Wrap("event"));
      given = true;
    }
    auto a = e_.get(b_.str("id"));
    if (!a) return base::Fail(errNotFound);
    ev.ID = newEventID();
    ev.AutomationID = a->ID;
    ev.At = UnixMs(e_.now());
    if (ev.Source.empty()) ev.Source = a->Src.Type;
    ev.Untrusted = ev.Untrusted || untrustedSource(a->Src.Type);
    HandleOpts o;
    o.test = true;
    o.skipFilter = !given;
    ordered_json out = ordered_json::object();
    out["run"] = ToJSON(e_.HandleEvent(a->ID, std::move(ev), o));
    return answer(out);
  }

  base::Result<Event> storedEvent() {
    auto ev = e_.store_->FindRunEvent(b_.str("automationId"), b_.str("eventId"));
    if (!ev) return base::Fail("that event is no longer in the automation's history");
    return std::move(*ev);
  }

  base::Result<std::string> investigate() {
    auto ev = storedEvent();
    if (!ev) return base::Fail(ev.error());
    HandleOpts o;
    o.investigate = true;
    ordered_json out = ordered_json::object();
    out["run"] = ToJSON(e_.HandleEvent(b_.str("automationId"), std::move(*ev), o));
    return answer(out);
  }

  base::Result<std::string> event() {
    auto ev = storedEvent();
    if (!ev) return base::Fail(ev.error());
    ordered_json out = ordered_json::object();
    out["event"] = ToJSON(*ev);
    return answer(out);
  }

  base::Result<std::string> openURL() {
    auto url = checkOpenURL(b_.str("url"));
    if (!url) return base::Fail(url.error());
    base::Status st = e_.deps_.OpenURL ? e_.deps_.OpenURL(*url) : Engine::OpenURL(*url);
    if (!st) return base::Fail(st.error());
    return std::string("{}");
  }

  base::Result<std::string> imapTest() {
    base::Stop deadline;
    {
      std::lock_guard lock(e_.mu_);
      if (e_.ctx_) deadline = e_.ctx_->Child();
    }
    // The sign-in gets a minute; the watch ends with the answer.
    base::Stop answered;
    std::thread limit([deadline, answered] {
      if (!answered.WaitFor(60s)) deadline.Raise();
    });
    ordered_json out = e_.IMAPTest(deadline, b_.str("host"), b_.num("port"), b_.str("user"), b_.str("passwordSecret"),
                                   b_.str("folder"));
    answered.Raise();
    limit.join();
    return answer(out);
  }

  base::Result<std::string> settingsGet() {
    ordered_json o = ordered_json::object();
    o["settings"] = ToJSON(e_.store_->Snapshot().Set);
    return answer(o);
  }

  base::Result<std::string> settingsSet() {
    // The body is the settings record itself; only the keys it names change.
    File read;
    json wrapped = json::object();
    wrapped["settings"] = json::object();
    if (const json* m = b_.member("primary")) wrapped["settings"]["primary"] = *m;
    if (const json* m = b_.member("blockedSenders")) wrapped["settings"]["blockedSenders"] = *m;
    if (const json* m = b_.member("blockedTags")) wrapped["settings"]["blockedTags"] = *m;
    if (auto st = FromJSON(wrapped, read); !st) return base::Fail(st.error());
    Settings now;
    auto st = e_.store_->Update([&](File& f) -> base::Status {
      if (b_.member("primary")) f.Set.Primary = read.Set.Primary;
      if (b_.member("blockedSenders")) f.Set.BlockedSenders = read.Set.BlockedSenders;
      if (b_.member("blockedTags")) f.Set.BlockedTags = read.Set.BlockedTags;
      now = f.Set;
      return base::Ok();
    });
    if (!st) return base::Fail(st.error());
    e_.SendRoutes();
    if (e_.deps_.Changed) e_.deps_.Changed();
    ordered_json o = ordered_json::object();
    o["settings"] = ToJSON(now);
    return answer(o);
  }

  base::Result<std::string> unsortedAssign() {
    TakenUnsorted taken = e_.store_->TakeUnsorted(b_.str("eventId"));
    if (!taken.Err) return base::Fail(taken.Err.error());
    if (!taken.Item) return base::Fail("unsorted item not found");
    const std::string id = b_.str("automationId");
    if (!e_.get(id)) {
      if (auto st = e_.store_->AddUnsorted(*taken.Item); !st)
        e_.log_.Warn("unsorted item not put back", {{"err", st.error()}});
      return base::Fail(errNotFound);
    }
    Event ev = std::move(taken.Item->Ev);
    ev.AutomationID = id;
    // Answered at once; the event then meets the filter, the mute and the
    // limits as a fresh one does.
    std::thread([self = e_.shared_from_this(), id, ev = std::move(ev)]() mutable {
      base::SetThreadName("auto-assign");
      (void)self->HandleEvent(id, std::move(ev));
    }).detach();
    return std::string("{}");
  }

  base::Result<std::string> unsortedDismiss() {
    TakenUnsorted taken = e_.store_->TakeUnsorted(b_.str("eventId"));
    if (!taken.Err) return base::Fail(taken.Err.error());
    return std::string("{}");
  }

  Engine& e_;
  const Body& b_;
  const bool chat_;
  const std::string caller_;
  const std::string& key_;
};

base::Result<std::string> Engine::Call(std::string_view op, std::string_view body) {
  if (op.substr(0, 5) == "text_") {
    std::shared_ptr<const TextOps> h;
    {
      std::lock_guard lock(textOpsMu_);
      h = textOps_;
    }
    if (!h || !*h) return base::Fail("texting isn't available on this computer");
    return (*h)(op, body);
  }
  auto b = Body::Parse(body);
  if (!b) return base::Fail(b.error());
  return Ops(*this, *b, false, "").serve(op);
}

base::Result<std::string> Engine::CallTool(std::string_view op, std::string_view body, const std::string& caller) {
  if (std::find(kChatOps.begin(), kChatOps.end(), op) == kChatOps.end())
    return base::Fail(base::Format("op %q is only available from the Quenlor app", op));
  auto b = Body::Parse(body);
  if (!b) return base::Fail(b.error());
  return Ops(*this, *b, true, caller).serve(op);
}

void Engine::SetTextOps(TextOps h) {
  auto slot = h ? std::make_shared<const TextOps>(std::move(h)) : nullptr;
  std::lock_guard lock(textOpsMu_);
  textOps_ = std::move(slot);
}

base::Status Engine::OpenURL(const std::string& url) {
  auto checked = checkOpenURL(url);
  if (!checked) return base::Fail(checked.error());
  base::Command cmd;
  cmd.program = "xdg-open";
  cmd.args = {*checked};
  auto p = base::Process::Start(cmd);
  if (!p) return base::Fail(p.error().Wrap("open url"));
  // The handler hands the address to the browser and ends; it is reaped on
  // a task of its own so that the op doesn't wait for it.
  std::thread([p = std::move(*p)]() mutable {
    base::SetThreadName("open-url");
    (void)p.Wait();
  }).detach();
  return base::Ok();
}

}  // namespace quenlor::automations
