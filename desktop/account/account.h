// Module account: the desktop's service account. It signs the user in (an
// e-mailed code, or a social provider in the browser), keeps the account
// record account.json (the e-mail address only, never a token), holds the
// sign-in session in memory while the computer is not paired so that
// pairing can hand its access token to the agent's register command, and
// signs out. One Account object, made by the start-up, owns the session and
// the file; one lock guards both, and it is never held across a service call.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "desktop/service/service.h"
#include "pkg/base/error.h"

namespace quenlor::desktop::account {

/// The file name of the account record in the configuration folder.
inline constexpr const char* kAccountFile = "account.json";

/// The failure of a provider sign-in whose address for the browser is not an
/// http or https address with a host; the browser is not opened.
inline constexpr const char* kNotAWebAddress = "the service's sign-in address is not a web address";

/// The account record. Tokens are only ever read (an older file may hold
/// them, and start-up takes them out); the writer writes the e-mail alone.
struct StoredAccount {
  std::string email;
  std::string access_token;
  std::string refresh_token;
};

/// The record at path: one JSON object whose three keys are texts when
/// present (other keys ignored). A missing or unreadable file, another value,
/// a member that is not a text or a key given twice all give the empty record.
StoredAccount ReadAccount(const std::string& path);
/// Writes {"email": ...} (the layout "{\n  \"email\": <text>\n}") atomically,
/// mode 0600, creating the folders; the error is the system's text.
base::Status WriteAccount(const std::string& path, const std::string& email);

/// The page's view of the account.
struct AccountView {
  std::string email;
  bool needs_sign_in = false;
};
/// {"email", "needsSignIn"}, in that order.
nlohmann::ordered_json ToJson(const AccountView& v);

/// The tokens of the user's last sign-in, in memory only.
struct SignInSession {
  std::string access_token;
  std::string refresh_token;
};

class Account {
 public:
  struct Deps {
    /// The configuration folder (config::ConfigDir when empty).
    std::function<std::string()> config_dir;
    /// Whether this computer is paired (config::IsPaired when empty).
    std::function<bool()> is_paired;
    /// The configuration's device id and token (config::ConfigDeviceId and
    /// config::ConfigDeviceToken when empty).
    std::function<std::string()> device_id;
    std::function<std::string()> device_token;
    /// Where the service calls go.
    service::Api api;
    /// Opens an address in the browser. Required.
    std::function<base::Status(const std::string& url)> open_url;
    /// Runs work in the background (logouts, the link after pairing). Required.
    std::function<void(std::function<void()>)> post;
    /// Runs work once the time has passed (the waits between polls). Required.
    std::function<void(std::chrono::milliseconds, std::function<void()>)> post_after;
    /// Links the hosting ticket minter with a sign-in's access token and
    /// gives its outcome. Empty: skipped.
    std::function<base::Status(const std::string& access_token)> link_minter;
    /// Removes the hosting ticket minter; called at sign-out and waited for
    /// (the start-up runs it on the blocking pool). Empty: skipped.
    std::function<void()> delete_minter;
    /// A provider sign-in polls at most max_polls times, each after
    /// poll_interval, and gives up once poll_limit has passed since its start.
    std::chrono::milliseconds poll_interval{2000};
    int max_polls = 60;
    std::chrono::milliseconds poll_limit{std::chrono::minutes(3)};
  };

  /// Throws std::invalid_argument when a required hook is missing.
  explicit Account(Deps deps);
  Account(const Account&) = delete;
  Account& operator=(const Account&) = delete;

  // Page commands.
  /// account_get: the view, or null when no e-mail is stored.
  nlohmann::ordered_json Get();
  /// start_email_login: asks the service to send a code to the address.
  base::Status StartEmailLogin(const std::string& email);
  /// verify_email_login: trades the address and the code for a session.
  base::Result<nlohmann::ordered_json> VerifyEmailLogin(const std::string& email, const std::string& code);
  /// social_sign_in: starts the provider's sign-in, opens the browser, polls
  /// until the browser has finished and trades the code for a session. done
  /// gets the view or the error text, once, from a background task; nothing
  /// waits meanwhile.
  void SocialSignIn(const std::string& provider, std::function<void(base::Result<nlohmann::ordered_json>)> done);
  /// account_sign_out: removes the device at the service, logs the session
  /// out, deletes account.json and the minter. Never fails.
  void SignOut();

  /// The start-up step: takes tokens out of account.json; on a computer that
  /// is not paired they become the session, on a paired one they are logged out.
  void Load();

  // Pairing.
  /// A copy of the session's access token, for the agent's register command;
  /// nullopt when no session (or one without an access token) is held.
  std::optional<std::string> SessionAccessToken() const;
  /// Called by the pairing run once the computer is paired: the session
  /// leaves memory, and in the background the minter is linked with its
  /// access token and the session is logged out. Returns at once.
  void OnPaired();

 private:
  struct Poll;
  std::string Path() const;
  bool Paired() const;
  /// Stores a sign-in: writes account.json, then keeps the session (not
  /// paired) or links the minter and logs it out (paired).
  base::Status OnSignedIn(const service::Tokens& t);
  void LogoutLater(std::string refresh_token);
  void PollLater(std::shared_ptr<Poll> p);
  void PollOnce(std::shared_ptr<Poll> p);

  Deps deps_;
  mutable std::mutex mu_;  // guards session_ and every write of account.json
  std::optional<SignInSession> session_;
};

}  // namespace quenlor::desktop::account
