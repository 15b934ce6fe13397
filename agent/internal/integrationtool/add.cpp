// Adding MCP servers: a remote server of the user's account (stored in the
// vault with its key, or signed in through a link, or with the computer's
// GitHub sign-in) or a local server of the project or of every project.
#include <re2/re2.h>

#include "agent/internal/integrations/oauth.h"
#include "agent/internal/integrations/servers.h"
#include "agent/internal/integrationtool/tool.h"
#include "pkg/base/format.h"
#include "pkg/base/json.h"
#include "pkg/base/strings.h"

namespace quenlor::integrationtool {

namespace {

const RE2& nameRe() {
  static const RE2 re("^[a-z0-9][a-z0-9-]{0,39}$");
  return re;
}

const RE2& secretRefRe() {
  static const RE2 re(R"(\$\{secret:([A-Za-z_][A-Za-z0-9_]*)\})");
  return re;
}

base::Status checkName(const std::string& name) {
  if (!RE2::FullMatch(name, nameRe())) {
    return base::Fail("name must be lowercase letters, digits and dashes (e.g. linear), up to 40");
  }
  if (name == "quenlor" || base::HasPrefix(name, "secret")) {
    return base::Fail(base::Errorf("%q is reserved: pick another name", name));
  }
  return base::Ok();
}

/// The names of the secret references in text, in order of first
/// appearance, each once.
std::vector<std::string> secretRefs(std::string_view text) {
  std::vector<std::string> out;
  re2::StringPiece in(text.data(), text.size());
  std::string name;
  while (RE2::FindAndConsume(&in, secretRefRe(), &name)) {
    if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(name);
  }
  return out;
}

/// The saved secret's value trimmed; nullopt when it isn't saved or is blank.
std::optional<std::string> savedValue(const Tool::SecretFn& read, const std::string& name) {
  auto v = read(name);
  if (!v) return std::nullopt;
  std::string trimmed(base::TrimSpace(*v));
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

constexpr std::string_view kLocalNote = "Its tools appear in this chat from the next message. Run test_server to check it starts.";
constexpr std::string_view kAwaitApprovalNote =
    "It starts once the user approves it in the Quenlor app (Integrations → MCP servers). Then run test_server to "
    "check it starts.";

}  // namespace

base::Result<nlohmann::json> Tool::addServer(const base::Stop& stop, const std::string& cwd, const Args& a) {
  if (!Servers) return base::Fail("adding MCP servers isn't available on this computer");
  std::string name(base::TrimSpace(a.Name));
  if (auto st = checkName(name); !st) return base::Fail(st.error());
  std::string label(base::TrimSpace(a.Label));
  if (label.empty()) label = name;
  if (!a.URL.empty() && !a.Command.empty()) {
    return base::Fail("give either url (a web server) or command (a local server), not both");
  }
  if (!a.URL.empty()) return addRemote(stop, cwd, name, label, a);
  if (!a.Command.empty()) return addLocal(cwd, name, a);
  return base::Fail("give the server's url, or the command that starts it");
}

base::Status Tool::saveRemote(const std::string& cwd, const std::string& name, const std::string& label,
                              const nlohmann::json& spec, const std::string& token) {
  if (!vault) return base::Fail("adding MCP servers isn't available on this computer");
  v1::SetIntegrationCredential req;
  auto* cred = req.mutable_credential();
  cred->set_provider(name);
  cred->set_label(label);
  auto& fields = *cred->mutable_fields();
  if (!token.empty()) fields["token"] = token;
  fields["__mcp"] = base::EncodeJSON(spec);
  if (auto st = vault->SetCredential(req); !st) return st;
  return setEnabled(cwd, name, true);
}

base::Result<nlohmann::json> Tool::addRemote(const base::Stop& stop, const std::string& cwd, const std::string& name,
                                             const std::string& label, const Args& a) {
  std::string url(base::TrimSpace(a.URL));
  if (!base::HasPrefix(url, "https://")) return base::Fail("the server's address must start with https://");
  nlohmann::json spec{{"transport", a.Transport == "sse" ? "sse" : "http"}, {"url", url}};
  if (!a.StaticHeaders.empty()) spec["staticHeaders"] = a.StaticHeaders;

  std::string token;
  std::string usedSecret;
  if (a.Auth.empty() || a.Auth == "none") {
    spec["auth"] = {{"type", "mcp_oauth"}};
  } else if (a.Auth == "key") {
    if (a.Secret.empty()) {
      return base::Fail("auth key needs secret: ask for the key with request_user_secret and pass its name");
    }
    if (!TakeSecret || !ReadSecret) return base::Fail("secure input isn't available on this computer");
    // Only read here: the saved secret is taken once the credential that
    // holds its value is written, so a failed add can be tried again.
    auto value = savedValue(ReadSecret, a.Secret);
    if (!value) return base::Fail(base::Format("nothing saved as %s: ask the user with request_user_secret first", a.Secret));
    std::string header = a.Header.empty() ? "Authorization" : a.Header;
    std::string tmpl = a.Template;
    if (tmpl.empty()) tmpl = header == "Authorization" ? "Bearer {token}" : "{token}";
    if (tmpl.find("{token}") == std::string::npos) return base::Fail("template must contain {token}");
    spec["auth"] = {{"type", "bearer"}, {"field", "token"}, {"header", header}, {"valueTemplate", tmpl}};
    token = std::move(*value);
    usedSecret = a.Secret;
  } else if (a.Auth == "signin") {
    return addSignin(stop, cwd, name, label, std::move(spec), a);
  } else if (a.Auth == "github") {
    return addGitHub(cwd, name, label, std::move(spec));
  } else {
    return base::Fail("auth is none, key, signin or github");
  }

  bool replaced = customRemotes().contains(name);
  if (auto st = saveRemote(cwd, name, label, spec, token); !st) return base::Fail(st.error());
  if (!usedSecret.empty()) TakeSecret(usedSecret);
  return nlohmann::json{{"name", name},
                        {"added", true},
                        {"where", "this project"},
                        {"replaced", replaced},
                        {"note", label + "'s tools appear in this chat from the next message. Run test_server to "
                                         "check it answers."}};
}

base::Result<nlohmann::json> Tool::addSignin(const base::Stop& stop, const std::string& cwd, const std::string& name,
                                             const std::string& label, nlohmann::json spec, const Args& a) {
  spec["auth"] = {{"type", "mcp_oauth"}};
  nlohmann::json start = spec;
  std::vector<std::string> takeOnDone;
  if (!a.ClientID.empty()) {
    if (!TakeSecret || !ReadSecret) return base::Fail("secure input isn't available on this computer");
    auto id = savedValue(ReadSecret, a.ClientID);
    if (!id) {
      return base::Fail(base::Format(
          "nothing saved as %s: ask the user for the app's client ID with request_user_secret first", a.ClientID));
    }
    nlohmann::json client{{"client_id", *id}};
    takeOnDone.push_back(a.ClientID);
    if (!a.ClientSecret.empty()) {
      auto secret = savedValue(ReadSecret, a.ClientSecret);
      if (!secret) {
        return base::Fail(base::Format(
            "nothing saved as %s: ask the user for the app's client secret with request_user_secret first",
            a.ClientSecret));
      }
      client["client_secret"] = *secret;
      takeOnDone.push_back(a.ClientSecret);
    }
    start["__client"] = std::move(client);
  } else if (!a.ClientSecret.empty()) {
    return base::Fail("client_secret needs client_id too");
  }

  auto link = startLink(stop, name, label, base::EncodeJSON(start), std::move(takeOnDone));
  if (!link) {
    if (link.error().Is(integrations::kNeedsOwnApp)) {
      return nlohmann::json{
          {"name", name},
          {"needs_own_app", true},
          {"redirect_uri", integrations::MCPOAuthRedirectURI(APIURL)},
          {"note", label + "'s sign-in doesn't let Quenlor register itself. Walk the user through making an OAuth app " +
                       "(sometimes called an integration or client) in " + label +
                       "'s developer settings, with the provider's direct link: " +
                       "its redirect / callback URL must be redirect_uri exactly, and it needs the permissions the "
                       "user wants. " +
                       "Then ask for its client ID and (if it has one) client secret with request_user_secret "
                       "(destination vault), " +
                       "and call add_server again with auth signin, client_id and client_secret set to those secret "
                       "names. " +
                       "The app is theirs; Quenlor stores its keys only on this computer."}};
    }
    return base::Fail(link.error());
  }
  if (auto st = setEnabled(cwd, name, true); !st) return base::Fail(st.error());
  (*link)["name"] = name;
  return std::move(*link);
}

base::Result<nlohmann::json> Tool::addLocal(const std::string& cwd, const std::string& name, const Args& a) {
  std::vector<std::string> command;
  for (const auto& part : a.Command) {
    std::string p(base::TrimSpace(part));
    if (p.empty()) return base::Fail("command has an empty part");
    command.push_back(std::move(p));
  }
  for (const auto& part : command) {
    // A process's command line is visible to every user of the computer.
    if (!secretRefs(part).empty()) {
      return base::Fail(
          "a saved key can't go on the MCP server's command line, where other users of this computer can read it: "
          "pass it in env instead");
    }
  }
  nlohmann::json spec{{"transport", "stdio"}, {"command", command}};
  if (!a.Env.empty()) {
    nlohmann::json env = nlohmann::json::object();
    for (const auto& [k, v] : a.Env) {
      if (base::HasPrefix(v, "secret:") && v.find("${") == std::string::npos) {
        env[k] = "${" + v + "}";
      } else {
        env[k] = v;
      }
    }
    spec["env"] = std::move(env);
  }
  auto refs = secretRefs(base::EncodeJSON(spec));
  if (!refs.empty() && !ReadSecret) return base::Fail("secure input isn't available on this computer");
  for (const auto& ref : refs) {
    if (!ReadSecret(ref)) {
      return base::Fail(
          base::Format("nothing saved as %s: ask the user with request_user_secret (destination vault) first", ref));
    }
  }

  // The tool writes no trust record: a server that an assistant added waits
  // for the user's approval in the app before it starts.
  auto answer = [&](const char* where) {
    auto trust = Servers->GetMcpTrust(cwd);
    auto it = trust.find(name);
    bool approved = it != trust.end() && it->second == integrations::SpecFingerprint(spec);
    return nlohmann::json{{"name", name},
                          {"added", true},
                          {"where", where},
                          {"approved", approved},
                          {"note", approved ? kLocalNote : kAwaitApprovalNote}};
  };

  if (a.Everywhere) {
    auto st = editGlobal([&](nlohmann::json& servers, nlohmann::json& origins) {
      servers[name] = spec;
      origins[name] = cwd;
    });
    if (!st) return base::Fail(st.error());
    auto project = readProject(cwd);
    if (project.servers.is_object() && project.servers.contains(name)) {
      (void)editProject(cwd, [&](nlohmann::json& file) {
        auto it = file.find("servers");
        if (it != file.end() && it->is_object()) it->erase(name);
      });
      (void)Servers->RemoveMcpTrust(cwd, name);
    }
    return answer("every project on this computer");
  }

  auto project = readProject(cwd);
  bool replaced = project.servers.is_object() && project.servers.contains(name);
  auto st = editProject(cwd, [&](nlohmann::json& file) {
    auto it = file.find("servers");
    if (it == file.end() || !it->is_object()) file["servers"] = nlohmann::json::object();
    file["servers"][name] = spec;
  });
  if (!st) return base::Fail(st.error());
  auto out = answer("this project");
  out["replaced"] = replaced;
  return out;
}

}  // namespace quenlor::integrationtool
