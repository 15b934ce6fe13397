// The stores' stand-in, App Store Connect: app preview sets and app previews (over the media side's upload sequence).
#include <algorithm>

#include "testsupport/store_standin_as_media_internal.h"

namespace quenlor::testsupport {

using namespace asc;  // NOLINT(google-build-using-namespace): the stand-in's own helpers

namespace {

// Apple's preview types (appPreviewSets' previewType).
const std::set<std::string> kPreviewTypes = {
    "IPHONE_67", "IPHONE_65", "IPHONE_61",    "IPHONE_58",        "IPHONE_55", "IPHONE_47", "IPHONE_40",
    "IPHONE_35", "IPAD_PRO_3GEN_129", "IPAD_PRO_3GEN_11", "IPAD_PRO_129", "IPAD_105", "IPAD_97", "DESKTOP",
    "APPLE_TV",  "APPLE_VISION_PRO"};
const std::set<std::string> kPreviewMimeTypes = {"video/mp4", "video/quicktime"};

Res PreviewSetRes(const StoreStandIn::AscPreviewSet& set) {
  Res r("appPreviewSets", set.id);
  r.attrs["previewType"] = set.previewType;
  OJson ids = OJson::array();
  for (const auto& id : set.previewIds) ids.push_back(Ref("appPreviews", id));
  r.rels.push_back({"appStoreVersionLocalization", Ref("appStoreVersionLocalizations", set.localizationId)});
  r.rels.push_back({"appPreviews", std::move(ids)});
  return r;
}

}  // namespace

StoreStandIn::Impl::MediaKind StoreStandIn::Impl::PreviewKind() {
  Impl& impl = *this;
  MediaKind k;
  k.collection = "appPreviews";
  k.parentRel = "appPreviewSet";
  k.parentType = "appPreviewSets";
  k.extraAttributes = {"mimeType", "previewFrameTimeCode"};
  k.patchAttributes = {"previewFrameTimeCode"};
  k.parentExists = [&impl](const std::string& id) { return FindById(impl.previewSets, id) != nullptr; };
  k.take = [](const OJson& attrs, StoreStandIn::AscMediaAsset& a) -> std::optional<Reply> {
    if (attrs.contains("mimeType")) {
      if (!attrs["mimeType"].is_string() || !kPreviewMimeTypes.count(attrs["mimeType"].get<std::string>()))
        return EntityError("ENTITY_ERROR.ATTRIBUTE.INVALID", "An attribute value is invalid.",
                           "'" + attrs["mimeType"].dump() + "' is not a valid value for the attribute 'mimeType'");
      a.mimeType = attrs["mimeType"].get<std::string>();
    }
    if (attrs.contains("previewFrameTimeCode")) {
      if (!attrs["previewFrameTimeCode"].is_string())
        return EntityError("ENTITY_ERROR.ATTRIBUTE.TYPE", "An attribute value has an invalid type.",
                           "'previewFrameTimeCode' must be a string");
      a.previewFrameTimeCode = attrs["previewFrameTimeCode"].get<std::string>();
    }
    return std::nullopt;
  };
  k.render = [](const StoreStandIn::AscMediaAsset& a, Res& r) {
    r.attrs["mimeType"] = OrNull(a.mimeType);
    r.attrs["previewFrameTimeCode"] = OrNull(a.previewFrameTimeCode);
    r.attrs["videoUrl"] = OrNull(a.videoUrl);
    r.attrs["previewImage"] =
        a.width > 0 ? OJson{{"templateUrl", a.templateUrl}, {"width", a.width}, {"height", a.height}} : OJson(nullptr);
    OJson video = nullptr;
    if (a.uploaded) {
      OJson errors = OJson::array();
      for (const auto& e : a.errors) errors.push_back({{"code", "VIDEO_INVALID"}, {"description", e}});
      video = {{"errors", std::move(errors)}, {"warnings", OJson::array()}, {"state", a.state}};
    }
    r.attrs["videoDeliveryState"] = std::move(video);
  };
  k.added = [&impl](const StoreStandIn::AscMediaAsset& a) {
    if (auto* set = FindById(impl.previewSets, a.parentId)) set->previewIds.push_back(a.id);
  };
  k.removed = [&impl](const StoreStandIn::AscMediaAsset& a) {
    if (auto* set = FindById(impl.previewSets, a.parentId))
      set->previewIds.erase(std::remove(set->previewIds.begin(), set->previewIds.end(), a.id), set->previewIds.end());
  };
  return k;
}

std::optional<StandIn::Reply> StoreStandIn::Impl::AsPreview(const StandIn::Request& req,
                                                            const std::vector<std::string>& s, const Call& call) {
  const std::string& m = req.method;
  MediaKind previews = PreviewKind();
  if (auto r = MediaRoutes(req, s, call, previews)) return r;

  // GET /v1/appStoreVersionLocalizations/<id>/appPreviewSets
  if (m == "GET" && s.size() == 4 && s[1] == "appStoreVersionLocalizations" && s[3] == "appPreviewSets") {
    if (auto bad = call.Check({"include", "limit", "limit[appPreviews]", "filter[previewType]"},
                              {"appPreviews", "appStoreVersionLocalization"}))
      return *bad;
    if (FindById(localizations, s[2]) == nullptr) return NotFound("appStoreVersionLocalizations", s[2]);
    size_t limit = 3;
    if (call.Has("limit[appPreviews]")) {
      auto n = base::ParseInt(call.Param("limit[appPreviews]"));
      if (!n || *n < 1 || *n > 3)
        return ParamError("PARAMETER_ERROR.INVALID",
                          "'" + call.Param("limit[appPreviews]") + "' is not a valid value for 'limit[appPreviews]'");
      limit = static_cast<size_t>(*n);
    }
    auto types = call.Filter("previewType");
    std::vector<Res> all;
    for (const auto& set : previewSets)
      if (set.localizationId == s[2] && Call::Matches(types, set.previewType)) {
        Res r = PreviewSetRes(set);
        auto& rel = r.rels.back();
        if (set.previewIds.size() > limit) {
          OJson cut = OJson::array();
          for (size_t i = 0; i < limit; i++) cut.push_back(rel.data[i]);
          rel.meta = {{"paging", {{"total", set.previewIds.size()}, {"limit", limit}}}};
          rel.data = std::move(cut);
        }
        all.push_back(std::move(r));
      }
    bool with_previews = call.Includes().count("appPreviews") != 0;
    return call.List(all, [&](const Res& set_res) {
      std::vector<Res> out;
      if (!with_previews) return out;
      for (const auto& ref : set_res.rels.back().data)
        if (auto* a = FindMedia(ref["id"].get<std::string>())) out.push_back(MediaRes(*a, previews));
      return out;
    });
  }

  // POST /v1/appPreviewSets
  if (m == "POST" && s.size() == 2 && s[1] == "appPreviewSets") {
    if (auto bad = call.Check({}, {})) return *bad;
    OJson data;
    if (auto bad = ReadData(req, "appPreviewSets", "", &data)) return *bad;
    if (auto bad = UnknownAttributes(data, "appPreviewSets", {"previewType"})) return *bad;
    if (!data.contains("attributes") || !data["attributes"].contains("previewType") ||
        !data["attributes"]["previewType"].is_string())
      return EntityError("ENTITY_ERROR.ATTRIBUTE.REQUIRED", "The provided entity is missing a required attribute",
                         "You must provide a value for the attribute 'previewType' with this request");
    std::string type = data["attributes"]["previewType"].get<std::string>();
    if (!kPreviewTypes.count(type))
      return EntityError("ENTITY_ERROR.ATTRIBUTE.INVALID", "An attribute value is invalid.",
                         "'" + type + "' is not a valid value for the attribute 'previewType'");
    std::string loc;
    if (auto bad = RelId(data, "appStoreVersionLocalization", "appStoreVersionLocalizations", &loc)) return *bad;
    if (FindById(localizations, loc) == nullptr)
      return RelationshipMissing("appStoreVersionLocalization", "appStoreVersionLocalizations", loc);
    for (const auto& set : previewSets)
      if (set.localizationId == loc && set.previewType == type)
        return EntityError("ENTITY_ERROR.RELATIONSHIP.INVALID",
                           "The provided entity includes a relationship with an invalid value",
                           "The localization already has a preview set of type " + type);
    AscPreviewSet set{NewId("9e71e5e7"), loc, type, {}};
    previewSets.push_back(set);
    return call.One(201, PreviewSetRes(set));
  }

  // GET /v1/appPreviewSets/<id>/appPreviews
  if (m == "GET" && s.size() == 4 && s[1] == "appPreviewSets" && s[3] == "appPreviews") {
    if (auto bad = call.Check({"limit"}, {})) return *bad;
    auto* set = FindById(previewSets, s[2]);
    if (set == nullptr) return NotFound("appPreviewSets", s[2]);
    std::vector<Res> all;
    for (const auto& id : set->previewIds)
      if (auto* a = FindMedia(id)) all.push_back(MediaRes(*a, previews));
    return call.List(all, nullptr);
  }
  return std::nullopt;
}

// ---- seeding and read-back ----

std::string StoreStandIn::AddPreviewSet(AscPreviewSet set) {
  std::lock_guard lock(impl_->mu);
  if (set.id.empty()) set.id = impl_->NewId("9e71e5e7");
  impl_->previewSets.push_back(set);
  return set.id;
}

std::string StoreStandIn::AddPreview(AscMediaAsset preview) {
  std::lock_guard lock(impl_->mu);
  if (preview.id.empty()) preview.id = impl_->NewId("a5a5a5a5");
  preview.type = "appPreviews";
  preview.uploaded = true;
  if (auto* set = FindById(impl_->previewSets, preview.parentId)) set->previewIds.push_back(preview.id);
  impl_->mediaAssets.push_back(preview);
  return preview.id;
}

std::vector<StoreStandIn::AscPreviewSet> StoreStandIn::PreviewSets() const {
  std::lock_guard lock(impl_->mu);
  return impl_->previewSets;
}

}  // namespace quenlor::testsupport
