#include <gtest/gtest.h>
#include <jpeglib.h>
#include <stdio.h>
#include <stdlib.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <limits>
#include <mutex>
#include <thread>

#include "agent/internal/publish/as_fixture.h"
#include "pkg/base/digest.h"
#include "pkg/base/file.h"
#include "pkg/base/hex.h"

namespace quenlor::publish::astest {
namespace {

using namespace std::chrono_literals;
using testsupport::StandIn;
using testsupport::WaitUntil;

std::string md5Hex(std::string_view data) { return base::HexEncode(base::Md5(data)); }

/// Bytes that differ at every offset, so a part sent from the wrong place shows.
std::string pattern(size_t n, uint32_t seed = 1) {
  std::string out(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (auto& c : out) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 16);
  }
  return out;
}

/// A grey JPEG of the size: baseline, or progressive, with an EXIF-like
/// APP1 segment before the frame when asked.
std::string jpegBytes(int width, int height, bool progressive = false, bool app1 = false) {
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* mem = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &mem, &size);
  c.image_width = static_cast<JDIMENSION>(width);
  c.image_height = static_cast<JDIMENSION>(height);
  c.input_components = 1;
  c.in_color_space = JCS_GRAYSCALE;
  jpeg_set_defaults(&c);
  if (progressive) jpeg_simple_progression(&c);
  jpeg_start_compress(&c, TRUE);
  if (app1) {
    const std::string exif = "Exif\0\0" + std::string(300, '\xff');  // fill-like bytes inside a segment
    jpeg_write_marker(&c, JPEG_APP0 + 1, reinterpret_cast<const JOCTET*>(exif.data()),
                      static_cast<unsigned>(exif.size()));
  }
  std::vector<unsigned char> row(static_cast<size_t>(width), 128);
  while (c.next_scanline < c.image_height) {
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&c, &r, 1);
  }
  jpeg_finish_compress(&c);
  std::string out(reinterpret_cast<char*>(mem), size);
  jpeg_destroy_compress(&c);
  free(mem);
  return out;
}

class MediaTest : public AsTest {
 protected:
  MediaTest() {
    // Pieces go to the system's temporary folder: this test's own.
    const char* old = getenv("TMPDIR");
    if (old != nullptr) oldTmp = old;
    setenv("TMPDIR", tmp.path().c_str(), 1);
  }
  ~MediaTest() override {
    m.reset();
    if (oldTmp)
      setenv("TMPDIR", oldTmp->c_str(), 1);
    else
      unsetenv("TMPDIR");
  }

  /// The upload files in the temporary folder.
  size_t tempFiles() {
    size_t n = 0;
    for (const auto& name : base::ListNames(tmp.path()).value_or(std::vector<std::string>{}))
      if (base::HasPrefix(name, "quenlor-upload-")) n++;
    return n;
  }

  base::Result<std::string> piece(const std::string& id, std::string chunk, bool last, int64_t max = 1 << 20) {
    v1::AppStoreScreenshotUpload u;
    u.set_upload_id(id);
    u.set_chunk(std::move(chunk));
    u.set_last(last);
    return takePiece(s(), u, max);
  }
  /// The complete file's bytes, the file removed.
  std::string finish(const std::string& id, std::string chunk, int64_t max = 1 << 20) {
    auto path = piece(id, std::move(chunk), true, max);
    EXPECT_TRUE(path.has_value()) << (path ? "" : path.error().message());
    if (!path || path->empty()) return "<none>";
    auto bytes = base::ReadFile(*path);
    ::unlink(path->c_str());
    return bytes.value_or("<unreadable>");
  }

  /// A record with an editable version in preparation and its version
  /// localization, set by hand.
  AsRecord editable() {
    AsRecord r = rec();
    v1::AppStoreVersionInfo v;
    v.set_id("ver/1");
    v.set_version_string("1.1");
    v.set_editable(true);
    r.version = v;
    return r;
  }
  /// A version localization and a screenshot set on the stand-in.
  std::string screenshotSet(const std::string& display = "APP_IPHONE_67") {
    Store::AscLocalization loc;
    loc.id = "loc/1";
    loc.versionId = "ver/1";
    loc.locale = "en-US";
    if (store.Localizations().empty()) store.AddLocalization(loc);
    return store.AddScreenshotSet({"", "loc/1", display, {}});
  }

  testsupport::TempDir tmp;
  std::optional<std::string> oldTmp;
};

const AssetKind kShot{"/v1/appScreenshots", "appScreenshots", "appScreenshotSet", "appScreenshotSets", 15};
const AssetKind kAttach{"/v1/appStoreReviewAttachments", "appStoreReviewAttachments", "appStoreReviewDetail",
                        "appStoreReviewDetails", 0};

// ---- pieces ----

TEST_F(MediaTest, PiecesAssembleInArrivalOrderAndTheLastOneHandsTheFileOver) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;  // the last is sent with last true
    std::string want;
  };
  const std::string big = pattern(300000);
  const Case cases[] = {
      {"one piece with the whole file", {"abcdef"}, "abcdef"},
      {"an empty last piece ends the file", {"abc", "def", ""}, "abcdef"},
      {"many pieces", {big.substr(0, 1000), big.substr(1000, 199000), big.substr(200000)}, big},
      {"an empty file", {""}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (size_t i = 0; i + 1 < c.pieces.size(); i++) {
      auto r = piece("u1", c.pieces[i], false);
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(*r, "");
      EXPECT_TRUE(piecePending(s(), "u1"));
    }
    EXPECT_EQ(finish("u1", c.pieces.back()), c.want);
    EXPECT_FALSE(piecePending(s(), "u1"));
    EXPECT_EQ(tempFiles(), 0u);
  }
  auto missing = piece("", "x", true);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "Missing upload id.");
  EXPECT_TRUE(IsInvalidArg(missing.error()));
}

