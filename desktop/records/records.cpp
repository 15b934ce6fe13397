#include "desktop/records/records.h"

#include <cmath>

#include "pkg/base/json.h"

namespace quenlor::desktop::records {
namespace {

template <typename T>
Json OrNull(const std::optional<T>& v) {
  return v ? Json(*v) : Json();
}

std::string Compact(const Json& j) { return base::EncodeJSON(j, {.escape_html = false, .indent = -1}); }

}  // namespace

Json ToJSON(const InstalledModel& r) {
  Json j = Json::object();
  j["name"] = r.name;
  j["size"] = r.size;
  return j;
}

Json ToJSON(const ToolStatus& r) {
  Json j = Json::object();
  j["id"] = r.id;
  j["label"] = r.label;
  j["installed"] = r.installed;
  j["detail"] = r.detail;
  j["required"] = r.required;
  return j;
}

Json ToJSON(const DepsProgress& r) {
  Json j = Json::object();
  j["tool"] = r.tool;
  j["phase"] = r.phase;
  j["pct"] = r.pct && std::isfinite(*r.pct) ? Json(*r.pct) : Json();
  j["message"] = r.message;
  j["done"] = r.done;
  j["error"] = OrNull(r.error);
  return j;
}

Json ToJSON(const AgentFeatures& r) {
  Json j = Json::object();
  j["terminal"] = r.terminal;
  j["files"] = r.files;
  j["forward"] = r.forward;
  j["emulator"] = r.emulator;
  j["devices"] = r.devices;
  j["git"] = r.git;
  return j;
}

Json ToJSON(CheckState s) {
  switch (s) {
    case CheckState::kReady: return "ready";
    case CheckState::kNeeded: return "needed";
    case CheckState::kWaiting: return "waiting";
    case CheckState::kOptional: return "optional";
    case CheckState::kUnknown: break;
  }
  return "unknown";
}

Json ToJSON(const CheckAction& r) {
  Json j = Json::object();
  switch (r.kind) {
    case CheckAction::Kind::kOpenUrl:
      j["kind"] = "open_url";
      j["url"] = r.url;
      break;
    case CheckAction::Kind::kOpenXcode:
      j["kind"] = "open_xcode";
      break;
    case CheckAction::Kind::kOpenSetup:
      j["kind"] = "open_setup";
      break;
  }
  return j;
}

Json ToJSON(const SetupCheck& r) {
  Json j = Json::object();
  j["id"] = r.id;
  j["label"] = r.label;
  j["state"] = ToJSON(r.state);
  j["detail"] = r.detail;
  j["action"] = r.action ? ToJSON(*r.action) : Json();
  j["actionLabel"] = OrNull(r.action_label);
  return j;
}

Json ToJSON(const OsImage& r) {
  Json j = Json::object();
  j["id"] = r.id;
  j["label"] = r.label;
  j["platform"] = r.platform;
  j["installed"] = r.installed;
  return j;
}

Json ToJSON(const PendingChange& r) {
  Json j = Json::object();
  j["id"] = r.id;
  j["slug"] = r.slug;
  j["chat"] = r.chat;
  return j;
}

Json ToJSON(const LibraryModel& r) {
  Json j = Json::object();
  j["name"] = r.name;
  j["description"] = r.description;
  j["capabilities"] = r.capabilities;
  j["sizes"] = r.sizes;
  j["pulls"] = OrNull(r.pulls);
  return j;
}

Json ToJSON(const AccountView& r) {
  Json j = Json::object();
  j["email"] = r.email;
  j["needsSignIn"] = r.needs_sign_in;
  return j;
}

Json ToJSON(const ApprovalStatus& r) {
  Json j = Json::object();
  j["linked"] = r.linked;
  j["autoApprove"] = r.auto_approve;
  j["error"] = OrNull(r.error);
  return j;
}

std::string AccountViewJSON(const AccountView& r) { return Compact(ToJSON(r)); }
std::string ApprovalsViewJSON(const ApprovalStatus& r) { return Compact(ToJSON(r)); }

}  // namespace quenlor::desktop::records
