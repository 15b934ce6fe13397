// Listing languages, listing texts and App Review information.
#include <string>
#include <string_view>

#include "agent/internal/publish/appstore.h"
#include "pkg/base/utf8.h"
#include "pkg/httpc/httpc.h"

namespace quenlor::publish {

namespace {

using json = nlohmann::json;

std::string trimmed(std::string_view s) { return std::string(base::TrimSpaceRunes(s)); }

/// {"data": {"type", "id", "attributes"}}: a PATCH body.
json patchBody(std::string_view type, const std::string& id, json attrs) {
  return {{"data", {{"type", type}, {"id", id}, {"attributes", std::move(attrs)}}}};
}
/// {"data": {"type", "attributes", "relationships": {rel: {"data": {rel_type, rel_id}}}}}: a POST body.
json postBody(std::string_view type, json attrs, std::string_view rel, std::string_view rel_type,
              const std::string& rel_id) {
  return {{"data",
           {{"type", type},
            {"attributes", std::move(attrs)},
            {"relationships", {{rel, {{"data", {{"type", rel_type}, {"id", rel_id}}}}}}}}}};
}

std::string path(std::string_view collection, const std::string& id) {
  return std::string(collection) + "/" + httpc::EscapePathSegment(id);
}

}  // namespace

base::Result<std::string> AsRecord::addLocale(const std::string& loc_in) {
  const std::string loc = trimmed(loc_in);
  if (loc.empty()) return base::Fail(InvalidArg("Pick a language."));
  if (auto st = needEditable(); !st) return base::Fail(st.error());
  for (const std::string& have : locales)
    if (have == loc) return base::Fail(InvalidArg("There’s already a listing in that language."));
  v1::AppStoreListing from;
  listingInto(from, primary);
  if (!appInfoID.empty()) {
    json body = postBody("appInfoLocalizations",
                         {{"locale", loc}, {"name", from.name()}, {"privacyPolicyUrl", from.privacy_policy_url()}},
                         "appInfo", "appInfos", appInfoID);
    if (Reply r = req("POST", "/v1/appInfoLocalizations", &body, nullptr); !r.ok()) return base::Fail(r.error());
  }
  json body = postBody("appStoreVersionLocalizations",
                       {{"locale", loc}, {"supportUrl", from.support_url()}, {"marketingUrl", from.marketing_url()}},
                       "appStoreVersion", "appStoreVersions", version->id());
  if (Reply r = req("POST", "/v1/appStoreVersionLocalizations", &body, nullptr); !r.ok())
    return base::Fail(r.error());
  return std::string("Added. Fill in the listing in this language.");
}

base::Result<std::string> AsRecord::ensureVersionLocalization() {
  if (!versionLocID.empty()) return versionLocID;
  if (auto st = needVersion(); !st) return base::Fail(st.error());
  json body = postBody("appStoreVersionLocalizations", {{"locale", locale}}, "appStoreVersion", "appStoreVersions",
                       version->id());
  json out;
  if (Reply r = req("POST", "/v1/appStoreVersionLocalizations", &body, &out); !r.ok()) return base::Fail(r.error());
  JaOne made = jaOne(out);
  if (!made.Data || made.Data->ID.empty()) return base::Fail(base::Error("Apple didn’t start the " + locale + " listing"));
  versionLocID = made.Data->ID;
  return versionLocID;
}

base::Result<std::string> AsRecord::setListing(const v1::AppStoreListing& l) {
  if (auto st = needEditable(); !st) return base::Fail(st.error());
  struct Limit {
    const char* label;
    const std::string& text;
    size_t most;
  };
  const Limit limits[] = {{"Name", l.name(), 30},
                          {"Subtitle", l.subtitle(), 30},
                          {"Keywords", l.keywords(), 100},
                          {"Promotional text", l.promotional_text(), 170},
                          {"Description", l.description(), 4000},
                          {"What’s new", l.whats_new(), 4000}};
  for (const Limit& lim : limits) {
    size_t n = base::RuneCount(lim.text);
    if (n > lim.most)
      return base::Fail(InvalidArg(std::string(lim.label) + " is " + std::to_string(n) +
                                   " characters; Apple allows " + std::to_string(lim.most) + "."));
  }

  json info = {{"subtitle", l.subtitle()},
               {"privacyPolicyUrl", l.privacy_policy_url()},
               {"privacyChoicesUrl", l.privacy_choices_url()}};
  if (std::string name = trimmed(l.name()); !name.empty()) info["name"] = name;
  if (!infoLocID.empty()) {
    json body = patchBody("appInfoLocalizations", infoLocID, std::move(info));
    if (Reply r = req("PATCH", path("/v1/appInfoLocalizations", infoLocID), &body, nullptr); !r.ok())
      return base::Fail(r.error());
  } else if (!appInfoID.empty()) {
    info["locale"] = locale;
    json body = postBody("appInfoLocalizations", std::move(info), "appInfo", "appInfos", appInfoID);
    if (Reply r = req("POST", "/v1/appInfoLocalizations", &body, nullptr); !r.ok()) return base::Fail(r.error());
  }

  json texts = {{"description", l.description()},
                {"keywords", l.keywords()},
                {"promotionalText", l.promotional_text()},
                {"supportUrl", l.support_url()},
                {"marketingUrl", l.marketing_url()}};
  if (everReleased) texts["whatsNew"] = l.whats_new();
  if (!versionLocID.empty()) {
    json body = patchBody("appStoreVersionLocalizations", versionLocID, std::move(texts));
    if (Reply r = req("PATCH", path("/v1/appStoreVersionLocalizations", versionLocID), &body, nullptr); !r.ok())
      return base::Fail(r.error());
  } else {
    texts["locale"] = locale;
    json body = postBody("appStoreVersionLocalizations", std::move(texts), "appStoreVersion", "appStoreVersions",
                         version->id());
    if (Reply r = req("POST", "/v1/appStoreVersionLocalizations", &body, nullptr); !r.ok())
      return base::Fail(r.error());
  }

  if (std::string copyright = trimmed(l.copyright()); copyright != versionCopyright) {
    json body = patchBody("appStoreVersions", version->id(), {{"copyright", copyright}});
    if (Reply r = req("PATCH", path("/v1/appStoreVersions", version->id()), &body, nullptr); !r.ok())
      return base::Fail(r.error());
  }
  return std::string("Listing saved.");
}

base::Result<std::string> AsRecord::setReviewInfo(const v1::AppStoreReviewInfo& ri) {
  if (auto st = needEditable(); !st) return base::Fail(st.error());
  json attrs = {{"contactFirstName", ri.contact_first_name()},
                {"contactLastName", ri.contact_last_name()},
                {"contactPhone", ri.contact_phone()},
                {"contactEmail", ri.contact_email()},
                {"demoAccountRequired", ri.sign_in_required()},
                {"demoAccountName", ri.demo_user()},
                {"notes", ri.notes()}};
  // An empty password keeps the one App Store Connect holds.
  if (!ri.demo_password().empty()) attrs["demoAccountPassword"] = ri.demo_password();
  if (!reviewID.empty()) {
    json body = patchBody("appStoreReviewDetails", reviewID, std::move(attrs));
    if (Reply r = req("PATCH", path("/v1/appStoreReviewDetails", reviewID), &body, nullptr); !r.ok())
      return base::Fail(r.error());
  } else {
    json body = postBody("appStoreReviewDetails", std::move(attrs), "appStoreVersion", "appStoreVersions",
                         version->id());
    if (Reply r = req("POST", "/v1/appStoreReviewDetails", &body, nullptr); !r.ok()) return base::Fail(r.error());
  }
  return std::string("App Review info saved.");
}

}  // namespace quenlor::publish