TEST_F(MediaTest, AFileOfTheLimitPassesAndOneByteMoreDropsTheWholeUpload) {
  const int64_t max = 2 * 1048576;
  const std::string half = pattern(1048576);
  ASSERT_TRUE(piece("a", half, false, max));
  EXPECT_EQ(finish("a", half, max), half + half);

  ASSERT_TRUE(piece("b", half, false, max));
  ASSERT_TRUE(piece("b", half, false, max));
  auto over = piece("b", "x", false, max);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().message(), "That file is too big (Apple allows up to 2 MB here).");
  EXPECT_FALSE(piecePending(s(), "b"));
  EXPECT_EQ(tempFiles(), 0u);
  // The id starts over with an empty file.
  EXPECT_EQ(finish("b", "fresh", max), "fresh");

  // A screenshot's limit in one piece.
  auto shot = piece("c", std::string(kScreenshotLimit + 1, 'x'), true, kScreenshotLimit);
  ASSERT_FALSE(shot.has_value());
  EXPECT_EQ(shot.error().message(), "That file is too big (Apple allows up to 20 MB here).");
  EXPECT_EQ(tempFiles(), 0u);
}

TEST_F(MediaTest, UploadIdsInterleaveAndACompletedIdStartsAnew) {
  ASSERT_TRUE(piece("x", "x1-", false));
  ASSERT_TRUE(piece("y", "y1-", false));
  ASSERT_TRUE(piece("x", "x2-", false));
  EXPECT_EQ(finish("y", "y2"), "y1-y2");
  EXPECT_EQ(finish("x", "x3"), "x1-x2-x3");
  EXPECT_EQ(finish("x", "again"), "again");
}

TEST_F(MediaTest, IdleUploadsAreDroppedByTheNextPieceAfterSixHundredSeconds) {
  ASSERT_TRUE(piece("old", "stale-", false));
  ASSERT_TRUE(piece("edge", "kept-", false));
  waits.Advance(std::chrono::seconds(600));
  ASSERT_TRUE(piece("edge", "still-", false));  // exactly 600 s idle: kept
  waits.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(piece("other", "o", false));  // "old" is now 601 s idle
  EXPECT_FALSE(piecePending(s(), "old"));
  EXPECT_TRUE(piecePending(s(), "edge"));
  EXPECT_EQ(finish("old", "new"), "new");
  EXPECT_EQ(finish("edge", "end"), "kept-still-end");
}

TEST_F(MediaTest, TheSweepDropsIdleUploadsWithoutAnotherPiece) {
  waits.AdvanceByLength();  // each of the sweep's waits moves the clock by its 60 s
  ASSERT_TRUE(piece("lonely", "abc", false));
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (piecePending(s(), "lonely") && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_FALSE(piecePending(s(), "lonely"));
  while (tempFiles() != 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_EQ(tempFiles(), 0u);
  auto seen = waits.Seen();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front(), std::chrono::milliseconds(60000));
}

TEST_F(MediaTest, PendingUploadsAndTheirBytesAreCapped) {
  s().pendingShots.pendingLimit = 2;
  s().pendingShots.heldLimit = 2 * 1048576;
  ASSERT_TRUE(piece("one", "1", false));
  ASSERT_TRUE(piece("two", "2", false));
  auto third = piece("three", "3", false);
  ASSERT_FALSE(third.has_value());
  EXPECT_EQ(third.error().message(),
            "Too many uploads are on their way at once (2). Let one finish, then send this file again.");
  EXPECT_FALSE(piecePending(s(), "three"));
  EXPECT_EQ(tempFiles(), 2u);

  // Past the bytes held: the piece is refused and nothing of it kept.
  ASSERT_TRUE(piece("one", pattern(1048576), false, 10 * 1048576));
  auto past = piece("two", pattern(1048576), false, 10 * 1048576);
  ASSERT_FALSE(past.has_value());
  EXPECT_EQ(past.error().message(),
            "Quenlor is already holding 2 MB of unfinished uploads. Let them finish, then send this piece again.");
  EXPECT_EQ(finish("two", "-end"), "2-end");
  // A completed upload gives its bytes back.
  EXPECT_EQ(finish("one", "", 10 * 1048576).size(), 1048577u);
  EXPECT_EQ(finish("three", pattern(1048576, 3), 10 * 1048576), pattern(1048576, 3));
}

TEST_F(MediaTest, PiecesOfManyUploadsAtOnceEachLandInTheirOwnFile) {
  constexpr int kUploads = 8, kPieces = 25;
  std::vector<std::future<std::string>> done;
  for (int u = 0; u < kUploads; u++)
    done.push_back(std::async(std::launch::async, [this, u] {
      const std::string id = "up" + std::to_string(u);
      for (int p = 0; p < kPieces; p++)
        if (!piece(id, pattern(4096, static_cast<uint32_t>(u * 100 + p)), false, 1 << 24)) return std::string("fail");
      return finish(id, "", 1 << 24);
    }));
  for (int u = 0; u < kUploads; u++) {
    std::string want;
    for (int p = 0; p < kPieces; p++) want += pattern(4096, static_cast<uint32_t>(u * 100 + p));
    EXPECT_EQ(done[static_cast<size_t>(u)].get(), want) << "upload " << u;
  }
  EXPECT_EQ(s().pendingShots.held, 0);
}

TEST_F(MediaTest, TheManagerGoingRemovesPendingFiles) {
  ASSERT_TRUE(piece("a", "abc", false));
  ASSERT_TRUE(piece("b", "def", false));
  EXPECT_EQ(tempFiles(), 2u);
  m.reset();
  EXPECT_EQ(tempFiles(), 0u);
}

// ---- the parts ----

TEST_F(MediaTest, PartsGoWithTheirBytesAndHeadersAndTheAnswerIsTheWholeFilesMd5) {
  store.Server().Route("PUT", "/parts/*", [](const StandIn::Request&) { return StandIn::Reply(200, "<ok/>"); });
  const std::string data = pattern(10000);
  const std::string path = tmp.Write("media.bin", data);
  auto file = MediaSource::File(path);
  ASSERT_TRUE(file.has_value()) << file.error().message();
  const std::string base = store.URL() + "/parts/";
  std::vector<AscUploadOp> ops = {
      {"PUT", base + "0", 4000, 0, {{"content-type", "image/png"}, {"x-amz-meta-a", "1"}, {"X-AMZ-META-A", "2"}}},
      {"PUT", base + "2", 2000, 8000, {}},  // Apple's order, not the file's
      {"PUT", base + "1", 4000, 4000, {{"Content-Type", "image/png"}}},
  };
  for (const MediaSource& src : {*file, MediaSource::Bytes(data)}) {
    store.Server().ClearRequests();
    auto sum = sendParts(s(), ops, src);
    ASSERT_TRUE(sum.has_value()) << sum.error().message();
    EXPECT_EQ(*sum, md5Hex(data));
    auto got = store.Server().RequestsTo("PUT", "/parts/*");
    ASSERT_EQ(got.size(), 3u);
    for (size_t i = 0; i < 3; i++) {
      EXPECT_EQ(got[i].path, "/parts/" + ops[i].url.substr(base.size()));
      EXPECT_EQ(got[i].body, data.substr(static_cast<size_t>(ops[i].offset), static_cast<size_t>(ops[i].length)));
      EXPECT_EQ(got[i].Header("Authorization"), "");
    }
    EXPECT_EQ(got[0].Header("Content-Type"), "image/png");
    int meta = 0;
    for (const auto& [name, value] : got[0].headers)
      if (base::EqualFold(name, "x-amz-meta-a")) {
        meta++;
        EXPECT_EQ(name, "X-Amz-Meta-A");
        EXPECT_EQ(value, "2");
      }
    EXPECT_EQ(meta, 1);
  }
  // No operations: nothing is sent and the checksum still covers the file.
  store.Server().ClearRequests();
  auto none = sendParts(s(), {}, *file);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, md5Hex(data));
  EXPECT_TRUE(store.Server().RequestsTo("*", "/parts/*").empty());
}

