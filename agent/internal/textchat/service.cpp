// The texting service's core: the service's surface handed to its engine,
// the engine's making and ending, the channel and peer tables, the reply
// step every text goes out through, and the tasks.
#include <utility>

#include "agent/internal/exec/sessions.h"
#include "agent/internal/textchat/internal.h"
#include "pkg/base/strings.h"

namespace quenlor::textchat {

std::shared_ptr<Service> Service::New(Deps deps) { return std::shared_ptr<Service>(new Service(std::move(deps))); }

Service::Service(Deps deps) : e_(std::make_unique<engine>(std::move(deps))) {}

Service::~Service() = default;

engine& internals(Service& s) { return *s.e_; }

void Service::AddChannel(std::shared_ptr<Channel> ch) { e_->AddChannel(std::move(ch)); }
void Service::Handle(const Inbound& m) { e_->Handle(m); }
void Service::Start(const base::Stop& ctx) { e_->Start(ctx); }
textchat::Settings Service::GetSettings() const { return e_->GetSettings(); }
textchat::Settings Service::UpdateSettings(const std::function<void(textchat::Settings&)>& change) {
  return e_->UpdateSettings(change);
}
void Service::EnableRelay(RelayConfig cfg) { e_->EnableRelay(std::move(cfg)); }
void Service::HandleRelayed(std::string_view payload) { e_->HandleRelayed(payload); }
void Service::ChatStarted(const std::string& session, const std::string& folder) { e_->ChatStarted(session, folder); }
void Service::AppChatStarted(const std::string& folder) { e_->AppChatStarted(folder); }
void Service::AutonomousStarted(const std::string& folder, const std::string& resume, const std::string& session) {
  e_->AutonomousStarted(folder, resume, session);
}
base::Result<std::string> Service::Op(std::string_view op, std::string_view body) { return e_->Op(op, body); }

engine::engine(Deps deps) : d(std::move(deps)) {
  log = d.Log.Component("textchat");
  st = std::make_unique<store>(d.Dir, log);
}

engine::~engine() {
  stop.Raise();
  // The watches call into the turns from the sessions' output path: stop
  // them first, then wake every turn's run task.
  std::vector<std::shared_ptr<turn>> turns;
  {
    std::lock_guard lock(mu);
    turns = followed.turns();
    for (const auto& [key, p] : peers) {
      if (p->current) turns.push_back(p->current);
      for (const auto& t : p->extra) turns.push_back(t);
    }
  }
  for (const auto& t : turns) {
    std::function<void()> stopWatch;
    {
      std::lock_guard lock(t->mu);
      stopWatch = t->stop;
    }
    if (stopWatch) stopWatch();
    {
      std::lock_guard lock(t->inMu);
      t->inClosed = true;
    }
    t->inCv.notify_all();
  }
  tasks.JoinAll();
  // The time of the last text may still wait for its save.
  st->flush();
  // A task that was starting a turn as the service began to go may have
  // filed it and set its watch since: stop those watches too. A peer and its
  // turns hold one another: let go of both sides.
  turns.clear();
  {
    std::lock_guard lock(mu);
    turns = followed.turns();
    for (const auto& [key, p] : peers) {
      if (p->current) turns.push_back(p->current);
      for (const auto& t : p->extra) turns.push_back(t);
      p->current.reset();
      p->extra.clear();
    }
    followed.clear();
  }
  for (const auto& t : turns) {
    std::function<void()> stopWatch;
    {
      std::lock_guard lock(t->mu);
      stopWatch = std::move(t->stop);
    }
    if (stopWatch) stopWatch();
  }
}

void engine::AddChannel(std::shared_ptr<Channel> ch) {
  if (!ch) return;
  const std::string name = ch->Name();
  std::lock_guard lock(mu);
  channels[name] = std::move(ch);
}

std::shared_ptr<Channel> engine::channel(const std::string& name) {
  std::lock_guard lock(mu);
  auto it = channels.find(name);
  return it == channels.end() ? nullptr : it->second;
}

std::shared_ptr<peerState> engine::peer(const Inbound& m) { return peerFor(m.Channel + ":" + m.From); }

std::shared_ptr<peerState> engine::peerFor(const std::string& key) {
  std::lock_guard lock(mu);
  return peerLocked(key, true);
}

std::shared_ptr<peerState> engine::peerLocked(const std::string& key, bool create) {
  const size_t colon = key.find(':');
  if (colon == std::string::npos) return nullptr;
  if (auto it = peers.find(key); it != peers.end()) return it->second;
  if (!create) return nullptr;
  auto p = std::make_shared<peerState>();
  p->key = key;
  p->channel = key.substr(0, colon);
  p->to = key.substr(colon + 1);
  peers.emplace(key, p);
  return p;
}

void engine::reply(const std::shared_ptr<peerState>& p, const std::string& text) {
  if (!p) return;
  auto ch = channel(p->channel);
  if (!ch || base::TrimSpace(text).empty()) return;
  const std::vector<std::string> values = d.Secrets ? d.Secrets() : std::vector<std::string>{};
  const std::string hidden = redactKeys(text, values);
  base::DeadlineStop limit(stop, d.Times.replyLimit);
  for (const std::string& piece : splitText(hidden, ch->MaxLen())) {
    if (auto sent = ch->Send(limit.stop(), p->to, piece); !sent) {
      log.Warn("text reply failed", {{"channel", p->channel}, {"err", sent.error()}});
      return;
    }
  }
}

void engine::go(std::function<void()> fn) {
  if (stop.Raised()) return;
  tasks.Go(std::move(fn));
}

void engine::Start(const base::Stop&) {}

textchat::Settings engine::GetSettings() const { return st->get(); }

textchat::Settings engine::UpdateSettings(const std::function<void(textchat::Settings&)>& change) {
  return st->update(change);
}

}  // namespace quenlor::textchat
