// The chat catalogue over the projects' histories, and new chats.
#include <re2/re2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <random>
#include <set>

#include "agent/internal/textchat/internal.h"
#include "pkg/base/file.h"
#include "pkg/base/json.h"
#include "pkg/base/random.h"
#include "pkg/base/strings.h"
#include "pkg/base/utf8.h"
#include "pkg/safepath/safepath.h"

namespace quenlor::textchat {

namespace {

// A history file larger than this is taken for broken and skipped.
constexpr size_t kMaxHistoryBytes = 64u << 20;

// The root without trailing slashes ("/" stays).
std::string cleanRoot(const std::string& root) {
  std::string r = root;
  while (r.size() > 1 && r.back() == '/') r.pop_back();
  return r;
}

// The sub-folders of a root whose names don't start with ".", in name order.
std::vector<std::string> subProjects(const std::string& root) {
  std::vector<std::string> out;
  const auto names = base::ListNames(root);
  if (!names) return out;
  for (const std::string& name : *names) {
    if (name.empty() || name.front() == '.') continue;
    const std::string folder = base::JoinPath(root, name);
    if (base::IsDir(folder)) out.push_back(folder);
  }
  return out;
}

// A whole number member (an integer, or a number written with a fraction).
int64_t intMember(const nlohmann::json& j, std::string_view key) {
  if (auto i = base::GetInt(j, key)) return *i;
  if (auto d = base::GetNumber(j, key)) {
    if (*d >= -9.2e18 && *d <= 9.2e18) return static_cast<int64_t>(*d);
  }
  return 0;
}

// The chats of one project's history file, in the file's order.
void readHistory(const std::string& project, std::vector<Chat>* out) {
  auto bytes = base::ReadRegularFile(project + "/.quenlor/chats/history.json", kMaxHistoryBytes);
  if (!bytes) return;
  auto doc = base::ParseJSON(*bytes);
  if (!doc) return;
  const nlohmann::json* chats = base::GetMember(*doc, "chats");
  if (!chats || !chats->is_object()) return;
  for (const auto& [id, e] : chats->items()) {
    if (!e.is_object() || intMember(e, "deletedAt") > 0) continue;
    const nlohmann::json* sessions = base::GetMember(e, "sessions");
    std::string resume;
    if (sessions && sessions->is_array()) {
      for (const auto& s : *sessions) {
        if (s.is_string() && !s.get_ref<const std::string&>().empty()) resume = s.get<std::string>();
      }
    }
    if (resume.empty()) continue;
    Chat c;
    c.ID = id;
    c.Title = base::GetString(e, "title").value_or("");
    if (c.Title.empty()) c.Title = "Chat";
    c.Provider = base::GetString(e, "provider").value_or("");
    c.Project = project;
    // A chat without its own folder works in the project.
    c.Cwd = base::GetString(e, "cwd").value_or("");
    if (c.Cwd.empty()) c.Cwd = project;
    c.Resume = resume;
    if (const nlohmann::json* r = base::GetMember(e, "relaunch"); r && !r->is_null()) {
      c.Relaunch = base::EncodeJSON(*r, {.escape_html = false});
    }
    c.UpdatedAt = intMember(e, "updatedAt");
    out->push_back(std::move(c));
  }
}

}  // namespace

std::vector<Chat> listChats(const std::vector<std::string>& roots) {
  std::vector<Chat> out;
  std::set<std::string> seen;
  auto read = [&](const std::string& project) {
    if (seen.insert(project).second) readHistory(project, &out);
  };
  for (const std::string& r : roots) {
    if (r.empty()) continue;
    const std::string root = cleanRoot(r);
    read(root);
    for (const std::string& folder : subProjects(root)) read(folder);
  }
  std::stable_sort(out.begin(), out.end(), [](const Chat& a, const Chat& b) { return a.UpdatedAt > b.UpdatedAt; });
  return out;
}

std::vector<std::string> Service::projects(const std::vector<Chat>& catalogue) {
  std::vector<std::string> out;
  std::set<std::string> listed;
  for (const Chat& c : catalogue) {
    if (!c.Project.empty() && listed.insert(c.Project).second) out.push_back(c.Project);
  }
  const std::vector<std::string> roots = d.Roots ? d.Roots() : std::vector<std::string>{};
  for (const std::string& r : roots) {
    if (r.empty()) continue;
    // subProjects lists in name order, which is full-path order under one root.
    for (const std::string& folder : subProjects(cleanRoot(r))) {
      if (listed.insert(folder).second) out.push_back(folder);
    }
  }
  return out;
}

bool findProject(const std::vector<std::string>& projects, const std::string& name, std::string* folder) {
  const std::string want = base::ToLower(base::TrimSpace(name));
  if (want.empty()) return false;
  std::vector<std::string> last;
  last.reserve(projects.size());
  for (const std::string& p : projects) last.push_back(base::ToLower(folderName(p)));
  const std::function<bool(const std::string&)> passes[] = {
      [&](const std::string& n) { return n == want; },
      [&](const std::string& n) { return base::HasPrefix(n, want); },
      [&](const std::string& n) { return n.find(want) != std::string::npos; },
  };
  for (const auto& hit : passes) {
    for (size_t i = 0; i < last.size(); ++i) {
      if (hit(last[i])) {
        if (folder) *folder = projects[i];
        return true;
      }
    }
  }
  return false;
}

std::string projectNames(const std::vector<std::string>& projects) {
  if (projects.empty()) return "You don't have any projects on this computer yet.";
  constexpr size_t kShown = 12;
  std::string out = "Your projects: ";
  for (size_t i = 0; i < projects.size() && i < kShown; ++i) {
    if (i > 0) out += ", ";
    out += folderName(projects[i]);
  }
  if (projects.size() > kShown) out += ", …";
  return out + ".";
}

namespace {

const RE2& reNewChat() {
  static const RE2 re(R"((?is)^\s*(?:start\s+(?:a\s+)?)?new\s+chat(?:\s+in\s+([^:\n]+?))?\s*(?:[:\n]\s*(.*))?$)");
  return re;
}

int64_t nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string base36(uint64_t v) {
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string out;
  do {
    out.insert(out.begin(), kDigits[v % 36]);
    v /= 36;
  } while (v > 0);
  return out;
}

// The template's folder is a chat worktree ("<project>/.quenlor/worktrees/<id>").
bool inChatWorktree(const std::string& cwd) {
  std::string slashed = cwd;
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  return slashed.find("/.quenlor/worktrees/") != std::string::npos;
}

}  // namespace

bool newChatArg(const std::string& text, std::string* project, std::string* message) {
  std::string_view t = base::TrimSpace(text);
  while (!t.empty() && (t.back() == '.' || t.back() == '!' || t.back() == '?')) t.remove_suffix(1);
  std::string name, first;
  if (!RE2::FullMatch(t, reNewChat(), &name, &first)) return false;
  if (project) *project = std::string(base::TrimSpace(name));
  if (message) *message = std::string(base::TrimSpace(first));
  return true;
}

std::string newChatID() {
  std::string hex;
  if (auto r = base::RandomHex(8)) {
    hex = *r;
  } else {
    // getrandom failing is next to impossible; the id must still be unique.
    std::random_device rd;
    char buf[17];
    std::snprintf(buf, sizeof buf, "%08x%08x", rd(), rd());
    hex = buf;
  }
  return "chat-" + base36(static_cast<uint64_t>(nowMillis())) + "-" + hex;
}

std::string titleFrom(const std::string& message) {
  std::string_view m = base::TrimSpace(message);
  std::string_view line = base::TrimSpace(m.substr(0, m.find('\n')));
  if (line.empty()) return "New chat";
  constexpr size_t kMax = 40;
  if (base::RuneCount(line) <= kMax) return std::string(line);
  std::string_view cut = base::CutRunes(line, kMax);
  if (const size_t space = cut.rfind(' '); space != std::string_view::npos && space > 20) cut = cut.substr(0, space);
  return std::string(base::TrimSpace(cut)) + "…";
}

std::string freshRelaunch(const std::string& relaunch) {
  if (base::TrimSpace(relaunch).empty()) return "";
  auto doc = base::ParseOrderedJSON(relaunch);
  if (!doc || !doc->is_object()) return "";
  for (const char* key : {"chatTitle", "cwd", "resume", "sessionId", "directory", "worktree"}) doc->erase(key);
  if (auto it = doc->find("memory"); it != doc->end() && it->is_object()) it->erase("chatId");
  return base::EncodeJSON(*doc, {.escape_html = false});
}

std::string exampleProject(const std::vector<std::string>& projects) {
  return projects.empty() ? "MyApp" : folderName(projects.front());
}

std::string folderName(const std::string& project) {
  const size_t slash = project.find_last_of('/');
  return slash == std::string::npos ? project : project.substr(slash + 1);
}

void Service::newChat(const std::shared_ptr<peerState>& p, const std::string& projectName, const std::string& message) {
  if (!p) return;
  Chat tmpl;
  bool haveTmpl = false;
  std::string project;
  if (!base::TrimSpace(projectName).empty()) {
    const std::vector<Chat> catalogue = listChats(d.Roots ? d.Roots() : std::vector<std::string>{});
    const std::vector<std::string> list = projects(catalogue);
    if (!findProject(list, projectName, &project)) {
      reply(p, "I couldn't find a project called “" + projectName + "”. " + projectNames(list));
      return;
    }
    for (const Chat& c : catalogue) {
      if (c.Project == project) {
        tmpl = c;
        haveTmpl = true;
        break;
      }
    }
  } else {
    // The current chat reads the catalogue itself; read it here only when it gives none.
    if (!currentChat(p, &tmpl)) {
      reply(p, "Which project? Text \"new chat in\" and its name, like \"new chat in " + exampleProject(projects({})) +
                   "\".");
      return;
    }
    haveTmpl = true;
    project = tmpl.Project;
  }

  Chat c;
  c.ID = newChatID();
  c.Title = message.empty() ? "New chat" : titleFrom(message);
  c.Provider = haveTmpl && !tmpl.Provider.empty() ? tmpl.Provider : "claude";
  c.Project = project;
  c.Cwd = project;
  if (haveTmpl && inChatWorktree(tmpl.Cwd)) {
    std::string slashed = tmpl.Cwd;
    std::replace(slashed.begin(), slashed.end(), '\\', '/');
    c.Cwd = base::JoinPath(base::DirName(safepath::Clean(slashed)), c.ID);
  }
  c.Relaunch = haveTmpl ? freshRelaunch(tmpl.Relaunch) : "";
  c.UpdatedAt = nowMillis();

  const std::string where = folderName(project);
  std::shared_ptr<peerState> target = p;
  std::shared_ptr<peerState> topic;
  bool made = false;
  if (openTopic(p, c, &topic, &made) && topic) {
    reply(p, "Started a new chat in " + where + ", in its own topic.");
    target = topic;
  } else {
    hold(p, c);
  }
  {
    std::lock_guard lock(mu);
    target->fresh = std::make_shared<Chat>(c);
    target->lastChat = c.ID;
    target->listed.clear();
    target->hasListed = false;
  }
  if (!message.empty()) {
    reply(target, "Started a new chat in " + where + ".");
    // What send does for this chat, without reading the catalogue again to
    // find it: the chat is the target's current one (held or bound above,
    // and its fresh chat), already announced, titled and never busy (it has
    // no conversation yet); only a turn the target still follows makes the
    // message wait.
    std::shared_ptr<turn> running;
    {
      std::lock_guard lock(mu);
      running = target->current;
    }
    if (running) {
      enqueue(target, message, c);
    } else {
      start(target, message, c);
    }
  } else {
    reply(target, "New chat in " + where + ". Text your first message.");
  }
}

}  // namespace quenlor::textchat