TEST_F(MediaTest, OperationsOutsideTheFileOrWithLineEndsStopTheUploadBeforeAnythingIsSent) {
  store.Server().Route("PUT", "/parts/*", [](const StandIn::Request&) { return StandIn::Reply(200); });
  const std::string url = store.URL() + "/parts/x";
  const AscUploadOp good{"PUT", url, 10, 0, {}};
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    const char* name;
    AscUploadOp op;
    std::string want;
  };
  const std::string part = "Apple asked for a part of the file that doesn\u2019t exist";
  const std::string header = "Apple asked for an upload header that isn\u2019t valid";
  const Case cases[] = {
      {"negative offset", {"PUT", url, 5, -1, {}}, part},
      {"negative length", {"PUT", url, -5, 0, {}}, part},
      {"past the end", {"PUT", url, 11, 90, {}}, part},
      {"offset past the end", {"PUT", url, 0, 101, {}}, part},
      {"a sum that overflows", {"PUT", url, kMax, 50, {}}, part},
      {"a huge offset", {"PUT", url, 1, kMax, {}}, part},
      {"LF in a value", {"PUT", url, 10, 0, {{"X-Token", "a\nInjected: 1"}}}, header},
      {"CR in a name", {"PUT", url, 10, 0, {{"X-Token\r", "a"}}}, header},
      {"an empty name", {"PUT", url, 10, 0, {{"", "a"}}}, header},
  };
  const std::string bytes = pattern(100);
  const auto src = MediaSource::Bytes(bytes);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = sendParts(s(), {good, c.op}, src);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.want);
    EXPECT_TRUE(store.Server().RequestsTo("*", "/parts/*").empty());
  }
  auto edge = sendParts(s(), {{"PUT", url, 0, 100, {}}, {"PUT", url, 100, 0, {}}}, src);
  EXPECT_TRUE(edge.has_value()) << edge.error().message();
}

TEST_F(MediaTest, ARefusedPartStopsTheUploadWithItsStatus) {
  int calls = 0;
  store.Server().Route("PUT", "/parts/*", [&calls](const StandIn::Request&) {
    return StandIn::Reply(++calls == 2 ? 403 : 200, "<Error/>");
  });
  const std::string url = store.URL() + "/parts/x";
  auto r = sendParts(s(), {{"PUT", url, 10, 0, {}}, {"PUT", url, 10, 10, {}}, {"PUT", url, 10, 20, {}}},
                     MediaSource::Bytes(pattern(30)));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "Apple refused the upload (403)");
  EXPECT_EQ(calls, 2);
}

