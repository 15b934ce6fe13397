// Package account: the agent's client of the service's account API. Sign-in
// by an e-mailed code, sign-in by approval in the phone app, and registration
// of this computer with an account access token, which falls back to the
// keys saved from earlier registrations (identity-keys) when the service says
// the current key belongs to another account. Every request is a POST of a
// JSON object. Tokens and poll secrets never reach a log or a message.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/stop.h"
#include "pkg/httpc/httpc.h"
#include "pkg/identity/identity.h"

namespace quenlor::account {

/// Kind of an error answer of the service (status outside 200-299). The
/// error's code() is the numeric status; its text is the answer's `error`
/// member, else "POST <path>: <status text>".
inline constexpr std::string_view kAPIError = "account.api";
/// Kinds of the three fixed approval errors.
inline constexpr std::string_view kApprovalUnsupported = "account.approval_unsupported";
inline constexpr std::string_view kApprovalDenied = "account.approval_denied";
inline constexpr std::string_view kApprovalExpired = "account.approval_expired";
/// Kind of the error of a cancelled wait.
inline constexpr std::string_view kCanceled = "canceled";

base::Error ErrApprovalUnsupported();  ///< "approve-on-phone sign-in isn't available"
base::Error ErrApprovalDenied();       ///< "the sign-in was denied on the phone"
base::Error ErrApprovalExpired();      ///< "the phone approval request expired"
/// The error of an operation ended by its stop signal: "canceled".
base::Error Canceled();

/// At most this much of any answer is read; a longer one is an error.
inline constexpr size_t kMaxAnswerBytes = 1 << 20;
inline constexpr std::chrono::seconds kRequestTimeout{30};

/// The numeric status of an error answer when err is (or wraps) one; else 0.
int APIStatus(const base::Error& err);

/// An open approval request. PollSecret is never shown or logged.
struct Approval {
  std::string RequestID;
  std::string PollSecret;
  int64_t MatchCode = 0;
  std::chrono::seconds ExpiresIn{0};
};

struct RegisterResult {
  std::string DeviceID;
  std::string DeviceToken;
};

/// Stateless; every member may run on several threads at once.
class Client {
 public:
  /// The service's API address; trailing "/" are dropped before a path is added.
  std::string APIURL;
  /// Optional: without one each request uses a new client (30 s a request).
  std::shared_ptr<const httpc::Client> HTTP;

  base::Status StartMagicLink(const base::Stop& stop, std::string_view email) const;
  /// The account access token for the e-mailed code.
  base::Result<std::string> VerifyMagicLink(const base::Stop& stop, std::string_view email,
                                            std::string_view code) const;
  base::Result<Approval> StartApproval(const base::Stop& stop, std::string_view email, std::string_view device_name,
                                       std::string_view os) const;
  /// The token once approved; nullopt while still pending.
  base::Result<std::optional<std::string>> PollApproval(const base::Stop& stop, const Approval& approval) const;
  /// Polls every interval until approved (token), denied, expired or the
  /// approval's life (10 minutes when unknown) has passed. Passing failures
  /// are ridden out.
  base::Result<std::string> WaitApproval(const base::Stop& stop, const Approval& approval,
                                         std::chrono::milliseconds interval) const;

  base::Result<RegisterResult> Register(const base::Stop& stop, const identity::Identity& id,
                                        std::string_view access_token, bool managed) const;
  /// Registers the identity at identity_path (created when missing). When the
  /// service answers 409 (the key belongs to another account) and the computer
  /// is not managed, tries the keys saved in identity-keys beside it, then a
  /// new key; the accepted one becomes the identity file. A failure to write
  /// that file is reported as the error even though the service registered.
  base::Result<RegisterResult> RegisterWithSavedKeys(const base::Stop& stop, const std::string& identity_path,
                                                     std::string_view access_token, bool managed) const;

  /// The full address of a path.
  std::string url(std::string_view path) const;

 private:
  base::Result<std::string> postJSON(const base::Stop& stop, std::string_view path, const std::string& body,
                                     std::string_view bearer) const;
};

/// The computer's host name, "" when it cannot be read.
std::string Hostname();

}  // namespace quenlor::account
