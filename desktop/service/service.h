// Module service: the calls of the maker's service API that the desktop
// makes, one function each, over pkg/httpc. Every call reads the API address
// anew, uses a new HTTP client and has a time limit of its own, so no call
// waits longer than its limit on a service that does not answer. Bodies are
// compact JSON. Tokens and credentials go only into the Authorization header
// or the body, never into an error text. Depends on base, httpc and config.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/base/error.h"

namespace quenlor::desktop::service {

/// The time limit of each call, for the whole request.
inline constexpr std::chrono::seconds kSignInLimit{30};  ///< magic-link, verify, provider start and exchange
inline constexpr std::chrono::seconds kPollLimit{10};    ///< one poll of a provider sign-in
inline constexpr std::chrono::seconds kLogoutLimit{10};
inline constexpr std::chrono::seconds kDeviceLimit{10};  ///< device removal
inline constexpr std::chrono::seconds kLinkLimit{15};    ///< ticket minter creation
inline constexpr std::chrono::seconds kUnlinkLimit{10};  ///< ticket minter removal
inline constexpr std::chrono::seconds kMintLimit{20};    ///< deploy ticket

/// Failure texts that callers and tests compare.
inline constexpr const char* kDecodeError = "error decoding response body";
inline constexpr const char* kWrongCode = "That code didn't work. Check it and try again.";
inline constexpr const char* kNotConfigured = "sign-in is not configured for this provider";
inline constexpr const char* kSignInFailed = "sign-in failed";

/// Where the calls go.
struct Api {
  /// The API address, read for every call; the path is appended directly.
  /// Empty: config::ConfigApiUrl.
  std::function<std::string()> base_url;
  /// When not zero, caps every call's own limit (tests).
  std::chrono::milliseconds cap{0};
};

/// The tokens of a sign-in and the account's e-mail address as the service knows it.
struct Tokens {
  std::string access_token;
  std::string refresh_token;
  std::string email;
};

/// A provider sign-in the service started.
struct ProviderStart {
  std::string auth_url;  ///< for the browser
  std::string state;     ///< names the sign-in in the polls and the exchange
};

/// The answer to a deploy ticket request, for the caller to judge: the
/// status, and the members of a JSON body (empty when absent; a 401 body is
/// not read).
struct MintAnswer {
  int status = 0;
  std::string ticket;
  std::string expires_at;
  std::string error;
};

/// One JSON object, white space around it allowed; nullopt for any other
/// text, and for an object that gives a key twice at any level.
std::optional<nlohmann::json> DecodeObject(std::string_view text);

// Every failure below is one text. A request that fails without an answer
// gives the HTTP client's text, which names the method and the address.

/// POST /v1/auth/magic-link {"email"}: the code is sent. A status of 400 to
/// 599 fails with "HTTP status client error (429 Too Many Requests) for url
/// (<address>)" (or "server error").
base::Status SendCode(const Api& api, std::string_view email);
/// POST /v1/auth/verify {"email", "code"}. Any status outside 200 to 299 is
/// a wrong code (kWrongCode); a body that is not {"access_token",
/// "refresh_token", "user": {"email"}} gives kDecodeError.
base::Result<Tokens> VerifyCode(const Api& api, std::string_view email, std::string_view code);
/// GET /v1/auth/<provider>/start, the provider percent-encoded. 400 to 599:
/// kNotConfigured; a body without {"authUrl", "state"}: kDecodeError.
base::Result<ProviderStart> StartProvider(const Api& api, std::string_view provider);
/// GET /v1/auth/pending?state=<state>, the state percent-encoded: the code,
/// "" while the browser has not finished. The status is not looked at; a
/// body that is not {"code": text} gives kDecodeError.
base::Result<std::string> PollProvider(const Api& api, std::string_view state);
/// POST /v1/auth/<provider>/exchange {"code", "state"}. A refusal fails with
/// its {"error": text}, else kSignInFailed; a 2xx body without
/// {"access_token", "refresh_token", "email"} gives kDecodeError.
base::Result<Tokens> ExchangeProvider(const Api& api, std::string_view provider, std::string_view code,
                                      std::string_view state);
/// POST /v1/auth/logout {"refresh_token"}; the outcome is ignored.
void Logout(const Api& api, std::string_view refresh_token);
/// DELETE /v1/devices/<device id> with the bearer token; the outcome is ignored.
void DeleteDevice(const Api& api, std::string_view device_id, std::string_view token);
/// POST /v1/hosting/ticket-minters {"device_id"} with the sign-in's access
/// token: the minter. A status outside 200 to 299 fails with "the Quenlor
/// server refused (<status>)"; a body without a non-empty "minter" text
/// fails with kDecodeError or "the Quenlor server sent an empty minter".
base::Result<std::string> CreateMinter(const Api& api, std::string_view access_token, std::string_view device_id);
/// DELETE /v1/hosting/ticket-minters/<device id> with the device token; the
/// outcome is ignored.
void DeleteMinter(const Api& api, std::string_view device_id, std::string_view device_token);
/// POST /v1/hosting/deploy-tickets/desktop {"slug"} with the minter. Fails
/// only when no answer came (the client's text); any status is an answer.
base::Result<MintAnswer> MintDeployTicket(const Api& api, std::string_view minter, std::string_view slug);

}  // namespace quenlor::desktop::service
