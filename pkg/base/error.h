// Package base: the small foundation every quenlor program shares — errors,
// message formatting, files, JSON, logging, the stop signal, child processes
// and the platform layer. It depends on nothing of quenlor's own.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace quenlor::base {

/// An error meant for the user: a plain sentence, optionally wrapping the
/// error that caused it. Wrapping puts context in front ("read config: ...")
/// while the inner error stays reachable through cause().
///
/// An error may carry a kind (a short tag that callers test with Is) and a
/// code (for example a process exit status); both are inherited by nothing
/// and found anywhere in the chain by Is/FindCode.
class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string message, Error cause)
      : message_(std::move(message)), cause_(std::make_shared<Error>(std::move(cause))) {}

  /// The whole text, context and inner errors included.
  const std::string& message() const { return message_; }
  const char* what() const { return message_.c_str(); }
  /// The wrapped error, or nullptr.
  const Error* cause() const { return cause_.get(); }

  std::string_view kind() const { return kind_; }
  int code() const { return code_; }
  Error&& WithKind(std::string kind) && { kind_ = std::move(kind); return std::move(*this); }
  Error&& WithCode(int code) && { code_ = code; return std::move(*this); }
  Error& WithKind(std::string kind) & { kind_ = std::move(kind); return *this; }
  Error& WithCode(int code) & { code_ = code; return *this; }

  /// True when this error or any error it wraps has the kind.
  bool Is(std::string_view kind) const;
  /// The first error in the chain with the kind, or nullptr.
  const Error* Find(std::string_view kind) const;

  /// Wraps this error: "context: <message>".
  Error Wrap(std::string_view context) const;

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
  std::string kind_;
  int code_ = 0;
};

template <typename T = void>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string message) { return std::unexpected<Error>(Error(std::move(message))); }

/// Ok() for Status-returning functions.
inline Status Ok() { return {}; }

/// The error from errno, as the operating system words it ("permission denied").
Error ErrnoError(int err);
/// "<op> <path>: <strerror>", the conventional file-operation error.
Error PathError(std::string_view op, std::string_view path, int err);

/// The text of the exception being handled (its what(), or a base::Error's
/// message), or fallback when there is none or it is of another type. For
/// terminate handlers and other last-chance reports.
std::string CurrentExceptionText(std::string_view fallback);

}  // namespace quenlor::base
