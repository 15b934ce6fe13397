// The projects folder operations of the workspaces call ("projects_folder_*"):
// read and change the folder that holds the user's apps, browse the
// computer's folders, create one, open an app folder from elsewhere and
// close it again, and count what still runs. A new projects folder is
// stored in config.toml and served from the agent's next start.
#include <dirent.h>
#include <sys/stat.h>

#include <toml++/toml.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent/internal/bgjobs/bgjobs.h"
#include "agent/internal/ctl/ctl.h"
#include "agent/internal/ctl/projects.h"
#include "agent/internal/exec/sessions.h"
#include "agent/internal/files/files.h"
#include "pkg/base/file.h"
#include "pkg/base/json.h"
#include "pkg/base/platform.h"
#include "pkg/base/strings.h"

namespace quenlor::ctl {

namespace {

using nlohmann::ordered_json;

constexpr size_t kMaxPreviousRoots = 8;
constexpr const char* kNameMessage = "pick a folder name without / \\ : * ? \" < > |";

struct FolderReq {
  std::string path;
  std::string name;
};

base::Result<FolderReq> parseFolderReq(std::string_view body) {
  FolderReq r;
  if (body.empty()) return r;
  auto j = base::ParseJSON(body);
  if (!j) return base::Fail(j.error());
  if (j->is_null()) return r;
  if (!j->is_object()) return base::Fail(std::string("invalid JSON: cannot read ") + j->type_name() + " as an object");
  for (auto [key, out] : {std::pair{"path", &r.path}, std::pair{"name", &r.name}}) {
    const auto* m = base::GetMember(*j, key);
    if (!m || m->is_null()) continue;
    if (!m->is_string())
      return base::Fail(std::string("invalid JSON: \"") + key + "\" must be text, not " + m->type_name());
    *out = m->get_ref<const std::string&>();
  }
  return r;
}

bool hasExtraOps(const std::shared_ptr<files::Service>& fs) { return fs != nullptr; }

ordered_json entry(const std::string& name, const std::string& path) {
  ordered_json e = ordered_json::object();
  e["name"] = name;
  e["path"] = path;
  return e;
}

std::string homeDir() {
  auto h = base::HomeDir();
  return h ? *h : std::string();
}

}  // namespace

/// The subfolders of the folder worth offering, sorted by name without case.
base::Result<ordered_json> listFolders(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return base::Fail(base::PathError("open", dir, errno));
  std::vector<std::pair<std::string, std::string>> found;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name.empty() || name[0] == '.' || name[0] == '$' || name == "System Volume Information") continue;
    const std::string full = base::JoinPath(dir, name);
    bool folder = e->d_type == DT_DIR;
    if (e->d_type == DT_LNK || e->d_type == DT_UNKNOWN) folder = base::IsDir(full);
    if (folder) found.emplace_back(std::move(name), full);
  }
  const int err = errno;
  ::closedir(d);
  if (err != 0) return base::Fail(base::PathError("read", dir, err));
  std::stable_sort(found.begin(), found.end(),
                   [](const auto& a, const auto& b) { return base::ToLower(a.first) < base::ToLower(b.first); });
  ordered_json out = ordered_json::array();
  for (auto& [n, p] : found) out.push_back(entry(n, p));
  return out;
}

/// The places a folder picker starts from: the home folder, then the
/// file system's root (this computer's only "drive").
ordered_json folderPlaces(const std::string& home) {
  ordered_json out = ordered_json::array();
  if (!home.empty()) out.push_back(entry("Home", home));
  if (base::IsDir("/")) out.push_back(entry("/", "/"));
  if (out.empty()) return nullptr;
  return out;
}

ordered_json extraApps(const std::shared_ptr<files::Service>& fs) {
  ordered_json out = ordered_json::array();
  if (!hasExtraOps(fs)) return out;
  for (const files::Mount& m : fs->Mounts()) {
    ordered_json a = ordered_json::object();
    a["path"] = "/" + m.Name;
    a["dir"] = m.Path;
    a["kind"] = m.Kind;
    out.push_back(std::move(a));
  }
  return out;
}

/// The earlier projects folders after a change from old to the new root:
/// old first, then the stored ones, without the new root, duplicates,
/// empty or relative entries; at most 8.
std::vector<std::string> previousRoots(const std::string& old, const std::string& newRoot, const toml::node* stored) {
  std::vector<std::string> cands{old};
  if (stored && stored->is_array())
    for (const toml::node& n : *stored->as_array())
      if (auto s = n.value<std::string>()) cands.push_back(*s);
  std::set<std::string> taken{cleanPath(newRoot)};
  std::vector<std::string> out;
  for (const std::string& c : cands) {
    if (out.size() >= kMaxPreviousRoots) break;
    if (c.empty() || c.front() != '/') continue;
    std::string cl = cleanPath(c);
    if (!taken.insert(cl).second) continue;
    out.push_back(std::move(cl));
  }
  return out;
}

FilesEdit setRoot(std::string newRoot) {
  return [newRoot = std::move(newRoot)](toml::table& files) {
    std::string old = files["root"].value_or(std::string());
    if (old.empty()) old = homeDir();
    files.insert_or_assign("root", newRoot);
    auto prev = previousRoots(old, newRoot, files.get("previous_roots"));
    if (prev.empty()) {
      files.erase("previous_roots");
      return;
    }
    toml::array a;
    for (auto& p : prev) a.push_back(std::move(p));
    files.insert_or_assign("previous_roots", std::move(a));
  };
}

