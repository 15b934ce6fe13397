// A step as the phone's JSON record.
#include "agent/internal/machine/machine.h"
#include "pkg/base/json.h"

namespace quenlor::machine {

std::string StepJSON(const Step& s) {
  nlohmann::ordered_json j;
  j["id"] = s.id;
  j["title"] = s.title;
  j["detail"] = s.detail;
  j["state"] = s.state;
  if (!s.needs.empty()) j["needs"] = s.needs;
  base::PutIfSet(j, "blocker", s.blocker);
  base::PutIfSet(j, "message", s.message);
  base::PutIfSet(j, "error", s.error);
  if (s.prompt) {
    nlohmann::ordered_json p;
    p["text"] = s.prompt->text;
    base::PutIfSet(p, "context", s.prompt->context);
    if (s.prompt->secret) p["secret"] = true;
    j["prompt"] = p;
  }
  if (s.optional) j["optional"] = true;
  if (s.restarts) j["restarts"] = true;
  return base::EncodeJSON(j);
}

}  // namespace quenlor::machine
