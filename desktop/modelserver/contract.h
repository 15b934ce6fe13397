// The local model server's contract: nine named checks of the HTTP API that
// the desktop application and the agent rely on, each a request to a server
// at a base address ("http://127.0.0.1:<port>") and a test of the answer's
// status and JSON shape; the readiness wait, the count of installed models
// on disk, the comparison of a candidate's results with a baseline and the
// compatibility document's verdict on a version. Nothing here reports an
// error to the user: failures are checks that did not pass.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/base/error.h"
#include "pkg/base/stop.h"

namespace quenlor::desktop::modelserver {

struct CheckResult {
  std::string name;
  bool passed = false;
};

/// The probe model that the route checks ask for.
inline constexpr std::string_view kProbeModel = "quenlor-update-check-missing:latest";
/// "quenlor-update-check-<this process's id>:latest".
std::string TemporaryModelName();

/// The limits; the defaults are the product's, tests shorten them.
struct Timing {
  std::chrono::milliseconds request{30000};  ///< every request
  int ready_attempts = 60;
  std::chrono::milliseconds ready_pause{500};
};

/// Every call below ends early, as a failed request (or a check that did
/// not pass), once stop is raised.

/// GET base+path: the body as JSON; an error when the request can't be
/// completed, the status is 400 to 599 or the body is not JSON.
base::Result<nlohmann::json> GetJson(const std::string& base, const std::string& path, const Timing& t = {},
                                     const base::Stop* stop = nullptr);
/// POST base+path with the value as its JSON body: the status and the body
/// as JSON (null when it is not JSON); an error only when the request can't
/// be completed.
base::Result<std::pair<int, nlohmann::json>> PostJson(const std::string& base, const std::string& path,
                                                      const nlohmann::json& body, const Timing& t = {},
                                                      const base::Stop* stop = nullptr);

/// The checks in order: "version", "tags", "ps", "show",
/// "create_context_tag" (only when the server lists a model),
/// "chat_route", "generate_route", "openai_chat_route", "openai_models".
/// Never fails. The temporary model is deleted whatever the checks found.
std::vector<CheckResult> RunContractChecks(const std::string& base, const std::string& expected_version,
                                           uint64_t min_models, const Timing& t = {},
                                           const base::Stop* stop = nullptr);

/// Deletes the models the server lists whose names begin with
/// "quenlor-update-check-", the probe's name excepted: temporary models that
/// earlier runs left behind. Gives the names deleted; an error when the list
/// can't be read or a delete fails (the others are still tried).
base::Result<std::vector<std::string>> DeleteLeftoverModels(const std::string& base, const Timing& t = {},
                                                            const base::Stop* stop = nullptr);

/// True as soon as GET /api/version answers below 400 with a JSON body;
/// false after the attempts, or at once when stop is raised.
bool WaitUntilReady(const std::string& base, const Timing& t = {}, const base::Stop* stop = nullptr);

/// The model manifests below models_dir/manifests: regular files not
/// starting with ".", links neither counted nor followed; 0 when missing.
uint64_t CountModelManifests(const std::string& models_dir);

/// The candidate's failed checks that the baseline has and passed; every
/// failed check without a baseline. In the candidate's order.
std::vector<std::string> RegressedChecks(const std::vector<CheckResult>& candidate,
                                         const std::optional<std::vector<CheckResult>>& baseline);

/// The compatibility document's reason for calling the version bad
/// (leading "v"s ignored): its text under "bad", "failed Quenlor's checks"
/// for an empty text, none otherwise.
std::optional<std::string> KnownBadReason(const nlohmann::json& doc, std::string_view version);

}  // namespace quenlor::desktop::modelserver
