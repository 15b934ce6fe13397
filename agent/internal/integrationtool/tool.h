// Package integrationtool: the coding assistants' integrations tool. Each
// call arrives as an "integrations" request on the local control pipe with
// the calling chat's working folder and the tool's arguments; Run dispatches
// on the action and answers JSON (a failure is {"error": text}).
//
// tool.cpp: the entry, connection status, switching and the sign-in links.
// add.cpp: adding servers. lists.cpp: the readers and editors of the three
// server lists and of the project's switch list. github.cpp: adding with the computer's
// GitHub sign-in. servers.cpp: listing, switching and removing. probe.cpp:
// testing servers.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/base/error.h"
#include "pkg/base/stop.h"
#include "quenlor/v1/git.pb.h"
#include "quenlor/v1/integrations.pb.h"

namespace quenlor::httpc {
class Client;
}  // namespace quenlor::httpc

namespace quenlor::integrations {
class Manager;
}  // namespace quenlor::integrations

namespace quenlor::integrationtool {

/// Stored credentials and the MCP OAuth sign-in.
class Vault {
 public:
  virtual ~Vault() = default;
  virtual v1::ListIntegrationsResult List() = 0;
  virtual base::Status McpOAuthComplete(const base::Stop& stop, const std::string& provider, const std::string& code,
                                        const std::string& state) = 0;
  /// The authorization URL and the state.
  virtual base::Result<std::pair<std::string, std::string>> McpOAuthStart(const base::Stop& stop,
                                                                          const std::string& provider,
                                                                          const std::string& label,
                                                                          const std::string& spec_json) = 0;
  virtual base::Status SetCredential(const v1::SetIntegrationCredential& req) = 0;
};

/// Global MCP servers, trust records, the connection test and deletion.
class ServerStore {
 public:
  virtual ~ServerStore() = default;
  virtual base::Status DeleteCredential(const std::string& provider) = 0;
  virtual base::Result<std::string> GetGlobalMcp() = 0;
  virtual std::map<std::string, std::string> GetMcpTrust(const std::string& project) = 0;
  virtual base::Status RemoveMcpTrust(const std::string& project, const std::string& name) = 0;
  virtual base::Status SetGlobalMcp(const std::string& json) = 0;
  virtual base::Status SetMcpTrust(const std::string& project, const std::string& name,
                                   const std::string& fingerprint) = 0;
  virtual v1::TestIntegrationResult Test(const std::string& provider) = 0;
};

/// The computer's GitHub sign-in, kept by the git service.
class GitHubAuth {
 public:
  virtual ~GitHubAuth() = default;
  virtual v1::GitAuthDeviceFinishResult PollDeviceFlow() = 0;
  virtual base::Result<v1::GitAuthDeviceStartResult> StartDeviceFlow() = 0;
  virtual std::string Token() = 0;
};

/// The integrations Manager as the tool's Vault and ServerStore.
std::shared_ptr<Vault> ManagerVault(std::shared_ptr<integrations::Manager> m);
std::shared_ptr<ServerStore> ManagerStore(std::shared_ptr<integrations::Manager> m);

/// The tool's arguments; every key may be left out.
struct Args {
  std::string Action;    ///< "action"; empty means "status"
  std::string Provider;  ///< "provider"; empty takes Name
  std::string Name;
  std::string Label;
  std::string URL;  ///< "url"
  std::string Transport;
  std::string Auth;
  std::string Secret;
  std::string Header;
  std::string Template;
  std::string ClientID;      ///< "client_id"
  std::string ClientSecret;  ///< "client_secret"
  std::map<std::string, std::string> StaticHeaders;  ///< "static_headers"
  std::vector<std::string> Command;
  std::map<std::string, std::string> Env;
  bool Everywhere = false;
};
/// Decodes the arguments' JSON object; empty text is an empty record.
base::Result<Args> DecodeArgs(std::string_view json);

/// One pending sign-in: a sign-in link or a GitHub device sign-in.
struct LinkState {
  std::string URL;
  std::chrono::system_clock::time_point Started;
  bool Done = false;
  std::string Err;
  base::Stop cancel;  ///< raised to end the link's wait
  /// Saved secrets (the user's own OAuth app's id and secret) that are
  /// taken once the sign-in has stored the server, and not before.
  std::vector<std::string> takeOnDone;
};

class Tool {
 public:
  using SecretFn = std::function<std::optional<std::string>(const std::string& name)>;

  std::shared_ptr<Vault> vault;
  std::string APIURL;
  SecretFn TakeSecret;
  std::shared_ptr<httpc::Client> HTTP;  ///< none: a client with a 15-second time-out per request
  std::shared_ptr<ServerStore> Servers;
  std::string VaultPath;
  std::string ConfigDir;
  SecretFn ReadSecret;
  std::function<std::vector<std::string>()> Env;
  std::shared_ptr<GitHubAuth> GitHub;
  std::chrono::milliseconds Poll{0};     ///< 0: 2 s for a sign-in link, 3 s for GitHub
  std::chrono::milliseconds LinkTTL{0};  ///< 0: 600 s