base::Result<std::string> Ctl::projectsFolderOp(std::string_view op, std::string_view body, AfterAnswer* after) {
  auto req = parseFolderReq(body);
  if (!req) return base::Fail(req.error());
  auto answer = [](const ordered_json& j) { return base::EncodeJSON(j); };

  if (op == "projects_folder_get") {
    ordered_json j = ordered_json::object();
    j["root"] = Files ? Files->Root() : std::string();
    const std::string home = homeDir();
    j["home"] = home;
    j["sep"] = "/";
    j["places"] = folderPlaces(home);
    j["canApply"] = !base::Getenv("QUENLOR_DESKTOP_IPC").empty();
    j["apps"] = extraApps(Files);
    return answer(j);
  }
  if (op == "projects_folder_busy") {
    auto [chats, autos] = Sessions ? Sessions->ActiveChats() : std::pair<int, int>{};
    ordered_json j = ordered_json::object();
    j["chats"] = chats;
    j["automations"] = autos;
    j["jobs"] = bgjobs::Running();
    return answer(j);
  }
  if (op == "projects_folder_set") {
    auto dir = cleanAbsDir(req->path);
    if (!dir) return base::Fail(dir.error());
    if (auto s = updateFilesConfig(ConfigPath, setRoot(*dir)); !s) return base::Fail(s.error());
    bool restarting = false;
    if (!base::Getenv("QUENLOR_DESKTOP_IPC").empty() && after) {
      // The desktop application reads the agent's log and restarts it on
      // this line: it follows the answer.
      *after = [log = Log] { log.Warn("agent_restart_requested"); };
      restarting = true;
    }
    ordered_json j = ordered_json::object();
    j["root"] = *dir;
    j["restarting"] = restarting;
    return answer(j);
  }
  if (op == "projects_folder_list") {
    auto dir = cleanAbsDir(req->path);
    if (!dir) return base::Fail(dir.error());
    auto dirs = listFolders(*dir);
    if (!dirs) return base::Fail(dirs.error());
    ordered_json j = ordered_json::object();
    j["path"] = *dir;
    j["parent"] = *dir == "/" ? std::string() : base::DirName(*dir);
    j["dirs"] = std::move(*dirs);
    return answer(j);
  }
  if (op == "projects_folder_open") {
    auto dir = cleanAbsDir(req->path);
    if (!dir) return base::Fail(dir.error());
    if (!hasExtraOps(Files)) return base::Fail("update Quenlor on this computer to open folders from elsewhere");
    const std::string root = cleanPath(Files->Root());
    if (*dir == root || pathInside(root, *dir))
      return base::Fail("that folder holds all your apps; pick one app's folder");
    if (base::DirName(*dir) == root) return answer(ordered_json{{"path", std::string(1, '/') + base::PathBase(*dir)}});
    std::lock_guard lock(openedListMu());
    std::vector<files::OpenedApp> list = Files->Opened();
    bool known = std::any_of(list.begin(), list.end(), [&](const files::OpenedApp& o) { return o.Path == *dir; });
    if (!known) {
      list.push_back({*dir, Files->NameFor(*dir), false});
      if (auto s = updateFilesConfig(ConfigPath, setLinked(list)); !s) return base::Fail(s.error());
      Files->SetOpened(list);
    }
    for (const files::Mount& m : Files->Mounts())
      if (m.Path == *dir) return answer(ordered_json{{"path", "/" + m.Name}});
    return base::Fail("couldn't open that folder");
  }
  if (op == "projects_folder_close") {
    if (!hasExtraOps(Files)) return base::Fail("update Quenlor on this computer");
    std::string name = req->path;
    std::replace(name.begin(), name.end(), '\\', '/');
    size_t b = name.find_first_not_of('/');
    name = b == std::string::npos ? std::string() : name.substr(b, name.find_last_not_of('/') - b + 1);
    std::string folder;
    bool found = false;
    for (const files::Mount& m : Files->Mounts()) {
      if (m.Name == name && m.Kind == "opened") {
        folder = m.Path;
        found = true;
        break;
      }
    }
    if (!found) return base::Fail("that app wasn't opened from another folder");
    std::lock_guard lock(openedListMu());
    std::vector<files::OpenedApp> list = Files->Opened();
    std::erase_if(list, [&](const files::OpenedApp& o) { return o.Path == folder; });
    if (auto s = updateFilesConfig(ConfigPath, setLinked(list)); !s) return base::Fail(s.error());
    Files->SetOpened(list);
    return answer(ordered_json{{"closed", true}});
  }
  if (op == "projects_folder_mkdir") {
    auto dir = cleanAbsDir(req->path);
    if (!dir) return base::Fail(dir.error());
    const std::string name(base::TrimSpace(req->name));
    if (name.empty() || name == "." || name == ".." || name.find_first_of("/\\:*?\"<>|") != std::string::npos)
      return base::Fail(kNameMessage);
    const std::string full = base::JoinPath(*dir, name);
    if (::mkdir(full.c_str(), 0755) != 0) {
      if (errno == EEXIST) return base::Fail("a folder named " + name + " is already there");
      return base::Fail(base::PathError("mkdir", full, errno));
    }
    return answer(ordered_json{{"path", full}});
  }
  return base::Fail("unknown projects folder op " + std::string(op));
}

}  // namespace quenlor::ctl
