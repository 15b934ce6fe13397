// The App Store listing: what its files share, beside internal.h and ios.h.
// Not for use outside agent/internal/publish.
//
// One App Store request names an app by its bundle id and carries at most
// one operation; its answer is always the app's whole listing state after
// that operation. Where each part lives: the request's entry and its order
// of steps in appstore.cpp; loading the listing state in appstore_load.cpp;
// the submission checklist and the iPad test in appstore_checks.cpp; listing
// languages, listing texts and App Review information in appstore_texts.cpp;
// uploads in pieces, the upload sequence to App Store Connect, screenshots
// and App Review attachments in appstore_media.cpp; app previews (with the
// video reader and the conversion through ffmpeg) in appstore_preview.cpp;
// App Privacy and App Review messages over the Apple ID's web session in
// appstore_web.cpp; customer reviews in appstore_reviews.cpp; versions,
// builds, encryption, releases and submission in appstore_write.cpp; age
// rating, categories, licence, accessibility, price, countries and
// pre-orders in appstore_more.cpp.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/internal/publish/internal.h"
#include "agent/internal/publish/ios.h"
#include "pkg/base/error.h"
#include "quenlor/v1/publish.pb.h"

namespace quenlor::publish {

// ---------------------------------------------------------------------------
// The record of one load (appstore.cpp, appstore_load.cpp).

/// An accessibility declaration of one device family as loaded.
struct AsA11y {
  std::string id;
  std::string state;
  std::vector<std::string> features;
};

/// What one load learned about an app and what an operation needs to write
/// back. Made empty for each load with token, appID and want set, filled by
/// load, used by at most one operation and then dropped.
struct AsRecord {
  explicit AsRecord(State& state) : s(state) {}

  State& s;
  std::string token;  ///< the signed App Store Connect token of this request
  std::string appID;
  std::string want;  ///< the locale the request asked for, trimmed

  std::vector<v1::AppStoreVersionInfo> allVersions;  ///< every iOS version, newest first (versions step)
  std::optional<v1::AppStoreVersionInfo> version;  ///< the version being prepared
  std::string versionCopyright;
  std::optional<v1::AppStoreVersionInfo> live;  ///< the newest released version
  bool everReleased = false;
  std::string versionLocID;  ///< the version localization of locale; "" when none
  std::string appInfoID;
  std::string infoLocID;  ///< the app info localization of locale
  std::string primary;    ///< the app's primary locale
  std::map<std::string, JaRes> vlocs;  ///< version localizations by locale
  std::map<std::string, JaRes> ilocs;  ///< app info localizations by locale
  std::vector<std::string> locales;    ///< primary first, the others ascending
  std::string ageRatingID;
  std::string reviewID;  ///< the version's App Review details
  std::string phasedID;
  std::string phasedLiveID;
  std::string locale;      ///< the selected locale: want, else primary
  std::string submission;  ///< the open review submission
  std::string subState;
  bool availSet = false;
  std::string availID;
  std::string eulaID;
  std::map<std::string, AsA11y> a11y;  ///< by device family

  /// One App Store Connect request with the record's token.
  Reply req(std::string_view method, std::string_view path_query, const nlohmann::json* body,
            nlohmann::json* out) const;
  /// "Start a new version first." without a version being prepared.
  base::Status needVersion() const;
  /// needVersion, then "Version <v> is with App Review. Cancel the
  /// submission to change it." when it cannot be edited.
  base::Status needEditable() const;

  // ---- loading (appstore_load.cpp) ----
  base::Status load(v1::PublishAppStoreResult& r);
  base::Status loadVersions();
  base::Status loadVersionLocalizations();
  base::Status loadReviewInfo(v1::AppStoreReviewInfo& info);
  base::Status loadAppInfo(v1::PublishAppStoreResult& r);
  /// Fills a listing for one locale; the (version, app info) localization
  /// ids, "" for one that does not exist.
  std::pair<std::string, std::string> listingInto(v1::AppStoreListing& l, const std::string& loc) const;
  void collectLocales();
  /// Empty on any failure.
  std::vector<v1::AppStoreScreenshotSet> loadScreenshots(const std::string& version_loc_id) const;
  v1::AppStorePreOrder loadPrice(v1::AppStorePrice& p);
  void loadSubmission();
  base::Status loadBuilds(v1::PublishAppStoreResult& r);

  // ---- checklist and iPad test (appstore_checks.cpp) ----
  std::vector<v1::AppStoreCheck> checks(const v1::PublishAppStoreResult& r, const v1::AppStoreListing& primary_listing,
                                        const std::vector<v1::AppStoreScreenshotSet>& primary_shots) const;
  /// False on every failure; answers that rest on a file-size row are cached.
  bool buildRunsOnIPad(const std::string& build_id) const;

