// Google's OAuth token endpoint at "/token" and the Google Play Developer
// API under "/androidpublisher/v3" and "/upload/androidpublisher/v3".
#include <algorithm>
#include <cmath>

#include "pkg/base/strings.h"
#include "pkg/base/utf8.h"
#include "testsupport/store_standin_internal.h"

namespace quenlor::testsupport {
namespace {

using Reply = StandIn::Reply;

constexpr int64_t kSkew = 60;
constexpr int64_t kMaxAssertionLife = 3600;
constexpr std::string_view kScope = "https://www.googleapis.com/auth/androidpublisher";
constexpr std::string_view kJwtBearer = "urn:ietf:params:oauth:grant-type:jwt-bearer";

Reply OAuthError(std::string error, std::string description) {
  return JSONReply(400, OJson{{"error", std::move(error)}, {"error_description", std::move(description)}});
}

Reply GoogleError(int code, std::string status, std::string message) {
  const char* reason = code == 401 ? "authError" : code == 404 ? "notFound" : code == 403 ? "forbidden" : "badRequest";
  return JSONReply(code,
                   OJson{{"error",
                          {{"code", code},
                           {"message", message},
                           {"errors", OJson::array({{{"message", message}, {"domain", "global"}, {"reason", reason}}})},
                           {"status", std::move(status)}}}});
}

Reply Invalid(std::string message) { return GoogleError(400, "INVALID_ARGUMENT", std::move(message)); }

bool LongerThan(const std::string& s, size_t max) { return base::CutRunes(s, max).size() < s.size(); }

OJson TrackJSON(const StoreStandIn::PlayTrack& t) {
  OJson out = {{"track", t.track}};
  if (t.releases.empty()) return out;
  OJson rels = OJson::array();
  for (const auto& r : t.releases) {
    OJson o = OJson::object();
    if (!r.name.empty()) o["name"] = r.name;
    if (!r.versionCodes.empty()) o["versionCodes"] = r.versionCodes;
    o["status"] = r.status;
    if (r.userFraction) o["userFraction"] = *r.userFraction;
    rels.push_back(std::move(o));
  }
  out["releases"] = std::move(rels);
  return out;
}

OJson ListingJSON(const StoreStandIn::PlayListing& l) {
  return OJson{{"language", l.language},
               {"title", l.title},
               {"fullDescription", l.fullDescription},
               {"shortDescription", l.shortDescription},
               {"video", l.video}};
}

const std::set<std::string> kStandardTracks = {"production", "beta", "alpha", "internal"};

}  // namespace

StandIn::Reply StoreStandIn::Impl::Token(const StandIn::Request& req) {
  if (req.method != "POST") return OAuthError("invalid_request", "Invalid HTTP method " + req.method);
  if (!base::HasPrefix(base::ToLower(req.Header("Content-Type")), "application/x-www-form-urlencoded"))
    return OAuthError("invalid_request", "Invalid content type");
  auto form = ParseQuery(req.body);
  if (form["grant_type"] != kJwtBearer) {
    Refuse("token endpoint: grant_type " + form["grant_type"]);
    return OAuthError("unsupported_grant_type", "Invalid grant_type: " + form["grant_type"]);
  }
  if (form["assertion"].empty()) return OAuthError("invalid_request", "Missing required parameter: assertion");
  std::string why;
  auto jwt = ParseJwt(form["assertion"], &why);
  if (!jwt) {
    Refuse("token endpoint: " + why);
    return OAuthError("invalid_grant", "Invalid JWT Signature.");
  }
  const auto& h = jwt->header;
  const auto& c = jwt->claims;
  std::unique_lock lock(mu);
  auto iss = c.contains("iss") && c["iss"].is_string() ? c["iss"].get<std::string>() : "";
  auto account = serviceAccounts.find(iss);
  int64_t now = NowSeconds();
  std::string error = "invalid_grant", description;
  if (h.size() != 2 || h.value("alg", nlohmann::json()) != "RS256" || h.value("typ", nlohmann::json()) != "JWT") {
    why = "header is not {\"alg\":\"RS256\",\"typ\":\"JWT\"}: " + h.dump();
    description = "Invalid JWT Signature.";
  } else if (account == serviceAccounts.end()) {
    why = "unknown service account " + iss;
    description = "Invalid grant: account not found";
  } else if (c.value("aud", nlohmann::json()) != url + "/token") {
    why = "aud is not " + url + "/token";
    description = "Invalid JWT: Failed audience check. The right audience is " + url + "/token";
  } else if (!c.contains("scope") || !c["scope"].is_string() || [&] {
               auto scopes = base::Split(c["scope"].get<std::string>(), ' ');
               return std::find(scopes.begin(), scopes.end(), kScope) == scopes.end();
             }()) {
    why = "scope lacks " + std::string(kScope);
    error = "invalid_scope";
    description = "Invalid OAuth scope or ID token audience provided.";
  } else if (!c.contains("iat") || !c["iat"].is_number_integer() || !c.contains("exp") ||
             !c["exp"].is_number_integer() || c["iat"].get<int64_t>() > now + kSkew || c["exp"].get<int64_t>() <= now ||
             c["exp"].get<int64_t>() - c["iat"].get<int64_t>() > kMaxAssertionLife) {
    why = "iat and exp are not whole numbers within an hour of now";
    description =
        "Invalid JWT: Token must be a short-lived token (60 minutes) and in a reasonable timeframe. Check your iat and "
        "exp values in the JWT claim.";
  } else if (!VerifyRS256(account->second.get(), jwt->signingInput, jwt->signature)) {
    why = "the signature does not verify with the key of " + iss;
    description = "Invalid JWT Signature.";
  }
  if (!description.empty()) {
    lock.unlock();
    Refuse("token endpoint: " + why);
    return OAuthError(error, description);
  }
  std::string token = "ya29." + std::to_string(tokens.size() + 1);
  tokens.push_back(token);
  tokenSet.insert(token);
  return JSONReply(200, OJson{{"access_token", token}, {"expires_in", 3599}, {"token_type", "Bearer"}});
}

StandIn::Reply StoreStandIn::Impl::Play(const StandIn::Request& req, bool upload) {
  std::unique_lock lock(mu);
  if (!tokenSet.count(BearerToken(req))) {
    lock.unlock();
    Refuse("Google Play: " +
           std::string(BearerToken(req).empty() ? "no bearer token" : "a token the endpoint did not issue"));
    return GoogleError(401, "UNAUTHENTICATED",
                       "Request had invalid authentication credentials. Expected OAuth 2 access token, login cookie or "
                       "other valid authentication credential. See "
                       "https://developers.google.com/identity/sign-in/web/devconsole-project.");
  }
  auto segs = PathSegments(req.path, upload ? "/upload/androidpublisher/v3" : "/androidpublisher/v3");
  if (!segs || segs->size() < 3 || (*segs)[0] != "applications" || (*segs)[2] != "edits")
    return GoogleError(404, "NOT_FOUND", "Not Found");
  auto s = *segs;
  const std::string& m = req.method;
  const std::string pkg = s[1];
  auto app = playApps.find(pkg);
  if (app == playApps.end()) return GoogleError(404, "NOT_FOUND", "Package not found: " + pkg + ".");
  int64_t now = NowSeconds();

  // Open an edit: a copy of the package's committed state.
  if (s.size() == 3 && s[2] == "edits" && !upload) {
    if (m != "POST") return GoogleError(404, "NOT_FOUND", "Not Found");
    if (!base::TrimSpace(req.body).empty()) {
      auto body = OJson::parse(req.body, nullptr, false);
      if (body.is_discarded() || !body.is_object()) return Invalid("Invalid JSON payload received.");
    }
    Edit e;
    e.record = PlayEdit{NewId(""), pkg, false, false};
    e.copy = app->second.live;
    edits.push_back(e);
    return JSONReply(200, OJson{{"id", e.record.id}, {"expiryTimeSeconds", std::to_string(now + 3600)}});
  }
  if (s.size() < 4 || s[2] != "edits") return GoogleError(404, "NOT_FOUND", "Not Found");

  // The edit: its id, with ":commit" or ":validate" after it.
  std::string id = s[3], action;
  if (auto colon = id.rfind(':'); colon != std::string::npos) {
    action = id.substr(colon + 1);
    id = id.substr(0, colon);
  }
  auto edit = std::find_if(edits.begin(), edits.end(),
                           [&](const Edit& e) { return e.record.id == id && e.record.packageName == pkg; });
  if (edit == edits.end()) return GoogleError(404, "NOT_FOUND", "No edit with id " + id + ".");
  if (edit->record.committed || edit->record.deleted || edit->stale)
    return GoogleError(400, "FAILED_PRECONDITION", "This Edit has been deleted.");
  PlayApp& copy = edit->copy;

  if (s.size() == 4 && !upload) {
    auto answer = OJson{{"id", id}, {"expiryTimeSeconds", std::to_string(now + 3600)}};
    if (action.empty() && m == "GET") return JSONReply(200, answer);
    if (action.empty() && m == "DELETE") {
      edit->record.deleted = true;
      return Reply(204);
    }
    if (action == "validate" && m == "POST") return JSONReply(200, answer);
    if (action == "commit" && m == "POST") {
      app->second.live = copy;
      edit->record.committed = true;
      // Google keeps one line of changes: other open edits of the package are void.
      for (auto& other : edits)
        if (&other != &*edit && other.record.packageName == pkg && !other.record.committed && !other.record.deleted)
          other.stale = true;
      return JSONReply(200, answer);
    }
    return GoogleError(404, "NOT_FOUND", "Not Found");
  }
  if (!action.empty()) return GoogleError(404, "NOT_FOUND", "Not Found");
  const std::string& what = s[4];

  // Bundles: uploaded only through the upload URL, read in pieces.
  if (what == "bundles" && s.size() == 5) {
    if (m == "GET" && !upload) {
      OJson list = OJson::array();
      for (const auto& u : uploads)
        if (u.editId == id || copy.versionCodes.count(u.versionCode))
          list.push_back({{"versionCode", u.versionCode}, {"sha256", u.sha256}});
      return JSONReply(200, OJson{{"kind", "androidpublisher#bundlesListResponse"}, {"bundles", list}});
    }
    if (m != "POST") return GoogleError(404, "NOT_FOUND", "Not Found");
    if (!upload) return GoogleError(400, "FAILED_PRECONDITION", "Media upload requires the upload URL.");
    auto query = ParseQuery(req.query);
    if (query["uploadType"] != "media")
      return Invalid("Upload type '" + query["uploadType"] + "' is not supported here; use uploadType=media.");
    std::string type = base::ToLower(req.Header("Content-Type"));
    if (type != "application/octet-stream")
      return Invalid("Media type '" + type + "' is not supported. Valid media types: [application/octet-stream]");
    if (req.bodySize == 0) return Invalid("Media upload content is empty.");
    int64_t code = app->second.nextVersionCode++;
    copy.versionCodes.insert(code);
    uploads.push_back(PlayUpload{pkg, id, code, req.bodySize, req.bodySha256, type});
    return JSONReply(200, OJson{{"versionCode", code}, {"sha256", req.bodySha256}});
  }
  if (upload) return GoogleError(404, "NOT_FOUND", "Not Found");

  if (what == "tracks" && s.size() == 5 && m == "GET") {
    OJson list = OJson::array();
    for (const auto& [name, t] : copy.tracks) list.push_back(TrackJSON(t));
    return JSONReply(200, OJson{{"kind", "androidpublisher#tracksListResponse"}, {"tracks", list}});
  }
  if (what == "tracks" && s.size() == 6) {
    const std::string& track = s[5];
    auto it = copy.tracks.find(track);
    if (m == "GET") {
      if (it != copy.tracks.end()) return JSONReply(200, TrackJSON(it->second));
      if (kStandardTracks.count(track)) return JSONReply(200, OJson{{"track", track}});
      return GoogleError(404, "NOT_FOUND", "Track not found: " + track + ".");
    }
    if (m != "PUT" && m != "PATCH") return GoogleError(404, "NOT_FOUND", "Not Found");
    if (it == copy.tracks.end() && !kStandardTracks.count(track))
      return GoogleError(404, "NOT_FOUND", "Track not found: " + track + ".");
    auto body = OJson::parse(req.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) return Invalid("Invalid JSON payload received.");
    for (const auto& [k, v] : body.items())
      if (k != "track" && k != "releases") return Invalid("Invalid JSON payload received. Unknown name \"" + k + "\".");
    if (body.contains("track") && body["track"] != track)
      return Invalid("Track name in the request body does not match the track in the URL.");
    PlayTrack out;
    out.track = track;
    if (body.contains("releases")) {
      if (!body["releases"].is_array()) return Invalid("Invalid value at 'track.releases'.");
      for (size_t i = 0; i < body["releases"].size(); i++) {
        const OJson& r = body["releases"][i];
        std::string at = "track.releases[" + std::to_string(i) + "]";
        if (!r.is_object()) return Invalid("Invalid value at '" + at + "'.");
        for (const auto& [k, v] : r.items())
          if (k != "name" && k != "versionCodes" && k != "status" && k != "userFraction" && k != "releaseNotes" &&
              k != "countryTargeting" && k != "inAppUpdatePriority")
            return Invalid("Invalid JSON payload received. Unknown name \"" + k + "\" at '" + at + "'.");
        PlayRelease rel;
        static const std::set<std::string> kStatuses = {"draft", "inProgress", "halted", "completed"};
        if (!r.contains("status") || !r["status"].is_string() || !kStatuses.count(r["status"].get<std::string>()))
          return Invalid("Invalid value at '" + at + ".status'.");
        rel.status = r["status"];
        if (r.contains("name")) {
          if (!r["name"].is_string()) return Invalid("Invalid value at '" + at + ".name'.");
          rel.name = r["name"];
        }
        if (r.contains("versionCodes")) {
          if (!r["versionCodes"].is_array()) return Invalid("Invalid value at '" + at + ".version_codes'.");
          std::vector<int64_t> missing;
          for (const auto& v : r["versionCodes"]) {
            std::optional<long long> n;
            if (v.is_number_integer()) n = v.get<long long>();
            if (v.is_string()) n = base::ParseInt(v.get<std::string>());
            if (!n || *n <= 0) return Invalid("Invalid value at '" + at + ".version_codes' (TYPE_INT64), " + v.dump());
            if (!copy.versionCodes.count(*n)) missing.push_back(*n);
            rel.versionCodes.push_back(std::to_string(*n));
          }
          if (!missing.empty()) return Invalid("Version code " + std::to_string(missing[0]) + " could not be found.");
        }
        bool staged = rel.status == "inProgress" || rel.status == "halted";
        if (r.contains("userFraction")) {
          const OJson& f = r["userFraction"];
          if (!f.is_number()) return Invalid("Invalid value at '" + at + ".user_fraction' (TYPE_DOUBLE).");
          double x = f.get<double>();
          if (!staged) return Invalid("A user fraction can only be set on releases with status inProgress or halted.");
          if (!(x > 0 && x < 1)) return Invalid("The user fraction must be greater than 0 and less than 1.");
          rel.userFraction = x;
        } else if (rel.status == "inProgress") {
          // A halted release may keep its fraction or drop it; a rollout in progress needs one.
          return Invalid("Releases with status inProgress must have a user fraction.");
        }
        if (rel.status != "draft" && rel.versionCodes.empty())
          return Invalid("Releases with status " + rel.status + " must have version codes.");
        out.releases.push_back(std::move(rel));
      }
    }
    copy.tracks[track] = out;
    return JSONReply(200, TrackJSON(out));
  }

  if (what == "listings" && s.size() == 5 && m == "GET") {
    OJson list = OJson::array();
    for (const auto& [lang, l] : copy.listings) list.push_back(ListingJSON(l));
    return JSONReply(200, OJson{{"kind", "androidpublisher#listingsListResponse"}, {"listings", list}});
  }
  if (what == "listings" && s.size() == 6) {
    const std::string& lang = s[5];
    auto it = copy.listings.find(lang);
    if (m == "GET") {
      if (it == copy.listings.end())
        return GoogleError(404, "NOT_FOUND", "Listing not found for language " + lang + ".");
      return JSONReply(200, ListingJSON(it->second));
    }
    if (m == "DELETE") {
      if (it != copy.listings.end()) copy.listings.erase(it);
      return Reply(204);
    }
    if (m != "PUT" && m != "PATCH") return GoogleError(404, "NOT_FOUND", "Not Found");
    auto body = OJson::parse(req.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) return Invalid("Invalid JSON payload received.");
    PlayListing l = m == "PATCH" && it != copy.listings.end() ? it->second : PlayListing{};
    l.language = lang;
    static const std::map<std::string, size_t> kLimits = {
        {"language", 20}, {"title", 30}, {"shortDescription", 80}, {"fullDescription", 4000}, {"video", 2000}};
    for (const auto& [k, v] : body.items()) {
      auto limit = kLimits.find(k);
      if (limit == kLimits.end()) return Invalid("Invalid JSON payload received. Unknown name \"" + k + "\".");
      if (!v.is_string()) return Invalid("Invalid value at 'listing." + k + "' (TYPE_STRING), " + v.dump());
      const std::string& text = v.get_ref<const std::string&>();
      if (k == "language" && text != lang) return Invalid("The language in the body does not match the URL.");
      if (LongerThan(text, limit->second))
        return Invalid("Listing " + k + " is too long: at most " + std::to_string(limit->second) + " characters.");
      if (k == "title") l.title = text;
      if (k == "shortDescription") l.shortDescription = text;
      if (k == "fullDescription") l.fullDescription = text;
      if (k == "video") l.video = text;
    }
    copy.listings[lang] = l;
    return JSONReply(200, ListingJSON(l));
  }

  return GoogleError(404, "NOT_FOUND", "Not Found");
}

}  // namespace quenlor::testsupport
