// The output lines of a turn that the agent reads, and the reply they add up to.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace quenlor::bridgeproto {

enum class EventKind {
  kText,                ///< a piece of the reply
  kTool,                ///< the assistant used a tool
  kError,               ///< an error of the turn
  kResult,              ///< the turn is over
  kQuestion,            ///< the assistant asks the user
  kPermission,          ///< the assistant asks to use a tool
  kSecretRequest,       ///< a key or password to enter in the app
  kAutomationApproval,  ///< an automation waits for approval
  kOther,               ///< any other kind; only raw and type are set
};

struct Question {
  std::string question;
  bool multi_select = false;
  std::vector<std::string> options;  ///< the options' labels, in order
};

/// One decoded output line. Only the members of its kind are filled; a
/// member of the wrong JSON type reads as empty.
struct Event {
  EventKind kind = EventKind::kOther;
  std::string type;      ///< the line's "t" ("" when absent or not a string)
  nlohmann::json raw;    ///< the whole line as it came, for kinds read elsewhere
  std::string text;      ///< kText
  std::string message;   ///< kError, kResult
  bool is_error = false; ///< kResult
  std::string id;        ///< kQuestion, kPermission
  std::vector<Question> questions;  ///< kQuestion, never empty
  std::string name;      ///< kPermission: the tool; kSecretRequest: the secret's name
  std::string display_name, title;  ///< kPermission labels
  nlohmann::json input = nlohmann::json::object();  ///< kPermission: the tool's input object
  std::string label;     ///< kSecretRequest
};

/// Decodes one output line (an object from LineReader). nullopt for a line
/// that carries nothing: a question line without questions.
std::optional<Event> DecodeEvent(const nlohmann::json& line);

/// What names the secret of a kSecretRequest: its label, else its name.
const std::string& SecretLabel(const Event& e);

/// Adds a turn's events up to its reply: text pieces are appended in order,
/// a tool use discards the reply gathered so far, errors with a message are
/// collected, and a result ends the turn (its message is an error when
/// is_error is set). Events after the result are ignored.
class ReplyAccumulator {
 public:
  /// Applies the event; true once the turn is over.
  bool Add(const Event& e);

  bool done() const { return done_; }
  const std::string& reply() const { return reply_; }
  const std::vector<std::string>& errors() const { return errors_; }

 private:
  std::string reply_;
  std::vector<std::string> errors_;
  bool done_ = false;
};

}  // namespace quenlor::bridgeproto
