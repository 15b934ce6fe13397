// Package pair: the older way of connecting a computer to an account. The
// agent opens a pairing with its public key, shows the code the user enters
// in the phone app, and long-polls until the service hands over the device
// id and token (or the pairing expires). Neither request carries a token;
// the device token that comes back is never logged or put into a message.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "pkg/base/error.h"
#include "pkg/base/stop.h"
#include "pkg/httpc/httpc.h"
#include "pkg/identity/identity.h"

namespace quenlor::pair {

using Clock = std::chrono::system_clock;

/// Kind of ErrExpired().
inline constexpr std::string_view kExpired = "pair.expired";
/// Kind of the error of a wait ended by its stop signal.
inline constexpr std::string_view kCanceled = "canceled";
/// "pairing expired before it was claimed".
base::Error ErrExpired();
/// "canceled".
base::Error Canceled();

inline constexpr size_t kMaxAnswerBytes = 1 << 20;
/// How much of an error answer's body goes into the error text.
inline constexpr size_t kMaxErrorBody = 4096;
inline constexpr std::chrono::seconds kRequestTimeout{60};

struct CreateResponse {
  std::string PairingID;
  std::string Code;                      ///< what the user enters on the phone
  std::optional<Clock::time_point> ExpiresAt;  ///< unset when the service gave none
};

struct WaitResponse {
  std::string DeviceID;
  std::string DeviceToken;
};

class Client {
 public:
  /// The service's API address; trailing "/" are dropped before a path is added.
  std::string APIURL;
  /// Optional: without one each request uses a new client (60 s a request).
  std::shared_ptr<const httpc::Client> HTTP;
  /// The pause after a failed poll request before the next one.
  std::chrono::milliseconds RetryDelay{2000};
  /// The pause after a "not yet" (204) answer before the next poll, so that a
  /// service that answers at once is not asked in a tight loop.
  std::chrono::milliseconds RepollDelay{1000};

  /// POST /v1/pairings with the identity's public key, host name and system.
  base::Result<CreateResponse> Create(const base::Stop& stop, const identity::Identity& id) const;
  /// Long-polls GET /v1/pairings/<id>/wait until the pairing is claimed (200),
  /// expires (410, ErrExpired), fails, or stop is raised (Canceled()).
  /// Network failures are retried after RetryDelay.
  base::Result<WaitResponse> Wait(const base::Stop& stop, std::string_view pairing_id) const;

 private:
  std::string base() const;
  base::Result<httpc::Response> Do(const httpc::Request& req) const;
};

/// A child of a stop that is also raised when the deadline passes.
class DeadlineStop {
 public:
  DeadlineStop(const base::Stop& parent, Clock::time_point deadline)
      : inner_(parent, deadline - Clock::now()) {}

  const base::Stop& stop() const { return inner_.stop(); }
  /// True once the deadline has raised the stop.
  bool Expired() const { return inner_.Expired(); }

 private:
  base::DeadlineStop inner_;
};

/// Whole minutes from now until t, rounded to the nearest (a half minute
/// rounds away from zero).
int64_t MinutesUntil(Clock::time_point t, Clock::time_point now);

}  // namespace quenlor::pair
