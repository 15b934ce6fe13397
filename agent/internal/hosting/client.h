// The agent's client of the hosting service's control API: creating or
// checking a site, uploading a package, and handing large bodies straight to
// the service's storage.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "agent/internal/hosting/deployfile.h"
#include "agent/internal/hosting/hosting.h"
#include "pkg/base/error.h"
#include "pkg/base/stop.h"
#include "pkg/httpc/httpc.h"

namespace quenlor::hosting {

/// A body strictly larger than this goes through a direct upload.
inline constexpr uint64_t kDirectUploadThreshold = 94371840;
/// Every request's overall time limit.
inline constexpr std::chrono::seconds kRequestTimeLimit{600};

/// The kind of a ControlError (test with Error::Is / AsControlError).
inline constexpr std::string_view kControlErrorKind = "hosting.control";
/// The kind of the error DirectUpload gives when the service has no direct
/// uploads ("direct uploads unsupported").
inline constexpr std::string_view kDirectUnsupportedKind = "hosting.direct_unsupported";

/// The service's refusal: its status, code and message. The error's text is
/// the caller's prefix followed by Msg.
struct ControlError {
  int Status = 0;
  std::string Code;
  std::string Msg;
  std::string Text;
};

/// The error carrying c (kind kControlErrorKind), and back: the ControlError
/// anywhere in e's chain, or nullopt.
base::Error MakeControlError(ControlError c);
std::optional<ControlError> AsControlError(const base::Error& e);

/// The answer of a package upload.
struct UploadResult {
  std::string URL;
  std::string DeploymentID;
  bool Checking = false;
};

/// "Authorization: Bearer <token>" and, when a ticket is held, "X-Quenlor-Deploy-Ticket".
void SetControlAuth(httpc::Headers& headers, const Options& opts);

/// The shared client of the hosting requests (600 s per request).
const httpc::Client& HTTPClient();

/// The message and code of a failed answer's body.
struct ControlMessage {
  std::string msg;
  std::string code;
};
ControlMessage ReadControlError(const httpc::Response& resp);
base::Error WrapControlError(const httpc::Response& resp, std::string_view prefix);

base::Status EnsureSite(const base::Stop& stop, const Options& opts);

struct OwnsSiteResult {
  bool mine = false;
  bool known = false;
};
OwnsSiteResult OwnsSite(const base::Stop& stop, const Options& opts);

/// Uploads the package and creates the deployment.
base::Result<UploadResult> Upload(const base::Stop& stop, const Options& opts, bool isSSR, const TarGz& pkg,
                                  const std::string& appName);

/// Hands size bytes of the file at path to the service's storage for the
/// purpose ("deployment" or "large") and gives the upload id. The file is
/// streamed, never read whole.
base::Result<std::string> DirectUpload(const base::Stop& stop, const Options& opts, std::string_view purpose,
                                       const std::string& path, uint64_t size);

/// The site's path below the API address: "/v1/hosting/sites/" + the slug
/// escaped as one path segment.
std::string SitePath(const Options& opts);

}  // namespace quenlor::hosting
