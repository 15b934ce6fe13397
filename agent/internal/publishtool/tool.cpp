// The entry: the request's arguments, the dispatch on area and action, the
// bundle id and the TestFlight and App Store requests built from the
// action's value by the proto3 JSON mapping.
#include "agent/internal/publishtool/tool.h"

#include <google/protobuf/util/json_util.h>
#include <re2/re2.h>

#include "agent/internal/appdetect/appdetect.h"
#include "agent/internal/publishtool/internal.h"
#include "pkg/base/format.h"
#include "pkg/base/jsonargs.h"
#include "pkg/base/strings.h"

namespace quenlor::publishtool {

namespace {

using nlohmann::json;
namespace pb = google::protobuf;

// The decoder's complaint, without the "proto...: " some decoders put first
// and without the value it refused when that was meant for a password.
std::string decoderMessage(std::string_view msg) {
  if (base::HasPrefix(msg, "proto")) {
    if (auto colon = msg.find(": "); colon != std::string_view::npos) msg.remove_prefix(colon + 2);
  }
  std::string out(msg);
  static const RE2 password(R"(^(\([^)]*password[^)]*\): invalid value) .* (for type \S+)$)");
  RE2::Replace(&out, password, R"(\1 \2)");
  return out;
}

// A "testflight" or "appstore" request: {"bundle_id", the action: its value,
// "locale"} decoded into the area's message, then the call.
base::Result<std::string> storeRequest(Service& service, const std::string& bundle_id, const Args& args) {
  json obj = json::object();
  obj["bundle_id"] = bundle_id;
  if (!args.action.empty()) {
    if (detail::NoValue(args.value)) {
      obj[args.action] = true;
    } else {
      auto value = base::ParseJSON(args.value);
      if (!value) {
        std::string_view reason = value.error().message();
        if (base::HasPrefix(reason, "invalid JSON: ")) reason.remove_prefix(14);
        return base::Fail(base::Format("%s: value isn't valid JSON: %s", args.action, detail::JSONComplaint(reason)));
      }
      obj[args.action] = std::move(*value);
    }
  }
  const bool appstore = args.area == "appstore";
  if (appstore && !args.locale.empty()) obj["locale"] = args.locale;
  const std::string text = base::EncodeJSON(obj, {.escape_html = false});

  v1::PublishTestFlight tf;
  v1::PublishAppStore as;
  pb::Message& msg = appstore ? static_cast<pb::Message&>(as) : static_cast<pb::Message&>(tf);
  auto st = pb::util::JsonStringToMessage(text, &msg);
  if (!st.ok()) {
    return base::Fail(base::Format("%s: %s", args.action, decoderMessage(std::string_view(st.message().data(),
                                                                                          st.message().size()))));
  }
  if (appstore) return detail::Encode(service.AppStore(as));
  return detail::Encode(service.TestFlight(tf));
}

}  // namespace

namespace detail {

std::string JSONComplaint(std::string_view reason) {
  const size_t at = reason.find("; last read: '");
  if (at == std::string_view::npos) return std::string(reason);
  std::string out(reason.substr(0, at));
  const std::string_view rest = reason.substr(at);
  if (size_t expected = rest.rfind("'; expected "); expected != std::string_view::npos) {
    out += rest.substr(expected + 1);
  }
  return out;
}

bool NoValue(std::string_view value) {
  value = base::TrimSpace(value);
  return value.empty() || value == "null";
}

base::Result<std::string> Encode(const pb::Message& m) {
  pb::util::JsonPrintOptions opt;
  opt.preserve_proto_field_names = true;
  std::string out;
  auto st = pb::util::MessageToJsonString(m, &out, opt);
  if (!st.ok()) {
    return base::Fail(base::Format("encode %s: %s", m.GetDescriptor()->name(),
                                   std::string_view(st.message().data(), st.message().size())));
  }
  return out;
}

base::Result<std::string> BundleFor(std::string_view bundle_id, const std::string& cwd) {
  if (auto id = base::TrimSpace(bundle_id); !id.empty()) return std::string(id);
  std::vector<std::string> ids = appdetect::IOSBundleIDs(cwd);
  if (ids.size() == 1) return ids.front();
  if (ids.empty()) {
    return base::Fail(
        "no iPhone app with a bundle identifier in this project: set ios.bundleIdentifier in app.json (or pass "
        "bundle_id)");
  }
  std::string list;
  for (const auto& id : ids) list += (list.empty() ? "" : ", ") + id;
  return base::Fail(base::Format("this project has several iPhone apps (%s): pass bundle_id", list));
}

}  // namespace detail

base::Result<Args> DecodeArgs(std::string_view text) {
  auto doc = base::ParseArgsObject(text);
  if (!doc) return base::Fail(detail::JSONComplaint(doc.error().message()));
  Args a;
  base::ArgReader field(*doc);
  field("area", a.area);
  field("action", a.action);
  field("bundle_id", a.bundle_id);
  field("locale", a.locale);
  field("file", a.file);
  field("describe", a.describe);
  if (!field.status()) return base::Fail(field.status().error());
  if (auto it = doc->find("value"); it != doc->end()) a.value = base::EncodeJSON(*it, {.escape_html = false});
  return a;
}

Tool::Tool(TakeSecretFn take_secret) : take_secret_(std::move(take_secret)) {}

base::Result<std::string> Tool::Run(const base::Stop& stop, Service* service, const std::string& cwd,
                                    const Args& request) const {
  if (!service) return base::Fail("publishing isn't turned on for this computer's Quenlor");
  Args args = request;
  args.area = std::string(base::TrimSpace(args.area));
  args.action = std::string(base::TrimSpace(args.action));
  if (!detail::KnownArea(args.area)) {
    return base::Fail(base::Format("unknown area %q (apps, apple_account, testflight or appstore)", args.area));
  }
  const detail::Op* op = detail::FindOp(args.area, args.action);
  if (!op) return base::Fail(base::Format("unknown %s action %q", args.area, args.action));
  if (args.describe) return detail::Describe(*op);

  if (args.area == "apps") return detail::Encode(service->ListApps());
  if (args.area == "apple_account") {
    AccountService* account = service->Account();
    if (!account) return base::Fail("Apple sign-in isn't available on this computer's Quenlor");
    return detail::Account(*account, take_secret_, cwd, args);
  }
  auto bundle = detail::BundleFor(args.bundle_id, cwd);
  if (!bundle) return base::Fail(bundle.error());
  if (detail::IsUploadAction(args.action)) return detail::Upload(stop, *service, cwd, *bundle, args);
  return storeRequest(*service, *bundle, args);
}

}  // namespace quenlor::publishtool
