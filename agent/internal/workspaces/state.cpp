// The name tables, and the JSON forms of the state file and of the records
// given to callers.
#include "agent/internal/workspaces/workspaces.h"

#include <cstdint>

#include "pkg/base/json.h"

namespace quenlor::workspaces {

const NameSet buildNames = {"node_modules", "target", "build", "build_sim", "dist", ".next", ".nuxt",
                            ".svelte-kit", ".expo", ".turbo", ".parcel-cache", ".cache", ".output",
                            ".wrangler", ".angular", "Pods", "DerivedData", ".gradle", ".cxx",
                            ".externalNativeBuild", "__pycache__", ".pytest_cache", ".mypy_cache",
                            ".ruff_cache", ".venv", "venv", "coverage", ".build", "out", "obj", "bin",
                            ".quenlor-export", ".astro"};
const NameSet looseNames = {"bin", "out", "obj", "coverage"};
const NameSet mediaNames = {"recordings"};
const NameSet managedFiles = {"AGENTS.md", "CLAUDE.md", "QUENLOR.md", "QUENLOR-APP-GUIDE.md"};
const NameSet generatedFiles = {"next-env.d.ts", "expo-env.d.ts", ".DS_Store"};

namespace {

using OJ = nlohmann::ordered_json;
using J = nlohmann::json;

OJ TimeTable(const std::map<std::string, int64_t>& m) {
  OJ o = OJ::object();
  for (const auto& [k, v] : m) o[k] = v;
  return o;
}

OJ SizeJSON(const SavedSize& s) {
  OJ o = OJ::object();
  base::PutIfSet(o, "own", s.own);
  base::PutIfSet(o, "files", s.files);
  base::PutIfSet(o, "history", s.history);
  base::PutIfSet(o, "build", s.build);
  base::PutIfSet(o, "partial", s.partial);
  o["at"] = s.at;
  base::PutIfSet(o, "sig", s.sig);
  return o;
}

std::optional<uint64_t> GetUint(const J& j, std::string_view key) {
  const J* m = base::GetMember(j, key);
  if (!m) return std::nullopt;
  if (m->is_number_unsigned()) return m->get<uint64_t>();
  if (m->is_number_integer() && m->get<int64_t>() >= 0) return static_cast<uint64_t>(m->get<int64_t>());
  return std::nullopt;
}

// The members of an object of times that are whole numbers; others are skipped.
std::map<std::string, int64_t> ReadTimes(const J& j, std::string_view key) {
  std::map<std::string, int64_t> out;
  const J* m = base::GetMember(j, key);
  if (!m || !m->is_object()) return out;
  for (auto it = m->begin(); it != m->end(); ++it) {
    const J& v = it.value();
    if (v.is_number_unsigned()) {
      if (v.get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) out[it.key()] = static_cast<int64_t>(v.get<uint64_t>());
    } else if (v.is_number_integer()) {
      out[it.key()] = v.get<int64_t>();
    }
  }
  return out;
}

}  // namespace

std::string EncodeState(const State& st) {
  OJ o = OJ::object();
  if (st.autoClean) o["auto"] = *st.autoClean;
  o["used"] = TimeTable(st.used);
  o["claims"] = TimeTable(st.claims);
  o["claimAt"] = st.claimAt;
  OJ removed = OJ::object();
  for (const auto& [k, e] : st.removed) {
    OJ r = OJ::object();
    r["repo"] = e.repo;
    r["branch"] = e.branch;
    r["at"] = e.at;
    removed[k] = std::move(r);
  }
  o["removed"] = std::move(removed);
  o["lastAuto"] = st.lastAuto;
  o["projects"] = TimeTable(st.projects);
  if (!st.cleared.empty()) o["cleared"] = TimeTable(st.cleared);
  if (!st.sizes.empty()) {
    OJ sizes = OJ::object();
    for (const auto& [k, s] : st.sizes) sizes[k] = SizeJSON(s);
    o["sizes"] = std::move(sizes);
  }
  return base::EncodeJSON(o, {.escape_html = true, .indent = 2});
}

base::Result<State> DecodeState(std::string_view text) {
  auto parsed = base::ParseJSON(text);
  if (!parsed) return base::Fail(parsed.error());
  const J& j = *parsed;
  if (!j.is_object()) return base::Fail("invalid JSON: the state is not an object");
  State st;
  st.autoClean = base::GetBool(j, "auto");
  st.used = ReadTimes(j, "used");
  st.claims = ReadTimes(j, "claims");
  st.claimAt = base::GetInt(j, "claimAt").value_or(0);
  if (const J* m = base::GetMember(j, "removed"); m && m->is_object()) {
    for (auto it = m->begin(); it != m->end(); ++it) {
      if (!it.value().is_object()) continue;
      RemovedEntry e;
      e.repo = base::GetString(it.value(), "repo").value_or("");
      e.branch = base::GetString(it.value(), "branch").value_or("");
      e.at = base::GetInt(it.value(), "at").value_or(0);
      st.removed[it.key()] = std::move(e);
    }
  }
  st.lastAuto = base::GetInt(j, "lastAuto").value_or(0);
  st.projects = ReadTimes(j, "projects");
  st.cleared = ReadTimes(j, "cleared");
  if (const J* m = base::GetMember(j, "sizes"); m && m->is_object()) {
    for (auto it = m->begin(); it != m->end(); ++it) {
      const J& v = it.value();
      if (!v.is_object()) continue;
      SavedSize s;
      s.own = GetUint(v, "own").value_or(0);
      s.files = GetUint(v, "files").value_or(0);
      s.history = GetUint(v, "history").value_or(0);
      s.build = GetUint(v, "build").value_or(0);
      s.partial = base::GetBool(v, "partial").value_or(false);
      s.at = base::GetInt(v, "at").value_or(0);
      s.sig = base::GetString(v, "sig").value_or("");
      st.sizes[it.key()] = std::move(s);
    }
  }
  return st;
}

nlohmann::ordered_json ToJSON(const Workspace& w) {
  OJ o = OJ::object();
  o["path"] = w.Path;
  o["project"] = w.Project;
  o["branch"] = w.Branch;
  o["ownBytes"] = w.OwnBytes;
  o["buildBytes"] = w.BuildBytes;
  o["lastUsed"] = w.LastUsed;
  o["merged"] = w.Merged;
  o["uncommitted"] = w.Uncommitted;
  o["unmerged"] = w.Unmerged;
  o["otherFiles"] = w.OtherFiles.empty() ? OJ(nullptr) : OJ(w.OtherFiles);
  o["orphan"] = w.Orphan;
  o["inUse"] = w.InUse;
  if (!w.Leftovers.empty()) o["leftovers"] = w.Leftovers;
  o["partial"] = w.Partial;
  o["measured"] = w.Measured;
  return o;
}

nlohmann::ordered_json ToJSON(const std::vector<Workspace>& ws) {
  OJ a = OJ::array();
  for (const auto& w : ws) a.push_back(ToJSON(w));
  return a;
}

nlohmann::ordered_json ToJSON(const AutoResult& r) {
  OJ o = OJ::object();
  o["path"] = r.Path;
  o["action"] = r.Action;
  o["freed"] = r.Freed;
  if (!r.Error.empty()) o["error"] = r.Error;
  return o;
}

nlohmann::ordered_json ToJSON(const std::vector<AutoResult>& rs) {
  OJ a = OJ::array();
  for (const auto& r : rs) a.push_back(ToJSON(r));
  return a;
}

nlohmann::ordered_json ToJSON(const ProjectSize& p) {
  OJ o = OJ::object();
  o["path"] = p.Path;
  o["name"] = p.Name;
  o["totalBytes"] = p.Total;
  o["filesBytes"] = p.Files;
  o["historyBytes"] = p.History;
  o["buildBytes"] = p.Build;
  o["chatsBytes"] = p.Chats;
  o["chats"] = p.ChatCount;
  o["helpersBytes"] = p.Helpers;
  o["helpers"] = p.HelperCount;
  o["lastUsed"] = p.LastUsed;
  o["partial"] = p.Partial;
  o["measured"] = p.Measured;
  return o;
}

nlohmann::ordered_json ToJSON(const std::vector<ProjectSize>& ps) {
  OJ a = OJ::array();
  for (const auto& p : ps) a.push_back(ToJSON(p));
  return a;
}

}  // namespace quenlor::workspaces
