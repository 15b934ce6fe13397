// The package's inner pieces, shared by its files, its test and the SRP
// benchmark: the SRP-6a client side, the proof-of-work search and the
// Client's state with its call routine.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "agent/internal/appleid/appleid.h"
#include "pkg/base/error.h"
#include "pkg/base/stop.h"
#include "pkg/httpc/httpc.h"

namespace quenlor::appleid {

using TimePoint = std::chrono::steady_clock::time_point;

// ---- SRP-6a over RFC 5054's 2048-bit group, g = 2, H = SHA-256 ----

/// The group's prime N as its 256 big-endian bytes.
const std::string& SRPPrime();

/// The password key: PBKDF2-HMAC-SHA256 (32 bytes) over SHA-256 of the
/// password, raw for "s2k" and as lower-case hex for "s2k_fo".
base::Result<std::string> DerivePassword(std::string_view password, std::string_view salt, int iterations,
                                         std::string_view protocol);

struct SRPProof {
  std::string m1;  ///< 32 bytes
  std::string m2;  ///< H(A | M1 | K) in shortest form
};

/// One exchange's client side: the private ephemeral a and A = g^a mod N.
class SRPClient {
 public:
  /// a from the system's secure random source.
  static base::Result<SRPClient> New();
  /// a from the given big-endian bytes (tests and the benchmark).
  static base::Result<SRPClient> WithPrivate(std::string_view a);
  SRPClient(SRPClient&&) noexcept;
  SRPClient& operator=(SRPClient&&) noexcept;
  ~SRPClient();

  /// A in shortest form.
  const std::string& A() const { return A_; }
  /// M1 and M2 from the user name, the password key, the salt and the
  /// server's value as received.
  base::Result<SRPProof> Proof(std::string_view user, std::string_view key, std::string_view salt,
                               std::string_view B) const;

 private:
  SRPClient() = default;
  struct Num;
  std::unique_ptr<Num> a_;
  std::string A_;
};

// ---- the proof-of-work header ----

/// The number of leading zero bits of a digest.
int LeadingZeroBits(std::string_view digest);
/// The X-Apple-HC value: "1:bits:date:challenge::counter" for the first
/// counter from 0 whose SHA-1 has at least `bits` leading zero bits. Fails
/// for bits above limits.maxBits without searching, and when the search
/// passes limits.timeLimit, the deadline or the stop.
base::Result<std::string> MakeHashcash(int bits, std::string_view challenge, std::string_view date,
                                       const HashcashLimits& limits, TimePoint deadline, const base::Stop& stop);
/// The current local time as 14 digits, YYYYMMDDhhmmss.
std::string LocalDate14();

// ---- the Client ----

/// An answer of the call routine.
struct Answer {
  int status = 0;
  httpc::Headers headers;
  std::string body;
  std::string Header(std::string_view name) const;
};

/// The JSON text of a body ("" for none); object keys come out in ascending order.
std::string JSONText(const nlohmann::json& body);
/// A JSON value, or a discarded value when the text isn't JSON; never throws.
nlohmann::json ParseJSON(std::string_view text);
/// Members of a JSON object of the given types; absent or another type gives the fallback.
std::string JString(const nlohmann::json& j, std::string_view key);
int64_t JInt(const nlohmann::json& j, std::string_view key, int64_t fallback = 0);
bool JBool(const nlohmann::json& j, std::string_view key);
std::vector<std::string> JStrings(const nlohmann::json& j, std::string_view key);
const nlohmann::json& JMember(const nlohmann::json& j, std::string_view key);

struct Client::Impl {
  Hosts hosts;
  base::Stop stop;
  HashcashLimits limits;
  httpc::Client hc{httpc::Client::Options{.cookies = true}};
  httpc::Client plain{httpc::Client::Options{.followRedirects = false}};

  std::string widgetKey;
  std::string sessionID;
  std::string scnt;
  std::map<std::string, std::string> csrf;
  int64_t phoneSMS = 0;

  /// One call through hc: the User-Agent, then `headers` (replacing by name
  /// without case), the body as given; limited to 60 s and the deadline.
  /// Keeps scnt, the session id and the csrf headers of the answer.
  base::Result<Answer> Do(TimePoint deadline, const std::string& method, const std::string& url,
                          const httpc::Headers& headers, const std::string& body);
  httpc::Headers IdmsaHeaders() const;
  base::Status FetchWidgetKey(TimePoint deadline);
  /// The X-Apple-HC value; nullopt when Apple asks for none or its call fails.
  base::Result<std::optional<std::string>> Hashcash(TimePoint deadline);
  base::Result<std::optional<Challenge>> TwoFactorOptions(TimePoint deadline);
  httpc::Headers IrisHeaders() const;
};

/// The user's sentence for a refused sign-in answer.
base::Error SignInError(int status, std::string_view body);

/// The call's time: at most `cap`, and what is left before the deadline.
std::chrono::milliseconds CallTimeout(TimePoint deadline, std::chrono::milliseconds cap);

inline constexpr std::string_view kUserAgent = "Quenlor (iOS publishing setup)";

}  // namespace quenlor::appleid
