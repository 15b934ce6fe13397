// App Store Connect requests: the bearer token, one JSON request, the
// JSON:API shapes of the answers, app status and key preparation.
#include "agent/internal/publish/internal.h"
#include "pkg/base/format.h"
#include "pkg/base/json.h"
#include "pkg/base/query.h"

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

// ---------------------------------------------------------------------------
// Requests.

std::string formQuery(const std::map<std::string, std::string>& params) { return base::EncodeQuery(params); }

base::Result<std::string> ascToken(const State& s, const AppleCred& cred) {
  return appleJWT(s, cred, std::chrono::seconds(900));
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
// Apps, versions, bundle ids (to come).

base::Result<std::optional<AscApp>> ascFindApp(const State&, const std::string&, const std::string&) {
  return base::Fail("not built yet");
}
base::Result<std::vector<v1::TestFlightApp>> ascListApps(const State&, const std::string&) {
  return base::Fail("not built yet");
}
std::string releasedVersion(const State&, const std::string&, const std::string&) { return {}; }
int compareVersions(std::string_view, std::string_view) { return 0; }
base::Status registerBundleID(const State&, const std::string&, const std::string&) {
  return base::Fail("not built yet");
}
std::string plainTestFlightError(const base::Error& e) { return e.message(); }

base::Result<v1::PublishAppleAppStatusResult> Manager::AppleAppStatus(const std::string&, const std::string&) {
  return base::Fail("not built yet");
}
base::Result<v1::PublishApplePrepareResult> Manager::ApplePrepareKey() { return base::Fail("not built yet"); }

}  // namespace quenlor::publish
