// App Privacy and App Review messages over the Apple ID's web session.
//
// The web client belongs to the Apple ID sign-in (appleaccount.cpp). It is
// used by one thread at a time: a lease holds the sign-in's turn, which the
// sign-in steps and the membership watcher hold while they use the client,
// and the sign-in's data lock, so the session it was judged fresh by stays
// the one in use until the lease goes.
#include <algorithm>
#include <set>
#include <tuple>

#include "agent/internal/publish/appstore.h"
#include "pkg/base/json.h"
#include "pkg/base/strings.h"

namespace quenlor::publish {

namespace {

using Clock = std::chrono::steady_clock;
using json = nlohmann::json;

/// How long a request waits for a sign-in step that uses the client.
constexpr auto kTurnWait = std::chrono::seconds(60);
/// The limit of one change through the web client.
constexpr auto kWebChange = std::chrono::seconds(120);

constexpr const char* kNotCollected = "DATA_NOT_COLLECTED";
constexpr const char* kLinked = "DATA_LINKED_TO_YOU";
constexpr const char* kNotLinked = "DATA_NOT_LINKED_TO_YOU";
constexpr const char* kTracking = "DATA_USED_TO_TRACK_YOU";

std::string appPath(const std::string& app_id) { return "/v1/apps/" + httpc::EscapePathSegment(app_id); }

bool ok2xx(int status) { return status >= 200 && status <= 299; }

/// GET of the web API: a 2xx answer decoded into out, else "read: <status>
/// <Apple's text>".
base::Status irisGet(Clock::time_point deadline, appleid::Client& c, const std::string& path, json* out) {
  auto r = c.Iris(deadline, "GET", path, "");
  if (!r) return base::Fail(r.error());
  if (!ok2xx(r->status)) return base::Fail(appleid::ErrStatus("read", r->status, r->body));
  auto parsed = base::ParseJSON(r->body);
  if (!parsed) return base::Fail(base::Errorf("decode response: %w", parsed.error()));
  *out = std::move(*parsed);
  return base::Ok();
}

/// A change of the web API: any 2xx answer is success, else "save: <status>
/// <Apple's text>".
base::Status irisSend(Clock::time_point deadline, appleid::Client& c, const std::string& method,
                      const std::string& path, const json& body) {
  auto r = c.Iris(deadline, method, path, body.is_null() ? std::string() : base::EncodeJSON(body));
  if (!r) return base::Fail(r.error());
  if (!ok2xx(r->status)) return base::Fail(appleid::ErrStatus("save", r->status, r->body));
  return base::Ok();
}

/// The trimmed texts without the empty ones, in order.
std::vector<std::string> nonEmpty(const std::vector<std::string>& in) {
  std::vector<std::string> out;
  for (const auto& s : in) {
    std::string t(base::TrimSpace(s));
    if (!t.empty()) out.push_back(std::move(t));
  }
  return out;
}


/// One data usage: category, purpose and protection ("" for none).
using Usage = std::tuple<std::string, std::string, std::string>;


json usageBody(const std::string& app_id, const Usage& u) {
  const auto& [category, purpose, protection] = u;
  json rels = {{"app", jaRel("apps", app_id)}, {"dataProtection", jaRel("appDataUsageDataProtections", protection)}};
  if (!category.empty()) rels["category"] = jaRel("appDataUsageCategories", category);
  if (!purpose.empty()) rels["purpose"] = jaRel("appDataUsagePurposes", purpose);
  return {{"data", {{"type", "appDataUsages"}, {"relationships", std::move(rels)}}}};
}

/// The data usages the answers stand for, in the order they are sent.
std::vector<Usage> wantedUsages(const v1::AppStorePrivacy& want) {
  std::vector<Usage> out;
  if (want.not_collected()) return {{"", "", kNotCollected}};
  std::set<Usage> seen;
  for (const auto& use : want.uses()) {
    std::string category(base::TrimSpace(use.category()));
    for (const auto& purpose : nonEmpty({use.purposes().begin(), use.purposes().end()})) {
      std::vector<std::string> protections = {use.linked() ? kLinked : kNotLinked};
      if (use.tracking()) protections.emplace_back(kTracking);
      for (const auto& p : protections) {
        Usage u{category, purpose, p};
        if (seen.insert(u).second) out.push_back(std::move(u));
      }
    }
  }
  return out;
}

/// The publish state's resource, nullopt when the answer has none.
base::Result<std::optional<JaRes>> publishState(Clock::time_point deadline, appleid::Client& c,
                                                const std::string& app_id) {
  json out;
  if (auto st = irisGet(deadline, c, appPath(app_id) + "/dataUsagePublishState", &out); !st)
    return base::Fail(st.error());
  return jaOne(out).Data;
}

}  // namespace

std::optional<WebLease> webClient(State& s) {
  AppleSignin& a = s.signin;
  // The turn first, then the data lock: the order of the sign-in steps.
  auto turn = SigninTurn::Take(a, Clock::now() + kTurnWait, s.own);
  if (!turn) return std::nullopt;
  std::unique_lock lock(a.mu);
  if (!a.session || !a.client || !(s.now() < a.expires)) return std::nullopt;
  WebLease lease;
  lease.turn = std::move(turn);
  lease.client = a.client;
  lease.lock = std::move(lock);
  return lease;
}

base::Result<std::string> withWeb(State& s, const WebFn& fn) {
  auto lease = webClient(s);
  if (!lease)
    return base::Fail(InvalidArg("Sign in with your Apple ID first. Apple only lets this be changed from its website."));
  return fn(Clock::now() + kWebChange, *lease->client);
}

base::Result<v1::AppStorePrivacy> loadPrivacy(Clock::time_point deadline, appleid::Client& c,
                                              const std::string& app_id, std::string* publish_state_id) {
  if (publish_state_id) publish_state_id->clear();
  json out;
  if (auto st = irisGet(deadline, c, appPath(app_id) + "/dataUsages?include=category,purpose,dataProtection&limit=500",
                        &out);
      !st)
    return base::Fail(st.error());
  v1::AppStorePrivacy p;
  for (const JaRes& u : jaList(out).Data) {
    p.set_answered(true);
    std::string category = u.firstID("category"), purpose = u.firstID("purpose"),
                protection = u.firstID("dataProtection");
    if (protection == kNotCollected) {
      p.set_not_collected(true);
      continue;
    }
    if (category.empty()) continue;
    v1::AppStoreDataUse* use = nullptr;
    for (auto& each : *p.mutable_uses())
      if (each.category() == category) use = &each;
    if (use == nullptr) {
      use = p.add_uses();
      use->set_category(category);
    }
    if (!purpose.empty() && std::find(use->purposes().begin(), use->purposes().end(), purpose) == use->purposes().end())
      use->add_purposes(purpose);
    if (protection == kLinked) use->set_linked(true);
    if (protection == kTracking) use->set_tracking(true);
  }
  for (auto& use : *p.mutable_uses()) std::sort(use.mutable_purposes()->begin(), use.mutable_purposes()->end());

  // Without the publish state the answers still stand.
  if (auto st = publishState(deadline, c, app_id); st && *st) {
    const JaRes& res = **st;
    if (publish_state_id) *publish_state_id = res.ID;
    p.set_published(base::GetBool(res.Attributes, "published").value_or(false));
    p.set_last_published(res.attr("lastPublished"));
  }
  return p;
}

base::Result<std::string> setPrivacy(Clock::time_point deadline, appleid::Client& c, const std::string& app_id,
                                     const v1::AppStorePrivacy& want) {
  if (!want.not_collected() && want.uses().empty())
    return base::Fail(InvalidArg("Pick the data the app collects, or say it collects none."));
  for (const auto& use : want.uses())
    if (nonEmpty({use.purposes().begin(), use.purposes().end()}).empty())
      return base::Fail(InvalidArg("Say what each kind of data is used for."));
  // A use without its kind of data would be refused by Apple only after
  // the old answers are gone.
  if (!want.not_collected())
    for (const auto& use : want.uses())
      if (base::TrimSpace(use.category()).empty())
        return base::Fail(InvalidArg("Say which kind of data each use is about."));

  // Only the usages that differ are written: those no longer wanted go
  // first (Apple refuses "not collected" beside any other usage), then the
  // new ones. Answers saved again unchanged write nothing but the publish.
  json out;
  if (auto st = irisGet(deadline, c, appPath(app_id) + "/dataUsages?include=category,purpose,dataProtection&limit=500",
                        &out);
      !st)
    return base::Fail(st.error());
  const std::vector<Usage> wanted = wantedUsages(want);
  const std::set<Usage> wantedSet(wanted.begin(), wanted.end());
  std::set<Usage> have;
  for (const JaRes& u : jaList(out).Data) {
    Usage key{u.firstID("category"), u.firstID("purpose"), u.firstID("dataProtection")};
    if (wantedSet.count(key) && have.insert(key).second) continue;
    if (auto st = irisSend(deadline, c, "DELETE", "/v1/appDataUsages/" + httpc::EscapePathSegment(u.ID), nullptr);
        !st)
      return base::Fail(st.error());
  }
  for (const Usage& u : wanted) {
    if (have.count(u)) continue;
    if (auto st = irisSend(deadline, c, "POST", "/v1/appDataUsages", usageBody(app_id, u)); !st)
      return base::Fail(st.error());
  }

  auto state = publishState(deadline, c, app_id);
  if (!state) return base::Fail(state.error());
  if (*state) {
    const std::string& id = (*state)->ID;
    json body = {{"data", {{"type", "appDataUsagesPublishState"}, {"id", id}, {"attributes", {{"published", true}}}}}};
    if (auto st = irisSend(deadline, c, "PATCH", "/v1/appDataUsagesPublishState/" + httpc::EscapePathSegment(id), body);
        !st)
      return base::Fail(st.error());
  }
  return std::string("App Privacy saved and published.");
}

base::Result<std::vector<v1::AppStoreReviewMessage>> loadReviewMessages(Clock::time_point deadline,
                                                                        appleid::Client& c,
                                                                        const std::string& version_id) {
  json out;
  if (auto st = irisGet(deadline, c,
                        "/v1/resolutionCenterThreads?filter[appStoreVersion]=" + base::QueryEscape(version_id) +
                            "&limit=10",
                        &out);
      !st)
    return base::Fail(st.error());
  std::vector<v1::AppStoreReviewMessage> all;
  for (const JaRes& thread : jaList(out).Data) {
    const std::string type = thread.attr("threadType");
    json msgs;
    if (auto st = irisGet(deadline, c,
                          "/v1/resolutionCenterThreads/" + httpc::EscapePathSegment(thread.ID) +
                              "/resolutionCenterMessages?include=fromActor&limit=50",
                          &msgs);
        !st)
      return base::Fail(st.error());
    JaList list = jaList(msgs);
    std::map<std::string, std::string> names;
    for (const JaRes& actor : list.Included) {
      std::string name(
          base::TrimSpace(actor.attr("userFirstName") + " " + actor.attr("userLastName")));
      if (actor.attr("actorType") == "APPLE" || name.empty()) name = "App Review";
      names[actor.ID] = name;
    }
    std::vector<std::string> reasons;
    json rej;
    if (irisGet(deadline, c,
                "/v1/reviewRejections?filter[resolutionCenterMessage.resolutionCenterThread]=" +
                    base::QueryEscape(thread.ID),
                &rej)) {
      for (const JaRes& r : jaList(rej).Data) {
        const json* list_of = base::GetMember(r.Attributes, "reasons");
        if (list_of == nullptr || !list_of->is_array()) continue;
        for (const json& e : *list_of) {
          std::string text = base::Join(nonEmpty({base::GetString(e, "reasonSection").value_or(""),
                                                  base::GetString(e, "reasonDescription").value_or("")}),
                                        ' ');
          text = std::string(base::TrimSpace(text));
          if (!text.empty()) reasons.push_back(std::move(text));
        }
      }
    }
    for (const JaRes& msg : list.Data) {
      v1::AppStoreReviewMessage m;
      m.set_date(msg.attr("createdDate"));
      auto who = names.find(msg.firstID("fromActor"));
      m.set_from(who == names.end() ? "App Review" : who->second);
      m.set_body(msg.attr("messageBody"));
      m.set_thread_type(type);
      for (const auto& r : reasons) m.add_reasons(r);
      all.push_back(std::move(m));
    }
  }
  std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.date() > b.date(); });
  return all;
}

}  // namespace quenlor::publish
