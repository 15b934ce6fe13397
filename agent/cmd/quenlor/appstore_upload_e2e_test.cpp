// App Store uploads through the running agent: a screenshot and an app
// preview sent in pieces over the control channel reach the stores'
// stand-in in Apple's parts, committed with the MD5 of what the parts
// assembled.
#include <gtest/gtest.h>

#include <string>

#include "agent/cmd/quenlor/appstore_e2e_fixture.h"
#include "pkg/base/digest.h"
#include "pkg/base/file.h"
#include "pkg/base/hex.h"
#include "pkg/base/process.h"

namespace quenlor::cmd {
namespace {

class AppStoreUploadE2E : public AppStoreE2E {
 protected:
  /// Sends the file in n pieces as the operation ("screenshot" or
  /// "preview"); the last answer.
  v1::PublishAppStoreResult Send(const std::string& op, const std::string& id, const std::string& name,
                                 const std::string& bytes, size_t n) {
    const size_t piece = bytes.size() / n + 1;
    v1::PublishAppStoreResult last;
    for (size_t at = 0, i = 0; at < bytes.size(); at += piece, i++) {
      v1::PublishAppStore req;
      auto* u = op == "preview" ? req.mutable_upload_preview() : req.mutable_upload_screenshot();
      u->set_upload_id(id);
      u->set_chunk(bytes.substr(at, piece));
      u->set_last(at + piece >= bytes.size());
      u->set_file_name(u->last() ? name : "");
      last = AppStore(req);
      if (!u->last()) {
        EXPECT_TRUE(last.app_exists());
        EXPECT_EQ(last.upload_received(), id) << "piece " << i;
      }
    }
    return last;
  }

  void SetUp() override {
    AppStoreE2E::SetUp();
    stores_.AddVersion({.id = "quill-ver", .appId = appID_, .versionString = "2.0",
                        .createdDate = "2026-05-01T00:00:00Z"});
    // Apple hands out small parts here so that the screenshot takes several.
    stores_.SetUploadParts(4 * 1024);
    stores_.SetMediaProcessing({.pollsBeforeEnd = 0, .width = 1320, .height = 2868});
  }
};

TEST_F(AppStoreUploadE2E, AScreenshotInPiecesReachesAppleInPartsWithItsChecksum) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::string path = tmp_.Join("front.png");
  testsupport::WritePNG(path, 1320, 2868, 6);
  const std::string png = *base::ReadFile(path);
  ASSERT_GT(png.size(), 3u * 4 * 1024) << "the picture must need several parts";

  // Pieces of the publish tool's size would carry it whole: smaller ones here.
  auto last = Send("screenshot", "e2e-shot", "front.png", png, 4);
  ASSERT_EQ(last.error(), "");
  EXPECT_EQ(last.detail(), "Screenshot added.");
  ASSERT_EQ(last.screenshots_size(), 1);
  EXPECT_EQ(last.screenshots(0).display_type(), "APP_IPHONE_67");
  ASSERT_EQ(last.screenshots(0).shots_size(), 1);
  const auto& shot = last.screenshots(0).shots(0);
  EXPECT_EQ(shot.file_name(), "front.png");
  EXPECT_EQ(shot.state(), "COMPLETE");
  EXPECT_EQ(shot.width(), 1320);

  auto asset = stores_.MediaAsset(shot.id());
  ASSERT_TRUE(asset.has_value());
  EXPECT_TRUE(asset->uploaded);
  EXPECT_EQ(asset->sourceFileChecksum, base::HexEncode(base::Md5(png)));
  EXPECT_EQ(stores_.UploadedBytes(shot.id()), png);
  const auto parts = stores_.UploadParts();
  EXPECT_EQ(parts.size(), (png.size() + 4 * 1024 - 1) / (4 * 1024));
  for (const auto& r : stores_.Server().RequestsTo("*", "/upload-parts/*")) EXPECT_EQ(r.Header("Authorization"), "");
}

TEST_F(AppStoreUploadE2E, AnAppPreviewInPiecesReachesAppleInPartsWithItsChecksum) {
  ASSERT_NO_FATAL_FAILURE(Start());
  // An iPhone 5.5-inch recording Apple takes as it is (no conversion).
  const std::string path = tmp_.Join("demo.mp4");
  base::Command c;
  c.program = "ffmpeg";
  c.args = {"-nostdin", "-y", "-v", "error", "-f", "lavfi", "-i", "color=c=0x336699:s=1080x1920:r=1:d=20",
            "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=8000:duration=20", "-t", "20",
            "-c:v", "libx264", "-preset", "ultrafast", "-threads", "1", "-b:v", "20k", "-c:a", "aac", "-b:a", "16k",
            "-f", "mp4", path};
  auto made = base::RunCapture(c, std::chrono::seconds(60));
  ASSERT_TRUE(made && made->status.ok()) << (made ? made->err : made.error().message());
  const std::string video = *base::ReadFile(path);
  ASSERT_GT(video.size(), 3u * 4 * 1024);

  auto last = Send("preview", "e2e-preview", "demo.mp4", video, 3);
  ASSERT_EQ(last.error(), "");
  EXPECT_EQ(last.detail(), "Video added.");
  std::string id;
  for (const auto& a : stores_.MediaAssets())
    if (a.type == "appPreviews") id = a.id;
  ASSERT_FALSE(id.empty());
  auto asset = stores_.MediaAsset(id);
  ASSERT_TRUE(asset.has_value());
  EXPECT_TRUE(asset->uploaded);
  EXPECT_EQ(asset->fileName, "demo.mp4");
  EXPECT_EQ(asset->mimeType, "video/mp4");
  EXPECT_EQ(asset->sourceFileChecksum, base::HexEncode(base::Md5(video)));
  EXPECT_EQ(stores_.UploadedBytes(id), video);
  bool listed = false;
  for (const auto& set : last.previews())
    for (const auto& p : set.previews()) listed = listed || p.id() == id;
  EXPECT_TRUE(listed);
}

}  // namespace
}  // namespace quenlor::cmd
