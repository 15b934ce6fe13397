// The App Store request: its entry and the order in which a request is served.
#include "agent/internal/publish/appstore.h"

#include <filesystem>
#include <system_error>

#include "pkg/base/file.h"
#include "pkg/base/utf8.h"

namespace quenlor::publish {

namespace {

using Op = v1::PublishAppStore::OpCase;

/// How long the web step's two reads may take together.
constexpr std::chrono::seconds kWebReads{60};

/// Removes the assembled upload file on every way out of the request.
class FileGuard {
 public:
  FileGuard() = default;
  FileGuard(const FileGuard&) = delete;
  FileGuard& operator=(const FileGuard&) = delete;
  ~FileGuard() {
    if (path_.empty()) return;
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }
  void hold(std::string path) { path_ = std::move(path); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

/// Operations answered on the bare record, without a load.
bool standsAlone(const v1::PublishAppStore& req) {
  switch (req.op_case()) {
    case Op::kListPricePoints:
      return req.list_price_points();
    case Op::kListTerritories:
      return req.list_territories();
    case Op::kListReviews:
    case Op::kReplyReview:
    case Op::kDeleteReplyId:
      return true;
    default:
      return false;
  }
}

}  // namespace

Reply AsRecord::req(std::string_view method, std::string_view path_query, const nlohmann::json* body,
                    nlohmann::json* out) const {
  return ascReq(s, token, method, path_query, body, out);
}

base::Status AsRecord::needVersion() const {
  if (!version) return base::Fail(InvalidArg("Start a new version first."));
  return base::Ok();
}

base::Status AsRecord::needEditable() const {
  if (auto st = needVersion(); !st) return st;
  if (!version->editable())
    return base::Fail(InvalidArg("Version " + version->version_string() +
                                 " is with App Review. Cancel the submission to change it."));
  return base::Ok();
}

std::optional<AsUpload> uploadOf(const v1::PublishAppStore& req) {
  switch (req.op_case()) {
    case Op::kUploadScreenshot:
      return AsUpload{&req.upload_screenshot(), kScreenshotLimit};
    case Op::kUploadPreview:
      return AsUpload{&req.upload_preview(), kPreviewLimit};
    case Op::kUploadAttachment:
      return AsUpload{&req.upload_attachment(), kAttachmentLimit};
    default:
      return std::nullopt;
  }
}

namespace {

/// Runs the request's operation on the loaded record: its message, or the
/// failure.
base::Result<std::string> runOp(AsRecord& rec, const v1::PublishAppStore& req, const std::string& file,
                                const std::string& shot_bytes, State& s) {
  switch (req.op_case()) {
    case Op::kCreateVersion:
      return rec.createVersion(req.create_version());
    case Op::kSetVersion:
      return rec.setVersion(req.set_version());
    case Op::kSetBuildId:
      return rec.setBuild(req.set_build_id());
    case Op::kSetListing:
      return rec.setListing(req.set_listing());
    case Op::kSetReviewInfo:
      return rec.setReviewInfo(req.set_review_info());
    case Op::kSetAgeRating:
      return rec.setAgeRating(req.set_age_rating());
    case Op::kSetCategories:
      return rec.setCategories(req.set_categories());
    case Op::kSetPrice:
      return rec.setPrice(req.set_price());
    case Op::kSubmit:
      return rec.submit();
    case Op::kCancelSubmission:
      return rec.cancelSubmission();
    case Op::kReleaseNow:
      return rec.releaseNow();
    case Op::kPhasedAction:
      return rec.phasedAction(req.phased_action());
    case Op::kSetEncryption:
      return rec.setEncryption(req.set_encryption());
    case Op::kUploadScreenshot:
      return rec.uploadScreenshot(req.upload_screenshot().file_name(), shot_bytes);
    case Op::kDeleteScreenshotId:
      return rec.deleteScreenshot(req.delete_screenshot_id());
    case Op::kOrderScreenshots:
      return rec.orderScreenshots(req.order_screenshots());
    case Op::kAddLocale:
      return rec.addLocale(req.add_locale());
    case Op::kSetPrivacy: {
      const std::string app_id = rec.appID;
      const v1::AppStorePrivacy& want = req.set_privacy();
      return withWeb(s, [&](std::chrono::steady_clock::time_point deadline, appleid::Client& c) {
        return setPrivacy(deadline, c, app_id, want);
      });
    }
    case Op::kUploadPreview:
      return rec.uploadPreview(req.upload_preview().file_name(), file);
    case Op::kDeletePreviewId:
      return rec.deletePreview(req.delete_preview_id());
    case Op::kSetCountries:
      return rec.setCountries(req.set_countries());
    case Op::kSetPreOrder:
      return rec.setPreOrder(req.set_pre_order());
    case Op::kSetLicense:
      return rec.setLicense(req.set_license());
    case Op::kSetAccessibility:
      return rec.setAccessibility(req.set_accessibility());
    case Op::kUploadAttachment:
      return rec.uploadAttachment(req.upload_attachment().file_name(), file);
    case Op::kDeleteAttachmentId:
      return rec.deleteAttachment(req.delete_attachment_id());
    default:
      // load_web, and list_price_points or list_territories set to false:
      // the first load only.
      return std::string();
  }
}

/// The error of the answer, kept when one is there already.
void failOnce(v1::PublishAppStoreResult& r, const std::string& text) {
  if (r.error().empty()) r.set_error(text);
}

}  // namespace

v1::PublishAppStoreResult Manager::AppStore(const v1::PublishAppStore& in) {
  State& s = *s_;
  v1::PublishAppStoreResult r;

  // 1. The app's bundle id.
  const std::string bundle(base::TrimSpaceRunes(in.bundle_id()));
  if (bundle.empty()) {
    r.set_error("Enter the app\u2019s ID first.");
    return r;
  }
  // 2-3. The stored key (read under the Manager's read lock) and a token.
  auto token = storedAppleToken(s);
  if (!token) {
    r.set_error(token.error().message());
    return r;
  }

  // 4-5. Uploads in pieces, and the app. The first piece of an upload looks
  // the app up before anything is kept, and an app App Store Connect does
  // not know keeps nothing, at any piece. A look-up that fails answers its
  // error but keeps the piece, and the next piece looks again; pieces after
  // a look-up that found the app are only taken.
  FileGuard file;
  std::string shot;
  std::optional<AscApp> app;
  bool looked = false;
  auto lookUp = [&]() -> bool {
    looked = true;
    auto found = ascFindApp(s, *token, bundle);
    if (!found) {
      r.set_error(plainTestFlightError(found.error()));
      return false;
    }
    app = std::move(*found);
    return true;
  };
  if (auto up = uploadOf(in)) {
    const std::string& id = up->msg->upload_id();
    bool checked = true;
    if (pieceApp(s, id) != PieceApp::kChecked) {
      if (!lookUp()) {
        // Nothing follows a last piece (or one without an id) to look again.
        if (up->msg->last() || id.empty()) {
          dropPiece(s, id);
          return r;
        }
        checked = false;
      } else if (!app) {
        dropPiece(s, id);  // no such app: nothing of the upload is kept
        return r;
      }
    }
    auto taken = takePiece(s, *up->msg, up->limit, checked);
    if (!taken) {
      r.set_error(plainTestFlightError(taken.error()));
      return r;
    }
    if (taken->empty()) {
      r.set_upload_received(id);
      if (checked) r.set_app_exists(true);  // else the look-up's error stands
      return r;
    }
    file.hold(std::move(*taken));
    if (in.op_case() == Op::kUploadScreenshot) {
      auto bytes = base::ReadFile(file.path(), static_cast<size_t>(kScreenshotLimit));
      if (!bytes) {
        r.set_error(plainTestFlightError(bytes.error()));
        return r;
      }
      shot = std::move(*bytes);
    }
  }
  if (!looked && !lookUp()) return r;
  if (!app) return r;  // App Store Connect does not know the bundle id
  r.set_app_exists(true);
  r.set_app_id(app->id);

  // 6. The operation's record.
  const std::string want(base::TrimSpaceRunes(in.locale()));
  auto record = [&](const std::string& loc) {
    AsRecord rec(s);
    rec.token = *token;
    rec.appID = app->id;
    rec.want = loc;
    return rec;
  };

  // 7. Operations whose answers stand alone: no load, no reload, no web step.
  if (standsAlone(in)) {
    AsRecord rec = record(want);
    if (in.op_case() == Op::kListPricePoints) {
      auto points = rec.pricePoints();
      if (!points) {
        r.set_error(plainTestFlightError(points.error()));
      } else {
        for (auto& p : *points) *r.add_price_points() = std::move(p);
      }
    } else if (in.op_case() == Op::kListTerritories) {
      v1::AppStorePrice throwaway;
      (void)rec.loadPrice(throwaway);
      auto list = rec.listTerritories();
      if (!list) {
        r.set_error(plainTestFlightError(list.error()));
      } else {
        for (auto& t : *list) *r.add_territories() = std::move(t);
      }
    } else {
      rec.reviewsOp(in, r);
    }
    return r;
  }

  // 8. Any other operation: a first load for the ids, then the operation.
  std::string shown = want;
  if (in.op_case() != Op::OP_NOT_SET) {
    AsRecord rec = record(want);
    v1::PublishAppStoreResult first;
    if (auto st = rec.load(first); !st) {
      r.set_error(plainTestFlightError(st.error()));
      return r;
    }
    auto done = runOp(rec, in, file.path(), shot, s);
    if (!done) {
      r.set_error(plainTestFlightError(done.error()));
    } else {
      r.set_detail(*done);
      if (in.op_case() == Op::kSubmit) watchApple(s, bundle, app->name);
      if (in.op_case() == Op::kAddLocale) shown = std::string(base::TrimSpaceRunes(in.add_locale()));
    }
  }

  // 9. The answer's load.
  {
    AsRecord rec = record(shown);
    if (auto st = rec.load(r); !st) failOnce(r, plainTestFlightError(st.error()));
  }

  // 10. The web step: App Privacy and App Review messages for the signed-in
  // Apple ID.
  if (auto lease = webClient(s)) {
    r.set_web_signed_in(true);
    bool read = (in.op_case() == Op::kLoadWeb && in.load_web()) || in.op_case() == Op::kSetPrivacy;
    if (read) {
      auto deadline = std::chrono::steady_clock::now() + kWebReads;
      auto privacy = loadPrivacy(deadline, *lease->client, app->id);
      if (!privacy) {
        failOnce(r, "Couldn\u2019t read App Privacy: " + plainTestFlightError(privacy.error()));
      } else {
        *r.mutable_privacy() = std::move(*privacy);
      }
      const std::string version_id =
          r.has_version() ? r.version().id() : (r.has_live() ? r.live().id() : std::string());
      if (!version_id.empty()) {
        if (auto msgs = loadReviewMessages(deadline, *lease->client, version_id))
          for (auto& m : *msgs) *r.add_review_messages() = std::move(m);
      }
    }
  }

  // 11. The assembled file goes with the guard.
  return r;
}

}  // namespace quenlor::publish
