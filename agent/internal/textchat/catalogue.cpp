// The chat catalogue over the projects' histories, and new chats.
#include <algorithm>
#include <functional>
#include <set>

#include "pkg/base/file.h"
#include "pkg/base/json.h"
#include "pkg/base/strings.h"

#include "agent/internal/textchat/internal.h"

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

bool newChatArg(const std::string&, std::string*, std::string*) { return false; }
std::string newChatID() { return "chat-0-0000000000000000"; }
std::string titleFrom(const std::string&) { return "New chat"; }
std::string freshRelaunch(const std::string&) { return ""; }
std::string exampleProject(const std::vector<std::string>&) { return "MyApp"; }
std::string folderName(const std::string& project) {
  const size_t slash = project.find_last_of('/');
  return slash == std::string::npos ? project : project.substr(slash + 1);
}
void Service::newChat(const std::shared_ptr<peerState>&, const std::string&, const std::string&) {}

}  // namespace quenlor::textchat
