// Message formatting with the placeholders quenlor's messages use:
//   %s text, %d decimal number, %v a value's default text, %q a double-quoted
//   string with backslash escapes, %w an error's message (Errorf keeps it
//   wrapped), %% a percent sign.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "pkg/base/error.h"

namespace quenlor::base {

/// One formatting argument; built implicitly from the usual value types.
class FmtArg {
 public:
  FmtArg(std::string_view s) : v_(s) {}
  FmtArg(const std::string& s) : v_(std::string_view(s)) {}
  FmtArg(const char* s) : v_(std::string_view(s ? s : "")) {}
  FmtArg(bool b) : v_(b) {}
  FmtArg(char c) : v_(static_cast<int64_t>(c)) {}
  template <std::signed_integral T>
  FmtArg(T i) : v_(static_cast<int64_t>(i)) {}
  template <std::unsigned_integral T>
  FmtArg(T u) : v_(static_cast<uint64_t>(u)) {}
  template <std::floating_point T>
  FmtArg(T d) : v_(static_cast<double>(d)) {}
  template <typename R, typename P>
  FmtArg(std::chrono::duration<R, P> d) : v_(std::chrono::duration_cast<std::chrono::nanoseconds>(d)) {}
  FmtArg(const Error& e) : v_(&e) {}

  using Value = std::variant<std::string_view, bool, int64_t, uint64_t, double, std::chrono::nanoseconds, const Error*>;
  const Value& value() const { return v_; }

 private:
  Value v_;
};

/// Formats the message; unknown verbs and missing arguments are written as
/// Go does ("%!d(MISSING)"), never thrown.
std::string Sprintf(std::string_view format, std::initializer_list<FmtArg> args);

template <typename... A>
std::string Format(std::string_view format, const A&... args) {
  return Sprintf(format, {FmtArg(args)...});
}

/// An error with the formatted message; the first argument printed by %w
/// becomes the wrapped cause.
Error ErrorfList(std::string_view format, std::initializer_list<FmtArg> args);

template <typename... A>
Error Errorf(std::string_view format, const A&... args) {
  return ErrorfList(format, {FmtArg(args)...});
}

/// Go's strconv.Quote: double quotes, backslash escapes, \u escapes for
/// non-printable runes and \x for invalid UTF-8 bytes.
std::string Quote(std::string_view s);

/// Go's conventional duration text: "0s", "1.5s", "10m0s", "2h3m4s", "250ms".
std::string FormatDuration(std::chrono::nanoseconds d);

/// Parses a Go-style duration ("250ms", "1h30m", "-1.5s"). An error for
/// anything else, including a bare number other than "0".
Result<std::chrono::nanoseconds> ParseDuration(std::string_view s);

}  // namespace quenlor::base