TEST_F(MediaTest, TheAgentStoppingEndsAPartInFlight) {
  // The stand-in may call the handler only after the upload is over and the
  // test's body has returned, so what it waits on is shared with it.
  struct Hold {
    std::mutex mu;
    std::condition_variable cv;
    bool released = false;
    void Release() {
      {
        std::lock_guard l(mu);
        released = true;
      }
      cv.notify_all();
    }
  };
  auto hold = std::make_shared<Hold>();
  store.Server().Route("PUT", "/parts/*", [hold](const StandIn::Request&) {
    std::unique_lock l(hold->mu);
    hold->cv.wait_for(l, 20s, [&] { return hold->released; });
    return StandIn::Reply(200);
  });
  auto sent = std::async(std::launch::async, [&] {
    return sendParts(s(), {{"PUT", store.URL() + "/parts/x", 10, 0, {}}}, MediaSource::Bytes(pattern(10)));
  });
  // However the test ends, the held answer goes before the upload is waited for.
  struct ReleaseAtEnd {
    Hold& h;
    ~ReleaseAtEnd() { h.Release(); }
  } releaseAtEnd{*hold};
  ASSERT_TRUE(WaitUntil([&] { return !store.Server().RequestsTo("PUT", "/parts/*").empty(); }, 20s));
  ASSERT_EQ(sent.wait_for(0s), std::future_status::timeout);
  s().own.Raise();
  ASSERT_EQ(sent.wait_for(10s), std::future_status::ready);
  auto r = sent.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(httpc::kCanceled)) << r.error().message();
}

// ---- the upload sequence on the stand-in ----

TEST_F(MediaTest, AnAssetIsReservedSentInApplesPartsAndCommittedWithItsChecksum) {
  const std::string set = screenshotSet();
  store.SetUploadParts(1000, {{"X-Upload-Session", "s-1"}});
  const std::string data = pattern(3500);
  auto id = uploadAsset(editable(), kShot, set, "front.png", MediaSource::Bytes(data));
  ASSERT_TRUE(id.has_value()) << id.error().message();

  auto reserve = sent("POST", "/v1/appScreenshots");
  ASSERT_EQ(reserve.size(), 1u);
  const auto b = body(reserve[0]);
  EXPECT_EQ(b["data"]["attributes"], nlohmann::json({{"fileName", "front.png"}, {"fileSize", 3500}}));
  EXPECT_EQ(b["data"]["relationships"]["appScreenshotSet"]["data"],
            nlohmann::json({{"type", "appScreenshotSets"}, {"id", set}}));

  auto parts = store.UploadParts();
  ASSERT_EQ(parts.size(), 4u);
  for (size_t i = 0; i < parts.size(); i++) {
    EXPECT_EQ(parts[i].assetId, *id);
    EXPECT_EQ(parts[i].offset, static_cast<int64_t>(i) * 1000);
    EXPECT_EQ(parts[i].length, i == 3 ? 500 : 1000);
  }
  auto asset = store.MediaAsset(*id);
  ASSERT_TRUE(asset.has_value());
  EXPECT_TRUE(asset->uploaded);
  EXPECT_EQ(asset->sourceFileChecksum, md5Hex(data));
  EXPECT_EQ(store.UploadedBytes(*id), data);
  EXPECT_EQ(store.ScreenshotSets()[0].screenshotIds, std::vector<std::string>{*id});
  EXPECT_TRUE(store.DeletedMediaAssets().empty());
  for (const auto& r : store.Server().RequestsTo("*", "/upload-parts/*")) EXPECT_EQ(r.Header("Authorization"), "");
}

