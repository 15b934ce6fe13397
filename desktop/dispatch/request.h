// One page invocation as the window shell hands it to the dispatcher, and the
// one answer it gets.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <string>
#include <variant>

#include "pkg/base/error.h"

namespace quenlor::desktop::dispatch {

/// Answers are ordered JSON so that records keep their members' declared order.
using Json = nlohmann::ordered_json;

/// A request body that the page sent as raw bytes instead of named arguments.
struct RawBytes {
  std::string bytes;
};

/// The body: a JSON object whose members are the named arguments, or raw bytes.
using Body = std::variant<nlohmann::json, RawBytes>;

/// Answers one invocation, once. The first Resolve or Reject hands the
/// answer to the function it was made with; later calls do nothing. A
/// responder dropped unanswered sends nothing (the window shell answers
/// refused names itself, and an application restart answers nothing).
/// Move-only; not safe for use from two threads at once.
class CommandResponder {
 public:
  /// Receives the answer: the success value, or the error sentence.
  using AnswerFn = std::function<void(base::Result<Json> answer)>;

  CommandResponder() = default;
  explicit CommandResponder(AnswerFn fn) : fn_(std::move(fn)) {}
  CommandResponder(CommandResponder&&) noexcept = default;
  CommandResponder& operator=(CommandResponder&&) noexcept = default;
  CommandResponder(const CommandResponder&) = delete;
  CommandResponder& operator=(const CommandResponder&) = delete;

  void Resolve(Json value);
  /// Fails the page's invocation with one sentence.
  void Reject(std::string sentence);
  /// True until the first answer.
  bool pending() const { return static_cast<bool>(fn_); }

 private:
  AnswerFn fn_;
};

/// One invocation. The command name is compared byte for byte.
struct CommandRequest {
  std::string name;
  Body body = nlohmann::json::object();
  /// Request headers (name to value).
  std::map<std::string, std::string> headers;
  /// The label of the window whose page called.
  std::string window;
  CommandResponder responder;
};

/// "Command <name> not found": the window shell's answer to a refused name.
std::string CommandNotFound(const std::string& name);

}  // namespace quenlor::desktop::dispatch
