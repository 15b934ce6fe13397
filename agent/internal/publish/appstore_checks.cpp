// The submission checklist and the iPad test of a build.
#include <algorithm>
#include <string>
#include <vector>

#include "agent/internal/publish/appstore.h"
#include "pkg/base/strings.h"
#include "pkg/httpc/httpc.h"

namespace quenlor::publish {

namespace {

v1::AppStoreCheck row(const char* section, bool ok, bool required, std::string text) {
  v1::AppStoreCheck c;
  c.set_section(section);
  c.set_ok(ok);
  c.set_required(required);
  c.set_text(std::move(text));
  return c;
}

bool blank(const std::string& s) { return base::TrimSpace(s).empty(); }

std::string plural(int n) { return n == 1 ? "" : "s"; }

v1::AppStoreCheck versionRow(const v1::AppStoreVersionInfo& v) {
  if (v.build_id().empty()) return row("version", false, true, "Pick a build");
  if (!v.build_encryption().empty())
    return row("version", true, true, "Version " + v.version_string() + ", build " + v.build_number());
  return row("version", false, true, "Answer the encryption question for build " + v.build_number());
}

v1::AppStoreCheck listingRow(const v1::AppStoreListing& l, bool ever_released) {
  std::vector<std::string> missing;
  if (blank(l.name())) missing.emplace_back("a name");
  if (blank(l.description())) missing.emplace_back("a description");
  if (blank(l.keywords())) missing.emplace_back("keywords");
  if (blank(l.support_url())) missing.emplace_back("a support URL");
  if (blank(l.privacy_policy_url())) missing.emplace_back("a privacy policy URL");
  if (blank(l.copyright())) missing.emplace_back("copyright");
  if (ever_released && blank(l.whats_new())) missing.emplace_back("what’s new text");
  if (!missing.empty()) return row("listing", false, true, "Add " + joinNames(missing));
  return row("listing", true, true, "Listing filled in");
}

v1::AppStoreCheck screenshotsRow(const v1::PublishAppStoreResult& r,
                                 const std::vector<v1::AppStoreScreenshotSet>& shots) {
  int iphone = 0;
  bool big_ipad = false;
  for (const auto& set : shots) {
    if (base::HasPrefix(set.display_type(), "APP_IPHONE")) iphone = std::max(iphone, set.count());
    if ((set.display_type() == "APP_IPAD_PRO_3GEN_129" || set.display_type() == "APP_IPAD_PRO_129") &&
        set.count() > 0)
      big_ipad = true;
  }
  if (iphone == 0) return row("screenshots", false, true, "Add iPhone screenshots");
  int videos = 0;
  for (const auto& set : r.previews()) videos += set.previews_size();
  std::string note = videos > 0 ? " and " + std::to_string(videos) + " video" + plural(videos) : "";
  std::string text = std::to_string(iphone) + " iPhone screenshot" + plural(iphone) + note;
  if (r.supports_ipad() && !big_ipad) text += " · iPad ones only if the app runs on iPad";
  return row("screenshots", true, true, std::move(text));
}

v1::AppStoreCheck ratingRow(const v1::PublishAppStoreResult& r) {
  if (r.categories().primary().empty()) return row("rating", false, true, "Pick a category");
  const auto& answers = r.age_rating().answers();
  auto answered = [&](std::string_view q) {
    auto it = answers.find(std::string(q));
    return it != answers.end() && !it->second.empty();
  };
  bool all = std::all_of(ageRatingLevelQuestions.begin(), ageRatingLevelQuestions.end(), answered) &&
             std::all_of(ageRatingYesNoQuestions.begin(), ageRatingYesNoQuestions.end(), answered);
  if (!all) return row("rating", false, true, "Answer the age rating questions");
  if (r.age_rating().content_rights().empty())
    return row("rating", false, true, "Say whether it shows other people’s content");
  if (!r.age_rating().rating().empty()) return row("rating", true, true, "Rated " + r.age_rating().rating());
  return row("rating", true, true, "Category and age rating set");
}

v1::AppStoreCheck reviewRow(const v1::AppStoreReviewInfo& ri) {
  if (ri.contact_first_name().empty() || ri.contact_last_name().empty() || ri.contact_email().empty() ||
      ri.contact_phone().empty())
    return row("review", false, true, "Add a contact for App Review");
  if (!ri.sign_in_required() || (!ri.demo_user().empty() && ri.has_demo_password()))
    return row("review", true, true, "Contact for App Review set");
  return row("review", false, true, "Add the demo account App Review signs in with");
}

v1::AppStoreCheck priceRow(const v1::AppStorePrice& p) {
  if (!p.set()) return row("price", false, true, "Pick a price");
  if (p.available() && p.countries() > 0)
    return row("price", true, true,
               p.free() ? "Free" : std::string(base::TrimSpace(p.price() + " " + p.currency())));
  return row("price", false, true, "Pick where it’s sold");
}

v1::AppStoreCheck releaseRow(const v1::AppStoreVersionInfo& v) {
  std::string text = "Released as soon as it’s approved";
  if (v.release_type() == "MANUAL") text = "You release it after approval";
  if (v.release_type() == "SCHEDULED") text = "Released on a date after approval";
  if (v.phased()) text += ", over 7 days";
  return row("release", true, false, std::move(text));
}

}  // namespace

std::vector<v1::AppStoreCheck> AsRecord::checks(const v1::PublishAppStoreResult& r,
                                                const v1::AppStoreListing& primary_listing,
                                                const std::vector<v1::AppStoreScreenshotSet>& primary_shots) const {
  if (!version) return {row("version", false, true, "Start a new version")};
  std::vector<v1::AppStoreCheck> out;
  out.push_back(versionRow(*version));
  out.push_back(listingRow(primary_listing, everReleased));
  out.push_back(screenshotsRow(r, primary_shots));
  out.push_back(ratingRow(r));
  out.push_back(reviewRow(r.review_info()));
  out.push_back(priceRow(r.price()));
  out.push_back(row("privacy", false, false, "Check App Privacy in App Store Connect"));
  bool shown = std::any_of(r.accessibility().begin(), r.accessibility().end(),
                           [](const v1::AppStoreAccessibility& a) { return a.state() == "PUBLISHED"; });
  out.push_back(shown ? row("accessibility", true, false, "Shown on the store page")
                      : row("accessibility", false, false, "Optional: say which accessibility features it supports"));
  out.push_back(row("license", true, false,
                    r.has_license() && r.license().custom() ? "Your own license agreement" : "Apple’s standard license"));
  out.push_back(releaseRow(*version));
  return out;
}

bool AsRecord::buildRunsOnIPad(const std::string& build_id) const {
  if (build_id.empty()) return false;
  const std::string key = s.deps.endpoints.ascBase + "|" + build_id;
  {
    std::lock_guard lock(s.ipadMu);
    if (auto it = s.ipadCache.find(key); it != s.ipadCache.end()) return it->second;
  }
  nlohmann::json out;
  Reply got = req("GET", "/v1/builds/" + httpc::EscapePathSegment(build_id) +
                             "?include=buildBundles&limit[buildBundles]=10",
                  nullptr, &out);
  if (!got.ok()) return false;
  JaOne build = jaOne(out);
  if (!build.Data) return false;
  bool known = false;
  bool ipad = false;
  bool skipped = false;
  for (const std::string& bundle : build.Data->relIDs("buildBundles")) {
    nlohmann::json sizes;
    Reply r = req("GET", "/v1/buildBundles/" + httpc::EscapePathSegment(bundle) + "/buildBundleFileSizes?limit=200",
                  nullptr, &sizes);
    if (!r.ok()) {
      skipped = true;
      continue;
    }
    for (const JaRes& row : jaList(sizes).Data) {
      known = true;
      if (base::ToLower(row.attr("deviceModel")).find("ipad") != std::string::npos) ipad = true;
    }
  }
  // A "no" is kept only when every bundle answered: the one that failed
  // may be the iPad's, and a cached answer is never asked again.
  if (known && (ipad || !skipped)) {
    std::lock_guard lock(s.ipadMu);
    s.ipadCache[key] = ipad;
  }
  return ipad;
}

}  // namespace quenlor::publish
