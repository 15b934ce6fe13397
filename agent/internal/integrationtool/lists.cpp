// The readers and editors of the three server lists: the project's
// .quenlor/mcp.json (its servers, its turned-off global servers and its
// switch list of account servers), the computer's global mcp.json through
// the server store, and the account's remote servers in the vault.
#include <algorithm>

#include "agent/internal/integrations/mcp.h"
#include "agent/internal/integrationtool/tool.h"
#include "pkg/base/file.h"
#include "pkg/base/format.h"
#include "pkg/base/json.h"
#include "pkg/base/strings.h"

namespace quenlor::integrationtool {

namespace {

constexpr std::string_view kSwitchKey = "enabledIntegrations";

std::string projectDir(const std::string& cwd) { return base::JoinPath(cwd, ".quenlor"); }
std::string projectFile(const std::string& cwd) { return base::JoinPath(projectDir(cwd), "mcp.json"); }

/// The project file as an object for an edit: a missing file and one that
/// holds only null are an empty object; content that isn't an object is
/// refused with `what` ("the project's server list") in the message. A file
/// that exists but can't be read is refused too, so that it is never
/// replaced by a list that forgot its content.
base::Result<nlohmann::json> loadForEdit(const std::string& cwd, std::string_view what) {
  auto text = base::ReadFile(projectFile(cwd));
  if (!text) {
    if (text.error().Is(base::kNotFound)) return nlohmann::json::object();
    return base::Fail(text.error());
  }
  auto doc = base::ParseJSON(*text);
  if (!doc) return base::Fail(base::Errorf("%s (.quenlor/mcp.json) is unreadable: %v", what, doc.error()));
  if (doc->is_null()) return nlohmann::json::object();
  if (!doc->is_object()) {
    return base::Fail(base::Errorf("%s (.quenlor/mcp.json) is unreadable: %v", what,
                                   base::Error("the file doesn't hold a JSON object")));
  }
  return std::move(*doc);
}

/// Writes the project file: two-space indent, sorted keys, a final line
/// feed; the folder .quenlor is made when missing.
base::Status storeProject(const std::string& cwd, const nlohmann::json& file) {
  if (auto st = base::MkdirAll(projectDir(cwd), 0755); !st) return st;
  std::string text = base::EncodeJSON(file, {.indent = 2});
  text += '\n';
  return base::WriteFileAtomic(projectFile(cwd), text, 0644);
}

/// The project file decoded, for readers that take no lock; nullopt when it
/// is missing, unreadable or not an object.
std::optional<nlohmann::json> readProjectFile(const std::string& cwd) {
  auto text = base::ReadFile(projectFile(cwd));
  if (!text) return std::nullopt;
  auto doc = base::ParseJSON(*text);
  if (!doc || !doc->is_object()) return std::nullopt;
  return std::move(*doc);
}

}  // namespace

Tool::ProjectList Tool::readProject(const std::string& cwd) {
  ProjectList out;
  auto file = readProjectFile(cwd);
  if (!file) return out;
  if (auto it = file->find("servers"); it != file->end() && it->is_object()) out.servers = *it;
  if (auto it = file->find("disabledGlobal"); it != file->end() && it->is_array()) {
    for (const auto& v : *it) {
      if (v.is_string()) out.disabledGlobal.push_back(v.get<std::string>());
    }
  }
  return out;
}

base::Status Tool::editProject(const std::string& cwd, const std::function<void(nlohmann::json& file)>& edit) {
  std::lock_guard lock(fileMu);
  auto file = loadForEdit(cwd, "the project's server list");
  if (!file) return base::Fail(file.error());
  edit(*file);
  return storeProject(cwd, *file);
}

nlohmann::json Tool::globalServers() {
  if (!Servers) return nlohmann::json::object();
  auto text = Servers->GetGlobalMcp();
  if (!text || base::TrimSpace(*text).empty()) return nlohmann::json::object();
  auto doc = base::ParseJSON(*text);
  if (!doc || !doc->is_object()) return nlohmann::json::object();
  auto it = doc->find("servers");
  if (it == doc->end() || !it->is_object()) return nlohmann::json::object();
  return *it;
}

base::Status Tool::editGlobal(const std::function<void(nlohmann::json& servers, nlohmann::json& origins)>& edit) {
  if (!Servers) return base::Fail("MCP servers aren't available on this computer");
  auto text = Servers->GetGlobalMcp();
  if (!text) return base::Fail(text.error());
  nlohmann::json doc = nlohmann::json::object();
  if (!base::TrimSpace(*text).empty()) {
    auto parsed = base::ParseJSON(*text);
    if (!parsed) return base::Fail(base::Errorf("this computer's server list is unreadable: %v", parsed.error()));
    if (parsed->is_object()) {
      doc = std::move(*parsed);
    } else if (!parsed->is_null()) {
      return base::Fail(base::Errorf("this computer's server list is unreadable: %v",
                                     base::Error("the file doesn't hold a JSON object")));
    }
  }
  auto take = [&doc](const char* key) {
    auto it = doc.find(key);
    if (it == doc.end() || !it->is_object()) return nlohmann::json::object();
    return *it;
  };
  nlohmann::json servers = take("servers");
  nlohmann::json origins = take("origins");
  edit(servers, origins);
  doc["servers"] = std::move(servers);
  if (origins.is_object() && !origins.empty()) {
    doc["origins"] = std::move(origins);
  } else {
    doc.erase("origins");
  }
  return Servers->SetGlobalMcp(base::EncodeJSON(doc, {.indent = 2}));
}

std::map<std::string, nlohmann::json> Tool::customRemotes() {
  std::map<std::string, nlohmann::json> out;
  if (VaultPath.empty()) return out;
  for (const auto& [id, entry] : integrations::PublicManifest(VaultPath)) {
    if (base::HasPrefix(id, "secret:") || !entry.spec.is_object()) continue;
    auto url = entry.spec.find("url");
    if (url == entry.spec.end() || url->is_null()) continue;
    // The server description is kept as ordered JSON by the manifest; the tool's answers
    // sort their keys.
    auto spec = base::ParseJSON(base::EncodeJSON(entry.spec)).value_or(nlohmann::json::object());
    spec["label"] = entry.label;
    out.emplace(id, std::move(spec));
  }
  return out;
}

std::vector<std::string> Tool::enabledSet(const std::string& cwd) {
  std::vector<std::string> out;
  auto file = readProjectFile(cwd);
  if (!file) return out;
  auto it = file->find(kSwitchKey);
  if (it == file->end() || !it->is_array()) return out;
  for (const auto& v : *it) {
    if (!v.is_string()) return {};
  }
  for (const auto& v : *it) {
    auto name = v.get<std::string>();
    if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(std::move(name));
  }
  return out;
}

base::Status Tool::setEnabled(const std::string& cwd, const std::string& name, bool on) {
  std::lock_guard lock(fileMu);
  auto file = loadForEdit(cwd, "the project's integration list");
  if (!file) return base::Fail(file.error());
  nlohmann::json list = nlohmann::json::array();
  if (auto it = file->find(kSwitchKey); it != file->end() && it->is_array()) {
    for (const auto& v : *it) {
      if (v.is_string() && v.get_ref<const std::string&>() != name) list.push_back(v);
    }
  }
  if (on) list.push_back(name);
  if (list.empty()) {
    file->erase(std::string(kSwitchKey));
  } else {
    (*file)[std::string(kSwitchKey)] = std::move(list);
  }
  return storeProject(cwd, *file);
}

}  // namespace quenlor::integrationtool
