// App Store Connect requests: the bearer token, one JSON request, the
// JSON:API shapes of the answers, app status and key preparation.
#include <re2/re2.h>

#include <algorithm>
#include <utility>

#include "agent/internal/publish/internal.h"
#include "agent/internal/publish/ios.h"
#include "pkg/base/file.h"
#include "pkg/base/format.h"
#include "pkg/base/json.h"
#include "pkg/base/platform.h"
#include "pkg/base/query.h"
#include "pkg/base/strings.h"

namespace quenlor::publish {

using nlohmann::json;

namespace {

/// The most of an answer that is read; the rest is ignored.
constexpr size_t kAnswerLimit = 4u << 20;

std::vector<JaRes> resources(const json& j, std::string_view key) {
  std::vector<JaRes> out;
  const json* list = base::GetMember(j, key);
  if (!list || !list->is_array()) return out;
  for (const json& r : *list) {
    if (r.is_object()) out.push_back(jaRes(r));
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// JSON:API shapes.

JaRes jaRes(const json& j) {
  JaRes r;
  r.Type = base::GetString(j, "type").value_or("");
  r.ID = base::GetString(j, "id").value_or("");
  if (const json* a = base::GetMember(j, "attributes")) r.Attributes = *a;
  if (const json* rel = base::GetMember(j, "relationships"); rel && rel->is_object()) {
    for (const auto& [name, v] : rel->items()) {
      const json* data = base::GetMember(v, "data");
      r.Relationships[name] = data ? *data : json();
    }
  }
  return r;
}

JaList jaList(const json& j) {
  JaList l;
  l.Data = resources(j, "data");
  l.Included = resources(j, "included");
  if (const json* meta = base::GetMember(j, "meta")) {
    if (const json* paging = base::GetMember(*meta, "paging")) l.Total = base::GetInt(*paging, "total").value_or(0);
  }
  if (const json* links = base::GetMember(j, "links")) l.Next = base::GetString(*links, "next").value_or("");
  return l;
}

JaOne jaOne(const json& j) {
  JaOne o;
  if (const json* d = base::GetMember(j, "data"); d && d->is_object()) o.Data = jaRes(*d);
  o.Included = resources(j, "included");
  return o;
}

JaIndex::JaIndex(const std::vector<JaRes>& list) {
  for (const JaRes& r : list) byKey_.emplace(r.Type + "|" + r.ID, &r);
}

const JaRes& JaIndex::get(std::string_view type, const std::string& id) const {
  auto it = byKey_.find(std::string(type) + "|" + id);
  return it == byKey_.end() ? empty_ : *it->second;
}

bool JaIndex::has(std::string_view type, const std::string& id) const {
  return byKey_.count(std::string(type) + "|" + id) != 0;
}

std::string imageURL(std::string tmpl, std::string_view w, std::string_view h, std::string_view format) {
  const std::pair<std::string_view, std::string_view> fills[] = {{"{w}", w}, {"{h}", h}, {"{f}", format}};
  for (const auto& [key, value] : fills) {
    for (size_t at = tmpl.find(key); at != std::string::npos; at = tmpl.find(key, at + value.size()))
      tmpl.replace(at, key.size(), value);
  }
  return tmpl;
}

std::string JaRes::attr(std::string_view name) const { return base::GetString(Attributes, name).value_or(""); }

std::vector<std::string> JaRes::relIDs(std::string_view name) const {
  auto it = Relationships.find(std::string(name));
  if (it == Relationships.end()) return {};
  const json& data = it->second;
  if (data.is_array()) {
    std::vector<std::string> ids;
    for (const json& e : data) {
      if (e.is_null()) {
        ids.emplace_back();
        continue;
      }
      const json* id = base::GetMember(e, "id");
      if (!e.is_object() || (id && !id->is_string() && !id->is_null())) return {};
      ids.push_back(id && id->is_string() ? id->get<std::string>() : "");
    }
    return ids;
  }
  std::string id = base::GetString(data, "id").value_or("");
  if (id.empty()) return {};
  return {id};
}

std::string JaRes::firstID(std::string_view name) const {
  auto ids = relIDs(name);
  return ids.empty() ? std::string() : ids.front();
}

// ---------------------------------------------------------------------------
// Requests.

std::string formQuery(const std::map<std::string, std::string>& params) { return base::EncodeQuery(params); }

base::Result<std::string> ascToken(const State& s, const AppleCred& cred) {
  return appleJWT(s, cred, std::chrono::seconds(900));
}

base::Result<std::string> storedAppleToken(const State& s, std::shared_ptr<const AppleCred>* cred_out) {
  std::shared_ptr<const AppleCred> cred = s.apple();
  if (!cred) return base::Fail("Connect your Apple account first.");
  auto token = ascToken(s, *cred);
  if (!token) return base::Fail("The saved App Store Connect key can\u2019t be read. Connect your Apple account again.");
  if (cred_out) *cred_out = std::move(cred);
  return token;
}

base::Result<std::string> appleRequestToken(const State& s) {
  std::shared_ptr<const AppleCred> cred = s.apple();
  if (!cred) return base::Fail(InvalidArg("no App Store Connect credential configured"));
  return ascToken(s, *cred);
}

Reply ascReq(const State& s, const std::string& token, std::string_view method, std::string_view path_query,
             const json* body, json* out) {
  httpc::Request req;
  req.method = std::string(method);
  req.url = s.deps.endpoints.ascBase + std::string(path_query);
  req.headers = {{"Authorization", "Bearer " + token}};
  if (body) {
    req.body = base::EncodeJSON(*body);
    req.headers.emplace_back("Content-Type", "application/json");
  }
  req.maxResponseBytes = kAnswerLimit;
  req.keepPartialBody = true;
  auto resp = s.send(std::move(req));
  if (!resp) return {0, base::Fail(resp.error())};
  const int status = resp->status;
  if (status < 200 || status > 299) return {status, base::Fail(ascError(resp->body))};
  if (out && !resp->body.empty()) {
    auto parsed = base::ParseJSON(resp->body);
    if (!parsed) return {status, base::Fail(base::Errorf("decode response: %w", parsed.error()))};
    *out = std::move(*parsed);
  }
  return {status, base::Ok()};
}

// ---------------------------------------------------------------------------
// Apps, versions, bundle ids.

base::Result<std::optional<AscApp>> ascFindApp(const State& s, const std::string& token,
                                               const std::string& bundle_id) {
  json out;
  Reply r = ascReq(s, token, "GET", "/v1/apps?" + formQuery({{"filter[bundleId]", bundle_id}, {"limit", "1"}}),
                   nullptr, &out);
  if (!r.ok()) return base::Fail(r.error());
  JaList l = jaList(out);
  if (l.Data.empty()) return std::optional<AscApp>();
  return std::optional<AscApp>(AscApp{l.Data[0].ID, l.Data[0].attr("name")});
}

base::Result<std::vector<v1::TestFlightApp>> ascListApps(const State& s, const std::string& token) {
  json out;
  Reply r = ascReq(s, token, "GET", "/v1/apps?fields[apps]=name,bundleId&sort=name&limit=200", nullptr, &out);
  if (!r.ok()) return base::Fail(r.error());
  std::vector<v1::TestFlightApp> apps;
  for (const JaRes& res : jaList(out).Data) {
    std::string bundle = res.attr("bundleId");
    if (bundle.empty()) continue;
    v1::TestFlightApp& a = apps.emplace_back();
    a.set_name(res.attr("name"));
    a.set_bundle_id(std::move(bundle));
  }
  return apps;
}

namespace {

/// The App Store version states that count as released or on the way to release.
const WordSet closedVersionStates = {"READY_FOR_SALE",
                                     "READY_FOR_DISTRIBUTION",
                                     "PENDING_APPLE_RELEASE",
                                     "PENDING_DEVELOPER_RELEASE",
                                     "PROCESSING_FOR_APP_STORE",
                                     "PROCESSING_FOR_DISTRIBUTION",
                                     "REPLACED_WITH_NEW_VERSION",
                                     "REMOVED_FROM_SALE",
                                     "DEVELOPER_REMOVED_FROM_SALE",
                                     "ACCEPTED"};

/// One part of a dotted version: a signed decimal number, else 0.
int64_t versionPart(const std::vector<std::string>& parts, size_t i) {
  if (i >= parts.size()) return 0;
  return base::ParseInt(parts[i]).value_or(0);
}

}  // namespace

std::string releasedVersion(const State& s, const std::string& token, const std::string& app_id) {
  json out;
  Reply r = ascReq(s, token, "GET",
                   "/v1/apps/" + httpc::EscapePathSegment(app_id) + "/appStoreVersions?" +
                       formQuery({{"limit", "200"},
                                  {"fields[appStoreVersions]", "platform,versionString,appStoreState,appVersionState"}}),
                   nullptr, &out);
  if (!r.ok()) return {};
  std::string best;
  bool found = false;
  for (const JaRes& v : jaList(out).Data) {
    std::string platform = v.attr("platform");
    if (!platform.empty() && platform != "IOS") continue;
    if (!closedVersionStates.contains(v.attr("appStoreState")) &&
        !closedVersionStates.contains(v.attr("appVersionState"))) {
      continue;
    }
    std::string vs = v.attr("versionString");
    if (!found || compareVersions(vs, best) > 0) {
      best = std::move(vs);
      found = true;
    }
  }
  return best;
}

int compareVersions(std::string_view a, std::string_view b) {
  std::vector<std::string> pa = base::Split(a, '.');
  std::vector<std::string> pb = base::Split(b, '.');
  for (size_t i = 0; i < std::max(pa.size(), pb.size()); i++) {
    int64_t x = versionPart(pa, i);
    int64_t y = versionPart(pb, i);
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

base::Status registerBundleID(const State& s, const std::string& bundle_id, const std::string& display_name) {
  std::shared_ptr<const AppleCred> cred = s.apple();
  if (!cred) return base::Fail("no App Store Connect key stored");
  auto token = ascToken(s, *cred);
  if (!token) return base::Fail(token.error());

  json listed;
  Reply found = ascReq(s, *token, "GET",
                       "/v1/bundleIds?" + formQuery({{"filter[identifier]", bundle_id}, {"limit", "50"}}), nullptr,
                       &listed);
  if (found.ok()) {
    for (const JaRes& b : jaList(listed).Data) {
      if (b.attr("identifier") == bundle_id) return base::Ok();
    }
  }

  std::string name = base::TrimSpace(display_name).empty() ? bundle_id : display_name;
  static const RE2 unsafe{std::string(kSkuUnsafe)};
  RE2::GlobalReplace(&name, unsafe, " ");
  json body{{"data",
             {{"type", "bundleIds"}, {"attributes", {{"identifier", bundle_id}, {"name", name}, {"platform", "IOS"}}}}}};
  Reply r = ascReq(s, *token, "POST", "/v1/bundleIds", &body, nullptr);
  if (r.ok()) return base::Ok();
  if (r.status == 409) {
    return base::Fail("The app ID " + bundle_id +
                      " belongs to another developer team. Give the app a different bundle ID and try again");
  }
  return base::Fail("Apple didn't register the app ID: " + r.error().message());
}

std::string plainTestFlightError(const base::Error& e) {
  if (IsInvalidArg(e)) return e.message();
  const std::string text = base::ToLower(e.message());
  auto has = [&](std::string_view w) { return text.find(w) != std::string::npos; };
  if (has("forbidden") || has("not allowed") || has("insufficient")) {
    return "The App Store Connect key isn’t allowed to do this. Keys Quenlor makes when you connect with your Apple "
           "ID are.";
  }
  // The HTTP client words the same failures "could not resolve host",
  // "couldn't connect to server" and "timed out after 20s".
  if (has("no such host") || has("timeout") || has("connection refused") || has("could not resolve host") ||
      has("couldn't connect") || e.Is(httpc::kTimeout)) {
    return "Couldn’t reach Apple. Check this computer’s internet connection and try again.";
  }
  return e.message();
}

// ---------------------------------------------------------------------------
// The control channel's app status and key preparation.

base::Result<v1::PublishAppleAppStatusResult> appleAppStatus(const State& s, const std::string& bundle_id,
                                                             const std::string& build_number) {
  if (bundle_id.empty()) return base::Fail(InvalidArg("bundle id is required"));
  auto token = appleRequestToken(s);
  if (!token) return base::Fail(token.error());

  json apps;
  Reply r = ascReq(
      s, *token, "GET",
      "/v1/apps?" + formQuery({{"filter[bundleId]", bundle_id}, {"limit", "1"}, {"fields[apps]", "name,bundleId"}}),
      nullptr, &apps);
  if (!r.ok()) return base::Fail(r.error());
  v1::PublishAppleAppStatusResult out;
  JaList found = jaList(apps);
  if (found.Data.empty()) {
    out.set_detail(
        "No app with this bundle id exists in App Store Connect yet — create it there (My Apps → +) before "
        "uploading.");
    return out;
  }
  const JaRes& app = found.Data[0];
  out.set_exists(true);
  out.set_app_id(app.ID);
  out.set_name(app.attr("name"));
  out.set_released_version(releasedVersion(s, *token, app.ID));

  std::map<std::string, std::string> q = {{"filter[app]", app.ID},
                                          {"sort", "-uploadedDate"},
                                          {"limit", "1"},
                                          {"include", "preReleaseVersion"},
                                          {"fields[builds]", "version,processingState,preReleaseVersion"},
                                          {"fields[preReleaseVersions]", "version"}};
  if (!build_number.empty()) q["filter[version]"] = build_number;
  json builds;
  r = ascReq(s, *token, "GET", "/v1/builds?" + formQuery(q), nullptr, &builds);
  if (!r.ok()) {
    out.set_detail("app record found; build status unavailable: " + r.error().message());
    return out;
  }
  JaList listed = jaList(builds);
  if (listed.Data.empty()) {
    out.set_detail(build_number.empty() ? "app record found; no builds uploaded yet"
                                        : "build " + build_number + " is not listed yet");
    return out;
  }
  const JaRes& build = listed.Data[0];
  out.set_has_build(true);
  out.set_build_number(build.attr("version"));
  out.set_processing_state(build.attr("processingState"));
  std::vector<std::string> pre = build.relIDs("preReleaseVersion");
  if (!pre.empty()) {
    for (const JaRes& inc : listed.Included) {
      if (inc.Type == "preReleaseVersions" && inc.ID == pre[0]) {
        out.set_version(inc.attr("version"));
        break;
      }
    }
  }
  return out;
}

base::Result<v1::PublishApplePrepareResult> applePrepareKey(const State& s) {
  std::shared_ptr<const AppleCred> cred = s.apple();
  if (!cred) return base::Fail(InvalidArg("no App Store Connect credential configured"));
  if (cred->KeyID.empty() || cred->P8PEM.empty()) {
    return base::Fail(InvalidArg("stored App Store Connect key is incomplete"));
  }
  if (!std::all_of(cred->KeyID.begin(), cred->KeyID.end(),
                   [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); })) {
    return base::Fail(InvalidArg("the stored App Store Connect key id can't be used as a file name"));
  }
  auto home = base::HomeDir();
  if (!home) return base::Fail(base::Errorf("resolve home dir: %w", home.error()));
  const std::string dir = base::JoinPath(*home, ".appstoreconnect/private_keys");
  if (auto st = base::MkdirAll(dir, 0700); !st) return base::Fail(base::Errorf("create private_keys dir: %w", st.error()));
  // Through a temporary file of this write alone: Apple's tools never read
  // half a key, and two preparations at once do not meet.
  if (auto st = base::WriteFileAtomicUnique(base::JoinPath(dir, "AuthKey_" + cred->KeyID + ".p8"), cred->P8PEM, 0600);
      !st) {
    return base::Fail(base::Errorf("write key: %w", st.error()));
  }
  v1::PublishApplePrepareResult out;
  out.set_key_id(cred->KeyID);
  out.set_issuer_id(cred->IssuerID);
  out.set_private_keys_dir(dir);
  return out;
}

base::Result<v1::PublishAppleAppStatusResult> Manager::AppleAppStatus(const std::string& bundle_id,
                                                                      const std::string& build_number) {
  return appleAppStatus(*s_, bundle_id, build_number);
}

base::Result<v1::PublishApplePrepareResult> Manager::ApplePrepareKey() { return applePrepareKey(*s_); }

}  // namespace quenlor::publish
