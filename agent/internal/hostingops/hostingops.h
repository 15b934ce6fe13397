// Package hostingops: the hosting operations tool of the coding assistants.
// Each call arrives as a "hosting" request on the local control pipe with an
// operation name, the chat's project folder, the operation's arguments and,
// for changes, a deploy ticket that one of the user's Quenlor apps issued;
// Runner::Run performs it against the maker's hosting control API (or
// locally, for "detect") and gives a JSON result or an error whose text goes
// to the assistant unchanged.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/base/error.h"
#include "pkg/base/stop.h"
#include "pkg/httpc/httpc.h"

namespace quenlor::hosting {
class Deployer;  // runs the deploys and registers them (agent/internal/hosting/hosting.h)
}  // namespace quenlor::hosting

namespace quenlor::hostingops {

using Value = nlohmann::ordered_json;

/// The operation's arguments. Every key is optional; keys not named here
/// are ignored.
struct Args {
  std::string Slug;          ///< "slug"
  std::string Path;          ///< "path": a sub-folder of the project
  std::string Env;           ///< "env": "production" or "preview"
  std::string DeploymentID;  ///< "deployment_id"
  std::string Name;          ///< "name"
  std::optional<std::string> Value;  ///< "value": absent or null is not ""
  std::string FromDotenv;    ///< "from_dotenv"
  std::string FromSecret;    ///< "from_secret"
  bool Secret = false;       ///< "secret"
  std::string SQL;           ///< "sql"
  std::optional<std::vector<std::string>> Params;  ///< "params"
  std::string Host;          ///< "host"
  bool Canonical = false;    ///< "canonical"
  double Since = 0;          ///< "since", minutes
  std::string Query;         ///< "q"
  double Minutes = 0;        ///< "minutes"
  std::string Login;         ///< "login"
  std::string PasswordSecret;  ///< "password_secret"
  std::string Note;          ///< "note"
  bool HomeApp = false;      ///< "home_app"
  std::string Ticket;        ///< never read from JSON: the request's deploy ticket
};

/// Decodes the request's arguments (a JSON object; "" gives empty Args).
/// The error is the decoder's message.
base::Result<Args> DecodeArgs(std::string_view json);

/// The operations offered to the assistants, in order ("home_app_slug" is
/// accepted by Run but not listed).
extern const std::vector<std::string> kOps;

/// Built once by the daemon and shared by every request; holds nothing
/// that changes, so Run may be called from many threads at once.
struct Runner {
  std::string APIURL;
  std::string DeviceToken;  ///< a secret: never logged
  /// The environment of website builds; empty means the agent's own.
  std::function<std::vector<std::string>()> BuildEnv;
  /// The client of service calls; nullptr makes one per call with a
  /// 120-second limit.
  std::shared_ptr<httpc::Client> HTTP;
  /// Reads a named secret of this computer's vault; empty when there is no
  /// vault.
  std::function<std::optional<std::string>(const std::string& name)> Secret;
  /// The agent's deployer, which the busy report reads; required for
  /// "deploy" (without one a deploy is refused).
  std::shared_ptr<hosting::Deployer> Deploys;

  /// Runs one operation. stop ends every service call and a running deploy.
  base::Result<Value> Run(const base::Stop& stop, const std::string& op, const std::string& cwd, Args args) const;
};

}  // namespace quenlor::hostingops
