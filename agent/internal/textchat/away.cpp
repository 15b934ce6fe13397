// Away mode ("texting only"): every running chat reports by text.
#include <array>
#include <optional>
#include <string_view>

#include "agent/internal/exec/sessions.h"
#include "agent/internal/textchat/internal.h"
#include "pkg/safepath/safepath.h"

namespace quenlor::textchat {

namespace {

constexpr std::array<std::string_view, 10> kAwayOnCmds = {
    "texting only", "texting only on", "texting only mode", "turn on texting only", "away",
    "away mode",    "away mode on",    "im away",           "text only",            "text only mode"};
constexpr std::array<std::string_view, 6> kAwayOffCmds = {"texting only off", "turn off texting only", "away off",
                                                          "away mode off",    "im back",               "text only off"};

// The first chat of the catalogue (newest first) that works in folder, both
// cleaned; chats without a folder never match.
bool chatIn(const std::vector<Chat>& catalogue, const std::string& folder, Chat* out) {
  if (folder.empty()) return false;
  const std::string want = safepath::Clean(folder);
  for (const Chat& c : catalogue) {
    if (c.Cwd.empty() || safepath::Clean(c.Cwd) != want) continue;
    if (out) *out = c;
    return true;
  }
  return false;
}

}  // namespace

bool isAwayCmd(const std::string& cmd) {
  for (std::string_view c : kAwayOnCmds) {
    if (cmd == c) return true;
  }
  for (std::string_view c : kAwayOffCmds) {
    if (cmd == c) return true;
  }
  return false;
}

void engine::autoAway(const std::shared_ptr<peerState>& p) {
  if (!p || p->channel != "telegram") return;
  const std::string key = "telegram:" + baseTo(p->to);
  if (st->get().Away == key) return;
  // Set inside the update, so that two texts at once give one notice.
  bool changed = false;
  st->update([&](textchat::Settings& s) {
    if (s.Away == key) return;
    s.Away = key;
    changed = true;
  });
  if (!changed) return;
  if (auto ap = peerFor(key)) {
    reply(ap,
          "Your chats reply here now, each in its own topic, even ones already working. Using a chat in the Quenlor app "
          "brings them back there until you text again.");
  }
  go([this] {
    if (!d.Sessions) return;
    // Read once for all the sessions, when the first one needs it.
    std::optional<std::vector<Chat>> catalogue;
    for (const exec::RunningChat& rc : d.Sessions->RunningChats()) {
      if (stop.Raised()) return;
      awayFollow(rc.ID, rc.Dir, &catalogue);
    }
  });
}

void engine::awayOff() {
  st->update([](textchat::Settings& s) { s.Away.clear(); });
  std::vector<std::shared_ptr<turn>> drop;
  {
    std::lock_guard lock(mu);
    for (const auto& t : followed.turns()) {
      if (t && t->away) drop.push_back(t);
    }
  }
  for (const auto& t : drop) t->drop();
}

bool engine::awayOn() { return !st->get().Away.empty(); }

std::string engine::awayInfo(const std::shared_ptr<peerState>& p) {
  if (p && p->channel == "telegram") {
    return "Texting only is always on here: every chat replies in its own topic. Using a chat in the Quenlor app pauses "
           "it until you text again.";
  }
  return "Texting only is on Telegram, where each chat gets its own topic: text me there and your chats reply there.";
}

void engine::ChatStarted(const std::string& session, const std::string& folder) {
  if (!awayOn()) return;
  // The wait runs on the service's own task, so the hook returns at once and
  // the service's end cuts the wait short.
  go([this, session, folder] {
    if (stop.WaitFor(d.Times.awayFollowDelay)) return;
    awayFollow(session, folder);
  });
}

void engine::awayFollow(const std::string& session, const std::string& folder,
                         std::optional<std::vector<Chat>>* catalogue) {
  const std::string key = st->get().Away;
  if (key.empty() || folder.empty()) return;
  {
    std::lock_guard lock(mu);
    // A turn that ended within the wait, such as the sender's own quick
    // texted turn, has had its reply texted already.
    if (!followed.claim(session)) return;
  }
  // Released once follow has entered the session in the followed table.
  struct release {
    engine* s;
    const std::string& session;
    ~release() {
      std::lock_guard lock(s->mu);
      s->followed.release(session);
    }
  } held{this, session};
  if (d.Sessions && !d.Sessions->SessionRunning(session)) return;
  Chat c;
  if (catalogue) {
    if (!*catalogue) *catalogue = chats();
    if (!chatIn(**catalogue, folder, &c)) return;
  } else if (!chatInDir(folder, &c)) {
    return;
  }
  auto p = peerFor(key);
  if (!p || !channel(p->channel)) return;
  std::shared_ptr<peerState> topic;
  bool made = false;
  if (openTopic(p, c, &topic, &made) && topic) {
    follow(topic, session, /*bg=*/true, /*quiet=*/true, /*label=*/false, /*away=*/true, c);
  } else {
    follow(p, session, /*bg=*/true, /*quiet=*/true, /*label=*/true, /*away=*/true, c);
  }
}

bool engine::chatInDir(const std::string& folder, Chat* out) {
  if (folder.empty()) return false;
  return chatIn(chats(), folder, out);
}

}  // namespace quenlor::textchat
