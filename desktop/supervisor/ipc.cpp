#include "desktop/supervisor/ipc.h"

#include "desktop/records/document.h"
#include "pkg/base/json.h"
#include "pkg/base/strings.h"

namespace quenlor::desktop::supervisor {

namespace {

using Ordered = nlohmann::ordered_json;

std::optional<nlohmann::json> Body(std::string_view line) {
  if (!IsIpcLine(line)) return std::nullopt;
  auto j = base::ParseJSON(line.substr(kIpcPrefix.size()));
  if (!j || !j->is_object()) return std::nullopt;
  return std::move(*j);
}

Ordered Head(std::string_view kind, std::string_view id) {
  Ordered j;
  j["t"] = kind;
  j["id"] = id;
  return j;
}

void PutText(Ordered& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}

}  // namespace

bool IsIpcLine(std::string_view line) { return base::HasPrefix(line, kIpcPrefix); }

std::optional<IpcRequest> ParseIpcRequest(std::string_view line) {
  if (!IsIpcLine(line)) return std::nullopt;
  // Read member by member: a key given twice must make the line unreadable,
  // which a parsed object (keeping one of the two) can no longer tell.
  auto doc = records::ReadDocument(line.substr(kIpcPrefix.size()));
  if (!doc || doc->shape != records::Document::Shape::kObject) return std::nullopt;
  nlohmann::json j = nlohmann::json::object();
  for (records::Member& m : doc->members) {
    if (j.contains(m.key)) return std::nullopt;
    j[m.key] = std::move(m.value);
  }
  // The request's own members are of their type or the line is unreadable;
  // only auto_approve may be null, which reads as absent.
  bool ok = true;
  auto text = [&](const char* key, bool required) -> std::optional<std::string> {
    const nlohmann::json* m = base::GetMember(j, key);
    if (!m) {
      ok = ok && !required;
      return std::nullopt;
    }
    if (!m->is_string()) {
      ok = false;
      return std::nullopt;
    }
    return m->get<std::string>();
  };
  auto flag = [&](const char* key, bool null_is_absent) -> std::optional<bool> {
    const nlohmann::json* m = base::GetMember(j, key);
    if (!m || (null_is_absent && m->is_null())) return std::nullopt;
    if (!m->is_boolean()) {
      ok = false;
      return std::nullopt;
    }
    return m->get<bool>();
  };
  IpcRequest r;
  r.t = text("t", true).value_or("");
  r.id = text("id", true).value_or("");
  r.slug = text("slug", false).value_or("");
  r.minter = text("minter", false);
  r.auto_approve = flag("auto_approve", true);
  r.chat = text("chat", false).value_or("");
  r.auto_only = flag("auto_only", false).value_or(false);
  if (!ok) return std::nullopt;
  // The update request's members belong to its own reading.
  r.action = base::GetString(j, "action").value_or("");
  r.force = base::GetBool(j, "force").value_or(false);
  return r;
}

std::optional<std::vector<std::string>> BusyReasons(std::string_view line) {
  auto j = Body(line);
  if (!j || base::GetString(*j, "t") != "busy") return std::nullopt;
  // No reasons is a report that the computer is not busy. Reasons that are
  // anything but a list of texts would stand in for the agent's real
  // state, so such a line is not taken as a report.
  const nlohmann::json* list = base::GetMember(*j, "reasons");
  if (!list) return std::vector<std::string>{};
  if (!list->is_array()) return std::nullopt;
  std::vector<std::string> reasons;
  reasons.reserve(list->size());
  for (const auto& e : *list) {
    if (!e.is_string()) return std::nullopt;
    reasons.push_back(e.get<std::string>());
  }
  return reasons;
}

std::optional<std::string> IpcLogText(std::string_view line) {
  if (!IsIpcLine(line)) return std::nullopt;
  std::string t = "?", id;
  if (auto j = Body(line)) {
    t = base::GetString(*j, "t").value_or("");
    id = base::GetString(*j, "id").value_or("");
  }
  return std::string(kIpcPrefix) + t + " " + id;
}

std::string AnswerLine(std::string_view id, const Approvals& a) {
  Ordered j = Head("hosting_approvals", id);
  j["linked"] = a.linked;
  j["auto_approve"] = a.auto_approve;
  PutText(j, "error", a.error);
  return base::EncodeJSON(j);
}

std::string AnswerLine(std::string_view id, const TicketResult& r) {
  Ordered j = Head("hosting_ticket", id);
  PutText(j, "ticket", r.ticket);
  PutText(j, "expires_at", r.expires_at);
  PutText(j, "error", r.error);
  if (r.final) j["final"] = true;
  return base::EncodeJSON(j);
}

std::string AnswerLine(std::string_view id, const DesktopUpdate& u) {
  Ordered j = Head("desktop_update", id);
  j["current"] = u.current;
  PutText(j, "ready", u.ready);
  PutText(j, "notes", u.notes);
  j["checking"] = u.checking;
  j["checked_at"] = u.checked_at;
  PutText(j, "check_error", u.check_error);
  j["busy"] = Ordered::array();
  for (const std::string& b : u.busy) j["busy"].push_back(b);
  j["needs_password"] = u.needs_password;
  j["restarting"] = u.restarting;
  j["last_at"] = u.last_at;
  PutText(j, "last_from", u.last_from);
  PutText(j, "last_to", u.last_to);
  PutText(j, "last_outcome", u.last_outcome);
  PutText(j, "last_error", u.last_error);
  PutText(j, "error", u.error);
  return base::EncodeJSON(j);
}

}  // namespace quenlor::desktop::supervisor
