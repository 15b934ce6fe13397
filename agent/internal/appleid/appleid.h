// The Apple ID web client: signs in to Apple's web services with an Apple
// ID and its password (the SRP-6a exchange with its proof-of-work header
// and the two-factor steps), then, as the signed-in user, reads the App
// Store Connect web session, switches teams, and uses the web front's API
// (App Store Connect API keys, app records) and the developer portal's team
// list. One Client per sign-in attempt; its cookies keep the sign-in and
// live in memory only. A Client is used by one thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/stop.h"

namespace quenlor::appleid {

// The kinds of the package's fixed errors (test with Error::Is); their
// texts are the user's sentences.
inline constexpr std::string_view kWrongPassword = "appleid.wrong_password";  ///< "That Apple ID or password didn't work."
inline constexpr std::string_view kWrongCode = "appleid.wrong_code";  ///< "That code didn't work. Check it and try again."
inline constexpr std::string_view kLocked = "appleid.locked";
inline constexpr std::string_view kBusy = "appleid.busy";
inline constexpr std::string_view kNeedsTerms = "appleid.needs_terms";
inline constexpr std::string_view kNoASC = "appleid.no_asc";  ///< not part of a developer team yet
base::Error ErrWrongPassword();
base::Error ErrWrongCode();
base::Error ErrLocked();
base::Error ErrBusy();
base::Error ErrNeedsTerms();
base::Error ErrNoASC();

/// A trusted phone number as the sign-in service lists it.
struct Phone {
  int64_t ID = 0;
  std::string Number;
  std::string PushMode;
};

/// The second factor is needed.
struct Challenge {
  int CodeLength = 6;
  std::vector<Phone> Phones;
  bool SMSSent = false;
};

/// A developer team as the web front names it.
struct Provider {
  int64_t ProviderID = 0;
  std::string PublicProviderID;  ///< the issuer id of the team's API keys
  std::string Name;
  std::vector<std::string> ContentTypes;
};

/// The signed-in user's web session.
struct Session {
  std::string Email;
  Provider Current;  ///< the team the session acts for
  std::vector<Provider> Providers;
  std::vector<std::string> Roles;
  /// Roles hold "ADMIN" or "ACCOUNT_HOLDER".
  bool IsAdmin() const;
};

struct APIKey {
  std::string ID;
  std::string Nickname;
  bool Active = false;
  std::string LastUsed;
  std::vector<std::string> Roles;
};

struct PortalTeam {
  std::string TeamID;
  std::string Name;
  std::string Type;
  bool Individual() const { return Type == "Individual"; }
};

/// Where the services are. The defaults are Apple's.
struct Hosts {
  std::string idmsa = "https://idmsa.apple.com/appleauth/auth";
  std::string asc = "https://appstoreconnect.apple.com";
  /// Empty: derived from asc (Apple's portal for Apple's asc; otherwise asc
  /// less one trailing "/asc", followed by "/portal").
  std::string portal;
};

/// The proof-of-work search's bounds: a demanded difficulty above maxBits,
/// or a search past timeLimit, ends the sign-in with an error.
struct HashcashLimits {
  int maxBits = 32;
  std::chrono::milliseconds timeLimit{20000};
};

class Client {
 public:
  /// A Client on the given services; `stop` (the agent's) ends every call.
  explicit Client(Hosts hosts = {}, base::Stop stop = {}, HashcashLimits limits = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // ---- sign-in ----
  /// nullopt: signed in with no second factor; a Challenge: a code is needed.
  base::Result<std::optional<Challenge>> SignIn(std::chrono::steady_clock::time_point deadline,
                                                const std::string& email, const std::string& password);
  base::Status SendSMS(std::chrono::steady_clock::time_point deadline, const Phone& phone);
  base::Status VerifyCode(std::chrono::steady_clock::time_point deadline, const std::string& code);

  // ---- web API of the signed-in user ----
  base::Result<Session> GetSession(std::chrono::steady_clock::time_point deadline);
  base::Result<Session> SwitchTeam(std::chrono::steady_clock::time_point deadline, int64_t provider_id);
  struct IrisAnswer {
    int status = 0;
    std::string body;
  };
  /// One call of the web front's API at asc + "/iris" + path; body is JSON
  /// text or empty for none. Never judges the status.
  base::Result<IrisAnswer> Iris(std::chrono::steady_clock::time_point deadline, const std::string& method,
                                const std::string& path, const std::string& body);
  base::Result<std::string> CreateAPIKey(std::chrono::steady_clock::time_point deadline,
                                         const std::string& nickname, const std::vector<std::string>& roles);
  /// The private key as PEM text.
  base::Result<std::string> DownloadAPIKey(std::chrono::steady_clock::time_point deadline, const std::string& key_id);
  /// Reports nothing: a later ListAPIKeys shows the outcome.
  void RevokeAPIKey(std::chrono::steady_clock::time_point deadline, const std::string& key_id);
  base::Result<std::vector<APIKey>> ListAPIKeys(std::chrono::steady_clock::time_point deadline);
  /// The new app's id.
  base::Result<std::string> CreateApp(std::chrono::steady_clock::time_point deadline, const std::string& name,
                                      const std::string& bundle_id, const std::string& sku,
                                      const std::string& version, const std::string& locale);
  base::Result<std::vector<PortalTeam>> ListPortalTeams(std::chrono::steady_clock::time_point deadline);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

/// Readable text of an error answer of the web API.
std::string APIErr(std::string_view body);
/// "<op>: <status> <APIErr(body)>".
base::Error ErrStatus(std::string_view op, int status, std::string_view body);
/// A downloaded key as PEM text.
base::Result<std::string> KeyToPEM(std::string_view text);

}  // namespace quenlor::appleid
