// Held chats: handing a chat between texting and the app.
#include <algorithm>
#include <chrono>

#include "agent/internal/textchat/internal.h"
#include "pkg/safepath/safepath.h"

namespace quenlor::textchat {

void engine::hold(const std::shared_ptr<peerState>& p, const Chat& c) {
  if (!p) return;
  st->update([&](textchat::Settings& s) { s.Current[p->key] = CurrentChat{c.ID, c.Project, true}; });
}

std::map<std::string, Chat> engine::heldChats(const std::string& folder, const std::string& resume) {
  std::map<std::string, Chat> out;
  if (folder.empty()) return out;
  std::vector<std::pair<std::string, CurrentChat>> held;
  for (const auto& [key, cur] : st->get().Current) {
    if (cur.Held) held.emplace_back(key, cur);
  }
  if (held.empty()) return out;

  std::vector<Chat> candidates = chats();
  {
    // A new chat the catalogue lists already is taken from the catalogue: its
    // own copy has no resume id yet and would match any session of the folder.
    std::lock_guard lock(mu);
    for (const auto& [key, p] : peers) {
      if (!p->fresh) continue;
      const Chat& f = *p->fresh;
      if (std::none_of(candidates.begin(), candidates.end(),
                       [&](const Chat& c) { return c.ID == f.ID && c.Project == f.Project; }))
        candidates.push_back(f);
    }
  }
  const std::string want = safepath::Clean(folder);
  std::vector<const Chat*> here;
  for (const Chat& c : candidates) {
    if (!c.Cwd.empty() && safepath::Clean(c.Cwd) == want) here.push_back(&c);
  }
  // Only when several chats share the folder does the resume id tell them apart.
  const bool byResume = here.size() > 1 && !resume.empty();
  for (const auto& [key, cur] : held) {
    for (const Chat* c : here) {
      if (c->ID != cur.ChatID || c->Project != cur.Project) continue;
      if (byResume && !c->Resume.empty() && c->Resume != resume) continue;
      out.emplace(key, *c);
      break;
    }
  }
  return out;
}

void engine::AutonomousStarted(const std::string& folder, const std::string& resume, const std::string& session) {
  for (const auto& [key, c] : heldChats(folder, resume)) {
    auto p = peerFor(key);
    if (!p || !channel(p->channel)) continue;
    follow(p, session, /*bg=*/true, /*quiet=*/false, /*label=*/false, /*away=*/false, c);
  }
}

void engine::AppChatStarted(const std::string& folder) {
  const std::string away = st->get().Away;
  std::shared_ptr<peerState> noticePeer;
  std::string notice;
  if (!away.empty()) {
    awayOff();
    noticePeer = peerFor(away);
    notice = "You're using the Quenlor app, so your chats reply there until you text me again.";
  }
  for (const auto& [key, c] : heldChats(folder, "")) {
    // Compared inside the update: a peer that switched chats meanwhile keeps its new hold.
    st->update([&](textchat::Settings& s) {
      auto it = s.Current.find(key);
      if (it != s.Current.end() && it->second.ChatID == c.ID) it->second.Held = false;
    });
    if (!noticePeer) {
      noticePeer = peerFor(key);
      notice = "You're using “" + c.Title + "” in the Quenlor app now, so its replies stay there. Text me to bring it back here.";
    }
  }
  if (!noticePeer) return;
  // At most one notice between two texts, also when two apps start chats at once.
  bool due = false;
  st->update([&](textchat::Settings& s) {
    if (s.AppNoticeAt < s.LastTexted) {
      s.AppNoticeAt = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
      due = true;
    }
  });
  if (due) reply(noticePeer, notice);
}

}  // namespace quenlor::textchat
