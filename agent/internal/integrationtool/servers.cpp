// Listing, switching and removing MCP servers: one list over the project's
// servers, the computer's global servers and the account's remote servers;
// a local server switched on or off for the project; a server removed from
// the list that holds it.
#include <re2/re2.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "agent/internal/integrations/servers.h"
#include "agent/internal/integrationtool/tool.h"
#include "pkg/base/format.h"
#include "pkg/base/json.h"
#include "pkg/base/strings.h"

namespace quenlor::integrationtool {
namespace {

constexpr std::string_view kNoStore = "MCP servers aren't available on this computer";
constexpr std::string_view kWhereProject = "this project";
constexpr std::string_view kWhereGlobal = "every project on this computer";
constexpr std::string_view kWhereAccount = "your account (turned on per project)";

/// What a listing shows of a server: its kind, address or command, and the
/// names (never the values) of its environment.
nlohmann::json describe(const nlohmann::json& spec) {
  nlohmann::json d = nlohmann::json::object();
  if (!spec.is_object()) return d;
  const auto* url = base::GetMember(spec, "url");
  const auto* command = base::GetMember(spec, "command");
  if (command && command->is_array()) {
    d["kind"] = "local";
    std::vector<std::string> parts;
    for (const auto& p : *command) parts.push_back(p.is_string() ? p.get<std::string>() : "");
    d["command"] = base::Join(parts, ' ');
  } else if (url && url->is_string()) {
    d["kind"] = "web";
  }
  if (url && url->is_string()) d["url"] = *url;
  if (const auto* env = base::GetMember(spec, "env"); env && env->is_object() && !env->empty()) {
    nlohmann::json names = nlohmann::json::array();
    for (const auto& [k, v] : env->items()) names.push_back(k);  // an object's keys come sorted
    d["env"] = std::move(names);
  }
  return d;
}

/// The approval of a local server: its trust record holds the fingerprint
/// of exactly this definition.
bool approved(const std::map<std::string, std::string>& trust, const std::string& name, const nlohmann::json& spec) {
  if (!spec.is_object()) return false;
  auto it = trust.find(name);
  return it != trust.end() && it->second == integrations::SpecFingerprint(spec);
}

bool contains(const std::vector<std::string>& list, const std::string& name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

/// The names of the secret references in the server description, in order of first
/// appearance in its compact JSON, each once.
std::vector<std::string> secretRefs(const nlohmann::json& spec) {
  static const RE2 ref(R"(\$\{secret:([A-Za-z_][A-Za-z0-9_]*)\})");
  std::string text = base::EncodeJSON(spec, {.escape_html = false});
  re2::StringPiece input(text);
  std::string name;
  std::vector<std::string> out;
  while (RE2::FindAndConsume(&input, ref, &name)) {
    if (!contains(out, name)) out.push_back(name);
  }
  return out;
}

/// The global list's "origins": server name to the project it was added from.
std::map<std::string, std::string> globalOrigins(ServerStore& store) {
  std::map<std::string, std::string> out;
  auto text = store.GetGlobalMcp();
  if (!text) return out;
  auto doc = base::ParseJSON(*text);
  if (!doc) return out;
  const auto* origins = base::GetMember(*doc, "origins");
  if (!origins || !origins->is_object()) return out;
  for (const auto& [name, dir] : origins->items()) {
    if (dir.is_string()) out.emplace(name, dir.get<std::string>());
  }
  return out;
}

nlohmann::json* serversOf(nlohmann::json& file) {
  auto it = file.find("servers");
  return it != file.end() && it->is_object() ? &*it : nullptr;
}

}  // namespace

base::Result<nlohmann::json> Tool::listServers(const std::string& cwd) {
  if (!Servers) return base::Fail(std::string(kNoStore));
  auto project = readProject(cwd);
  auto trust = Servers->GetMcpTrust(cwd);

  std::vector<nlohmann::json> entries;
  std::set<std::string> projectNames;
  if (project.servers.is_object()) {
    for (const auto& [name, spec] : project.servers.items()) {
      auto e = describe(spec);
      e["name"] = name;
      e["where"] = kWhereProject;
      e["approved"] = approved(trust, name, spec);
      e["on_here"] = spec.is_object() && base::GetBool(spec, "enabled") != false;
      entries.push_back(std::move(e));
      projectNames.insert(name);
    }
  }

  // A global server the tool added from a project is approved by that
  // project's trust record, as a project server is.
  auto origins = globalOrigins(*Servers);
  std::map<std::string, std::map<std::string, std::string>> originTrust;
  auto global = globalServers();
  for (const auto& [name, spec] : global.items()) {
    if (projectNames.count(name)) continue;
    auto e = describe(spec);
    e["name"] = name;
    e["where"] = kWhereGlobal;
    e["on_here"] = !contains(project.disabledGlobal, name);
    if (auto o = origins.find(name); o != origins.end()) {
      auto t = originTrust.find(o->second);
      if (t == originTrust.end()) t = originTrust.emplace(o->second, Servers->GetMcpTrust(o->second)).first;
      e["approved"] = approved(t->second, name, spec);
    }
    entries.push_back(std::move(e));
  }

  auto enabled = enabledSet(cwd);
  for (const auto& [name, spec] : customRemotes()) {
    auto e = describe(spec);
    e["name"] = name;
    e["where"] = kWhereAccount;
    e["label"] = base::GetString(spec, "label").value_or("");
    e["on_here"] = contains(enabled, name);
    entries.push_back(std::move(e));
  }

  std::stable_sort(entries.begin(), entries.end(), [](const nlohmann::json& a, const nlohmann::json& b) {
    return a["name"].get_ref<const std::string&>() < b["name"].get_ref<const std::string&>();
  });
  nlohmann::json list = entries.empty() ? nlohmann::json(nullptr) : nlohmann::json(entries);
  return nlohmann::json{{"servers", std::move(list)}};
}

std::optional<nlohmann::json> Tool::localStatus(const std::string& cwd, const std::string& name) {
  auto list = listServers(cwd);
  if (!list || !(*list)["servers"].is_array()) return std::nullopt;
  for (const auto& e : (*list)["servers"]) {
    if (base::GetString(e, "name") == name && base::GetString(e, "kind") == "local") return e;
  }
  return std::nullopt;
}

base::Result<bool> Tool::switchLocal(const std::string& cwd, const std::string& name, bool on) {
  if (!Servers) return false;
  auto project = readProject(cwd);
  if (project.servers.is_object() && project.servers.contains(name)) {
    const auto& spec = project.servers[name];
    if (!approved(Servers->GetMcpTrust(cwd), name, spec)) {
      // Adding writes no approval, so only the user can: in the app.
      return base::Fail(base::Errorf(
          "%s isn't approved on this computer: the user must approve it in the Quenlor app (Integrations → MCP "
          "servers) first",
          name));
    }
    nlohmann::json copy = spec;
    if (on) {
      copy.erase("enabled");
    } else {
      copy["enabled"] = false;
    }
    auto st = editProject(cwd, [&](nlohmann::json& file) {
      if (auto* servers = serversOf(file)) (*servers)[name] = copy;
    });
    if (!st) return base::Fail(st.error());
    // The switched definition is approved as the one before it was.
    auto trusted = Servers->SetMcpTrust(cwd, name, integrations::SpecFingerprint(copy));
    if (!trusted) return base::Fail(trusted.error());
    return true;
  }
  if (globalServers().contains(name)) {
    auto st = editProject(cwd, [&](nlohmann::json& file) {
      nlohmann::json list = nlohmann::json::array();
      if (auto it = file.find("disabledGlobal"); it != file.end() && it->is_array()) {
        for (const auto& v : *it) {
          if (!(v.is_string() && v.get_ref<const std::string&>() == name)) list.push_back(v);
        }
      }
      if (!on) list.push_back(name);
      if (list.empty()) {
        file.erase("disabledGlobal");
      } else {
        file["disabledGlobal"] = std::move(list);
      }
    });
    if (!st) return base::Fail(st.error());
    return true;
  }
  return false;
}

base::Result<nlohmann::json> Tool::removeServer(const std::string& cwd, const Args& a) {
  if (!Servers) return base::Fail(std::string(kNoStore));
  std::string name(base::TrimSpace(a.Name));
  if (name.empty()) return base::Fail(std::string("name is required"));

  auto project = readProject(cwd);
  if (project.servers.is_object() && project.servers.contains(name)) {
    nlohmann::json removed = project.servers[name];
    auto st = editProject(cwd, [&](nlohmann::json& file) {
      if (auto* servers = serversOf(file)) servers->erase(name);
    });
    if (!st) return base::Fail(st.error());
    (void)Servers->RemoveMcpTrust(cwd, name);
    nlohmann::json out = {{"name", name}, {"removed", "from this project"}};
    if (auto refs = secretRefs(removed); !refs.empty()) {
      out["keys_kept"] = refs;
      out["note"] =
          "Its keys stay saved (other servers may use them); the user can delete them in Integrations → Saved "
          "secrets.";
    }
    return out;
  }

  if (globalServers().contains(name)) {
    if (a.Everywhere) {
      auto st = editGlobal([&](nlohmann::json& servers, nlohmann::json& origins) {
        servers.erase(name);
        origins.erase(name);
      });
      if (!st) return base::Fail(st.error());
      return nlohmann::json{{"name", name}, {"removed", "from every project"}};
    }
    auto st = editProject(cwd, [&](nlohmann::json& file) {
      auto it = file.find("disabledGlobal");
      if (it == file.end() || !it->is_array()) {
        file["disabledGlobal"] = nlohmann::json::array({name});
        return;
      }
      for (const auto& v : *it) {
        if (v.is_string() && v.get_ref<const std::string&>() == name) return;
      }
      it->push_back(name);
    });
    if (!st) return base::Fail(st.error());
    return nlohmann::json{
        {"name", name},
        {"removed", "turned off for this project (other projects keep it; everywhere:true removes it from all)"}};
  }

  if (customRemotes().count(name)) {
    if (auto st = setEnabled(cwd, name, false); !st) return base::Fail(st.error());
    if (a.Everywhere) {
      if (auto st = Servers->DeleteCredential(name); !st) return base::Fail(st.error());
      return nlohmann::json{{"name", name}, {"removed", "from every project, and its key or sign-in is deleted"}};
    }
    return nlohmann::json{{"name", name}, {"removed", "turned off for this project (everywhere:true deletes it and its key)"}};
  }

  return base::Fail(base::Errorf("no MCP server %q here (see action servers)", name));
}

}  // namespace quenlor::integrationtool
