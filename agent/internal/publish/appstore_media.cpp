// Uploads in pieces, the upload sequence to App Store Connect, screenshots and App Review attachments.
#include "agent/internal/publish/appstore.h"

namespace quenlor::publish {

namespace {
base::Error notYet() { return base::Error("not built yet"); }
}  // namespace

base::Result<std::string> takePiece(State&, const v1::AppStoreScreenshotUpload&, int64_t) { return base::Fail(notYet()); }
void dropPieces(State&) {}
MediaSource MediaSource::Bytes(std::string_view) { return {}; }
base::Result<MediaSource> MediaSource::File(const std::string&) { return base::Fail(notYet()); }
base::Result<std::string> sendParts(const State&, const std::vector<AscUploadOp>&, const MediaSource&) {
  return base::Fail(notYet());
}
std::string AscMediaState::text() const { return {}; }
base::Result<std::string> uploadAsset(const AsRecord&, const AssetKind&, const std::string&, const std::string&,
                                      const MediaSource&, const nlohmann::json&) {
  return base::Fail(notYet());
}
std::pair<AssetOutcome, AscMediaState> pollAsset(const AsRecord&, const AssetKind&, const std::string&,
                                                 const std::function<AscMediaState(const JaRes&)>&) {
  return {AssetOutcome::StillProcessing, {}};
}
v1::AppStoreScreenshot screenshotFrom(const std::string& id, const JaRes&) {
  v1::AppStoreScreenshot s;
  s.set_id(id);
  return s;
}
base::Result<std::string> AsRecord::uploadScreenshot(const std::string&, std::string_view) { return base::Fail(notYet()); }
base::Result<std::string> AsRecord::deleteScreenshot(const std::string&) { return base::Fail(notYet()); }
base::Result<std::string> AsRecord::orderScreenshots(const v1::AppStoreScreenshotOrder&) { return base::Fail(notYet()); }
base::Result<std::string> AsRecord::uploadAttachment(const std::string&, const std::string&) { return base::Fail(notYet()); }
base::Result<std::string> AsRecord::deleteAttachment(const std::string&) { return base::Fail(notYet()); }
std::vector<v1::AppStoreAttachment> AsRecord::loadAttachments() const { return {}; }

}  // namespace quenlor::publish