TEST_F(MediaTest, AFailedPartOrCommitDeletesTheReservation) {
  const std::string set = screenshotSet();
  struct Case {
    const char* name;
    std::string method, path;
    StandIn::Reply reply;
    std::string want;
  };
  const Case cases[] = {
      {"a part refused", "PUT", "/upload-parts/*", StandIn::Reply(500, "busy"), "Apple refused the upload (500)"},
      {"the commit refused", "PATCH", "/api/v1/appScreenshots/*",
       StandIn::Reply::JSON(409, R"({"errors":[{"status":"409","code":"ENTITY_ERROR","title":"Nope",)"
                                 R"("detail":"The checksum is wrong"}]})"),
       "The checksum is wrong"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store.Server().Script(c.method, c.path, {c.reply});
    auto id = uploadAsset(editable(), kShot, set, "a.png", MediaSource::Bytes(pattern(100)));
    ASSERT_FALSE(id.has_value());
    EXPECT_NE(id.error().message().find(c.want), std::string::npos) << id.error().message();
    EXPECT_EQ(store.DeletedMediaAssets().size(), static_cast<size_t>(&c - cases + 1));
  }
  EXPECT_TRUE(store.MediaAssets().empty());
  EXPECT_TRUE(store.ScreenshotSets()[0].screenshotIds.empty());
}

TEST_F(MediaTest, ProcessingIsPolledUntilAppleFinishesFailsOrTheAttemptsRunOut) {
  const std::string set = screenshotSet();
  struct Case {
    const char* name;
    Store::AscMediaProcessing processing;
    AssetOutcome outcome;
    size_t gets;
    std::string text;
  };
  const Case cases[] = {
      {"done at the commit", {0, false, {}}, AssetOutcome::Complete, 1, ""},
      {"done at the third poll", {2, false, {}}, AssetOutcome::Complete, 3, ""},
      {"failed",
       {1, true, {"  The image is too dark. ", "", "Try again."}},
       AssetOutcome::Failed,
       2,
       "The image is too dark. Try again."},
      {"never done", {-1, false, {}}, AssetOutcome::StillProcessing, 15, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store.SetMediaProcessing(c.processing);
    AsRecord r = editable();
    auto id = uploadAsset(r, kShot, set, "a.png", MediaSource::Bytes(pattern(100)));
    ASSERT_TRUE(id.has_value()) << id.error().message();
    store.Server().ClearRequests();
    const size_t waits_before = waits.Seen().size();
    auto [outcome, st] = pollAsset(r, kShot, *id, [](const JaRes& res) {
      AscMediaState m;
      auto d = res.Attributes["assetDeliveryState"];
      m.state = d["state"].get<std::string>();
      for (const auto& e : d["errors"]) m.errors.push_back(e["description"].get<std::string>());
      return m;
    });
    EXPECT_EQ(outcome, c.outcome);
    EXPECT_EQ(st.text(), c.text);
    EXPECT_EQ(sent("GET", "/v1/appScreenshots/" + *id).size(), c.gets);
    // A wait of 2 s follows every poll that did not end it.
    auto seen = waits.Seen();
    std::vector<std::chrono::milliseconds> mine(seen.begin() + static_cast<std::ptrdiff_t>(waits_before), seen.end());
    size_t want_waits = c.outcome == AssetOutcome::StillProcessing ? c.gets : c.gets - 1;
    EXPECT_EQ(mine, std::vector<std::chrono::milliseconds>(want_waits, 2000ms));
    EXPECT_EQ(store.MediaAsset(*id).has_value(), c.outcome != AssetOutcome::Failed);
  }
}

TEST(MediaState, TextTrimsDescriptionsAndLeavesEmptyOnesOut) {
  EXPECT_EQ((AscMediaState{"FAILED", {" a ", "", "  ", "b\n"}}).text(), "a b");
  EXPECT_EQ((AscMediaState{"FAILED", {}}).text(), "");
}

TEST(ScreenshotFrom, ReadsTheResourceAndMakesTheThumbnail) {
  struct Case {
    const char* name;
    nlohmann::json attrs;
    std::string thumb, state, error;
    int width, height;
  };
  const Case cases[] = {
      {"complete",
       {{"fileName", "a.png"},
        {"imageAsset", {{"templateUrl", "https://x/{w}x{h}bb.{f}"}, {"width", 1320}, {"height", 2868}}},
        {"assetDeliveryState", {{"state", "COMPLETE"}, {"errors", nlohmann::json::array()}}}},
       "https://x/300x651bb.png",
       "COMPLETE",
       "",
       1320,
       2868},
      {"failed, no image",
       {{"fileName", "b.png"},
        {"imageAsset", nullptr},
        {"assetDeliveryState",
         {{"state", "FAILED"}, {"errors", {{{"description", " too dark "}}, {{"description", "retry "}}}}}}},
       "",
       "FAILED",
       "too dark retry",
       0,
       0},
      {"width 0",
       {{"imageAsset", {{"templateUrl", "https://x/{w}"}, {"width", 0}, {"height", 10}}}},
       "",
       "",
       "",
       0,
       10},
      {"no template", {{"imageAsset", {{"templateUrl", ""}, {"width", 10}, {"height", 10}}}}, "", "", "", 10, 10},
      {"attributes of the wrong types",
       {{"fileName", 5}, {"imageAsset", "x"}, {"assetDeliveryState", 3}},
       "",
       "",
       "",
       0,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JaRes res;
    res.Attributes = c.attrs;
    auto shot = screenshotFrom("shot/1", res);
    EXPECT_EQ(shot.id(), "shot/1");
    EXPECT_EQ(shot.thumb_url(), c.thumb);
    EXPECT_EQ(shot.state(), c.state);
    EXPECT_EQ(shot.error(), c.error);
    EXPECT_EQ(shot.width(), c.width);
    EXPECT_EQ(shot.height(), c.height);
  }
}

// ---- screenshots ----

TEST_F(MediaTest, ScreenshotsThatAppleWouldRefuseAreRefusedBeforeAnyRequest) {
  testsupport::WritePNG(dir.Join("off.png"), 1320, 2867);
  const std::string off_by_one = *base::ReadFile(dir.Join("off.png"));
  struct Case {
    const char* name;
    bool has_version, editable;
    std::string bytes, want;
  };
  const Case cases[] = {
      {"no version", false, false, off_by_one, "Start a new version first."},
      {"with App Review", true, false, off_by_one,
       "Version 1.1 is with App Review. Cancel the submission to change it."},
      {"not an image", true, true, "GIF89a....", "That file isn\u2019t a PNG or JPEG image."},
      {"a PNG cut short", true, true, off_by_one.substr(0, 12), "That file isn\u2019t a PNG or JPEG image."},
      {"a JPEG of no slot's size", true, true, jpegBytes(100, 120),
       "Apple doesn\u2019t take 100 \u00d7 120 screenshots. Use a screenshot from an iPhone (for example 1320 "
       "\u00d7 2868 from a 6.9\u2033 iPhone) or an iPad, without cropping."},
      {"a progressive JPEG with an APP1 segment", true, true, jpegBytes(101, 99, true, true),
       "Apple doesn\u2019t take 101 \u00d7 99 screenshots. Use a screenshot from an iPhone (for example 1320 "
       "\u00d7 2868 from a 6.9\u2033 iPhone) or an iPad, without cropping."},
      {"a JPEG cut before its frame", true, true, jpegBytes(100, 120).substr(0, 30),
       "That file isn\u2019t a PNG or JPEG image."},
      {"a pixel off", true, true, off_by_one,
       "Apple doesn\u2019t take 1320 \u00d7 2867 screenshots. Use a screenshot from an iPhone (for example 1320 "
       "\u00d7 2868 from a 6.9\u2033 iPhone) or an iPad, without cropping."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AsRecord r = editable();
    if (!c.has_version)
      r.version.reset();
    else
      r.version->set_editable(c.editable);
    store.Server().ClearRequests();
    auto got = r.uploadScreenshot("x.png", c.bytes);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), c.want);
    EXPECT_TRUE(IsInvalidArg(got.error()));
    EXPECT_TRUE(store.Server().RequestsTo("*", "/api/*").empty());
  }
  AsRecord gone = editable();
  gone.version->set_editable(false);
  EXPECT_EQ(gone.deleteScreenshot("s").error().message(),
            "Version 1.1 is with App Review. Cancel the submission to change it.");
  EXPECT_EQ(gone.orderScreenshots({}).error().message(),
            "Version 1.1 is with App Review. Cancel the submission to change it.");
  EXPECT_EQ(gone.uploadAttachment("a", "/nonexistent").error().message(),
            "Version 1.1 is with App Review. Cancel the submission to change it.");
  EXPECT_EQ(gone.deleteAttachment("a").error().message(),
            "Version 1.1 is with App Review. Cancel the submission to change it.");
  EXPECT_TRUE(store.Server().RequestsTo("*", "/api/*").empty());
}

TEST_F(MediaTest, DeletingAScreenshotEscapesItsId) {
  const std::string set = screenshotSet();
  Store::AscMediaAsset a;
  a.id = "shot/9";
  a.parentId = set;
  store.AddMediaAsset(a);
  auto r = editable().deleteScreenshot("shot/9");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(*r, "Screenshot deleted.");
  EXPECT_TRUE(store.ScreenshotSets()[0].screenshotIds.empty());
  auto again = editable().deleteScreenshot("shot/9");
  ASSERT_FALSE(again.has_value());
  EXPECT_FALSE(IsInvalidArg(again.error()));
  EXPECT_EQ(sent("DELETE", "/v1/appScreenshots/shot%2F9").size(), 2u);
}

// ---- App Review attachments ----

TEST_F(MediaTest, AttachmentsNeedTheReviewDetailsAndGoUpWithACleanName) {
  AsRecord no_review = editable();
  auto refused = no_review.uploadAttachment("a.pdf", "/nonexistent");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "Save the App Review contact first, then add files.");
  EXPECT_TRUE(store.Server().RequestsTo("*", "/api/*").empty());

  store.AddReviewDetail({"review/1", "ver/1"});
  store.SetUploadParts(4096);
  const std::string data = pattern(10000);
  const std::string path = tmp.Write("demo", data);
  struct Case {
    std::string given, want;
  };
  const Case cases[] = {
      {"Demo video (final).mov", "Demo video -final-.mov"},
      {"  notes.txt  ", "notes.txt"},
      {"\u00e9\u00e9\u00e9", "-"},
      {"", "attachment"},
      {"a/../../b", "a-..-..-b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    AsRecord r = editable();
    r.reviewID = "review/1";
    auto got = r.uploadAttachment(c.given, path);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, "Added " + c.want + " for App Review.");
    const auto assets = store.MediaAssets();
    ASSERT_FALSE(assets.empty());
    EXPECT_EQ(assets.back().fileName, c.want);
    EXPECT_EQ(assets.back().parentId, "review/1");
    EXPECT_EQ(assets.back().type, "appStoreReviewAttachments");
    EXPECT_TRUE(assets.back().uploaded);
    EXPECT_EQ(store.UploadedBytes(assets.back().id), data);
  }
  // Three parts per file, no more (the reservation's own operations).
  EXPECT_EQ(store.UploadParts().size(), 3 * std::size(cases));

  AsRecord r = editable();
  r.reviewID = "review/1";
  auto list = r.loadAttachments();
  ASSERT_EQ(list.size(), std::size(cases));
  EXPECT_EQ(list[0].file_name(), "Demo video -final-.mov");
  EXPECT_EQ(list[0].size(), 10000);
  EXPECT_EQ(list[0].state(), "UPLOAD_COMPLETE");
  EXPECT_FALSE(list[0].id().empty());

  auto removed = r.deleteAttachment(list[0].id());
  ASSERT_TRUE(removed.has_value()) << removed.error().message();
  EXPECT_EQ(*removed, "File removed.");
  EXPECT_EQ(r.loadAttachments().size(), std::size(cases) - 1);
  auto unknown = r.deleteAttachment(list[0].id());
  ASSERT_FALSE(unknown.has_value());
  EXPECT_FALSE(IsInvalidArg(unknown.error()));

  // A missing file ends before anything is reserved.
  store.Server().ClearRequests();
  EXPECT_FALSE(r.uploadAttachment("x", tmp.Join("missing")).has_value());
  EXPECT_TRUE(sent("POST", "/v1/appStoreReviewAttachments").empty());
  // No details, or a failed listing: no attachments.
  AsRecord none = editable();
  EXPECT_TRUE(none.loadAttachments().empty());
  store.Server().Script("GET", "/api/v1/appStoreReviewDetails/*", {StandIn::Reply(500, "")});
  EXPECT_TRUE(r.loadAttachments().empty());
}

// ---- through the request's entry ----

class MediaEntryTest : public MediaTest {
 protected:
  MediaEntryTest() {
    store.AddVersion({.id = "ver/1", .appId = kApp, .versionString = "1.1", .createdDate = "2026-05-01T00:00:00Z"});
  }
  std::string png(int w, int h) {
    const std::string path = dir.Join("shot-" + std::to_string(w) + "x" + std::to_string(h) + ".png");
    if (!base::FileExists(path)) testsupport::WritePNG(path, static_cast<uint32_t>(w), static_cast<uint32_t>(h));
    return *base::ReadFile(path);
  }
  /// Sends the file in n pieces through the entry; the last answer.
  v1::PublishAppStoreResult send(const std::string& op, const std::string& id, const std::string& name,
                                 const std::string& bytes, size_t n = 3) {
    v1::PublishAppStoreResult last;
    const size_t step = bytes.size() / n + 1;
    for (size_t i = 0; i < n; i++) {
      v1::PublishAppStore req;
      v1::AppStoreScreenshotUpload* u =
          op == "attachment" ? req.mutable_upload_attachment() : req.mutable_upload_screenshot();
      u->set_upload_id(id);
      u->set_chunk(bytes.substr(std::min(bytes.size(), i * step), step));
      u->set_last(i + 1 == n);
      u->set_file_name(i + 1 == n ? name : "ignored-" + std::to_string(i));
      last = request(req);
      if (i + 1 < n) {
        EXPECT_TRUE(last.app_exists());
        EXPECT_EQ(last.upload_received(), id);
        EXPECT_EQ(last.error(), "");
        EXPECT_EQ(last.app_id(), "");  // the piece's answer is nothing else
      }
    }
    return last;
  }
};

TEST_F(MediaEntryTest, AScreenshotInPiecesLandsInTheSetOfItsSizeAndTheListingShowsIt) {
  store.SetUploadParts(20000);
  struct Case {
    const char* name;
    std::string bytes, file_name, want_name;
    int w, h;
  };
  const Case cases[] = {
      {"a portrait PNG", png(1320, 2868), "front.png", "front.png", 1320, 2868},
      {"a nameless landscape JPEG", jpegBytes(2868, 1320), "", "screenshot.jpeg", 2868, 1320},
  };
  store.SetMediaProcessing({.pollsBeforeEnd = 1, .width = 1320, .height = 2868});
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = send("screenshot", "up-" + std::to_string(n), c.file_name, c.bytes);
    ++n;
    ASSERT_EQ(r.error(), "");
    EXPECT_EQ(r.detail(), "Screenshot added.");
    ASSERT_EQ(r.screenshots_size(), 1);
    EXPECT_EQ(r.screenshots(0).display_type(), "APP_IPHONE_67");
    ASSERT_EQ(r.screenshots(0).shots_size(), n);
    const auto& shot = r.screenshots(0).shots(n - 1);
    EXPECT_EQ(shot.file_name(), c.want_name);
    EXPECT_EQ(shot.state(), "COMPLETE");
    auto asset = store.MediaAsset(shot.id());
    ASSERT_TRUE(asset.has_value());
    EXPECT_TRUE(asset->uploaded);
    EXPECT_EQ(asset->sourceFileChecksum, md5Hex(c.bytes));
    EXPECT_EQ(store.UploadedBytes(shot.id()), c.bytes);
  }
  // One set for both, made for the version's new localization.
  ASSERT_EQ(store.ScreenshotSets().size(), 1u);
  EXPECT_EQ(sent("POST", "/v1/appScreenshotSets").size(), 1u);
  EXPECT_EQ(tempFiles(), 0u);
}