  // ---- languages, listing texts, review information (appstore_texts.cpp) ----
  base::Result<std::string> addLocale(const std::string& loc);
  /// The version localization of locale, made when missing.
  base::Result<std::string> ensureVersionLocalization();
  base::Result<std::string> setListing(const v1::AppStoreListing& l);
  base::Result<std::string> setReviewInfo(const v1::AppStoreReviewInfo& ri);

  // ---- media (appstore_media.cpp) ----
  base::Result<std::string> uploadScreenshot(const std::string& file_name, std::string_view bytes);
  base::Result<std::string> deleteScreenshot(const std::string& id);
  base::Result<std::string> orderScreenshots(const v1::AppStoreScreenshotOrder& order);
  base::Result<std::string> uploadAttachment(const std::string& file_name, const std::string& path);
  base::Result<std::string> deleteAttachment(const std::string& id);
  /// Empty on any failure.
  std::vector<v1::AppStoreAttachment> loadAttachments() const;

  // ---- previews (appstore_preview.cpp) ----
  /// Empty on any failure.
  std::vector<v1::AppStorePreviewSet> loadPreviews(const std::string& version_loc_id) const;
  base::Result<std::string> uploadPreview(const std::string& file_name, const std::string& path);
  base::Result<std::string> deletePreview(const std::string& id);

  // ---- customer reviews (appstore_reviews.cpp) ----
  /// list_reviews, reply_review and delete_reply_id: fills reviews, detail
  /// and error of r.
  void reviewsOp(const v1::PublishAppStore& req, v1::PublishAppStoreResult& r);
  /// Newest first: 20 without a positive limit, at most 200.
  base::Result<std::vector<v1::AppStoreCustomerReview>> listReviews(const v1::AppStoreReviewList& l) const;
  base::Result<std::string> replyReview(const v1::AppStoreReviewReply& reply) const;
  /// Takes down the answer of the review with this id.
  base::Result<std::string> deleteReply(const std::string& review_id) const;

  // ---- versions, builds, release, submission (appstore_write.cpp) ----
  base::Result<std::string> createVersion(const std::string& version_string);
  base::Result<std::string> setVersion(const v1::AppStoreVersionEdit& e);
  base::Result<std::string> setBuild(const std::string& build_id);
  base::Result<std::string> setEncryption(bool uses_non_exempt);
  base::Result<std::string> releaseNow();
  base::Result<std::string> phasedAction(const std::string& action);
  base::Result<std::string> submit();
  base::Result<std::string> cancelSubmission();

