#include "agent/internal/autosync/autosync.h"

#include <algorithm>
#include <ctime>
#include <map>
#include <mutex>

#include "pkg/base/file.h"
#include "pkg/base/json.h"
#include "pkg/base/utf8.h"
#include "pkg/safepath/safepath.h"

namespace quenlor::autosync {
namespace {

/// Held for every read and every read-modify-write of either file.
std::mutex mu;

/// The switches: project key -> on. Only true values are ever stored.
struct state {
  std::map<std::string, bool> on;
};

/// The sync problems by project key.
struct statusState {
  std::map<std::string, Status> projects;
};

std::string pathOf(std::string_view folder, std::string_view name) { return base::JoinPath(folder, name); }

/// The file's JSON object; an empty object for a missing, unreadable or
/// invalid file, which the next write replaces.
nlohmann::json readObject(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text) return nlohmann::json::object();
  auto j = base::ParseJSON(*text);
  if (!j || !j->is_object()) return nlohmann::json::object();
  return std::move(*j);
}

/// The member table of the object; values of another type than the table
/// holds read as absent.
const nlohmann::json* tableOf(const nlohmann::json& j, std::string_view name) {
  const nlohmann::json* t = base::GetMember(j, name);
  return t && t->is_object() ? t : nullptr;
}

state load(std::string_view folder) {
  state s;
  const nlohmann::json j = readObject(pathOf(folder, kStateFile));
  if (const nlohmann::json* on = tableOf(j, "on")) {
    for (const auto& [k, v] : on->items()) {
      if (v.is_boolean() && v.get<bool>()) s.on[k] = true;
    }
  }
  return s;
}

statusState loadStatus(std::string_view folder) {
  statusState s;
  const nlohmann::json j = readObject(pathOf(folder, kStatusFile));
  if (const nlohmann::json* projects = tableOf(j, "projects")) {
    for (const auto& [k, v] : projects->items()) {
      if (!v.is_object()) continue;
      Status st;
      st.Outcome = base::GetString(v, "outcome").value_or("");
      st.Repo = base::GetString(v, "repo").value_or("");
      st.From = base::GetString(v, "from").value_or("");
      st.FromName = base::GetString(v, "from_name").value_or("");
      st.Commits = base::GetInt(v, "commits").value_or(0);
      st.At = base::GetInt(v, "at").value_or(0);
      s.projects[k] = std::move(st);
    }
  }
  return s;
}

base::Status save(const std::string& path, const nlohmann::ordered_json& j) {
  base::JSONOptions opt;
  opt.indent = 2;
  return base::WriteFileAtomic(path, base::EncodeJSON(j, opt), 0600);
}

base::Status save(std::string_view folder, const state& s) {
  nlohmann::ordered_json on = nlohmann::ordered_json::object();
  for (const auto& [k, v] : s.on) on[k] = v;
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["on"] = std::move(on);
  return save(pathOf(folder, kStateFile), j);
}

base::Status save(std::string_view folder, const statusState& s) {
  nlohmann::ordered_json projects = nlohmann::ordered_json::object();
  for (const auto& [k, st] : s.projects) {
    nlohmann::ordered_json e = nlohmann::ordered_json::object();
    e["outcome"] = st.Outcome;
    e["repo"] = st.Repo;
    e["from"] = st.From;
    e["from_name"] = st.FromName;
    e["commits"] = st.Commits;
    e["at"] = st.At;
    projects[k] = std::move(e);
  }
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["projects"] = std::move(projects);
  return save(pathOf(folder, kStatusFile), j);
}

}  // namespace

std::string key(std::string_view project) {
  // The files hold valid UTF-8 only, so the key is made valid first: a
  // name the writer repaired must still find its own record.
  std::string p = base::RepairUTF8(project);
  std::replace(p.begin(), p.end(), '\\', '/');
  return safepath::Clean("/" + p);
}

bool Enabled(std::string_view folder, std::string_view project) {
  if (folder.empty()) return false;
  std::lock_guard l(mu);
  return load(folder).on.contains(key(project));
}

base::Status Set(std::string_view folder, std::string_view project, bool on) {
  // Without a folder the file would land in whatever the current folder is.
  if (folder.empty()) return base::Fail("auto-sync: no configuration folder");
  std::lock_guard l(mu);
  state s = load(folder);
  if (on) {
    s.on[key(project)] = true;
  } else {
    s.on.erase(key(project));
  }
  return save(folder, s);
}

std::vector<std::string> EnabledProjects(std::string_view folder) {
  std::vector<std::string> keys;
  if (folder.empty()) return keys;
  std::lock_guard l(mu);
  for (const auto& [k, v] : load(folder).on) {
    if (v) keys.push_back(k);
  }
  return keys;
}

base::Status SetStatus(std::string_view folder, std::string_view project, const std::optional<Status>& status) {
  if (folder.empty()) return base::Ok();
  std::lock_guard l(mu);
  statusState s = loadStatus(folder);
  const std::string k = key(project);
  if (status) {
    Status st = *status;
    if (st.At == 0) st.At = static_cast<int64_t>(std::time(nullptr));
    s.projects[k] = std::move(st);
    return save(folder, s);
  }
  if (s.projects.erase(k) == 0) return base::Ok();
  return save(folder, s);
}

std::string StatusPath(std::string_view folder) { return pathOf(folder, kStatusFile); }

}  // namespace quenlor::autosync