TEST_F(MediaEntryTest, ProcessingThatFailsOrDoesNotEndIsToldAsApplePutsIt) {
  struct Case {
    const char* name;
    Store::AscMediaProcessing processing;
    std::string error, detail;
    bool kept;
  };
  const Case cases[] = {
      {"failed",
       {.pollsBeforeEnd = 0, .fail = true, .errors = {" Wrong size. ", "Use another."}},
       "Apple couldn\u2019t use that screenshot: Wrong size. Use another.",
       "",
       false},
      {"still processing", {.pollsBeforeEnd = -1}, "", "Screenshot added. Apple is still processing it.", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store.SetMediaProcessing(c.processing);
    auto r = send("screenshot", "p" + std::to_string(n++), "a.png", png(1290, 2796), 1);
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(r.detail(), c.detail);
    const auto assets = store.MediaAssets();
    EXPECT_EQ(!assets.empty() && assets.back().state != "FAILED", c.kept);
  }
}

TEST_F(MediaEntryTest, ASetHoldsTenScreenshots) {
  Store::AscLocalization loc;
  loc.id = "loc/1";
  loc.versionId = "ver/1";
  loc.locale = "en-US";
  store.AddLocalization(loc);
  const std::string set = store.AddScreenshotSet({"", "loc/1", "APP_IPHONE_65", {}});
  for (int i = 0; i < 9; i++) store.AddMediaAsset({.type = "appScreenshots", .parentId = set, .fileName = "s.png"});
  auto ninth = send("screenshot", "n", "tenth.png", png(1242, 2688), 1);
  EXPECT_EQ(ninth.error(), "");
  EXPECT_EQ(ninth.detail(), "Screenshot added.");
  EXPECT_EQ(store.ScreenshotSets()[0].screenshotIds.size(), 10u);
  store.Server().ClearRequests();
  auto eleventh = send("screenshot", "e", "eleventh.png", png(1242, 2688), 1);
  EXPECT_EQ(eleventh.error(), "That size already has 10 screenshots, Apple\u2019s limit. Delete one first.");
  EXPECT_TRUE(sent("POST", "/v1/appScreenshots").empty());
}

TEST_F(MediaEntryTest, TheOrderOfASetIsSaved) {
  Store::AscLocalization loc;
  loc.id = "loc/1";
  loc.versionId = "ver/1";
  loc.locale = "en-US";
  store.AddLocalization(loc);
  const std::string set = store.AddScreenshotSet({"", "loc/1", "APP_IPHONE_61", {}});
  const std::string empty_set = store.AddScreenshotSet({"", "loc/1", "APP_IPHONE_55", {}});
  std::vector<std::string> ids;
  for (int i = 0; i < 3; i++)
    ids.push_back(store.AddMediaAsset({.type = "appScreenshots", .parentId = set, .fileName = "s.png"}));

  struct Case {
    const char* name;
    std::string display;
    std::vector<std::string> ids;
    std::string error, detail;
  };
  const Case cases[] = {
      {"reversed", "APP_IPHONE_61", {ids[2], ids[1], ids[0]}, "", "Order saved."},
      {"an empty set's empty order", "APP_IPHONE_55", {}, "", "Order saved."},
      {"no such set", "APP_IPAD_97", {ids[0]}, "Those screenshots aren\u2019t there any more.", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    v1::PublishAppStore req;
    req.mutable_order_screenshots()->set_display_type(c.display);
    for (const auto& id : c.ids) req.mutable_order_screenshots()->add_ids(id);
    auto r = request(req);
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(r.detail(), c.detail);
  }
  EXPECT_EQ(store.ScreenshotSets()[0].screenshotIds, (std::vector<std::string>{ids[2], ids[1], ids[0]}));
  auto patches = sent("PATCH", "/v1/appScreenshotSets/" + empty_set + "/relationships/appScreenshots");
  ASSERT_EQ(patches.size(), 1u);
  EXPECT_TRUE(body(patches[0])["data"].is_null());
}

TEST_F(MediaEntryTest, AFirstPieceForAnUnknownAppKeepsNothing) {
  v1::PublishAppStore req;
  req.set_bundle_id("com.example.nobody");
  req.mutable_upload_screenshot()->set_upload_id("u");
  req.mutable_upload_screenshot()->set_chunk("abc");
  auto r = request(req);
  EXPECT_FALSE(r.app_exists());
  EXPECT_EQ(r.upload_received(), "");
  EXPECT_FALSE(piecePending(s(), "u"));
  EXPECT_EQ(tempFiles(), 0u);
}

TEST_F(MediaEntryTest, AFailedLookUpKeepsThePieceAndTheNextPieceLooksAgain) {
  store.AddReviewDetail({"review/1", "ver/1"});
  store.SetUploadParts(1000);
  auto piece = [&](const std::string& bundle, const std::string& bytes, bool last) {
    v1::PublishAppStore req;
    req.set_bundle_id(bundle);
    auto* u = req.mutable_upload_attachment();
    u->set_upload_id("att");
    u->set_chunk(bytes);
    u->set_last(last);
    u->set_file_name("notes.txt");
    return request(req);
  };
  const std::string down = R"({"errors":[{"status":"500","detail":"Apple is down."}]})";
  store.Server().Script("GET", "/api/v1/apps", {StandIn::Reply::JSON(500, down)});
  auto first = piece(kBundle, "first ", false);
  EXPECT_EQ(first.error(), "Apple is down.");
  EXPECT_FALSE(first.app_exists());
  EXPECT_EQ(first.upload_received(), "att");
  auto middle = piece(kBundle, "middle ", false);
  EXPECT_EQ(middle.error(), "");
  EXPECT_TRUE(middle.app_exists());
  EXPECT_EQ(sent("GET", "/v1/apps").size(), 2u);
  auto last = piece(kBundle, "last", true);
  ASSERT_EQ(last.error(), "");
  ASSERT_EQ(last.attachments_size(), 1);
  EXPECT_EQ(store.UploadedBytes(last.attachments(0).id()), "first middle last");
  EXPECT_EQ(tempFiles(), 0u);

  // An app App Store Connect does not know answers the same at every piece
  // and keeps nothing, also after a failed look-up.
  store.Server().Script("GET", "/api/v1/apps", {StandIn::Reply::JSON(500, down)});
  EXPECT_EQ(piece("com.example.nobody", "a", false).error(), "Apple is down.");
  for (bool end : {false, false, true}) {
    auto r = piece("com.example.nobody", "b", end);
    EXPECT_FALSE(r.app_exists());
    EXPECT_EQ(r.error(), "");
    EXPECT_EQ(r.upload_received(), "");
    EXPECT_FALSE(piecePending(s(), "att"));
  }
  EXPECT_EQ(tempFiles(), 0u);
}

TEST_F(MediaEntryTest, AnAttachmentInPiecesIsListedAfterwards) {
  store.AddReviewDetail({"review/1", "ver/1"});
  store.SetUploadParts(1000);
  const std::string data = pattern(5000);
  auto r = send("attachment", "att", "Demo (1).mov", data, 4);
  ASSERT_EQ(r.error(), "");
  EXPECT_EQ(r.detail(), "Added Demo -1-.mov for App Review.");
  ASSERT_EQ(r.attachments_size(), 1);
  EXPECT_EQ(r.attachments(0).file_name(), "Demo -1-.mov");
  EXPECT_EQ(r.attachments(0).size(), 5000);
  EXPECT_EQ(store.UploadedBytes(r.attachments(0).id()), data);
  EXPECT_EQ(tempFiles(), 0u);

  v1::PublishAppStore del;
  del.set_delete_attachment_id(r.attachments(0).id());
  auto gone = request(del);
  EXPECT_EQ(gone.error(), "");
  EXPECT_EQ(gone.detail(), "File removed.");
  EXPECT_EQ(gone.attachments_size(), 0);
}

}  // namespace
}  // namespace quenlor::publish::astest