  // ---- age rating, categories, licence, accessibility, price, countries (appstore_more.cpp) ----
  base::Result<std::string> setAgeRating(const v1::AppStoreAgeRating& a);
  base::Result<std::string> setCategories(const v1::AppStoreCategories& c);
  base::Result<std::string> setLicense(const v1::AppStoreLicense& l);
  base::Result<std::string> setAccessibility(const v1::AppStoreAccessibilitySet& a);
  v1::AppStoreLicense loadLicense();
  std::vector<v1::AppStoreAccessibility> loadAccessibility(bool runs_on_ipad);
  base::Result<std::vector<v1::AppStorePricePoint>> pricePoints();
  base::Result<std::string> setPrice(const v1::AppStorePrice& p);
  base::Result<std::vector<v1::AppStoreTerritory>> listTerritories();
  base::Result<std::string> setCountries(const v1::AppStoreCountries& c);
  base::Result<std::string> setPreOrder(const v1::AppStorePreOrder& p);
  /// One row per territory of the app's availability (availID must be set).
  struct TerritoryRow {
    std::string id;    ///< the territory-availability resource
    std::string code;  ///< "USA"; "" when missing
    std::string releaseDate;
    bool available = false;
    bool preOrder = false;
    std::vector<std::string> contentStatuses;
  };
  base::Result<std::vector<TerritoryRow>> loadTerritories();
  /// Creates the app's availability over the first page of territories:
  /// every one (new territories too) when codes is null, else those whose
  /// code is in codes. The number of territories made available.
  base::Result<int> makeAvailable(const std::set<std::string>* codes);
  /// PATCHes every territory availability of ids with attrs, at most 6 at
  /// once; all are sent whatever fails, and the first error is answered.
  base::Status patchAll(const std::vector<std::string>& ids, const nlohmann::json& attrs);
};

/// The age-rating questions answered with a level (13) and with yes or no
/// (10), in their fixed order (appstore_more.cpp; the checklist reads them).
extern const std::array<std::string_view, 13> ageRatingLevelQuestions;
extern const std::array<std::string_view, 10> ageRatingYesNoQuestions;
/// The accessibility features of a declaration, in their fixed order (9).
extern const std::array<std::string_view, 9> accessibilityFeatures;
/// The value an age-rating answer is sent as: nullopt for a key that is not
/// sent, an invalid-argument refusal for an answer the key does not take.
base::Result<std::optional<nlohmann::json>> ageRatingAttr(std::string_view key, std::string_view answer);

/// A version string to offer for a new version, from the attachable builds
/// and the live version string ("" for none).
std::string suggestVersion(const std::vector<v1::TestFlightBuild>& builds, const std::string& live);

/// The upload an operation carries and the largest file it may assemble;
/// nullopt for an operation without one.
struct AsUpload {
  const v1::AppStoreScreenshotUpload* msg = nullptr;
  int64_t limit = 0;
};
std::optional<AsUpload> uploadOf(const v1::PublishAppStore& req);

/// The bodies of JSON:API writes: {"data": data}, a resource identifier
/// {"type", "id"}, and a to-one relationship {"data": {"type", "id"}}.
inline nlohmann::json jaDoc(nlohmann::json data) { return nlohmann::json{{"data", std::move(data)}}; }
inline nlohmann::json jaRef(std::string_view type, const std::string& id) {
  return nlohmann::json{{"type", type}, {"id", id}};
}
inline nlohmann::json jaRel(std::string_view type, const std::string& id) {
  return nlohmann::json{{"data", jaRef(type, id)}};
}

// ---------------------------------------------------------------------------
// Uploads in pieces and the upload sequence (appstore_media.cpp).

/// The largest files the three uploads may assemble.
inline constexpr int64_t kScreenshotLimit = 20 * 1048576LL;
inline constexpr int64_t kPreviewLimit = 500 * 1048576LL;
inline constexpr int64_t kAttachmentLimit = 200 * 1048576LL;

/// Takes one piece of an upload: the path of the complete file (the caller
/// owns it) after the last piece, "" while more are expected, or the error.
/// app_checked false marks the pending upload as one whose app look-up
/// failed (see pieceApp).
base::Result<std::string> takePiece(State& s, const v1::AppStoreScreenshotUpload& u, int64_t max,
                                    bool app_checked = true);
/// Removes every pending upload (the Manager is going).
void dropPieces(State& s);
/// Removes the pending upload of upload_id, if there is one.
void dropPiece(State& s, const std::string& upload_id);
/// Whether pieces of upload_id have arrived and its last one has not.
bool piecePending(State& s, const std::string& upload_id);
/// What is known of an upload's app: none pending, pending with the app
/// found, or pending after a look-up that failed.
enum class PieceApp { kNone, kChecked, kUnchecked };
PieceApp pieceApp(State& s, const std::string& upload_id);
/// Pending uploads idle longer than kPieceIdle are dropped by a sweep every
/// kPieceSweep (and before each piece); see PendingShots for the limits.
inline constexpr std::chrono::seconds kPieceIdle{600};
inline constexpr std::chrono::seconds kPieceSweep{60};

/// One part Apple asks for.
struct AscUploadOp {
  std::string method;
  std::string url;
  int64_t length = 0;
  int64_t offset = 0;
  std::vector<std::pair<std::string, std::string>> requestHeaders;  ///< name, value
};
/// A file to send, read at any offset: a temporary file or bytes in memory.
struct MediaSource {
  int64_t size = 0;
  /// Reads up to buf.size() bytes at offset; the count (0 at the end).
  std::function<base::Result<size_t>(int64_t offset, std::span<char> buf)> readAt;
  /// The bytes must outlive the source and its copies.
  static MediaSource Bytes(std::string_view bytes);
  /// The open file at path (kept open by the source's copies).
  static base::Result<MediaSource> File(const std::string& path);
};
/// Fills buf from src at offset; an error when the source ends early.
base::Status readFull(const MediaSource& src, int64_t offset, std::span<char> buf);
/// Sends the parts one after the other; the whole file's MD5 (32 lowercase
/// hex digits) once all are sent. Every operation is checked before the
/// first is sent: its range lies inside the file, its headers hold no line
/// ends. Each part has 1 minute plus 1 minute per 8 MiB and ends when
/// s.own is raised; the App Store Connect token is never sent with it.
base::Result<std::string> sendParts(const State& s, const std::vector<AscUploadOp>& ops, const MediaSource& src);

/// An asset kind of the upload sequence.
struct AssetKind {
  std::string_view collection;  ///< "/v1/appScreenshots"
  std::string_view type;        ///< "appScreenshots"
  std::string_view parentRel;   ///< "appScreenshotSet"
  std::string_view parentType;  ///< "appScreenshotSets"
  int polls = 0;                ///< 0: processing is not followed
};
/// An asset's delivery state as Apple reports it.
struct AscMediaState {
  std::string state;
  std::vector<std::string> errors;  ///< the descriptions
  /// The descriptions trimmed, empty ones left out, joined by one space.
  std::string text() const;
};
/// Reserve, send the parts, commit with the checksum; the new asset's id.
/// The reservation is deleted when sending or the commit fails. extra holds
/// further attributes of the reservation (a preview's mimeType).
base::Result<std::string> uploadAsset(const AsRecord& rec, const AssetKind& kind, const std::string& parent_id,
                                      const std::string& file_name, const MediaSource& src,
                                      const nlohmann::json& extra = nlohmann::json::object());
/// How a processing poll ended.
enum class AssetOutcome { Complete, Failed, StillProcessing };
/// Polls the asset up to kind.polls times, shotPoll apart, reading its
/// state with stateOf; a "FAILED" asset is deleted and its state returned.
std::pair<AssetOutcome, AscMediaState> pollAsset(const AsRecord& rec, const AssetKind& kind, const std::string& id,
                                                 const std::function<AscMediaState(const JaRes&)>& stateOf);
/// The screenshot of an appScreenshots resource.
v1::AppStoreScreenshot screenshotFrom(const std::string& id, const JaRes& res);

// ---------------------------------------------------------------------------
// App previews (appstore_preview.cpp).

/// What the agent reads of a video file.
struct VideoInfo {
  int64_t w = 0;  ///< the first video track's size in pixels, as stored
  int64_t h = 0;
  double seconds = 0;  ///< the movie's length; 0 when no movie header was found
  bool hasAudio = false;
};
/// Reads the ISO base media boxes (MP4, QuickTime) of a file: box headers
/// and the few header boxes it needs, never the media data. The bool is
/// whether a video track was found.
std::pair<VideoInfo, bool> readVideoInfo(const MediaSource& src);
/// The ffmpeg program: /opt/homebrew/bin, /usr/local/bin, then the search
/// path; "" when there is none.
std::string ffmpegPath();
/// A converted preview, alone in a private folder that goes with the last copy.
struct ConvertedVideo {
  std::string path;
  std::shared_ptr<void> folder;
};
/// Converts the video at in to an App Store preview of tw x th (30 frames a
/// second, H.264 and stereo AAC, at most 30 seconds; a silent track when the
/// input has no sound). ffmpeg reads local files only, runs in a private
/// folder, at most 10 minutes and ends with State::own. The failure is
/// "couldn’t convert the video for Apple: <ffmpeg's last line>".
base::Result<ConvertedVideo> convertPreview(const State& s, const std::string& ffmpeg, const std::string& in,
                                            const VideoInfo& info, int64_t tw, int64_t th);
/// The text trimmed, then what follows its last line break, trimmed.
std::string lastLine(std::string_view text);
/// The preview of an appPreviews resource.
v1::AppStorePreview previewFrom(const std::string& id, const JaRes& res);

// ---------------------------------------------------------------------------
// App Privacy and App Review messages (appstore_web.cpp).

/// The Apple ID's web client while its sign-in is fresh, with the sign-in's
/// turn (so no sign-in step uses the client meanwhile) and its data lock
/// held until the lease goes.
struct WebLease {
  std::optional<SigninTurn> turn;  ///< released last
  std::shared_ptr<appleid::Client> client;
  std::unique_lock<std::mutex> lock;
};
/// Waits up to 60 seconds (or the Manager's stop) for a sign-in step that
/// uses the client; nullopt without a session whose expiry lies ahead.
std::optional<WebLease> webClient(State& s);
using WebFn = std::function<base::Result<std::string>(std::chrono::steady_clock::time_point deadline,
                                                      appleid::Client& c)>;
/// Runs fn with the web client; "Sign in with your Apple ID first..." style
/// refusal when there is none.
base::Result<std::string> withWeb(State& s, const WebFn& fn);
/// The app's App Privacy answers; publish_state_id gets the id of its
/// publish state (may be "").
base::Result<v1::AppStorePrivacy> loadPrivacy(std::chrono::steady_clock::time_point deadline, appleid::Client& c,
                                              const std::string& app_id, std::string* publish_state_id = nullptr);
base::Result<std::string> setPrivacy(std::chrono::steady_clock::time_point deadline, appleid::Client& c,
                                     const std::string& app_id, const v1::AppStorePrivacy& want);
base::Result<std::vector<v1::AppStoreReviewMessage>> loadReviewMessages(
    std::chrono::steady_clock::time_point deadline, appleid::Client& c, const std::string& version_id);

}  // namespace quenlor::publish
