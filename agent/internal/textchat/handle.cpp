// Handle: the order in which a received text is read (answer, files,
// commands, message), the help text, and the per-sender queue of texts.
#include <chrono>
#include <exception>
#include <optional>
#include <utility>

#include "agent/internal/exec/sessions.h"
#include "agent/internal/textchat/internal.h"
#include "pkg/base/strings.h"
#include "pkg/base/utf8.h"

namespace quenlor::textchat {
namespace {

bool oneOf(const std::string& cmd, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words) {
    if (cmd == w) return true;
  }
  return false;
}

bool isHelp(const std::string& text, const std::string& cmd) {
  return cmd == "help" || cmd == "commands" || text == "?";
}
bool isRecentList(const std::string& cmd) {
  return oneOf(cmd, {"chats", "list", "list chats", "recent", "recent chats", "my chats"});
}
bool isAllList(const std::string& cmd) {
  return oneOf(cmd, {"all chats", "all", "all my chats", "every chat", "more chats"});
}
bool isProjects(const std::string& cmd) { return cmd == "projects" || cmd == "my projects"; }

// While a question or permission waits, every text without files answers
// it, also one that reads like a command ("stop" denies a permission, "2"
// or "use 2" picks an option). Only "status" stays a command: it is how the
// sender learns what the waiting prompt is.
bool commandWhilePrompted(const std::string& cmd) { return cmd == "status"; }

}  // namespace

std::string normalizeCmd(std::string_view text) {
  const std::string lower = base::ToLower(base::TrimSpace(text));
  std::string kept;
  kept.reserve(lower.size());
  for (char c : lower) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ' ') kept += c;
  }
  std::string out;
  for (std::string_view w : base::Fields(kept)) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

void engine::Handle(const Inbound& m) {
  const std::string text(base::TrimSpaceRunes(m.Text));
  if (text.empty() && m.Files.empty()) return;
  if (!channel(m.Channel)) return;

  noteTexted(m);

  auto p = peer(m);
  autoAway(p);

  const std::string cmd = normalizeCmd(text);
  std::shared_ptr<turn> t = promptTurn(p);
  if (t && m.Files.empty() && !t->promptText().empty() && !commandWhilePrompted(cmd)) {
    if (t->answerPrompt(text)) return;
  }

  if (!m.Files.empty()) {
    receiveFiles(p, m);
    return;
  }

  if (isAwayCmd(cmd)) {
    autoAway(p);
    reply(p, awayInfo(p));
    return;
  }
  if (isHelp(text, cmd)) {
    reply(p, helpText());
    return;
  }
  if (isRecentList(cmd)) {
    reply(p, chatListIn(p, false, ""));
    return;
  }
  if (isAllList(cmd)) {
    reply(p, chatListIn(p, true, ""));
    return;
  }
  if (cmd == "new") {
    newChat(p, "", "");
    return;
  }
  if (isProjects(cmd)) {
    reply(p, projectNames(projects(chats())) +
                 " Text \"chats in\" and a name to see its chats, or \"new chat in\" and a name to start one there.");
    return;
  }
  if (cmd == "stop" || cmd == "cancel") {
    if (!t) {
      reply(p, "Nothing is running.");
      return;
    }
    if (d.Sessions) (void)d.Sessions->CloseInput(t->sid);
    {
      std::lock_guard lock(mu);
      p->queue.clear();
    }
    reply(p, "Stopped.");
    return;
  }
  if (cmd == "status") {
    reply(p, status(p));
    return;
  }
  // The catalogue a request for a project's chats read without finding an
  // answer: the text's current chat is found in it, not in a second read.
  std::optional<std::vector<Chat>> catalogue;
  if (std::string answer; chatsIn(p, text, &answer, &catalogue)) {
    reply(p, answer);
    return;
  }
  if (std::string project, message; newChatArg(text, &project, &message)) {
    newChat(p, project, message);
    return;
  }
  if (std::string answer; nameCommand(text, &answer)) {
    reply(p, answer);
    return;
  }
  if (int n = 0; switchArg(cmd, &n)) {
    reply(p, switchTo(p, n));
    return;
  }
  send(p, text, catalogue ? &*catalogue : nullptr);
}

size_t inboundBytes(const Inbound& m) {
  // A fixed share for the record itself, so that empty texts count too.
  size_t n = 256 + m.Channel.size() + m.From.size() + m.ID.size() + m.Text.size();
  for (const InFile& f : m.Files) n += 64 + f.ID.size() + f.Kind.size() + f.Name.size() + f.Mime.size();
  return n;
}

void engine::refused(const char* why, const std::string& channel) {
  uint64_t n = 0;
  {
    std::lock_guard lock(mu);
    n = ++refusals[why];
  }
  if (n % 1000 == 1) log.Warn("text refused", {{"channel", channel}, {"reason", why}, {"count", n}});
}

