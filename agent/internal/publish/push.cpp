// Pushing the project's listing texts to the stores: the App Store Connect
// localization of the version being worked on, or a Google Play listing
// through one edit. Only texts are written; nothing is created.
#include "agent/internal/publish/internal.h"
#include "pkg/base/format.h"

namespace quenlor::publish {
namespace {

using httpc::EscapePathSegment;

base::Result<v1::PublishMetadataPushResult> pushApple(State& s, const v1::PublishMetadata& md,
                                                      const std::string& bundle_id) {
  if (bundle_id.empty()) return base::Fail(InvalidArg("bundle id is required"));
  auto token = appleRequestToken(s);
  if (!token) return base::Fail(token.error());

  nlohmann::json apps;
  Reply r = ascReq(s, *token, "GET", "/v1/apps?" + formQuery({{"filter[bundleId]", bundle_id}, {"limit", "1"}}),
                   nullptr, &apps);
  if (!r.ok()) return base::Fail(r.error());
  const JaList found = jaList(apps);
  if (found.Data.empty() || found.Data.front().ID.empty())
    return base::Fail(InvalidArg("no app with bundle id " + bundle_id + " in App Store Connect"));

  // The version being worked on, else the live one.
  auto versions = loadVersions(s, *token, found.Data.front().ID);
  if (!versions) return base::Fail(versions.error());
  const auto& version = versions->version ? versions->version : versions->live;
  if (!version || version->id().empty())
    return base::Fail("no App Store version exists yet — create one in App Store Connect first");

  nlohmann::json locs;
  r = ascReq(s, *token, "GET",
             "/v1/appStoreVersions/" + EscapePathSegment(version->id()) + "/appStoreVersionLocalizations?limit=50",
             nullptr, &locs);
  if (!r.ok()) return base::Fail(r.error());
  std::string loc_id;
  for (const JaRes& l : jaList(locs).Data) {
    if (l.attr("locale") == md.locale() && !l.ID.empty()) {
      loc_id = l.ID;
      break;
    }
  }
  if (loc_id.empty())
    return base::Fail(
        base::Errorf("locale %s is not set up for this version in App Store Connect", md.locale()));

  nlohmann::json attrs = nlohmann::json::object();
  const std::pair<const char*, const std::string*> texts[] = {
      {"description", &md.description()},       {"keywords", &md.keywords()},
      {"promotionalText", &md.promotional_text()}, {"marketingUrl", &md.marketing_url()},
      {"supportUrl", &md.support_url()},         {"whatsNew", &md.whats_new()},
  };
  for (const auto& [key, text] : texts) {
    if (!text->empty()) attrs[key] = *text;
  }
  const nlohmann::json body = {
      {"data", {{"type", "appStoreVersionLocalizations"}, {"id", loc_id}, {"attributes", attrs}}}};
  r = ascReq(s, *token, "PATCH", "/v1/appStoreVersionLocalizations/" + EscapePathSegment(loc_id), &body, nullptr);
  if (!r.ok()) return base::Fail(base::Errorf("update App Store listing: %w", r.error()));

  v1::PublishMetadataPushResult out;
  out.set_detail(base::Format("Updated the %s App Store listing for version %s.", md.locale(),
                              version->version_string()));
  return out;
}

base::Result<v1::PublishMetadataPushResult> pushGoogle(const State& s, const v1::PublishMetadata& md,
                                                       const std::string& package) {
  if (package.empty()) return base::Fail(InvalidArg("package name is required"));
  auto token = playRequestToken(s);
  if (!token) return base::Fail(token.error());

  const std::string app = playAPIBase(s) + "/applications/" + EscapePathSegment(package);
  nlohmann::json edit;
  Reply r = playJSON(s, *token, "POST", app + "/edits", nullptr, &edit);
  if (!r.ok()) return base::Fail(base::Errorf("open edit: %w", r.error()));
  auto id = edit.is_object() ? edit.find("id") : edit.end();
  if (!edit.is_object() || id == edit.end() || !id->is_string() || id->get_ref<const std::string&>().empty())
    return base::Fail("open edit: the answer has no edit id");
  const std::string edit_url = app + "/edits/" + EscapePathSegment(id->get<std::string>());

  const nlohmann::json listing = {{"language", md.locale()},
                                  {"title", md.title()},
                                  {"shortDescription", md.short_description()},
                                  {"fullDescription", md.full_description()},
                                  {"video", md.video_url()}};
  r = playJSON(s, *token, "PUT", edit_url + "/listings/" + EscapePathSegment(md.locale()), &listing, nullptr);
  if (!r.ok()) return base::Fail(base::Errorf("update listing: %w", r.error()));
  r = playJSON(s, *token, "POST", edit_url + ":commit", nullptr, nullptr);
  if (!r.ok()) return base::Fail(base::Errorf("commit edit: %w", r.error()));

  v1::PublishMetadataPushResult out;
  out.set_detail(base::Format("Updated the %s Play listing.", md.locale()));
  return out;
}

}  // namespace

base::Result<v1::PublishMetadataPushResult> Manager::PushMetadata(const std::string& project_path,
                                                                  v1::PublishProvider provider,
                                                                  const std::string& app_id,
                                                                  const std::string& locale) {
  auto md = ReadMetadata(project_path, provider, locale);
  if (!md) return base::Fail(md.error());
  switch (provider) {
    case v1::PUBLISH_PROVIDER_APPLE:
      return pushApple(*s_, *md, app_id);
    case v1::PUBLISH_PROVIDER_GOOGLE:
      return pushGoogle(*s_, *md, app_id);
    default:
      return base::Fail(InvalidArg("unknown provider"));
  }
}

}  // namespace quenlor::publish