  Tool();
  ~Tool();  ///< ends every pending link's wait and waits for its task
  Tool(const Tool&) = delete;
  Tool& operator=(const Tool&) = delete;

  /// The action's result object as compact JSON with sorted keys, or
  /// {"error": text}. The error only reports a failure to encode.
  base::Result<std::string> Run(const base::Stop& stop, const std::string& cwd, const Args& args);

  // ---- the actions' steps, shared between the files of the package ----
  base::Result<nlohmann::json> run(const base::Stop& stop, const std::string& cwd, Args args);
  bool connected(const std::string& name);
  std::optional<nlohmann::json> customStatus(const std::string& cwd, const std::string& name);
  /// The project's switch list ("enabledIntegrations"); empty when the file
  /// is missing or damaged or the list holds anything but names.
  std::vector<std::string> enabledSet(const std::string& cwd);
  /// Turns the name on (appended at the end) or off in the switch list,
  /// under fileMu; other keys of the file stay.
  base::Status setEnabled(const std::string& cwd, const std::string& name, bool on);
  /// "enable" and "disable".
  base::Result<nlohmann::json> switchConnection(const std::string& cwd, const std::string& name, bool on);
  /// Starts the OAuth sign-in and a task that waits for its code; the
  /// secrets named in take_on_done are taken when the sign-in completes.
  base::Result<nlohmann::json> startLink(const base::Stop& stop, const std::string& name, const std::string& label,
                                         const std::string& spec_json, std::vector<std::string> take_on_done = {});
  /// The link's background task.
  void await(const std::string& name, const std::string& label, const std::shared_ptr<LinkState>& link,
             const std::string& oauth_state, std::chrono::steady_clock::time_point deadline);
  /// The code that the service's callback received for the state; empty
  /// while the user hasn't finished.
  base::Result<std::string> pendingCode(const base::Stop& stop, const std::string& oauth_state);

  // add.cpp
  base::Result<nlohmann::json> addServer(const base::Stop& stop, const std::string& cwd, const Args& a);
  base::Result<nlohmann::json> addRemote(const base::Stop& stop, const std::string& cwd, const std::string& name,
                                         const std::string& label, const Args& a);
  base::Result<nlohmann::json> addSignin(const base::Stop& stop, const std::string& cwd, const std::string& name,
                                         const std::string& label, nlohmann::json spec, const Args& a);
  base::Result<nlohmann::json> addLocal(const std::string& cwd, const std::string& name, const Args& a);
  /// Writes the remote server's vault entry (its spec in "__mcp", the token
  /// when not empty) and turns the name on for the project.
  base::Status saveRemote(const std::string& cwd, const std::string& name, const std::string& label,
                          const nlohmann::json& spec, const std::string& token);
  // lists.cpp
  struct ProjectList {
    nlohmann::json servers;  ///< object or null
    std::vector<std::string> disabledGlobal;
  };
  /// No lock; a missing or damaged file gives neither list.
  ProjectList readProject(const std::string& cwd);
  /// Read, edit and write under fileMu; a file that isn't a JSON object is
  /// refused and left alone.
  base::Status editProject(const std::string& cwd, const std::function<void(nlohmann::json& file)>& edit);
  /// The global list's "servers": always an object, empty when there are
  /// none or the list can't be read.
  nlohmann::json globalServers();
  /// Read, edit and write through the store; "origins" is left out when it
  /// ends empty.
  base::Status editGlobal(const std::function<void(nlohmann::json& servers, nlohmann::json& origins)>& edit);
  /// The account's remote servers: name to spec with "label" added.
  std::map<std::string, nlohmann::json> customRemotes();
  // github.cpp
  base::Result<nlohmann::json> addGitHub(const std::string& cwd, const std::string& name, const std::string& label,
                                         nlohmann::json spec);
  // servers.cpp
  base::Result<nlohmann::json> listServers(const std::string& cwd);
  std::optional<nlohmann::json> localStatus(const std::string& cwd, const std::string& name);
  base::Result<bool> switchLocal(const std::string& cwd, const std::string& name, bool on);
  base::Result<nlohmann::json> removeServer(const std::string& cwd, const Args& a);
  // probe.cpp
  base::Result<nlohmann::json> testServer(const base::Stop& stop, const std::string& cwd, const Args& a);

  /// Serialises the tool's edits of project files.
  std::mutex fileMu;

 private:
  /// Runs fn on a task of its own that the destructor joins.
  void spawn(std::function<void()> fn);
  /// A stop raised when the tool ends (and alone when raised).
  base::Stop linkStop() const;
  /// Raised when the tool ends.
  const base::Stop& closing() const;

  std::mutex mu_;  ///< over pending_ and every LinkState's Done and Err
  std::map<std::string, std::shared_ptr<LinkState>> pending_;
  struct Tasks;
  std::unique_ptr<Tasks> tasks_;  ///< the links' background tasks
};

}  // namespace quenlor::integrationtool
