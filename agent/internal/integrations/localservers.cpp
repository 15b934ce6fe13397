// A project's MCP servers and the global ones: which definition applies to a
// project, and the command line and environment of a local server.
#include <re2/re2.h>

#include "agent/internal/integrations/servers.h"
#include "agent/internal/integrations/vault.h"
#include "pkg/base/file.h"
#include "pkg/base/format.h"
#include "pkg/base/json.h"

namespace quenlor::integrations {
namespace {

/// ${secret:NAME} (group 1 "secret", group 2 the name) or ${NAME} (group 2).
const RE2& refPattern() {
  static const RE2 re(R"(\$\{(?:(secret):)?([A-Za-z_][A-Za-z0-9_]*)\})");
  return re;
}

const RE2& secretRef() {
  static const RE2 re(R"(\$\{secret:([A-Za-z_][A-Za-z0-9_]*)\})");
  return re;
}

base::Error notApproved(const std::string& name) {
  return base::Errorf("the MCP server %q isn't approved on this computer", name);
}

base::Error turnedOff(const std::string& name) {
  return base::Errorf("the MCP server %q is turned off for this project", name);
}

/// Whether the trust file of config_dir approves exactly this definition of
/// server name under the project folder.
bool approved(const std::string& config_dir, const std::string& project, const std::string& name,
              const nlohmann::json& def) {
  TrustStore store = LoadTrust(base::JoinPath(config_dir, kTrustFile));
  auto p = store.find(project);
  if (p == store.end()) return false;
  auto fp = p->second.find(name);
  return fp != p->second.end() && fp->second == SpecFingerprint(def);
}

}  // namespace

std::optional<ServerList> ReadServers(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text) return std::nullopt;
  auto doc = base::ParseJSON(*text);
  if (!doc || !doc->is_object()) return std::nullopt;
  ServerList out;
  if (const auto* s = base::GetMember(*doc, "servers"); s && !s->is_null()) {
    if (!s->is_object()) return std::nullopt;
    out.servers = *s;
  }
  if (const auto* d = base::GetMember(*doc, "disabledGlobal"); d && !d->is_null()) {
    if (!d->is_array()) return std::nullopt;
    for (const auto& n : *d) {
      if (!n.is_string()) return std::nullopt;
      out.disabledGlobal.push_back(n.get<std::string>());
    }
  }
  if (const auto* o = base::GetMember(*doc, "origins"); o && !o->is_null()) {
    // A list whose origins can't be read can't say which servers came from a
    // project: none of it is used.
    if (!o->is_object()) return std::nullopt;
    for (const auto& [name, folder] : o->items()) {
      out.origins[name] = folder.is_string() ? folder.get<std::string>() : std::string();
    }
  }
  return out;
}

base::Result<nlohmann::json> ResolveUserServer(const std::string& config_dir, const std::string& project,
                                               const std::string& name) {
  auto own = ReadServers(base::JoinPath(base::JoinPath(project, ".quenlor"), "mcp.json"));
  if (own) {
    if (const auto* def = base::GetMember(own->servers, name)) {
      if (!def->is_object() || !approved(config_dir, project, name, *def)) return base::Fail(notApproved(name));
      if (auto on = base::GetBool(*def, "enabled"); on && !*on) return base::Fail(turnedOff(name));
      return *def;
    }
    for (const auto& off : own->disabledGlobal) {
      if (off == name) return base::Fail(turnedOff(name));
    }
  }
  auto global = ReadServers(base::JoinPath(config_dir, kGlobalMcpFile));
  if (global) {
    if (const auto* def = base::GetMember(global->servers, name); def && def->is_object()) {
      // The user's own global servers need no approval; one that the
      // assistants' tool added came from a project's chat and needs the
      // user's approval under that project, like a project server.
      if (auto origin = global->origins.find(name); origin != global->origins.end()) {
        if (!approved(config_dir, origin->second, name, *def)) return base::Fail(notApproved(name));
      }
      return *def;
    }
  }
  return base::Fail(base::Errorf("no MCP server %q for this project", name).WithKind(std::string(kNoServer)));
}

base::Result<std::string> ExpandMcpValue(const std::string& config_dir, std::string_view text, const EnvLookup& env) {
  const RE2& re = refPattern();
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece m[3];
  std::string out;
  std::string missing;
  size_t pos = 0;
  while (pos <= text.size() && re.Match(input, pos, input.size(), RE2::UNANCHORED, m, 3)) {
    size_t start = static_cast<size_t>(m[0].data() - input.data());
    out.append(text.substr(pos, start - pos));
    std::string ref(m[2].data(), m[2].size());
    if (!m[1].empty()) {
      auto value = ReadSecret(config_dir, ref);
      if (!value) {
        if (missing.empty()) missing = ref;
      } else if (missing.empty()) {
        out += *value;  // as saved: never read for references itself
      }
    } else if (missing.empty() && env) {
      out += env(ref);
    }
    pos = start + m[0].size();
  }
  if (!missing.empty()) {
    return base::Fail(base::Errorf("the key %s isn't saved on this computer: ask for it again in the chat", missing));
  }
  out.append(text.substr(pos));
  return out;
}

base::Result<StdioLaunch> StdioCommand(const std::string& config_dir, const nlohmann::json& definition,
                                       const EnvLookup& env) {
  if (base::GetString(definition, "transport") != std::optional<std::string>("stdio")) {
    return base::Fail("not a local (command) MCP server");
  }
  const auto* command = base::GetMember(definition, "command");
  if (!command || !command->is_array() || command->empty()) return base::Fail("the MCP server has no command");
  for (const auto& el : *command) {
    if (el.is_string() && RE2::PartialMatch(el.get_ref<const std::string&>(), secretRef())) {
      return base::Fail(
          "a saved key can't go on the MCP server's command line, where other users of this computer can read it: "
          "pass it in env instead");
    }
  }
  StdioLaunch launch;
  for (const auto& el : *command) {
    if (!el.is_string()) {
      launch.argv.emplace_back();
      continue;
    }
    auto arg = ExpandMcpValue(config_dir, el.get_ref<const std::string&>(), env);
    if (!arg) return base::Fail(arg.error());
    launch.argv.push_back(std::move(*arg));
  }
  if (const auto* vars = base::GetMember(definition, "env"); vars && vars->is_object()) {
    // nlohmann::json keeps object members in ascending byte order.
    for (const auto& [key, v] : vars->items()) {
      auto value = ExpandMcpValue(config_dir, v.is_string() ? v.get_ref<const std::string&>() : std::string(), env);
      if (!value) return base::Fail(value.error());
      launch.env.push_back(key + "=" + *value);
    }
  }
  return launch;
}

}  // namespace quenlor::integrations
