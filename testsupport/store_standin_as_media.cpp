// The stores' stand-in, App Store Connect: the upload sequence (reservations, upload parts with their offsets and headers, commits with the MD5 check, processing states over polls), screenshot sets and screenshots, App Review attachments.
#include <algorithm>

#include "pkg/base/digest.h"
#include "pkg/base/hex.h"
#include "testsupport/store_standin_as_media_internal.h"

namespace quenlor::testsupport {

using namespace asc;  // NOLINT(google-build-using-namespace): the stand-in's own helpers

StoreStandIn::AscMediaAsset* StoreStandIn::Impl::FindMedia(const std::string& id) { return FindById(mediaAssets, id); }

Res StoreStandIn::Impl::MediaRes(const AscMediaAsset& a, const MediaKind& kind) const {
  const Impl& impl = *this;
  Res r(kind.collection, a.id);
  r.attrs["fileName"] = a.fileName;
  r.attrs["fileSize"] = a.fileSize;
  r.attrs["sourceFileChecksum"] = OrNull(a.sourceFileChecksum);
  OJson ops = nullptr;
  auto up = impl.mediaUploads.find(a.id);
  if (!a.uploaded && up != impl.mediaUploads.end()) {
    ops = OJson::array();
    for (size_t i = 0; i < up->second.ops.size(); i++) {
      const auto& op = up->second.ops[i];
      OJson headers = OJson::array();
      for (const auto& [name, value] : up->second.headers) headers.push_back({{"name", name}, {"value", value}});
      ops.push_back({{"method", "PUT"},
                     {"url", impl.url + "/upload-parts/" + base::PercentEncode(a.id) + "/" + std::to_string(i)},
                     {"length", op.length},
                     {"offset", op.offset},
                     {"requestHeaders", std::move(headers)}});
    }
  }
  r.attrs["uploadOperations"] = std::move(ops);
  OJson errors = OJson::array();
  for (const auto& e : a.errors) errors.push_back({{"code", "IMAGE_INCORRECT_DIMENSIONS"}, {"description", e}});
  r.attrs["assetDeliveryState"] = {{"errors", std::move(errors)}, {"warnings", OJson::array()}, {"state", a.state}};
  r.rels.push_back({kind.parentRel, Ref(kind.parentType, a.parentId)});
  if (kind.render) kind.render(a, r);
  return r;
}

namespace {

// The state an asset shows at one more poll after its commit.
void AdvancePoll(StoreStandIn::AscMediaAsset& a, int& polls, const StoreStandIn::AscMediaProcessing& p) {
  if (!a.uploaded || a.state == "COMPLETE" || a.state == "FAILED") return;
  polls++;
  if (p.pollsBeforeEnd < 0 || polls <= p.pollsBeforeEnd) return;
  if (p.fail) {
    a.state = "FAILED";
    a.errors = p.errors;
  } else {
    a.state = "COMPLETE";
  }
}

void EndAt(StoreStandIn::AscMediaAsset& a, const StoreStandIn::AscMediaProcessing& p) {
  if (p.width > 0) {
    a.width = p.width;
    a.height = p.height;
    if (a.templateUrl.empty())
      a.templateUrl = "https://is1-ssl.mzstatic.com/image/thumb/" + a.id + "/{w}x{h}bb.{f}";
  }
  a.state = "UPLOAD_COMPLETE";
  if (p.pollsBeforeEnd == 0) {
    if (p.fail) {
      a.state = "FAILED";
      a.errors = p.errors;
    } else {
      a.state = "COMPLETE";
    }
  }
}

}  // namespace

std::optional<Reply> StoreStandIn::Impl::MediaRoutes(const Request& req, const std::vector<std::string>& s,
                                                     const Call& call, const MediaKind& kind) {
  Impl& impl = *this;
  if (s.size() < 2 || s[1] != kind.collection) return std::nullopt;
  const std::string& m = req.method;
  const std::string& type = kind.collection;

  if (s.size() == 2 && m == "POST") {
    if (auto bad = call.Check({}, {})) return *bad;
    OJson data;
    if (auto bad = ReadData(req, type, "", &data)) return *bad;
    std::set<std::string> allowed = kind.extraAttributes;
    allowed.insert({"fileName", "fileSize"});
    if (auto bad = UnknownAttributes(data, type, allowed)) return *bad;
    OJson attrs = data.contains("attributes") ? data["attributes"] : OJson::object();
    if (!attrs.contains("fileName") || !attrs["fileName"].is_string() || attrs["fileName"].get<std::string>().empty())
      return EntityError("ENTITY_ERROR.ATTRIBUTE.REQUIRED", "The provided entity is missing a required attribute",
                         "You must provide a value for the attribute 'fileName' with this request");
    if (!attrs.contains("fileSize") || !attrs["fileSize"].is_number_integer() || attrs["fileSize"].get<int64_t>() < 1)
      return EntityError("ENTITY_ERROR.ATTRIBUTE.INVALID", "An attribute value is invalid.",
                         "'fileSize' must be a whole number above 0");
    std::string parent;
    if (auto bad = RelId(data, kind.parentRel, kind.parentType, &parent)) return *bad;
    if (kind.parentExists && !kind.parentExists(parent))
      return RelationshipMissing(kind.parentRel, kind.parentType, parent);
    StoreStandIn::AscMediaAsset a;
    a.id = impl.NewId("a5a5a5a5");
    a.type = type;
    a.parentId = parent;
    a.fileName = attrs["fileName"].get<std::string>();
    a.fileSize = attrs["fileSize"].get<int64_t>();
    a.state = "AWAITING_UPLOAD";
    if (kind.take)
      if (auto bad = kind.take(attrs, a)) return *bad;
    MediaUpload up;
    int64_t part = std::max<int64_t>(1, impl.uploadPartSize);
    for (int64_t off = 0; off < a.fileSize; off += part) up.ops.push_back({off, std::min(part, a.fileSize - off), false});
    up.headers.emplace_back("Content-Type", "application/octet-stream");
    for (const auto& h : impl.uploadHeaders) up.headers.push_back(h);
    up.processing = impl.mediaProcessing;
    impl.mediaUploads[a.id] = std::move(up);
    impl.mediaAssets.push_back(a);
    if (kind.added) kind.added(a);
    return call.One(201, MediaRes(a, kind));
  }

  if (s.size() != 3) return std::nullopt;
  const std::string& id = s[2];
  auto* a = FindMedia(id);
  if (a == nullptr || a->type != type) {
    if (m == "GET" || m == "PATCH" || m == "DELETE") return NotFound(type, id);
    return std::nullopt;
  }
  auto& up = impl.mediaUploads[id];

  if (m == "GET") {
    if (auto bad = call.Check({}, {})) return *bad;
    AdvancePoll(*a, up.polls, up.processing);
    return call.One(200, MediaRes(*a, kind));
  }
  if (m == "PATCH") {
    if (auto bad = call.Check({}, {})) return *bad;
    OJson data;
    if (auto bad = ReadData(req, type, id, &data)) return *bad;
    std::set<std::string> allowed = kind.patchAttributes;
    allowed.insert({"uploaded", "sourceFileChecksum"});
    if (auto bad = UnknownAttributes(data, type, allowed)) return *bad;
    OJson attrs = data.contains("attributes") ? data["attributes"] : OJson::object();
    if (kind.take && !kind.patchAttributes.empty()) {
      OJson own = OJson::object();
      for (const auto& name : kind.patchAttributes)
        if (attrs.contains(name)) own[name] = attrs[name];
      if (!own.empty())
        if (auto bad = kind.take(own, *a)) return *bad;
    }
    if (attrs.contains("uploaded")) {
      if (!attrs["uploaded"].is_boolean())
        return EntityError("ENTITY_ERROR.ATTRIBUTE.TYPE", "An attribute value has an invalid type.",
                           "'uploaded' must be a boolean");
      if (attrs["uploaded"].get<bool>() && !a->uploaded) {
        if (!attrs.contains("sourceFileChecksum") || !attrs["sourceFileChecksum"].is_string())
          return EntityError("ENTITY_ERROR.ATTRIBUTE.REQUIRED", "The provided entity is missing a required attribute",
                             "You must provide a value for the attribute 'sourceFileChecksum' with this request");
        for (const auto& op : up.ops)
          if (!op.received)
            return EntityError("ENTITY_ERROR.ATTRIBUTE.INVALID", "An attribute value is invalid.",
                               "The upload operation at offset " + std::to_string(op.offset) + " was not uploaded");
        std::string want = base::HexEncode(base::Md5(up.bytes));
        std::string got = attrs["sourceFileChecksum"].get<std::string>();
        if (got != want)
          return EntityError("ENTITY_ERROR.ATTRIBUTE.INVALID", "An attribute value is invalid.",
                             "The sourceFileChecksum '" + got + "' does not match the uploaded file ('" + want + "')");
        a->uploaded = true;
        a->sourceFileChecksum = got;
        EndAt(*a, up.processing);
      }
    }
    return call.One(200, MediaRes(*a, kind));
  }
  if (m == "DELETE") {
    if (auto bad = call.Check({}, {})) return *bad;
    StoreStandIn::AscMediaAsset gone = *a;
    impl.mediaAssets.erase(std::find_if(impl.mediaAssets.begin(), impl.mediaAssets.end(),
                                        [&](const auto& x) { return x.id == id; }));
    impl.mediaUploads.erase(id);
    impl.deletedMedia.push_back(id);
    if (kind.removed) kind.removed(gone);
    return Reply(204);
  }
  return std::nullopt;
}

// ---- upload parts ----

StandIn::Reply StoreStandIn::Impl::UploadPart(const StandIn::Request& req) {
  auto segs = PathSegments(req.path, "/upload-parts");
  std::string why;
  {
    std::lock_guard lock(mu);
    if (!segs || segs->size() != 2) return Reply(404, "no such upload");
    const std::string& id = (*segs)[0];
    auto index = base::ParseInt((*segs)[1]);
    auto* a = FindMedia(id);
    auto up = mediaUploads.find(id);
    if (a == nullptr || up == mediaUploads.end() || !index || *index < 0 ||
        static_cast<size_t>(*index) >= up->second.ops.size())
      return Reply(404, "no such upload");
    auto& op = up->second.ops[static_cast<size_t>(*index)];
    if (!req.Header("Authorization").empty()) {
      why = "upload part " + (*segs)[1] + " of " + id + " carried an Authorization header";
    } else if (req.method != "PUT") {
      why = "upload part " + (*segs)[1] + " of " + id + " came as " + req.method + ", not PUT";
    } else if (a->uploaded) {
      why = "upload part " + (*segs)[1] + " of " + id + " came after the commit";
    } else if (static_cast<int64_t>(req.body.size()) != op.length) {
      why = "upload part " + (*segs)[1] + " of " + id + " has " + std::to_string(req.body.size()) + " bytes, not " +
            std::to_string(op.length);
    } else {
      for (const auto& [name, value] : up->second.headers)
        if (req.Header(name) != value) {
          why = "upload part " + (*segs)[1] + " of " + id + " lacks the header " + name + ": " + value;
          break;
        }
    }
    if (why.empty()) {
      auto& bytes = up->second.bytes;
      if (bytes.size() != static_cast<size_t>(a->fileSize)) bytes.assign(static_cast<size_t>(a->fileSize), '\0');
      bytes.replace(static_cast<size_t>(op.offset), static_cast<size_t>(op.length), req.body);
      op.received = true;
      HeaderList headers = req.headers;
      uploadParts.push_back({id, static_cast<int>(*index), req.method, op.offset, op.length, std::move(headers)});
      return Reply(200);
    }
  }
  Refuse(why);
  return Reply(400, "<Error><Code>InvalidRequest</Code><Message>" + why + "</Message></Error>",
               {{"Content-Type", "application/xml"}});
}

// ---- screenshots, screenshot sets, App Review attachments ----

StoreStandIn::Impl::MediaKind StoreStandIn::Impl::ScreenshotKind() {
  Impl& impl = *this;
  MediaKind k;
  k.collection = "appScreenshots";
  k.parentRel = "appScreenshotSet";
  k.parentType = "appScreenshotSets";
  k.parentExists = [&impl](const std::string& id) { return FindById(impl.screenshotSets, id) != nullptr; };
  k.render = [](const StoreStandIn::AscMediaAsset& a, Res& r) {
    r.attrs["imageAsset"] = a.width > 0 ? OJson{{"templateUrl", a.templateUrl}, {"width", a.width}, {"height", a.height}}
                                        : OJson(nullptr);
  };
  k.added = [&impl](const StoreStandIn::AscMediaAsset& a) {
    if (auto* set = FindById(impl.screenshotSets, a.parentId)) set->screenshotIds.push_back(a.id);
  };
  k.removed = [&impl](const StoreStandIn::AscMediaAsset& a) {
    if (auto* set = FindById(impl.screenshotSets, a.parentId))
      set->screenshotIds.erase(std::remove(set->screenshotIds.begin(), set->screenshotIds.end(), a.id),
                               set->screenshotIds.end());
  };
  return k;
}

StoreStandIn::Impl::MediaKind StoreStandIn::Impl::AttachmentKind() {
  Impl& impl = *this;
  MediaKind k;
  k.collection = "appStoreReviewAttachments";
  k.parentRel = "appStoreReviewDetail";
  k.parentType = "appStoreReviewDetails";
  k.parentExists = [&impl](const std::string& id) { return FindById(impl.reviewDetailsOfVersions, id) != nullptr; };
  return k;
}

namespace {

Res SetRes(const StoreStandIn::AscScreenshotSet& set) {
  Res r("appScreenshotSets", set.id);
  r.attrs["screenshotDisplayType"] = set.displayType;
  OJson ids = OJson::array();
  for (const auto& id : set.screenshotIds) ids.push_back(Ref("appScreenshots", id));
  r.rels.push_back({"appStoreVersionLocalization", Ref("appStoreVersionLocalizations", set.localizationId)});
  r.rels.push_back({"appScreenshots", std::move(ids)});
  return r;
}

}  // namespace

std::optional<StandIn::Reply> StoreStandIn::Impl::AsMedia(const StandIn::Request& req,
                                                          const std::vector<std::string>& s, const Call& call) {
  const std::string& m = req.method;
  MediaKind shots = ScreenshotKind();
  if (auto r = MediaRoutes(req, s, call, shots)) return r;
  if (auto r = MediaRoutes(req, s, call, AttachmentKind())) return r;

  // GET /v1/appStoreVersionLocalizations/<id>/appScreenshotSets
  if (m == "GET" && s.size() == 4 && s[1] == "appStoreVersionLocalizations" && s[3] == "appScreenshotSets") {
    if (auto bad = call.Check({"include", "limit", "limit[appScreenshots]", "filter[screenshotDisplayType]"},
                              {"appScreenshots", "appStoreVersionLocalization"}))
      return *bad;
    if (FindById(localizations, s[2]) == nullptr) return NotFound("appStoreVersionLocalizations", s[2]);
    size_t shot_limit = 10;
    if (call.Has("limit[appScreenshots]")) {
      auto n = base::ParseInt(call.Param("limit[appScreenshots]"));
      if (!n || *n < 1 || *n > 10)
        return ParamError("PARAMETER_ERROR.INVALID",
                          "'" + call.Param("limit[appScreenshots]") + "' is not a valid value for 'limit[appScreenshots]'");
      shot_limit = static_cast<size_t>(*n);
    }
    auto types = call.Filter("screenshotDisplayType");
    std::vector<Res> all;
    for (const auto& set : screenshotSets)
      if (set.localizationId == s[2] && Call::Matches(types, set.displayType)) {
        Res r = SetRes(set);
        auto& rel = r.rels.back();
        if (set.screenshotIds.size() > shot_limit) {
          OJson cut = OJson::array();
          for (size_t i = 0; i < shot_limit; i++) cut.push_back(rel.data[i]);
          rel.meta = {{"paging", {{"total", set.screenshotIds.size()}, {"limit", shot_limit}}}};
          rel.data = std::move(cut);
        }
        all.push_back(std::move(r));
      }
    bool with_shots = call.Includes().count("appScreenshots") != 0;
    return call.List(all, [&](const Res& set_res) {
      std::vector<Res> out;
      if (!with_shots) return out;
      for (const auto& ref : set_res.rels.back().data)
        if (auto* a = FindMedia(ref["id"].get<std::string>())) out.push_back(MediaRes(*a, shots));
      return out;
    });
  }

  // POST /v1/appScreenshotSets
  if (m == "POST" && s.size() == 2 && s[1] == "appScreenshotSets") {
    if (auto bad = call.Check({}, {})) return *bad;
    OJson data;
    if (auto bad = ReadData(req, "appScreenshotSets", "", &data)) return *bad;
    if (auto bad = UnknownAttributes(data, "appScreenshotSets", {"screenshotDisplayType"})) return *bad;
    if (!data.contains("attributes") || !data["attributes"].contains("screenshotDisplayType") ||
        !data["attributes"]["screenshotDisplayType"].is_string())
      return EntityError("ENTITY_ERROR.ATTRIBUTE.REQUIRED", "The provided entity is missing a required attribute",
                         "You must provide a value for the attribute 'screenshotDisplayType' with this request");
    std::string loc;
    if (auto bad = RelId(data, "appStoreVersionLocalization", "appStoreVersionLocalizations", &loc)) return *bad;
    if (FindById(localizations, loc) == nullptr)
      return RelationshipMissing("appStoreVersionLocalization", "appStoreVersionLocalizations", loc);
    std::string display = data["attributes"]["screenshotDisplayType"].get<std::string>();
    for (const auto& set : screenshotSets)
      if (set.localizationId == loc && set.displayType == display)
        return EntityError("ENTITY_ERROR.RELATIONSHIP.INVALID", "The provided entity includes a relationship with an invalid value",
                           "The localization already has a screenshot set of type " + display);
    AscScreenshotSet set{NewId("5e75e75e"), loc, display, {}};
    screenshotSets.push_back(set);
    return call.One(201, SetRes(set));
  }

  if (s.size() >= 3 && s[1] == "appScreenshotSets") {
    auto* set = FindById(screenshotSets, s[2]);
    // GET /v1/appScreenshotSets/<id>/appScreenshots
    if (m == "GET" && s.size() == 4 && s[3] == "appScreenshots") {
      if (auto bad = call.Check({"limit"}, {})) return *bad;
      if (set == nullptr) return NotFound("appScreenshotSets", s[2]);
      std::vector<Res> all;
      for (const auto& id : set->screenshotIds)
        if (auto* a = FindMedia(id)) all.push_back(MediaRes(*a, shots));
      return call.List(all, nullptr);
    }
    // PATCH /v1/appScreenshotSets/<id>/relationships/appScreenshots: the new order
    if (m == "PATCH" && s.size() == 5 && s[3] == "relationships" && s[4] == "appScreenshots") {
      if (auto bad = call.Check({}, {})) return *bad;
      if (set == nullptr) return NotFound("appScreenshotSets", s[2]);
      OJson body;
      if (auto bad = ReadJSONBody(req, &body)) return *bad;
      std::vector<std::string> ids;
      if (!body.contains("data") || !(body["data"].is_array() || body["data"].is_null()))
        return EntityError("ENTITY_ERROR", "The provided entity is missing a required field",
                           "You must provide a value for the field (data) with this request");
      if (body["data"].is_array())
        for (const auto& l : body["data"]) {
          if (!l.is_object() || l.value("type", OJson()) != "appScreenshots" || !l.contains("id") || !l["id"].is_string())
            return EntityError("ENTITY_ERROR.TYPE_MISMATCH", "The provided entity includes an invalid type",
                               "Every linkage must be of type 'appScreenshots'");
          ids.push_back(l["id"].get<std::string>());
        }
      auto sorted_have = set->screenshotIds, sorted_got = ids;
      std::sort(sorted_have.begin(), sorted_have.end());
      std::sort(sorted_got.begin(), sorted_got.end());
      if (sorted_have != sorted_got)
        return EntityError("ENTITY_ERROR.RELATIONSHIP.INVALID",
                           "The provided entity includes a relationship with an invalid value",
                           "The order must name every screenshot of the set exactly once");
      set->screenshotIds = ids;
      return Reply(204);
    }
  }

  // GET /v1/appStoreReviewDetails/<id>/appStoreReviewAttachments
  if (m == "GET" && s.size() == 4 && s[1] == "appStoreReviewDetails" && s[3] == "appStoreReviewAttachments") {
    if (auto bad = call.Check({"limit"}, {})) return *bad;
    if (FindById(reviewDetailsOfVersions, s[2]) == nullptr) return NotFound("appStoreReviewDetails", s[2]);
    MediaKind k = AttachmentKind();
    std::vector<Res> all;
    for (const auto& a : mediaAssets)
      if (a.type == k.collection && a.parentId == s[2]) all.push_back(MediaRes(a, k));
    return call.List(all, nullptr);
  }
  return std::nullopt;
}

// ---- seeding and read-back ----

void StoreStandIn::SetMediaProcessing(AscMediaProcessing processing) {
  std::lock_guard lock(impl_->mu);
  impl_->mediaProcessing = std::move(processing);
}

void StoreStandIn::SetUploadParts(int64_t part_size, HeaderList extra_headers) {
  std::lock_guard lock(impl_->mu);
  impl_->uploadPartSize = part_size;
  impl_->uploadHeaders = std::move(extra_headers);
}

std::string StoreStandIn::AddScreenshotSet(AscScreenshotSet set) {
  std::lock_guard lock(impl_->mu);
  if (set.id.empty()) set.id = impl_->NewId("5e75e75e");
  impl_->screenshotSets.push_back(set);
  return set.id;
}

std::string StoreStandIn::AddMediaAsset(AscMediaAsset asset) {
  std::lock_guard lock(impl_->mu);
  if (asset.id.empty()) asset.id = impl_->NewId("a5a5a5a5");
  asset.uploaded = true;
  if (asset.type == "appScreenshots")
    if (auto* set = FindById(impl_->screenshotSets, asset.parentId)) set->screenshotIds.push_back(asset.id);
  impl_->mediaAssets.push_back(asset);
  return asset.id;
}

bool StoreStandIn::EditMediaAsset(const std::string& id, const std::function<void(AscMediaAsset&)>& edit) {
  std::lock_guard lock(impl_->mu);
  auto* a = impl_->FindMedia(id);
  if (a == nullptr) return false;
  edit(*a);
  return true;
}

std::vector<StoreStandIn::AscMediaAsset> StoreStandIn::MediaAssets() const {
  std::lock_guard lock(impl_->mu);
  return impl_->mediaAssets;
}

std::optional<StoreStandIn::AscMediaAsset> StoreStandIn::MediaAsset(const std::string& id) const {
  std::lock_guard lock(impl_->mu);
  for (const auto& a : impl_->mediaAssets)
    if (a.id == id) return a;
  return std::nullopt;
}

std::vector<StoreStandIn::AscScreenshotSet> StoreStandIn::ScreenshotSets() const {
  std::lock_guard lock(impl_->mu);
  return impl_->screenshotSets;
}

std::vector<StoreStandIn::AscUploadPart> StoreStandIn::UploadParts() const {
  std::lock_guard lock(impl_->mu);
  return impl_->uploadParts;
}

std::string StoreStandIn::UploadedBytes(const std::string& asset_id) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->mediaUploads.find(asset_id);
  return it == impl_->mediaUploads.end() ? "" : it->second.bytes;
}

std::vector<std::string> StoreStandIn::DeletedMediaAssets() const {
  std::lock_guard lock(impl_->mu);
  return impl_->deletedMedia;
}

}  // namespace quenlor::testsupport
