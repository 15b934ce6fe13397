// The telemetry event record, its properties, the sender record and their
// JSON forms, and the sanitizing that every event passes before it is queued.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "pkg/base/error.h"

namespace quenlor::telemetry {

/// One property value. Built implicitly from bools, integers of every width,
/// floating-point numbers, texts, durations (kept as their conventional text,
/// "1.5s"), errors (their message) and nullptr (an absent value, dropped by
/// sanitizing).
class Value {
 public:
  using Variant = std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string>;

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  template <typename T>
    requires(std::is_integral_v<T> && std::is_signed_v<T> && !std::is_same_v<T, bool>)
  Value(T i) : v_(static_cast<int64_t>(i)) {}
  template <typename T>
    requires(std::is_integral_v<T> && std::is_unsigned_v<T> && !std::is_same_v<T, bool>)
  Value(T u) : v_(static_cast<uint64_t>(u)) {}
  Value(double d) : v_(d) {}
  /// A single-precision number keeps its shortest decimal form (0.1f is 0.1).
  Value(float f);
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s ? s : "")) {}
  template <typename R, typename P>
  Value(std::chrono::duration<R, P> d) : Value(DurationText(std::chrono::duration_cast<std::chrono::nanoseconds>(d))) {}
  Value(const base::Error& e) : v_(e.message()) {}

  const Variant& get() const { return v_; }
  Variant& get() { return v_; }
  bool operator==(const Value&) const = default;

 private:
  static std::string DurationText(std::chrono::nanoseconds d);
  Variant v_;
};

/// Properties by name; written in key order.
using Props = std::map<std::string, Value, std::less<>>;

/// A recent log line carried by an error event.
struct Breadcrumb {
  int64_t ts = 0;  ///< milliseconds since the Unix epoch
  std::string msg;
  bool operator==(const Breadcrumb&) const = default;
};

/// The error record of an "error" event.
struct ErrorInfo {
  std::string type;         ///< the fault's type name, or "slog" for a logged error
  std::string message;
  std::string stack;        ///< stack trace or source location; may be empty
  std::string fingerprint;  ///< 16 lower-case hex digits identifying equal errors
  bool fatal = false;       ///< the error ends the process
  bool handled = false;     ///< the program goes on after it
  int64_t count = 1;        ///< how often it happened while queued
  std::vector<Breadcrumb> breadcrumbs;  ///< oldest first
  bool operator==(const ErrorInfo&) const = default;
};

/// One report.
struct Event {
  std::string t;     ///< "event", "metric" or "error"
  std::string name;  ///< see ValidName
  int64_t ts = 0;    ///< milliseconds since the Unix epoch; 0 means "now" at enqueue
  int64_t seq = 0;   ///< order number within the sending process, from 1
  std::optional<double> value;  ///< a metric's value
  double sr = 0;     ///< the sampling rate that let the event through; 0 when none applied
  Props props;
  std::optional<ErrorInfo> error;
  bool operator==(const Event&) const = default;
};

/// The sender record that accompanies events in upload bodies and spool lines.
struct Client {
  std::string kind;  ///< "agent" or "desktop"
  std::string install_id;
  std::string session_id;
  std::string version;
  std::string build;
  std::string platform;
  std::string os_version;
  std::string locale;
  bool operator==(const Client&) const = default;
};

/// The name rule: one lower-case ASCII letter, then at most 63 of a-z, 0-9,
/// "_" and ".".
bool ValidName(std::string_view name);

/// JSON forms, members in the wire order. Encoding never fails: invalid
/// UTF-8 is replaced by U+FFFD.
nlohmann::ordered_json EventJSON(const Event& e);
nlohmann::ordered_json ClientJSON(const Client& c);
std::string EncodeEvent(const Event& e);
std::string EncodeClient(const Client& c);

/// Reads an event; nullopt when j is not an object or a known member has
/// the wrong type. The name and kind are not checked here.
std::optional<Event> ParseEvent(const nlohmann::json& j);
/// Reads a sender record; members that are absent or not texts stay empty.
Client ParseClient(const nlohmann::json& j);

/// Sanitizing (done by the uploader on every event it accepts): a value that
/// is not finite goes; properties are limited to 20, keys to 40 bytes, texts
/// scrubbed and cut to 200 bytes, absent and non-finite values dropped; the
/// error record's texts are scrubbed and cut (type 200, message 1000, stack
/// 16384 bytes), its count is at least 1 and it keeps its last 30
/// breadcrumbs, each scrubbed and cut to 300 bytes.
Props sanitizeProps(const Props& props);
void sanitizeEvent(Event& e);

/// Milliseconds since the Unix epoch, now.
int64_t NowMillis();

}  // namespace quenlor::telemetry
