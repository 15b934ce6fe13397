// The assistants' publish tool: one "publish" request of the local control
// pipe (area, action, value) becomes one call of the publishing service,
// answered as JSON text. The Apple ID password never travels in a request:
// the assistant names a secret the user saved through the secure input, and
// the tool takes it once from the credentials vault.
//
// tool.cpp: the arguments, the dispatch and the TestFlight and App Store
// requests. ops.cpp: the areas' actions and their classes. describe.cpp:
// what an action expects, from the message descriptors. upload.cpp: project
// files sent in pieces. account.cpp: the Apple account steps.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/base/error.h"
#include "pkg/base/stop.h"
#include "quenlor/v1/publish.pb.h"

namespace quenlor::publishtool {

/// A request's arguments (a JSON object).
struct Args {
  std::string area;
  std::string action;
  std::string bundle_id;
  std::string locale;
  std::string value;  ///< the raw JSON text of "value"; "" when absent
  std::string file;
  bool describe = false;
};

/// Decodes a request's "args" object; keys Args lacks are ignored. Fails
/// with the decoder's reason (the caller adds "bad args: ").
base::Result<Args> DecodeArgs(std::string_view json);

/// What the tool needs of the publishing service.
class Service {
 public:
  virtual ~Service() = default;
  virtual v1::PublishAppStoreResult AppStore(const v1::PublishAppStore& req) = 0;
  virtual v1::PublishAppListResult ListApps() = 0;
  virtual v1::PublishTestFlightResult TestFlight(const v1::PublishTestFlight& req) = 0;
  /// The Apple account operations, when the service offers them; none otherwise.
  virtual class AccountService* Account() { return nullptr; }
};

/// The Apple account operations. None fails as a call.
class AccountService {
 public:
  virtual ~AccountService() = default;
  virtual v1::PublishAppleKeysResult AppleKeys(const v1::PublishAppleKeys& req) = 0;
  virtual v1::PublishAppleSetupResult AppleSetup(const v1::PublishAppleSetup& req) = 0;
  virtual v1::PublishAppleSetupCheckResult AppleSetupCheck() = 0;
  virtual v1::PublishAppleSignInResult AppleSignIn(const v1::PublishAppleSignIn& req) = 0;
};

/// Takes a secret the user saved, by name, once (it is deleted); nullopt
/// when there is none.
using TakeSecretFn = std::function<std::optional<std::string>(const std::string& name)>;

/// The tool. Keeps no state between requests; Run may be called from
/// several threads at once.
class Tool {
 public:
  /// Without take_secret the secure input counts as unavailable.
  explicit Tool(TakeSecretFn take_secret = {});

  /// Runs one request for the assistant working in cwd. Without a service:
  /// "publishing isn't turned on for this computer's Quenlor". Answers the
  /// call's result message in the proto3 JSON mapping (one line, the
  /// schema's field names); a failure the service reports travels inside
  /// it. The errors are the tool's own refusals, file errors and "context
  /// canceled" once stop is raised during an upload.
  base::Result<std::string> Run(const base::Stop& stop, Service* service, const std::string& cwd,
                                const Args& args) const;

 private:
  TakeSecretFn take_secret_;
};

}  // namespace quenlor::publishtool
