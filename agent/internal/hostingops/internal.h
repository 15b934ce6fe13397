// What the runner's files share: the request function of the hosting
// control API, the project-folder rule and the check whether a website
// exists.
#pragma once

#include <optional>
#include <string>

#include "agent/internal/hostingops/hostingops.h"

namespace quenlor::hostingops {

/// A failed call. status is the service's HTTP status (0 when the service
/// wasn't reached or its answer couldn't be read); msg the service's bare
/// message, for recognising answers; err what the assistant is told.
struct Failure {
  base::Error err;
  int status = 0;
  std::string msg;
};
template <class T>
using CallResult = std::expected<T, Failure>;

/// One call of the hosting control API: path begins "/v1/hosting/"; body is
/// sent as JSON when given; ticket goes in "X-Quenlor-Deploy-Ticket" when
/// not empty.
CallResult<Value> Do(const Runner& r, const base::Stop& stop, const std::string& method, const std::string& path,
                     const std::optional<Value>& body, const std::string& ticket);

/// The folder an operation works on: sub (a "/"-separated sub-folder, ""
/// for the project itself) inside cwd.
base::Result<std::string> ProjectDir(const std::string& cwd, const std::string& sub);

/// Whether the account has the website; any failure counts as "exists".
bool SiteExists(const Runner& r, const base::Stop& stop, const std::string& slug);

/// The ticket refusal sentence.
extern const char* const kTicketRefusal;

/// The address that offers a home-screen app for adding: url without its
/// trailing "/"s, then "/?quenlor-add=1"; "" for an empty url.
std::string AddToHomeScreenURL(const std::string& url);

/// The operations of the deploy file (deploy.cpp) and of the website file
/// (ops.cpp). Each gives std::nullopt when op is not one of its own.
std::optional<base::Result<Value>> RunDeployOp(const Runner& r, const base::Stop& stop, const std::string& op,
                                               const std::string& cwd, const Args& a);
std::optional<base::Result<Value>> RunSiteOp(const Runner& r, const base::Stop& stop, const std::string& op,
                                             const std::string& cwd, const Args& a);

}  // namespace quenlor::hostingops
