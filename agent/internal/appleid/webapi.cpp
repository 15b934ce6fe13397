// The web API of a signed-in Client: the App Store Connect web session,
// teams, the web front's API under /iris and the developer portal's teams.
#include "agent/internal/appleid/internal.h"
#include "pkg/base/base64.h"
#include "pkg/base/format.h"
#include "pkg/base/pem.h"
#include "pkg/base/strings.h"

namespace quenlor::appleid {

namespace {

using nlohmann::json;

Provider ReadProvider(const json& j) {
  return {.ProviderID = JInt(j, "providerId"),
          .PublicProviderID = JString(j, "publicProviderId"),
          .Name = JString(j, "name"),
          .ContentTypes = JStrings(j, "contentTypes")};
}

bool Contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

const json& DataOf(const json& j) { return JMember(j, "data"); }

}  // namespace

bool Session::IsAdmin() const {
  for (const auto& r : Roles)
    if (r == "ADMIN" || r == "ACCOUNT_HOLDER") return true;
  return false;
}

base::Result<Session> Client::GetSession(TimePoint deadline) {
  Impl& c = *impl_;
  auto r = c.Do(deadline, "GET", c.hosts.asc + "/olympus/v1/session", {{"Accept", "application/json"}}, "");
  if (!r) return base::Fail(std::move(r.error()));
  if (r->status == 401 || r->status == 403) return base::Fail(ErrNoASC());
  if (r->status >= 300) return base::Fail(base::Errorf("App Store Connect answered %d", r->status));
  json j = ParseJSON(r->body);
  const json& provider = JMember(j, "provider");
  if (!provider.is_object()) return base::Fail(ErrNoASC());
  Session s;
  const json& user = JMember(j, "user");
  s.Email = JString(user, "emailAddress");
  s.Current = ReadProvider(provider);
  const json& all = JMember(j, "availableProviders");
  if (all.is_array())
    for (const json& p : all)
      if (p.is_object()) s.Providers.push_back(ReadProvider(p));
  s.Roles = JStrings(j, "roles");
  if (s.Roles.empty()) s.Roles = JStrings(user, "roles");
  return s;
}

base::Result<Session> Client::SwitchTeam(TimePoint deadline, int64_t provider_id) {
  Impl& c = *impl_;
  json body = {{"provider", {{"providerId", provider_id}}}};
  auto r = c.Do(deadline, "POST", c.hosts.asc + "/olympus/v1/session",
                {{"Content-Type", "application/json"}, {"Accept", "application/json"}, {"X-Requested-With", "olympus-ui"}},
                JSONText(body));
  if (!r) return base::Fail(std::move(r.error()));
  if (r->status >= 300) return base::Fail(base::Errorf("Apple didn't switch teams (%d)", r->status));
  auto s = GetSession(deadline);
  if (!s) return s;
  if (s->Current.ProviderID != provider_id) return base::Fail("Apple didn't switch to that team");
  return s;
}

httpc::Headers Client::Impl::IrisHeaders() const {
  httpc::Headers h = {{"Accept", "application/json"},
                      {"Content-Type", "application/json"},
                      {"X-Requested-With", "olympus-ui"},
                      {"x-csrf-itc", "[asc-ui]"}};
  for (const auto& [k, v] : csrf) h.emplace_back(k, v);
  return h;
}

base::Result<Client::IrisAnswer> Client::Iris(TimePoint deadline, const std::string& method, const std::string& path,
                                              const std::string& body) {
  Impl& c = *impl_;
  auto r = c.Do(deadline, method, c.hosts.asc + "/iris" + path, c.IrisHeaders(), body);
  if (!r) return base::Fail(std::move(r.error()));
  return IrisAnswer{.status = r->status, .body = std::move(r->body)};
}

base::Result<std::string> Client::CreateAPIKey(TimePoint deadline, const std::string& nickname,
                                               const std::vector<std::string>& roles) {
  json body = {{"data",
                {{"type", "apiKeys"},
                 {"attributes", {{"nickname", nickname}, {"roles", roles}, {"allAppsVisible", true}, {"keyType", "PUBLIC_API"}}}}}};
  auto r = Iris(deadline, "POST", "/v1/apiKeys", JSONText(body));
  if (!r) return base::Fail(std::move(r.error()));
  if (r->status == 200 || r->status == 201) {
    std::string id = JString(DataOf(ParseJSON(r->body)), "id");
    if (id.empty()) return base::Fail("Apple created the key but didn't say which one");
    return id;
  }
  std::string t = APIErr(r->body);
  if (r->status == 403 || Contains(base::ToLower(t), "access"))
    return base::Fail(
        "App Store Connect API access isn't turned on for your team yet. On the keys page, tap Request Access, then try again");
  return base::Fail("Apple didn't create the key: " + t);
}

base::Result<std::string> Client::DownloadAPIKey(TimePoint deadline, const std::string& key_id) {
  auto r = Iris(deadline, "GET", "/v1/apiKeys/" + httpc::EscapePathSegment(key_id) + "?fields[apiKeys]=privateKey", "");
  if (!r) return base::Fail(std::move(r.error()));
  if (r->status != 200) return base::Fail("couldn't download the new key: " + APIErr(r->body));
  return KeyToPEM(JString(JMember(DataOf(ParseJSON(r->body)), "attributes"), "privateKey"));
}

void Client::RevokeAPIKey(TimePoint deadline, const std::string& key_id) {
  json body = {{"data", {{"type", "apiKeys"}, {"id", key_id}, {"attributes", {{"isActive", false}}}}}};
  (void)Iris(deadline, "PATCH", "/v1/apiKeys/" + httpc::EscapePathSegment(key_id), JSONText(body));
}

base::Result<std::vector<APIKey>> Client::ListAPIKeys(TimePoint deadline) {
  auto r = Iris(deadline, "GET", "/v1/apiKeys?limit=200&fields[apiKeys]=nickname,isActive,lastUsed,roles,keyType", "");
  if (!r) return base::Fail(std::move(r.error()));
  if (r->status != 200) return base::Fail("couldn't list your team's keys: " + APIErr(r->body));
  json j = ParseJSON(r->body);
  const json& data = DataOf(j);
  if (!data.is_array()) return base::Fail("couldn't read your team's keys: Apple's answer isn't a key list");
  std::vector<APIKey> keys;
  for (const json& e : data) {
    if (!e.is_object()) return base::Fail("couldn't read your team's keys: Apple's answer isn't a key list");
    const json& a = JMember(e, "attributes");
    std::string type = JString(a, "keyType");
    if (!type.empty() && type != "PUBLIC_API") continue;
    keys.push_back({.ID = JString(e, "id"),
                    .Nickname = JString(a, "nickname"),
                    .Active = JBool(a, "isActive"),
                    .LastUsed = JString(a, "lastUsed"),
                    .Roles = JStrings(a, "roles")});
  }
  return keys;
}

base::Result<std::string> Client::CreateApp(TimePoint deadline, const std::string& name, const std::string& bundle_id,
                                            const std::string& sku, const std::string& version,
                                            const std::string& locale) {
  auto ref = [](const char* type, const char* id) { return json::array({{{"type", type}, {"id", id}}}); };
  json body = {
      {"data",
       {{"type", "apps"},
        {"attributes", {{"sku", sku}, {"primaryLocale", locale}, {"bundleId", bundle_id}}},
        {"relationships",
         {{"appStoreVersions", {{"data", ref("appStoreVersions", "${store-version-IOS}")}}},
          {"appInfos", {{"data", ref("appInfos", "${new-appInfo-id}")}}}}}}},
      {"included",
       json::array(
           {{{"type", "appInfos"},
             {"id", "${new-appInfo-id}"},
             {"relationships",
              {{"appInfoLocalizations", {{"data", ref("appInfoLocalizations", "${new-appInfoLocalization-id}")}}}}}},
            {{"type", "appInfoLocalizations"},
             {"id", "${new-appInfoLocalization-id}"},
             {"attributes", {{"locale", locale}, {"name", name}}}},
            {{"type", "appStoreVersions"},
             {"id", "${store-version-IOS}"},
             {"attributes", {{"platform", "IOS"}, {"versionString", version}}},
             {"relationships",
              {{"appStoreVersionLocalizations",
                {{"data", ref("appStoreVersionLocalizations", "${new-IOSVersionLocalization-id}")}}}}}},
            {{"type", "appStoreVersionLocalizations"},
             {"id", "${new-IOSVersionLocalization-id}"},
             {"attributes", {{"locale", locale}}}}})}};
  auto r = Iris(deadline, "POST", "/v1/apps", JSONText(body));
  if (!r) return base::Fail(std::move(r.error()));
  if (r->status == 200 || r->status == 201) return JString(DataOf(ParseJSON(r->body)), "id");
  std::string t = APIErr(r->body);
  std::string low = base::ToLower(t);
  if (Contains(low, "name") && (Contains(low, "already") || Contains(low, "taken") || Contains(low, "in use")))
    return base::Fail("The name \u201c" + name + "\u201d is already used on the App Store. Pick another name and try again");
  return base::Fail("Apple didn't create the app page: " + t);
}

base::Result<std::vector<PortalTeam>> Client::ListPortalTeams(TimePoint deadline) {
  Impl& c = *impl_;
  httpc::Headers h = {{"Accept", "application/json"}, {"Content-Type", "application/json"}};
  for (const auto& [k, v] : c.csrf) h.emplace_back(k, v);
  auto r = c.Do(deadline, "POST", c.hosts.portal + "/account/listTeams.action", h, "{}");
  if (!r) return base::Fail(std::move(r.error()));
  if (r->status >= 300) return base::Fail(base::Errorf("developer website answered %d", r->status));
  std::vector<PortalTeam> teams;
  const json answer = ParseJSON(r->body);
  const json& list = JMember(answer, "teams");
  if (list.is_array())
    for (const json& t : list)
      if (t.is_object()) teams.push_back({.TeamID = JString(t, "teamId"), .Name = JString(t, "name"), .Type = JString(t, "type")});
  return teams;
}

std::string APIErr(std::string_view body) {
  json j = ParseJSON(body);
  const json& errs = JMember(j, "errors");
  if (!errs.is_array() || errs.empty() || !errs[0].is_object()) {
    std::string_view t = base::TrimSpace(body);
    return std::string(t.substr(0, 200));
  }
  const json& e = errs[0];
  if (std::string d = JString(e, "detail"); !d.empty()) return d;
  return JString(e, "title") + " (" + JString(e, "code") + ")";
}

base::Error ErrStatus(std::string_view op, int status, std::string_view body) {
  return base::Error(std::string(op) + ": " + std::to_string(status) + " " + APIErr(body));
}

base::Result<std::string> KeyToPEM(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  if (t.empty()) return base::Fail("Apple returned no key (it can only be downloaded once)");
  if (base::HasPrefix(t, "-----BEGIN")) return std::string(t);
  auto raw = base::Base64Decode(t);
  if (!raw) return base::Fail("Apple returned the key in an unknown format");
  std::string_view inner = base::TrimSpace(*raw);
  if (base::HasPrefix(inner, "-----BEGIN")) return std::string(inner);
  return base::EncodePEM("PRIVATE KEY", *raw);
}

}  // namespace quenlor::appleid
