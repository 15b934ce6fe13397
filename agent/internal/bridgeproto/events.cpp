#include "agent/internal/bridgeproto/events.h"

#include <string_view>

#include "pkg/base/json.h"

namespace quenlor::bridgeproto {
namespace {

using nlohmann::json;

std::string Str(const json& j, std::string_view key) { return base::GetString(j, key).value_or(""); }

std::vector<Question> Questions(const json& line) {
  std::vector<Question> out;
  const json* qs = base::GetMember(line, "questions");
  if (!qs || !qs->is_array()) return out;
  for (const json& q : *qs) {
    if (!q.is_object()) continue;
    Question item{Str(q, "question"), base::GetBool(q, "multiSelect").value_or(false), {}};
    if (const json* opts = base::GetMember(q, "options"); opts && opts->is_array()) {
      for (const json& o : *opts) item.options.push_back(Str(o, "label"));
    }
    out.push_back(std::move(item));
  }
  return out;
}

}  // namespace

std::optional<Event> DecodeEvent(const json& line) {
  Event e;
  e.type = Str(line, "t");
  e.raw = line;
  const std::string& t = e.type;
  if (t == "text") {
    e.kind = EventKind::kText;
    e.text = Str(line, "text");
  } else if (t == "tool") {
    e.kind = EventKind::kTool;
  } else if (t == "error") {
    e.kind = EventKind::kError;
    e.message = Str(line, "message");
  } else if (t == "result") {
    e.kind = EventKind::kResult;
    e.is_error = base::GetBool(line, "is_error").value_or(false);
    e.message = Str(line, "message");
  } else if (t == "question") {
    e.kind = EventKind::kQuestion;
    e.id = Str(line, "id");
    e.questions = Questions(line);
    if (e.questions.empty()) return std::nullopt;
  } else if (t == "permission") {
    e.kind = EventKind::kPermission;
    e.id = Str(line, "id");
    e.name = Str(line, "name");
    e.display_name = Str(line, "displayName");
    e.title = Str(line, "title");
    if (const json* in = base::GetMember(line, "input"); in && in->is_object()) e.input = *in;
  } else if (t == "secret_request") {
    e.kind = EventKind::kSecretRequest;
    e.label = Str(line, "label");
    e.name = Str(line, "name");
  } else if (t == "automation_approval") {
    e.kind = EventKind::kAutomationApproval;
  }
  return e;
}

const std::string& SecretLabel(const Event& e) { return e.label.empty() ? e.name : e.label; }

bool ReplyAccumulator::Add(const Event& e) {
  if (done_) return true;
  switch (e.kind) {
    case EventKind::kText:
      reply_ += e.text;
      break;
    case EventKind::kTool:
      reply_.clear();
      break;
    case EventKind::kError:
      if (!e.message.empty()) errors_.push_back(e.message);
      break;
    case EventKind::kResult:
      if (e.is_error && !e.message.empty()) errors_.push_back(e.message);
      done_ = true;
      break;
    default:
      break;
  }
  return done_;
}

}  // namespace quenlor::bridgeproto
