// The stores' stand-in, App Store Connect: the listing's reads: app fields, app
// infos and their localizations, categories, age rating declarations, App
// Review details, version localizations and versions with their includes, open
// submissions; added latency.
#include <algorithm>
#include <functional>

#include "testsupport/store_standin_asc_internal.h"

namespace quenlor::testsupport {

using namespace asc;  // NOLINT(google-build-using-namespace): the stand-in's own
                      // helpers

namespace {

/// An app category as an app info's include answers it.
Res CategoryRes(const std::string &id) {
  Res r{"appCategories", id};
  r.attrs = {{"platforms", OJson::array({"IOS"})}};
  return r;
}

const char *const kCategoryRels[] = {"primaryCategory",       "secondaryCategory",       "primarySubcategoryOne",
                                     "primarySubcategoryTwo", "secondarySubcategoryOne", "secondarySubcategoryTwo"};

}  // namespace

// ---- seeding and reading back ----

std::string StoreStandIn::AddAppInfo(AscAppInfo info) {
  std::lock_guard lock(impl_->mu);
  if (info.id.empty()) info.id = impl_->NewId("f1f1f1f1");
  impl_->appInfos.push_back(info);
  return info.id;
}
std::string StoreStandIn::AddAppInfoLocalization(AscAppInfoLocalization localization) {
  std::lock_guard lock(impl_->mu);
  if (localization.id.empty()) localization.id = impl_->NewId("f2f2f2f2");
  impl_->appInfoLocalizations.push_back(localization);
  return localization.id;
}
std::string StoreStandIn::AddAgeRatingDeclaration(AscAgeRatingDeclaration declaration) {
  std::lock_guard lock(impl_->mu);
  if (declaration.id.empty()) declaration.id = impl_->NewId("f3f3f3f3");
  impl_->ageRatings.push_back(declaration);
  return declaration.id;
}
std::string StoreStandIn::AddReviewDetail(AscReviewDetail detail) {
  std::lock_guard lock(impl_->mu);
  if (detail.id.empty()) detail.id = impl_->NewId("f4f4f4f4");
  impl_->reviewDetailsOfVersions.push_back(detail);
  return detail.id;
}
std::string StoreStandIn::AddReviewSubmission(AscReviewSubmission submission) {
  std::lock_guard lock(impl_->mu);
  if (submission.id.empty()) submission.id = impl_->NewId("f5f5f5f5");
  for (auto &it : submission.items) {
    if (it.id.empty()) it.id = impl_->NewId("a0a0a0a0");
    it.submissionId = submission.id;
  }
  impl_->submissions.push_back(submission);
  return submission.id;
}
bool StoreStandIn::EditVersion(const std::string &version_id, const std::function<void(AscVersion &)> &edit) {
  std::lock_guard lock(impl_->mu);
  AscVersion *v = FindById(impl_->versions, version_id);
  if (v == nullptr) return false;
  edit(*v);
  return true;
}
bool StoreStandIn::EditAppInfo(const std::string &app_info_id, const std::function<void(AscAppInfo &)> &edit) {
  std::lock_guard lock(impl_->mu);
  AscAppInfo *i = FindById(impl_->appInfos, app_info_id);
  if (i == nullptr) return false;
  edit(*i);
  return true;
}
void StoreStandIn::SetAscLatency(std::chrono::milliseconds latency) {
  std::lock_guard lock(impl_->mu);
  impl_->ascLatency = latency;
}

std::vector<StoreStandIn::AscAppInfo> StoreStandIn::AppInfos() const {
  std::lock_guard lock(impl_->mu);
  return impl_->appInfos;
}
std::vector<StoreStandIn::AscAppInfoLocalization> StoreStandIn::AppInfoLocalizations() const {
  std::lock_guard lock(impl_->mu);
  return impl_->appInfoLocalizations;
}
std::optional<StoreStandIn::AscAppInfoLocalization> StoreStandIn::AppInfoLocalization(const std::string &app_info_id,
                                                                                      const std::string &locale) const {
  std::lock_guard lock(impl_->mu);
  for (const auto &l : impl_->appInfoLocalizations)
    if (l.appInfoId == app_info_id && l.locale == locale) return l;
  return std::nullopt;
}
std::optional<StoreStandIn::AscAgeRatingDeclaration> StoreStandIn::AgeRatingDeclaration(const std::string &id) const {
  std::lock_guard lock(impl_->mu);
  for (const auto &d : impl_->ageRatings)
    if (d.id == id) return d;
  return std::nullopt;
}
std::optional<StoreStandIn::AscReviewDetail> StoreStandIn::ReviewDetailOf(const std::string &version_id) const {
  std::lock_guard lock(impl_->mu);
  for (const auto &d : impl_->reviewDetailsOfVersions)
    if (d.versionId == version_id) return d;
  return std::nullopt;
}

// ---- resources ----

Res StoreStandIn::Impl::AppInfoRes(const AscAppInfo &info) const {
  Res r{"appInfos", info.id};
  r.attrs = {{"appStoreState", info.state},
             {"state", info.state},
             {"appStoreAgeRating", OrNull(info.appStoreAgeRating)},
             {"kidsAgeBand", nullptr}};
  const std::string *cats[] = {&info.primaryCategory,         &info.secondaryCategory,
                               &info.primarySubcategoryOne,   &info.primarySubcategoryTwo,
                               &info.secondarySubcategoryOne, &info.secondarySubcategoryTwo};
  r.rels.push_back({"app", Ref("apps", info.appId)});
  for (size_t i = 0; i < std::size(kCategoryRels); i++)
    r.rels.push_back({kCategoryRels[i], Ref("appCategories", *cats[i])});
  r.rels.push_back({"ageRatingDeclaration", Ref("ageRatingDeclarations", info.ageRatingDeclarationId)});
  OJson locs = OJson::array();
  for (const auto &l : appInfoLocalizations)
    if (l.appInfoId == info.id) locs.push_back(Ref("appInfoLocalizations", l.id));
  r.rels.push_back({"appInfoLocalizations", std::move(locs)});
  return r;
}

Res StoreStandIn::Impl::AppInfoLocalizationRes(const AscAppInfoLocalization &l) const {
  Res r{"appInfoLocalizations", l.id};
  r.attrs = {{"locale", l.locale}};
  for (const char *k : {"name", "subtitle", "privacyPolicyUrl", "privacyChoicesUrl", "privacyPolicyText"}) {
    auto it = l.attributes.find(k);
    r.attrs[k] = it == l.attributes.end() ? OJson(nullptr) : OJson(it->second);
  }
  r.rels = {{"appInfo", Ref("appInfos", l.appInfoId)}};
  return r;
}

Res StoreStandIn::Impl::AgeRatingRes(const AscAgeRatingDeclaration &d) const {
  Res r{"ageRatingDeclarations", d.id};
  for (const auto &[k, v] : d.levels) r.attrs[k] = v;
  for (const auto &[k, v] : d.flags) r.attrs[k] = v;
  for (const auto &k : d.nulls) r.attrs[k] = nullptr;
  return r;
}

Res StoreStandIn::Impl::ReviewDetailRes(const AscReviewDetail &d) const {
  Res r{"appStoreReviewDetails", d.id};
  r.attrs = {{"contactFirstName", OrNull(d.contactFirstName)}, {"contactLastName", OrNull(d.contactLastName)},
             {"contactPhone", OrNull(d.contactPhone)},         {"contactEmail", OrNull(d.contactEmail)},
             {"demoAccountName", OrNull(d.demoAccountName)},   {"demoAccountPassword", OrNull(d.demoAccountPassword)},
             {"demoAccountRequired", d.demoAccountRequired},   {"notes", OrNull(d.notes)}};
  r.rels = {{"appStoreVersion", Ref("appStoreVersions", d.versionId)}, {"appStoreReviewAttachments", nullptr}};
  return r;
}

// ---- routes ----

std::optional<StandIn::Reply> StoreStandIn::Impl::AsListing(const StandIn::Request &req,
                                                            const std::vector<std::string> &s, const Call &call) {
  if (req.method != "GET") return std::nullopt;
  auto ratingOf = [&](const std::string &id) { return FindById(ageRatings, id); };
  auto infoIncludes = [&](const std::set<std::string> &inc) {
    return [this, inc, ratingOf](const Res &r) {
      std::vector<Res> out;
      const AscAppInfo *info = FindById(appInfos, r.id);
      if (info == nullptr) return out;
      const std::string *cats[] = {&info->primaryCategory,         &info->secondaryCategory,
                                   &info->primarySubcategoryOne,   &info->primarySubcategoryTwo,
                                   &info->secondarySubcategoryOne, &info->secondarySubcategoryTwo};
      for (size_t i = 0; i < std::size(kCategoryRels); i++)
        if (inc.count(kCategoryRels[i]) && !cats[i]->empty()) out.push_back(CategoryRes(*cats[i]));
      if (inc.count("ageRatingDeclaration") && !info->ageRatingDeclarationId.empty())
        if (const auto *d = ratingOf(info->ageRatingDeclarationId); d != nullptr && d->included)
          out.push_back(AgeRatingRes(*d));
      if (inc.count("appInfoLocalizations"))
        for (const auto &l : appInfoLocalizations)
          if (l.appInfoId == info->id) out.push_back(AppInfoLocalizationRes(l));
      return out;
    };
  };
  const std::set<std::string> kInfoIncludes = {"app",
                                               "ageRatingDeclaration",
                                               "appInfoLocalizations",
                                               "primaryCategory",
                                               "secondaryCategory",
                                               "primarySubcategoryOne",
                                               "primarySubcategoryTwo",
                                               "secondarySubcategoryOne",
                                               "secondarySubcategoryTwo"};

  // GET /v1/apps/<id>/appInfos
  if (s.size() == 4 && s[1] == "apps" && s[3] == "appInfos") {
    if (auto bad = call.Check({"include", "limit", "cursor", "limit[appInfoLocalizations]"}, kInfoIncludes))
      return *bad;
    if (FindById(apps, s[2]) == nullptr) return NotFound("apps", s[2]);
    std::vector<Res> list;
    for (const auto &info : appInfos)
      if (info.appId == s[2]) list.push_back(AppInfoRes(info));
    return call.List(list, infoIncludes(call.Includes()));
  }
  // GET /v1/appInfos/<id>
  if (s.size() == 3 && s[1] == "appInfos") {
    if (auto bad = call.Check({"include", "limit[appInfoLocalizations]"}, kInfoIncludes)) return *bad;
    const AscAppInfo *info = FindById(appInfos, s[2]);
    if (info == nullptr) return NotFound("appInfos", s[2]);
    Res r = AppInfoRes(*info);
    return call.One(200, r, infoIncludes(call.Includes())(r));
  }
  // GET /v1/appInfos/<id>/ageRatingDeclaration
  if (s.size() == 4 && s[1] == "appInfos" && s[3] == "ageRatingDeclaration") {
    if (auto bad = call.Check({}, {})) return *bad;
    const AscAppInfo *info = FindById(appInfos, s[2]);
    if (info == nullptr) return NotFound("appInfos", s[2]);
    const AscAgeRatingDeclaration *d = ratingOf(info->ageRatingDeclarationId);
    if (d == nullptr)
      return JSONReply(200, OJson{{"data", nullptr}, {"links", {{"self", call.base() + req.path.substr(4)}}}});
    return call.One(200, AgeRatingRes(*d));
  }
  // GET /v1/appInfos/<id>/appInfoLocalizations
  if (s.size() == 4 && s[1] == "appInfos" && s[3] == "appInfoLocalizations") {
    if (auto bad = call.Check({"filter[locale]", "limit", "cursor", "include"}, {"appInfo"})) return *bad;
    if (FindById(appInfos, s[2]) == nullptr) return NotFound("appInfos", s[2]);
    auto locale = call.Filter("locale");
    std::vector<Res> list;
    for (const auto &l : appInfoLocalizations)
      if (l.appInfoId == s[2] && Call::Matches(locale, l.locale)) list.push_back(AppInfoLocalizationRes(l));
    return call.List(list, nullptr);
  }
  // GET /v1/appStoreVersions/<id>/appStoreReviewDetail: 404 while the version
  // has none.
  if (s.size() == 4 && s[1] == "appStoreVersions" && s[3] == "appStoreReviewDetail") {
    if (auto bad = call.Check({"include", "limit[appStoreReviewAttachments]"},
                              {"appStoreVersion", "appStoreReviewAttachments"}))
      return *bad;
    if (FindById(versions, s[2]) == nullptr) return NotFound("appStoreVersions", s[2]);
    for (const auto &d : reviewDetailsOfVersions)
      if (d.versionId == s[2]) return call.One(200, ReviewDetailRes(d));
    return AscError(404, "NOT_FOUND", "The specified resource does not exist",
                    "There is no resource of type 'appStoreReviewDetails' for "
                    "the appStoreVersion '" +
                        s[2] + "'");
  }
  // GET /v1/apps/<id>/reviewSubmissions
  if (s.size() == 4 && s[1] == "apps" && s[3] == "reviewSubmissions") {
    if (auto bad = call.Check({"filter[platform]", "filter[state]", "limit", "cursor", "include"},
                              {"app", "items", "appStoreVersionForReview"}))
      return *bad;
    if (FindById(apps, s[2]) == nullptr) return NotFound("apps", s[2]);
    static const std::set<std::string> kStates = {"READY_FOR_REVIEW",  "WAITING_FOR_REVIEW", "IN_REVIEW",
                                                  "UNRESOLVED_ISSUES", "CANCELING",          "COMPLETING",
                                                  "COMPLETE"};
    auto platform = call.Filter("platform"), state = call.Filter("state");
    for (const auto &st : state)
      if (!kStates.count(st))
        return ParamError("PARAMETER_ERROR.INVALID", "'" + st + "' is not a valid value for 'filter[state]'");
    std::vector<Res> list;
    for (const auto &sub : submissions) {
      if (sub.appId != s[2] || !Call::Matches(platform, sub.platform) || !Call::Matches(state, sub.state)) continue;
      Res r{"reviewSubmissions", sub.id};
      r.attrs = {{"platform", sub.platform}, {"submittedDate", nullptr}, {"state", sub.state}};
      OJson items = OJson::array();
      for (const auto &it : sub.items) items.push_back(Ref("reviewSubmissionItems", it.id));
      r.rels = {{"app", Ref("apps", sub.appId)}, {"items", items}};
      list.push_back(std::move(r));
    }
    return call.List(list, nullptr);
  }
  return std::nullopt;
}

}  // namespace quenlor::testsupport
