// Texts to the assistant: the current chat's turn, the queue of a busy chat.
#include <utility>

#include "agent/internal/exec/sessions.h"
#include "agent/internal/textchat/internal.h"
#include "pkg/base/format.h"

namespace quenlor::textchat {
namespace {

constexpr size_t kMaxWaiting = 10;

}  // namespace

void engine::send(const std::shared_ptr<peerState>& p, const std::string& text,
                   const std::vector<Chat>* catalogue) {
  if (topicUnbound(p)) {
    reply(p,
          "This topic isn't a chat yet. Text \"chats\" here, then \"switch\" and a number to pick one, or \"new "
          "chat\" to start one.");
    return;
  }
  Chat c;
  if (!(catalogue ? currentIn(*this, p, *catalogue, &c) : currentChat(p, &c))) {
    reply(p, "You don't have any chats on this computer yet. Text \"new chat in\" and a project name to start one.");
    return;
  }
  sendTo(p, text, c);
}

void engine::sendTo(const std::shared_ptr<peerState>& p, const std::string& text, const Chat& chat) {
  Chat c = chat;
  if (c.Resume.empty() && c.Title == "New chat") {
    c.Title = titleFrom(text);
    std::lock_guard lock(mu);
    if (p->fresh && p->fresh->ID == c.ID) p->fresh->Title = c.Title;
  }
  bool announced;
  std::shared_ptr<turn> cur;
  {
    std::lock_guard lock(mu);
    announced = c.ID != p->lastChat;
    p->lastChat = c.ID;
    cur = p->current;
  }
  if (announced) {
    reply(p, base::Format("Sending to “%s” (%s). Text \"recent chats\" to pick another.", c.Title,
                          folderName(c.Project)));
  }
  if (!cur && !(d.Busy && d.Busy(c.Resume))) {
    start(p, text, c);
  } else {
    enqueue(p, text, c);
  }
}

void engine::enqueue(const std::shared_ptr<peerState>& p, const std::string& text, const Chat& c) {
  bool was = false, taken = false;
  {
    std::lock_guard lock(mu);
    if (p->queue.size() < kMaxWaiting) {
      p->queue.push_back(text);
      p->queueChat = std::make_shared<Chat>(c);
      was = p->waiting;
      p->waiting = true;
      taken = true;
    }
  }
  if (!taken) {
    reply(p, "That's a lot of messages waiting. Wait for the reply, or text \"stop\".");
    return;
  }
  reply(p, base::Format("“%s” is still working. Your message goes next.", c.Title));
  if (!was) go([this, p] { waitAndSend(p); });
}

void engine::waitAndSend(const std::shared_ptr<peerState>& p) {
  const auto deadline = std::chrono::steady_clock::now() + d.Times.queueGiveUp;
  for (;;) {
    if (stop.WaitFor(d.Times.queuePoll)) {
      std::lock_guard lock(mu);
      p->waiting = false;
      return;
    }
    std::shared_ptr<Chat> qc;
    bool running = false, gaveUp = false;
    {
      std::lock_guard lock(mu);
      if (p->queue.empty()) {
        p->waiting = false;
        return;
      }
      qc = p->queueChat;
      // The deadline comes before the chat's state: a chat that has just
      // become free after hours still gets nothing.
      if (std::chrono::steady_clock::now() >= deadline) {
        p->queue.clear();
        p->waiting = false;
        gaveUp = true;
      } else {
        running = p->current != nullptr;
      }
    }
    if (gaveUp) {
      reply(p, base::Format("“%s” was busy for hours, so your waiting messages weren't sent. Text them again.",
                            qc ? qc->Title : ""));
      return;
    }
    if (running || !qc || (d.Busy && d.Busy(qc->Resume))) continue;

    std::string joined;
    Chat c;
    {
      std::lock_guard lock(mu);
      if (p->current) continue;  // a turn started meanwhile
      if (p->queue.empty() || !p->queueChat) {
        p->waiting = false;
        return;
      }
      for (const auto& q : p->queue) joined += (joined.empty() ? "" : "\n\n") + q;
      p->queue.clear();
      p->waiting = false;
      c = *p->queueChat;
    }
    // The catalogue's record may have gained a conversation meanwhile.
    for (const Chat& listed : chats()) {
      if (listed.ID == c.ID && listed.Project == c.Project) {
        c = listed;
        break;
      }
    }
    start(p, joined, c);
    return;
  }
}

void engine::start(const std::shared_ptr<peerState>& p, const std::string& text, const Chat& c) {
  if (!d.Start) return;
  hold(p, c);
  const textchat::Settings set = GetSettings();
  TurnRequest req;
  req.ChatID = c.ID;
  req.ChatTitle = c.Title;
  req.Project = c.Project;
  req.Cwd = c.Cwd;
  req.Provider = c.Provider;
  req.Resume = c.Resume;
  req.Message = text;
  req.Channel = p->channel;
  req.Relaunch = c.Relaunch;
  req.AssistantName = set.assistantName();
  req.UserName = set.callUser();
  req.NewChat = c.Resume.empty();
  const TurnStart got = d.Start(req);
  if (got.Busy) {
    enqueue(p, text, c);
    return;
  }
  if (!got.Started) {
    reply(p, base::Format("Couldn't send that to “%s”: %s", c.Title, got.Reason));
    return;
  }
  auto t = newTurn(*this, p, got.Session, c);
  std::shared_ptr<turn> earlier;
  {
    std::lock_guard lock(mu);
    // A turn started meanwhile by the other task (the queue's or the
    // handler's) stays reachable: it becomes a further followed turn.
    if (p->current && p->current != t) p->extra.push_back(p->current);
    p->current = t;
    // The start hook's follower may have found the session first: the
    // sender's own turn takes its place, so the reply is texted once.
    earlier = followed.replace(got.Session, t);
  }
  if (earlier) earlier->drop();
  std::weak_ptr<turn> weak = t;
  base::Result<std::function<void()>> watch =
      d.Sessions ? d.Sessions->Watch(
                       got.Session,
                       [weak](std::string_view chunk) {
                         if (auto t = weak.lock()) t->onOut(chunk);
                       },
                       [weak] {
                         if (auto t = weak.lock()) t->onExit();
                       })
                 : base::Result<std::function<void()>>(base::Fail("no sessions"));
  if (!watch) {
    t->finish("Quenlor started your message but lost track of the reply. Open the chat in Quenlor to see it.");
    t->onExit();
    return;
  }
  {
    std::lock_guard lock(t->mu);
    t->stop = *watch;
  }
  go([t] { t->keepAlive(); });
}

void engine::turnEnded(const std::shared_ptr<peerState>& p, const std::shared_ptr<turn>& t) {
  std::lock_guard lock(mu);
  if (p->current == t) p->current = nullptr;
  for (auto it = p->extra.begin(); it != p->extra.end(); ++it) {
    if (*it == t) {
      p->extra.erase(it);
      break;
    }
  }
  followed.remove(t->sid, t);
  // A dropped turn texted no reply: its session may be followed again.
  if (!t->dropped.Raised()) followed.finish(t->sid);
}

}  // namespace quenlor::textchat
