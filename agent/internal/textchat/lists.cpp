// Chat lists, switching and status.
//
// Each answer reads the catalogue once and passes it down, so one text reads
// every history file at most once on these paths.
#include <algorithm>

#include <re2/re2.h>

#include "agent/internal/textchat/internal.h"
#include "pkg/base/format.h"
#include "pkg/base/strings.h"
#include "pkg/base/utf8.h"

namespace quenlor::textchat {
namespace {

constexpr size_t kRecentShown = 5;
constexpr size_t kAllShown = 60;
constexpr size_t kMaxRequestRunes = 60;

bool sameChat(const Chat& a, const Chat& b) { return a.ID == b.ID && a.Project == b.Project; }

}  // namespace

bool currentIn(engine& s, const std::shared_ptr<peerState>& p, const std::vector<Chat>& catalogue, Chat* out) {
  const textchat::Settings st = s.st->get();
  if (auto e = st.Current.find(p->key); e != st.Current.end()) {
    const CurrentChat& cur = e->second;
    for (const Chat& c : catalogue) {
      if (c.ID != cur.ChatID || c.Project != cur.Project) continue;
      std::lock_guard lock(s.mu);
      // The catalogue lists the chat now: it is no longer only the sender's own.
      if (p->fresh && p->fresh->ID == cur.ChatID) p->fresh.reset();
      *out = c;
      return true;
    }
    std::lock_guard lock(s.mu);
    if (p->fresh && p->fresh->ID == cur.ChatID) {
      *out = *p->fresh;
      return true;
    }
  }
  if (catalogue.empty()) return false;
  *out = catalogue.front();
  return true;
}

namespace {

std::string listFrom(engine& s, const std::shared_ptr<peerState>& p, std::vector<Chat> list, bool all,
                     const std::string& project) {
  Chat cur;
  const bool hasCur = currentIn(s, p, list, &cur);
  if (hasCur && cur.Resume.empty()) {
    std::erase_if(list, [&](const Chat& c) { return sameChat(c, cur); });
    list.insert(list.begin(), cur);
  }
  const std::string name = project.empty() ? "" : folderName(project);
  if (!project.empty()) {
    std::erase_if(list, [&](const Chat& c) { return c.Project != project; });
    if (list.empty()) {
      return base::Format("You don't have any chats in %s yet. Text \"new chat in %s\" to start one.", name, name);
    }
  }
  if (list.empty()) {
    return "You don't have any chats on this computer yet. Text \"new chat in\" and a project name to start one.";
  }
  const size_t shown = std::min(all ? kAllShown : kRecentShown, list.size());
  {
    std::lock_guard lock(s.mu);
    p->listed.assign(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(shown));
  }

  std::string out;
  if (!project.empty()) {
    out = base::Format(all ? "All your chats in %s:\n" : "Your recent chats in %s:\n", name);
  } else {
    out = all ? "All your chats:\n" : "Your recent chats:\n";
  }
  for (size_t i = 0; i < shown; ++i) {
    const Chat& c = list[i];
    const int n = static_cast<int>(i) + 1;
    out += project.empty() ? base::Format("%d. %s (%s)", n, c.Title, folderName(c.Project))
                           : base::Format("%d. %s", n, c.Title);
    if (s.d.Busy && s.d.Busy(c.Resume)) out += " · working…";
    if (hasCur && sameChat(c, cur)) out += " ← now";
    out += "\n";
  }
  if (shown < list.size()) {
    if (all) {
      out += base::Format("Plus %d older ones: open Quenlor to see them.\n", list.size() - shown);
    } else if (!project.empty()) {
      out += base::Format("Text \"all chats in %s\" for the rest.\n", name);
    } else {
      out += "Text \"all chats\" for the rest.\n";
    }
  }
  if (!project.empty()) {
    out += base::Format("Text \"switch 2\" to text another chat, or \"new chat in %s\" to start one.", name);
  } else {
    out +=
        "Text \"switch 2\" to text another chat, \"chats in\" and a project name for just its chats, or \"new chat\" "
        "to start one.";
  }
  return out;
}

}  // namespace

std::vector<Chat> engine::chats() {
  if (!d.Roots) return {};
  return listChats(d.Roots());
}

bool engine::currentChat(const std::shared_ptr<peerState>& p, Chat* out) { return currentIn(*this, p, chats(), out); }

std::string engine::chatListIn(const std::shared_ptr<peerState>& p, bool all, const std::string& project) {
  return listFrom(*this, p, chats(), all, project);
}

bool chatsInArg(const std::string& text, std::string* name, bool* all, bool* explicit_) {
  static const RE2 reChatsIn(
      R"((?i)^(?:(?:show|list|see)(?: me)? )?(?:(all|every|recent|my|the) )?(?:my )?chats? (?:in|for|from|of) (.+?)[.!?]*$)");
  static const RE2 reProjectChat(R"((?i)^(?:(all|every) )?(?:my |the )?(.+?) chats[.!?]*$)");
  const std::string_view t = base::TrimSpace(text);
  if (base::RuneCount(t) > kMaxRequestRunes || t.find_first_of("\r\n") != std::string_view::npos) return false;
  std::string which, rest;
  if (RE2::FullMatch(t, reChatsIn, &which, &rest)) {
    *name = std::string(base::TrimSpace(rest));
    const std::string w = base::ToLower(which);
    *all = w == "all" || w == "every";
    *explicit_ = true;
    return true;
  }
  if (RE2::FullMatch(t, reProjectChat, &which, &rest) && base::Fields(rest).size() <= 2) {
    *name = std::string(base::TrimSpace(rest));
    *all = !which.empty();
    *explicit_ = false;
    return true;
  }
  return false;
}

bool engine::chatsIn(const std::shared_ptr<peerState>& p, const std::string& text, std::string* answer,
                      std::optional<std::vector<Chat>>* read) {
  std::string name;
  bool all = false, explicit_ = false;
  if (!chatsInArg(text, &name, &all, &explicit_)) return false;
  std::vector<Chat> catalogue = chats();
  const std::vector<std::string> list = projects(catalogue);
  auto noAnswer = [&] {
    if (read) *read = std::move(catalogue);
    return false;
  };
  if (std::string folder; findProject(list, name, &folder)) {
    if (!explicit_ && !base::EqualFold(folderName(folder), name)) return noAnswer();
    *answer = listFrom(*this, p, std::move(catalogue), all, folder);
    return true;
  }
  if (!explicit_ || base::Fields(name).size() >= 3) return noAnswer();
  *answer = base::Format("I couldn't find a project called “%s”. %s", name, projectNames(list));
  return true;
}

bool switchArg(const std::string& cmd, int* n) {
  static const RE2 reSwitch(R"(^(?:switch|switch to|use|chat|go to|open)(?: chat)? (\d{1,2})$)");
  int number = 0;
  if (!RE2::FullMatch(cmd, reSwitch, &number) || number <= 0) return false;
  *n = number;
  return true;
}

std::string engine::switchTo(const std::shared_ptr<peerState>& p, int n) {
  std::vector<Chat> list;
  {
    std::lock_guard lock(mu);
    list = p->listed;
  }
  // No list texted yet (or a new chat cleared it): the five newest chats.
  if (list.empty()) {
    list = chats();
    if (list.size() > kRecentShown) list.resize(kRecentShown);
  }
  if (static_cast<size_t>(n) > list.size()) {
    return "There's no chat " + std::to_string(n) + ". Text \"recent chats\" or \"all chats\" to see the list.";
  }
  const Chat c = list[static_cast<size_t>(n) - 1];
  std::shared_ptr<peerState> topic;
  bool made = false;
  if (openTopic(p, c, &topic, &made) && topic) {
    if (made) {
      reply(topic, base::Format("This topic is “%s” (%s). Text here to talk to it.", c.Title, folderName(c.Project)));
      return base::Format("“%s” is open in its own topic.", c.Title);
    }
    reply(topic, base::Format("“%s” is here. Text away.", c.Title));
    return base::Format("“%s” already has its topic: I said hi there so it's at the top.", c.Title);
  }
  hold(p, c);
  {
    std::lock_guard lock(mu);
    p->lastChat = c.ID;
  }
  return base::Format("Now texting “%s” (%s).", c.Title, folderName(c.Project));
}

std::string engine::status(const std::shared_ptr<peerState>& p) {
  Chat cur;
  if (!currentChat(p, &cur)) return "You don't have any chats on this computer yet.";
  std::shared_ptr<turn> t;
  size_t waiting = 0;
  {
    std::lock_guard lock(mu);
    t = p->current;
    waiting = p->queue.size();
  }
  std::string state;
  if (const std::string asked = t ? t->promptText() : ""; !asked.empty()) {
    state = "Waiting for your answer: " + asked;
  } else if (t || (d.Busy && d.Busy(cur.Resume))) {
    state = "Working…";
  } else {
    state = "Nothing running.";
  }
  if (waiting > 0) state += base::Format(" %d message(s) waiting to go next.", waiting);
  return base::Format("Texting “%s” (%s). %s", cur.Title, folderName(cur.Project), state);
}

}  // namespace quenlor::textchat