void engine::noteTexted(const Inbound& m) {
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const bool telegram = m.Channel == "telegram";
  const std::string lastTelegram = "telegram:" + baseTo(m.From);
  st->change([&](textchat::Settings& s) {
    s.LastTexted = now;
    if (telegram) s.LastTelegram = lastTelegram;
  });
  // Saved at once after a quiet spell, else once at the end of the spell:
  // a stream of texts doesn't rewrite the file for each one.
  bool saveNow = false, later = false;
  std::chrono::steady_clock::duration wait{};
  {
    std::lock_guard lock(mu);
    if (!textedDue) {
      const auto at = std::chrono::steady_clock::now();
      const auto every = std::chrono::duration_cast<std::chrono::steady_clock::duration>(d.Times.textedSaveEvery);
      if (textedSaved == std::chrono::steady_clock::time_point{} || at - textedSaved >= every) {
        textedSaved = at;
        saveNow = true;
      } else {
        textedDue = later = true;
        wait = textedSaved + every - at;
      }
    }
  }
  if (saveNow) st->flush();
  if (!later) return;
  try {
    go([this, wait] {
      // The service going ends the wait: the time is saved on the way out.
      (void)stop.WaitFor(wait);
      {
        std::lock_guard lock(mu);
        textedDue = false;
        textedSaved = std::chrono::steady_clock::now();
      }
      st->flush();
    });
  } catch (const std::exception&) {
    // No task could be started: this text saves the time itself.
    {
      std::lock_guard lock(mu);
      textedDue = false;
    }
    st->flush();
  }
}

void engine::submit(Inbound m) {
  if (base::TrimSpaceRunes(m.Text).empty() && m.Files.empty()) return;
  if (!channel(m.Channel)) return;
  if (m.Text.size() > kMaxTextBytes) return refused("text too long", m.Channel);
  if (m.From.size() > kMaxAddressBytes) return refused("address too long", m.Channel);
  const size_t n = inboundBytes(m);
  const std::string key = m.Channel + ":" + m.From;
  const std::string channelName = m.Channel;
  const char* why = nullptr;
  bool noteDrop = false, startHandler = false;
  {
    std::lock_guard lock(mu);
    if (stop.Raised()) return;
    auto p = peerLocked(key, peers.size() < kMaxSenders);
    if (!p) {
      why = "too many senders";
    } else if (inboxTotal - p->inboxBytes + n > kInboxTotalBytes) {
      // Not even this sender's own waiting texts would make room.
      why = "too many texts waiting";
    } else {
      // The oldest waiting texts of this sender make room for the new one.
      while (!p->inbox.empty() && (p->inbox.size() >= kInboxTexts || p->inboxBytes + n > kInboxBytes ||
                                   inboxTotal + n > kInboxTotalBytes)) {
        const size_t old = inboundBytes(p->inbox.front());
        p->inbox.pop_front();
        p->inboxBytes -= old;
        inboxTotal -= old;
        if (!p->dropped) noteDrop = true;
        p->dropped = true;
      }
      p->inbox.push_back(std::move(m));
      p->inboxBytes += n;
      inboxTotal += n;
      if (!p->handling) {
        p->handling = true;
        ready.push_back(p);
      }
      if (handlers < kHandlers) {
        ++handlers;
        startHandler = true;
      }
    }
  }
  if (noteDrop) log.Warn("older texts dropped: too many came at once", {{"channel", channelName}});
  if (why) return refused(why, channelName);
  if (!startHandler) return;
  try {
    go([this] { handleTexts(); });
  } catch (const std::exception& e) {
    // No task could be started: the texts stay queued and the next text
    // starts a handler again.
    {
      std::lock_guard lock(mu);
      --handlers;
    }
    log.Error("text handling failed", {{"channel", channelName}, {"err", e.what()}});
  }
}

void engine::handleTexts() {
  for (;;) {
    std::shared_ptr<peerState> p;
    Inbound next;
    {
      std::lock_guard lock(mu);
      if (ready.empty() || stop.Raised()) {
        --handlers;
        return;
      }
      p = std::move(ready.front());
      ready.pop_front();
      const size_t n = inboundBytes(p->inbox.front());
      next = std::move(p->inbox.front());
      p->inbox.pop_front();
      p->inboxBytes -= n;
      inboxTotal -= n;
    }
    // One text that fails must not end its sender's handling: the texts
    // after it would wait for good.
    try {
      Handle(next);
    } catch (const std::exception& e) {
      log.Error("text handling failed", {{"channel", next.Channel}, {"err", e.what()}});
    }
    // The sender's next text waits for the other senders' turns.
    std::lock_guard lock(mu);
    if (p->inbox.empty()) {
      p->handling = false;
      p->dropped = false;
    } else {
      ready.push_back(std::move(p));
    }
  }
}

std::string engine::helpText() {
  const textchat::Settings s = st->get();
  std::string out = "Hi";
  if (const std::string name = s.callUser(); !name.empty()) out += " " + name;
  out += ", I'm " + s.assistantName() + ". ";
  out +=
      "Text me like you'd type in the Quenlor app. Your message goes to your current chat and the reply comes back "
      "here.\n"
      "\n"
      "recent chats: your latest chats\n"
      "all chats: every chat\n"
      "chats in Pinball: just that project's chats\n"
      "switch 2: text chat 2 from the list (on Telegram it gets its own topic)\n"
      "new chat: start a chat in this project (or \"new chat in Pinball\")\n"
      "projects: your projects\n"
      "status: what's happening\n"
      "stop: stop the current reply\n"
      "On Telegram every chat replies in its own topic, even busy ones, until you use the Quenlor app (your next "
      "text brings them back)\n"
      "yes / no / always: answer when Quenlor asks to do something\n"
      "call me Sam / call yourself Max: nicknames";
  return out;
}

}  // namespace quenlor::textchat
