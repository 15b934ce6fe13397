// What an action expects: its class and the shape of its value, read from
// the message descriptors at run time for the TestFlight and App Store
// actions.
#include "pkg/base/format.h"
#include "pkg/base/json.h"
#include "pkg/base/strings.h"
#include "quenlor/v1/publish.pb.h"

#include "agent/internal/publishtool/internal.h"

namespace quenlor::publishtool::detail {

namespace {

using nlohmann::json;
namespace pb = google::protobuf;

// The value of each Apple account action.
json accountShape(std::string_view action) {
  if (action.empty()) {
    return "none: this computer's Xcode/Mac check (with waiting_email when an Apple ID waits for Apple to approve "
           "its membership) plus whether an Apple ID is signed in";
  }
  if (action == "sign_in") {
    return {{"email", "text"},
            {"password_secret", "text: the name you gave request_user_secret (e.g. APPLE_ID_PASSWORD)"}};
  }
  if (action == "code") {
    return {{"code", "text: the code the user read out"}, {"code_secret", "text: or a secure-input name"}};
  }
  if (action == "text_code") return {{"phone_id", "number: from phones"}};
  if (action == "team") return {{"team_id", "number: provider_id from teams"}};
  if (action == "keys") return "none: lists Quenlor's App Store Connect keys on the team";
  if (action == "setup") {
    return {{"app_name", "text: name for a new App Store page"},
            {"version", "text: first version (1.0)"},
            {"key_only", "true/false: only the key, no app"}};
  }
  if (action == "revoke_key") return {{"key_id", "text: id from keys"}};
  return nullptr;
}

// The shape of one value of the field, repeated or not.
json valueShape(const pb::FieldDescriptor& field, int depth) {
  switch (field.cpp_type()) {
    case pb::FieldDescriptor::CPPTYPE_BOOL:
      return "true/false";
    case pb::FieldDescriptor::CPPTYPE_STRING:
      return field.type() == pb::FieldDescriptor::TYPE_BYTES ? "bytes" : "text";
    case pb::FieldDescriptor::CPPTYPE_ENUM: {
      const pb::EnumDescriptor* e = field.enum_type();
      std::vector<std::string> names;
      for (int i = 0; i < e->value_count(); ++i) names.push_back(e->value(i)->name());
      std::string text = "one of ";
      for (size_t i = 0; i < names.size(); ++i) text += (i ? " | " : "") + names[i];
      return text;
    }
    case pb::FieldDescriptor::CPPTYPE_MESSAGE: {
      if (depth > 3) return "object";
      const pb::Descriptor* m = field.message_type();
      json obj = json::object();
      for (int i = 0; i < m->field_count(); ++i) obj[m->field(i)->name()] = FieldShape(*m->field(i), depth + 1);
      return obj;
    }
    default:
      return "number";
  }
}

}  // namespace

json FieldShape(const pb::FieldDescriptor& field, int depth) {
  if (field.is_map()) return {{"name", FieldShape(*field.message_type()->map_value(), depth + 1)}};
  json shape = valueShape(field, depth);
  if (field.is_repeated()) return json::array({std::move(shape)});
  return shape;
}

base::Result<std::string> Describe(const Op& op) {
  json out = json::object();
  if (op.area == "apps") {
    out["value"] = "none";
  } else if (op.area == "apple_account") {
    out = {{"action", op.action}, {"class", op.cls}, {"value", accountShape(op.action)}};
  } else if (op.action.empty()) {
    out["value"] = "none: loads the current state";
  } else {
    out = {{"action", op.action}, {"class", op.cls}};
    if (IsUploadAction(op.action)) {
      out["value"] = "none: pass file (a project path) instead";
    } else {
      const pb::Descriptor* msg = op.area == "testflight" ? v1::PublishTestFlight::descriptor()
                                                          : v1::PublishAppStore::descriptor();
      const pb::FieldDescriptor* field = msg->FindFieldByName(std::string(op.action));
      if (!field) return base::Fail(base::Format("%s has no field %s", msg->name(), op.action));
      out["value"] = FieldShape(*field);
    }
  }
  return base::EncodeJSON(out);
}

}  // namespace quenlor::publishtool::detail
