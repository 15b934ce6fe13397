// The loopback stand-in of the app stores for tests: App Store Connect's
// REST API under "/api", Google's OAuth token endpoint at "/token" and the
// Google Play Developer API under "/androidpublisher/v3" and
// "/upload/androidpublisher/v3", all on one StandIn (a real HTTP server on
// 127.0.0.1).
//
// It checks what the stores check, so a wrong client fails: App Store
// Connect requests need an ES256 bearer token signed with a registered key
// (AddAscKey), the token endpoint takes only RS256 assertions of a
// registered service account (AddServiceAccount), and Play calls need an
// access token the endpoint issued. App Store Connect also refuses query
// parameters, fields and includes a route does not know (400), bodies that
// are not JSON:API documents of the route's type and id (409), and ids it
// does not have (404); Google Play refuses unknown members, version codes the
// app does not have and malformed releases (400). Refusals carry the stores'
// own error bodies; Refusals() says why a token was refused. Path segments
// are percent-decoded, so escaped ids reach their records.
//
// Tests seed the stores' records and read them back. A Play edit works on
// a copy of its package that its commit applies; a commit voids the
// package's other open edits, as Google does.
//
// The Apple web side (sign-in, web front, portal) is described below
// AddAppleID.
//
// Routes of the StandIn (Server()) work as usual: a test's own route or a
// scripted reply on a more specific path (Script("GET", "/api/v1/apps",
// {...})) is answered first, without the store's checks; once a script is
// used up, the store's handler answers again.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "testsupport/standin.h"

namespace quenlor::testsupport {

class StoreStandIn {
 public:
  // ---- App Store Connect records ("type" of each in parentheses) ----

  struct AscApp {  // (apps)
    std::string id{};
    std::string name{};
    std::string bundleId{};
    std::string sku{};  ///< the bundle id when empty
    std::string primaryLocale = "en-US";  ///< "" answers null
    std::string contentRightsDeclaration{};  ///< "USES_THIRD_PARTY_CONTENT", ...; "" answers null
  };
  struct AscPreReleaseVersion {  // (preReleaseVersions)
    std::string id{};
    std::string version{};
    std::string platform = "IOS";
  };
  struct AscBuildUsage {  // one data point of betaBuildUsages
    int crashCount = 0;
    int installCount = 0;
    int sessionCount = 0;
    int feedbackCount = 0;
    int inviteCount = 0;
  };
  struct AscBuild {  // (builds)
    std::string id{};
    std::string appId{};
    std::string version{};  ///< the build number
    std::string processingState = "VALID";
    std::string uploadedDate{};         ///< RFC 3339; sort=-uploadedDate orders by it
    std::string preReleaseVersionId{};  ///< "" for none
    // TestFlight (see the TestFlight section below).
    bool expired = false;           ///< PATCH with attributes.expired true sets it
    std::string iconTemplateUrl{};  ///< iconAssetToken.templateUrl; "" answers iconAssetToken null
    /// buildBetaDetail (type buildBetaDetails, id = the build's id).
    std::string internalBuildState = "IN_BETA_TESTING";
    std::string externalBuildState = "READY_FOR_BETA_SUBMISSION";
    /// betaAppReviewSubmission (id = the build's id): "" for none, else its
    /// betaReviewState ("WAITING_FOR_REVIEW", "IN_REVIEW", "APPROVED", "REJECTED").
    /// POST /v1/betaAppReviewSubmissions sets "WAITING_FOR_REVIEW".
    std::string betaReviewState{};
    /// GET /v1/builds/<id>/metrics/betaBuildUsages answers these as the
    /// dataPoints of one record, in order.
    std::vector<AscBuildUsage> usage{};
    /// While above 0, each /v1/builds listing that answers the build counts
    /// one down, and the count reaching 0 turns processingState to "VALID"
    /// (a build Apple finishes processing); 0 leaves processingState alone.
    int processingListings = 0;
    /// The export-compliance answer; nullopt answers null (not answered yet).
    std::optional<bool> usesNonExemptEncryption = false;
  };
  struct AscVersion {  // (appStoreVersions)
    std::string id{};
    std::string appId{};
    std::string platform = "IOS";
    std::string versionString{};
    std::string appStoreState = "PREPARE_FOR_SUBMISSION";
    std::string appVersionState{};  ///< "" is answered as null
    std::string createdDate{};      ///< RFC 3339
    std::string buildId{};          ///< "" for none
    std::string releaseType = "AFTER_APPROVAL";  ///< MANUAL, AFTER_APPROVAL, SCHEDULED
    std::string earliestReleaseDate{};           ///< RFC 3339; "" answers null
    std::string copyright{};                     ///< "" answers null
  };
  struct AscPhasedRelease {  // (appStoreVersionPhasedReleases)
    std::string id{};
    std::string versionId{};
    std::string phasedReleaseState = "INACTIVE";
    int currentDayNumber = 0;
  };
  struct AscReviewItem {  // (reviewSubmissionItems)
    std::string id{};
    std::string submissionId{};
    std::string versionId{};  ///< the appStoreVersion it carries
  };
  struct AscReviewSubmission {  // (reviewSubmissions)
    std::string id{};
    std::string appId{};
    std::string platform = "IOS";
    bool submitted = false;  ///< PATCH with attributes.submitted true
    bool canceled = false;
    std::string state = "READY_FOR_REVIEW";
    std::vector<AscReviewItem> items{};
  };
  struct AscLocalization {  // (appStoreVersionLocalizations)
    std::string id{};
    std::string versionId{};
    std::string locale{};
    /// description, keywords, whatsNew, promotionalText, marketingUrl, supportUrl, ...
    std::map<std::string, std::string> attributes{};
  };
  struct AscBundleId {  // (bundleIds)
    std::string id{};
    std::string identifier{};
    std::string name{};
    std::string platform = "IOS";
    std::string seedId = "ABCDE12345";  ///< the team id
  };

  // ---- TestFlight records ----
  //
  // Beta groups hold their testers and builds; a tester's apps are the apps
  // whose builds it may test. Adding a tester to a team group
  // (isInternalGroup) needs a user (AddUser) with its e-mail as username, as
  // only App Store Connect users can be in team groups; otherwise 409.
  // A tester made by POST /v1/betaTesters starts NOT_INVITED and becomes
  // INVITED once one of its groups has a build (given before or after).
  // Giving a group a build needs a VALID, unexpired build of the group's app
  // that the group does not have yet (409 otherwise); so does sending it to
  // beta review, which a build with a review that is not REJECTED refuses
  // (409). Included to-many relationships of builds answer at most
  // limit[betaGroups] / limit[betaBuildLocalizations] entries (default 10,
  // at most 50) with their paging in the relationship's meta.

  struct AscBetaGroup {  // (betaGroups)
    std::string id{};
    std::string appId{};
    std::string name{};
    bool isInternalGroup = false;
    bool hasAccessToAllBuilds = false;
    bool publicLinkEnabled = false;
    /// Made ("https://testflight.apple.com/join/<code>") when the link is
    /// first enabled and kept after; "" answers null.
    std::string publicLink{};
    int64_t publicLinkLimit = 0;  ///< 0 answers null
    bool publicLinkLimitEnabled = false;
    std::vector<std::string> testerIds{};  ///< in the order they were added
    std::vector<std::string> buildIds{};
    std::string createdDate{};  ///< RFC 3339; made up when ""
  };
  struct AscBetaDevice {  // an entry of betaTesters' appDevices
    std::string model{};
    std::string platform = "IOS";
    std::string osVersion{};
    std::string appBuildVersion{};  ///< "" answers null
  };
  struct AscBetaTester {  // (betaTesters)
    std::string id{};
    std::string email{};
    std::string firstName{};  ///< "" answers null
    std::string lastName{};
    std::string inviteType = "EMAIL";  ///< or "PUBLIC_LINK"
    std::string state = "INVITED";     ///< NOT_INVITED, INVITED, ACCEPTED, INSTALLED, REVOKED
    std::vector<std::string> appIds{};
    std::vector<AscBetaDevice> devices{};
  };
  struct AscBetaInvitation {  // (betaTesterInvitations), as sent
    std::string id{};
    std::string appId{};
    std::string testerId{};
  };
  struct AscBetaBuildLocalization {  // (betaBuildLocalizations)
    std::string id{};
    std::string buildId{};
    std::string locale = "en-US";
    std::string whatsNew{};  ///< "" answers null
  };
  struct AscBetaAppLocalization {  // (betaAppLocalizations)
    std::string id{};
    std::string appId{};
    std::string locale = "en-US";
    std::string feedbackEmail{};  ///< "" answers null, as do the others
    std::string description{};
    std::string marketingUrl{};
    std::string privacyPolicyUrl{};
  };
  struct AscBetaAppReviewDetail {  // (betaAppReviewDetails), id = the app's id
    std::string appId{};
    std::string contactFirstName{};  ///< "" answers null, as do the others
    std::string contactLastName{};
    std::string contactPhone{};
    std::string contactEmail{};
    std::string demoAccountName{};
    /// Written by PATCH, never answered (the answer's demoAccountPassword is null).
    std::string demoAccountPassword{};
    bool demoAccountRequired = false;
    std::string notes{};
  };
  struct AscScreenshot {  // an entry of a screenshot submission's screenshots
    std::string url{};
    int width = 0;
    int height = 0;
  };
  /// (betaFeedbackScreenshotSubmissions, or betaFeedbackCrashSubmissions when crash)
  struct AscBetaFeedback {
    std::string id{};
    std::string appId{};
    bool crash = false;
    std::string createdDate{};  ///< RFC 3339; sort=-createdDate orders by it
    std::string comment{};
    std::string email{};
    std::string testerId{};  ///< "" for none
    std::string buildId{};   ///< "" for none
    std::string deviceModel{};
    std::string osVersion{};
    std::vector<AscScreenshot> screenshots{};  ///< screenshot submissions only
    /// Crash submissions: the crashLog resource's logText; nullopt answers
    /// the crashLog as data null.
    std::optional<std::string> logText{};
  };
  struct AscDevice {  // (devices)
    std::string id{};
    std::string udid{};
    std::string name{};
    std::string platform = "IOS";
    std::string model{};  ///< "" answers null, as a new device's model is
    std::string deviceClass = "IPHONE";
    std::string status = "ENABLED";  ///< or "DISABLED"
    std::string addedDate{};         ///< RFC 3339; made up when ""
  };
  struct AscUser {  // (users)
    std::string id{};
    std::string username{};  ///< the e-mail address
    std::string firstName{};
    std::string lastName{};
    std::vector<std::string> roles = {"DEVELOPER"};
  };

  // ---- Google Play records ----

  struct PlayRelease {
    std::string status{};                     ///< "completed", "inProgress", "halted", "draft"
    std::vector<std::string> versionCodes{};  ///< as Google answers them: decimal strings
    std::optional<double> userFraction{};
    std::string name{};
  };
  struct PlayTrack {
    std::string track{};
    std::vector<PlayRelease> releases{};
  };
  struct PlayListing {
    std::string language{};
    std::string title{};
    std::string shortDescription{};
    std::string fullDescription{};
    std::string video{};
  };
  struct PlayEdit {
    std::string id{};
    std::string packageName{};
    bool committed = false;
    bool deleted = false;
  };
  struct PlayUpload {
    std::string packageName{};
    std::string editId{};
    int64_t versionCode = 0;
    uint64_t size = 0;
    std::string sha256{};  ///< lower-case hex of the whole body
    std::string contentType{};
  };

  StoreStandIn();
  /// Stops the server.
  ~StoreStandIn();
  StoreStandIn(const StoreStandIn&) = delete;
  StoreStandIn& operator=(const StoreStandIn&) = delete;

  /// "http://127.0.0.1:<port>": the value of QUENLOR_DEV_FAKE_APPLE and the
  /// Play host (API base URL()+"/androidpublisher/v3").
  std::string URL() const;
  /// URL()+"/api": App Store Connect's REST base.
  std::string AscBase() const;
  /// URL()+"/token": the token_uri of service accounts and the "aud" of their assertions.
  std::string TokenURL() const;
  /// The server below: scripts, extra routes, the request record.
  StandIn& Server();

  // ---- keys ----

  /// Registers an App Store Connect key: tokens with kid = key_id must carry
  /// iss = issuer and verify with the public half of the PEM (a P-256 private
  /// key, PKCS#8 or SEC1, or a public key).
  void AddAscKey(std::string issuer, std::string key_id, const std::string& pem);
  /// Registers a service account: assertions with iss = email must verify
  /// with the public half of the PEM (RSA private key PKCS#8 or PKCS#1, or a public key).
  void AddServiceAccount(std::string email, const std::string& pem);
  /// The access tokens the token endpoint has issued, in order.
  std::vector<std::string> IssuedTokens() const;
  /// Why each refused token or assertion was refused ("exp - iat is 3600,
  /// more than 1200"), in order: the stores' answers do not say.
  std::vector<std::string> Refusals() const;

  // ---- App Store Connect state ----

  // Seeding. Each returns the record's id, made up when the record has none.
  // Lists answer records in the order they were added (App Store Connect's
  // own order), unless a sort is asked for.

  std::string AddApp(AscApp app);
  std::string AddPreReleaseVersion(AscPreReleaseVersion v);
  std::string AddBuild(AscBuild build);
  /// A version needs a build (buildId) to be added to a review submission,
  /// and its texts can be changed only in an editable state
  /// (PREPARE_FOR_SUBMISSION and the rejected ones).
  std::string AddVersion(AscVersion version);
  std::string AddPhasedRelease(AscPhasedRelease release);
  std::string AddLocalization(AscLocalization localization);
  std::string AddBundleId(AscBundleId bundle_id);
  /// An identifier another team holds: POST /v1/bundleIds for it answers 409.
  void HoldBundleIdElsewhere(std::string identifier);

  std::vector<AscApp> Apps() const;
  std::vector<AscBuild> Builds() const;
  std::vector<AscVersion> Versions() const;
  std::optional<AscPhasedRelease> PhasedReleaseOf(const std::string& version_id) const;
  std::vector<AscReviewSubmission> ReviewSubmissions() const;
  std::vector<AscLocalization> Localizations() const;
  std::optional<AscLocalization> Localization(const std::string& version_id, const std::string& locale) const;
  std::vector<AscBundleId> BundleIds() const;

  // ---- TestFlight state ----
  //
  // Seeding returns the record's id, made up when the record has none. A
  // group's testerIds and buildIds must name seeded testers and builds.

  std::string AddBetaGroup(AscBetaGroup group);
  /// A tester with appIds empty gets the apps of the groups that list it.
  std::string AddBetaTester(AscBetaTester tester);
  std::string AddBetaBuildLocalization(AscBetaBuildLocalization localization);
  std::string AddBetaAppLocalization(AscBetaAppLocalization localization);
  /// Every app answers the review detail set here; an app without one
  /// answers GET /v1/apps/<id>/betaAppReviewDetail with data null.
  void SetBetaAppReviewDetail(AscBetaAppReviewDetail detail);
  std::string AddBetaFeedback(AscBetaFeedback feedback);
  std::string AddDevice(AscDevice device);
  std::string AddUser(AscUser user);

  /// Changes a build in place (processing state, review state, expiry, ...);
  /// false when there is no build with the id.
  bool EditBuild(const std::string& build_id, const std::function<void(AscBuild&)>& edit);
  /// A build as a finished upload makes it: for the app with the bundle id
  /// (false: none), under the preReleaseVersion of version on IOS (made when
  /// missing), uploaded now, in "PROCESSING" until processing_listings
  /// /v1/builds listings have answered it (see AscBuild::processingListings;
  /// 0 stays in processing until EditBuild changes it). Returns the build's
  /// id, "" when no app has the bundle id. Safe from any thread.
  std::string UploadBuild(const std::string& bundle_id, const std::string& version, const std::string& build_number,
                          int processing_listings = 1);

  std::vector<AscBetaGroup> BetaGroups() const;
  std::optional<AscBetaGroup> BetaGroup(const std::string& id) const;
  std::vector<AscBetaTester> BetaTesters() const;
  std::optional<AscBetaTester> BetaTesterByEmail(const std::string& email) const;
  std::vector<AscBetaInvitation> BetaInvitations() const;
  std::vector<AscBetaBuildLocalization> BetaBuildLocalizations() const;
  std::vector<AscBetaAppLocalization> BetaAppLocalizations() const;
  std::optional<AscBetaAppReviewDetail> BetaAppReviewDetailOf(const std::string& app_id) const;
  std::vector<AscDevice> Devices() const;

  // ---- App Store listing: each area's records and calls in its own section ----

  // -- listing: the listing's reads: app fields, app infos and their localizations, categories, age rating declarations, App Review details, version localizations and versions with their includes, open submissions; added latency (store_standin_as_listing.cpp) --
  //
  // The app's fields primaryLocale and contentRightsDeclaration are AscApp's;
  // a version's releaseType, earliestReleaseDate and copyright are
  // AscVersion's, a build's usesNonExemptEncryption AscBuild's. An app info
  // names its categories (appCategories ids, answered as included resources
  // with platforms ["IOS"]) and its age rating declaration; App Store
  // Connect's own order (the order of adding) holds for every list.

  struct AscAppInfo {  // (appInfos)
    std::string id{};
    std::string appId{};
    /// PREPARE_FOR_SUBMISSION, READY_FOR_DISTRIBUTION, ACCEPTED, ...
    std::string state = "PREPARE_FOR_SUBMISSION";
    std::string appStoreAgeRating{};  ///< "FOUR_PLUS", ...; "" answers null
    std::string primaryCategory{};    ///< appCategories ids; "" for none
    std::string secondaryCategory{};
    std::string primarySubcategoryOne{};
    std::string primarySubcategoryTwo{};
    std::string secondarySubcategoryOne{};
    std::string secondarySubcategoryTwo{};
    /// The id of its declaration (AddAgeRatingDeclaration); "" for none.
    std::string ageRatingDeclarationId{};
  };
  struct AscAppInfoLocalization {  // (appInfoLocalizations)
    std::string id{};
    std::string appInfoId{};
    std::string locale{};
    /// name, subtitle, privacyPolicyUrl, privacyChoicesUrl, privacyPolicyText; absent ones answer null.
    std::map<std::string, std::string> attributes{};
  };
  struct AscAgeRatingDeclaration {  // (ageRatingDeclarations)
    std::string id{};
    /// Answers of kind text ("NONE", "INFREQUENT_OR_MILD", ...), kidsAgeBand among them.
    std::map<std::string, std::string> levels{};
    std::map<std::string, bool> flags{};  ///< answers of kind flag (gambling, lootBox, ...)
    /// Attributes answered as null (a question not answered yet).
    std::vector<std::string> nulls{};
    /// false: an app info's include=ageRatingDeclaration leaves it out of
    /// "included" (the linkage stays), so only
    /// GET /v1/appInfos/<id>/ageRatingDeclaration answers it.
    bool included = true;
  };
  struct AscReviewDetail {  // (appStoreReviewDetails), one per version
    std::string id{};
    std::string versionId{};
    std::string contactFirstName{};  ///< "" answers null, as do the others
    std::string contactLastName{};
    std::string contactPhone{};
    std::string contactEmail{};
    std::string demoAccountName{};
    std::string demoAccountPassword{};
    bool demoAccountRequired = false;
    std::string notes{};
  };

  /// GET /v1/apps/<id>/appInfos answers the app infos of the app (with
  /// their includes); GET /v1/appInfos/<id>/appInfoLocalizations and
  /// .../ageRatingDeclaration answer theirs.
  std::string AddAppInfo(AscAppInfo info);
  std::string AddAppInfoLocalization(AscAppInfoLocalization localization);
  std::string AddAgeRatingDeclaration(AscAgeRatingDeclaration declaration);
  /// GET /v1/appStoreVersions/<id>/appStoreReviewDetail answers it; a
  /// version without one answers 404.
  std::string AddReviewDetail(AscReviewDetail detail);
  /// A review submission as made earlier (GET /v1/apps/<id>/reviewSubmissions
  /// lists them, filtered by platform and state); items name their versions.
  std::string AddReviewSubmission(AscReviewSubmission submission);
  /// Changes a record in place; false when there is none with the id.
  bool EditVersion(const std::string& version_id, const std::function<void(AscVersion&)>& edit);
  bool EditAppInfo(const std::string& app_info_id, const std::function<void(AscAppInfo&)>& edit);
  /// Every App Store Connect request (under "/api") is answered this long
  /// after it arrived, outside the stand-in's lock: a far-away Apple.
  void SetAscLatency(std::chrono::milliseconds latency);

  std::vector<AscAppInfo> AppInfos() const;
  std::vector<AscAppInfoLocalization> AppInfoLocalizations() const;
  std::optional<AscAppInfoLocalization> AppInfoLocalization(const std::string& app_info_id,
                                                            const std::string& locale) const;
  std::optional<AscAgeRatingDeclaration> AgeRatingDeclaration(const std::string& id) const;
  std::optional<AscReviewDetail> ReviewDetailOf(const std::string& version_id) const;

  // -- end listing --

  // -- texts: new listing languages, writes of listing texts and App Review details, build bundles and their file sizes (the iPad test) (store_standin_as_texts.cpp) --
  //
  // POST /v1/appInfoLocalizations and /v1/appStoreVersionLocalizations make
  // localizations (AppInfoLocalizations(), Localizations() read them back),
  // PATCH /v1/appInfoLocalizations/<id> changes one; POST and PATCH of
  // /v1/appStoreReviewDetails make and change a version's App Review
  // details (ReviewDetailOf). GET /v1/builds/<id> with include=buildBundles
  // answers a build's bundles, GET /v1/buildBundles/<id>/buildBundleFileSizes
  // their file-size rows.

  struct AscBuildBundle {  // (buildBundles)
    std::string id{};
    std::string buildId{};
    /// One buildBundleFileSizes row per entry, its deviceModel ("iPhone15,2", "iPad13,8", "Universal").
    std::vector<std::string> deviceModels{};
  };
  std::string AddBuildBundle(AscBuildBundle bundle);

  // -- end texts --

  // -- media: the upload sequence (reservations, upload parts with their offsets and headers, commits with the MD5 check, processing states over polls), screenshot sets and screenshots, App Review attachments (store_standin_as_media.cpp) --

  //
  // Reserving an asset (POST /v1/appScreenshots, /v1/appPreviews,
  // /v1/appStoreReviewAttachments) answers uploadOperations whose URLs point
  // at the stand-in's upload-part route (URL()+"/upload-parts/<asset>/<n>",
  // no token: one sent there is refused). Each part must come with its
  // method, its exact length and the operation's requestHeaders; it is
  // written at its offset and recorded (UploadParts). The commit (PATCH with
  // uploaded true and sourceFileChecksum) needs every part and the MD5 of
  // the assembled bytes (409 otherwise). Processing then advances over GET
  // polls of the asset as SetMediaProcessing says.

  /// One asset of the upload sequence.
  struct AscMediaAsset {
    std::string id{};
    std::string type = "appScreenshots";  ///< or "appPreviews", "appStoreReviewAttachments"
    std::string parentId{};               ///< its screenshot set, preview set or App Review detail
    std::string fileName{};
    int64_t fileSize = 0;
    std::string mimeType{};  ///< previews
    bool uploaded = false;   ///< committed with the right checksum
    std::string sourceFileChecksum{};
    std::string state = "COMPLETE";  ///< assetDeliveryState.state; reservations start "AWAITING_UPLOAD"
    std::vector<std::string> errors{};  ///< assetDeliveryState.errors' descriptions
    /// imageAsset (screenshots) or previewImage (previews); "" answers null.
    std::string templateUrl{};
    int width = 0;
    int height = 0;
    std::string previewFrameTimeCode{};  ///< previews; "" answers null
    std::string videoUrl{};              ///< previews; "" answers null
  };
  /// How processing goes for the assets reserved after it is set.
  struct AscMediaProcessing {
    /// GET polls after the commit that answer "UPLOAD_COMPLETE" before the
    /// end state; 0 ends at the commit; below 0 never ends.
    int pollsBeforeEnd = 1;
    bool fail = false;  ///< end "FAILED" with errors instead of "COMPLETE"
    std::vector<std::string> errors{};
    /// The image size a finished screenshot answers (width 0: none).
    int width = 0;
    int height = 0;
  };
  /// One part received on an upload-part URL, as accepted.
  struct AscUploadPart {
    std::string assetId{};
    int index = 0;  ///< the operation's place in uploadOperations
    std::string method{};
    int64_t offset = 0;
    int64_t length = 0;
    HeaderList headers{};
  };
  struct AscScreenshotSet {  // (appScreenshotSets)
    std::string id{};
    std::string localizationId{};  ///< the appStoreVersionLocalization
    std::string displayType{};     ///< screenshotDisplayType, "APP_IPHONE_67"
    std::vector<std::string> screenshotIds{};  ///< in their order
  };

  /// Applies to later reservations.
  void SetMediaProcessing(AscMediaProcessing processing);
  /// The part size of later reservations' upload operations (default
  /// 5 MiB, as Apple's) and headers every operation asks for beside
  /// Content-Type.
  void SetUploadParts(int64_t part_size, HeaderList extra_headers = {});
  std::string AddScreenshotSet(AscScreenshotSet set);
  /// A finished asset (uploaded, its state as given); a screenshot joins
  /// its set's screenshotIds.
  std::string AddMediaAsset(AscMediaAsset asset);
  bool EditMediaAsset(const std::string& id, const std::function<void(AscMediaAsset&)>& edit);
  std::vector<AscMediaAsset> MediaAssets() const;
  std::optional<AscMediaAsset> MediaAsset(const std::string& id) const;
  std::vector<AscScreenshotSet> ScreenshotSets() const;
  /// Every accepted part, in arrival order.
  std::vector<AscUploadPart> UploadParts() const;
  /// The bytes of an asset as its parts assembled them ("" for none).
  std::string UploadedBytes(const std::string& asset_id) const;
  /// The assets deleted (DELETE answered 204), in order.
  std::vector<std::string> DeletedMediaAssets() const;

  // -- end media --

  // -- preview: app preview sets and app previews (over the media side's upload sequence) (store_standin_as_preview.cpp) --
  //
  // App previews are AscMediaAssets of type "appPreviews" whose parent is
  // a preview set; they go through the upload sequence of the media side
  // (POST /v1/appPreviews with mimeType, the parts, the commit, polls).
  // A preview answers mimeType, previewFrameTimeCode, videoUrl, previewImage
  // (from templateUrl, width and height) and, once committed,
  // videoDeliveryState with the asset's state and errors.
  // GET /v1/appStoreVersionLocalizations/<id>/appPreviewSets answers the
  // localization's sets with include=appPreviews and limit[appPreviews]
  // (at most 3, Apple's limit of a set).

  struct AscPreviewSet {  // (appPreviewSets)
    std::string id{};
    std::string localizationId{};  ///< the appStoreVersionLocalization
    std::string previewType{};     ///< "IPHONE_67", ...
    std::vector<std::string> previewIds{};  ///< in their order
  };
  std::string AddPreviewSet(AscPreviewSet set);
  /// A finished preview (type "appPreviews", uploaded) joining its set.
  std::string AddPreview(AscMediaAsset preview);
  std::vector<AscPreviewSet> PreviewSets() const;

  // -- end preview --

  // -- reviews: customer reviews and their responses (store_standin_as_reviews.cpp) --
  //
  // GET /v1/apps/<id>/customerReviews takes sort (createdDate, rating, each
  // with "-"), include=response, filter[rating] (1 to 5, a list),
  // filter[territory], exists[publishedResponse] (true: the review's answer
  // is PUBLISHED; false: it has none or one not published yet), limit (at
  // most 200) and cursor. POST /v1/customerReviewResponses answers 404 for a
  // review it does not have and 409 for a body over 5970 characters; it
  // replaces the review's answer with a new one in PENDING_PUBLISH.
  // GET /v1/customerReviews/<id>/response answers data null for a review
  // without an answer, 404 for one it does not have.

  struct AscReviewResponse {  // (customerReviewResponses)
    std::string id{};
    std::string responseBody{};
    std::string lastModifiedDate{};     ///< RFC 3339; made up when ""
    std::string state = "PUBLISHED";  ///< or "PENDING_PUBLISH"
  };
  struct AscCustomerReview {  // (customerReviews)
    std::string id{};
    std::string appId{};
    int rating = 5;
    std::string title{};
    std::string body{};
    std::string reviewerNickname{};
    std::string createdDate{};  ///< RFC 3339; sort=-createdDate orders by it
    std::string territory = "USA";
    std::optional<AscReviewResponse> response{};
  };
  /// Returns the review's id (and gives its answer an id), made up when empty.
  std::string AddCustomerReview(AscCustomerReview review);
  std::vector<AscCustomerReview> CustomerReviews() const;
  std::optional<AscCustomerReview> CustomerReview(const std::string& id) const;

  // -- end reviews --

  // -- write: version creation and changes, build attachment, the build's encryption answer, release requests, phased releases, review submissions (store_standin_as_write.cpp) --
  //
  // POST /v1/appStoreVersions makes a version in PREPARE_FOR_SUBMISSION (409
  // while another version of the app is unreleased, or for a version string
  // the app has); PATCH changes versionString (editable states only),
  // releaseType, earliestReleaseDate and copyright; PATCH
  // .../relationships/build attaches a VALID, unexpired build of the app to
  // an editable version. A release request moves a PENDING_DEVELOPER_RELEASE
  // version to READY_FOR_SALE. GET /v1/reviewSubmissions/<id>/items answers
  // the items, their appStoreVersion linkage only with include=appStoreVersion
  // as App Store Connect does; cancelling a submission that App Review holds
  // gives its versions back as DEVELOPER_REJECTED.

  /// The version ids of the release requests, in the order they came.
  std::vector<std::string> ReleaseRequests() const;


  // -- end write --

  // -- more: age rating and category writes, licence agreements, accessibility declarations, price points, price schedules, territories, availability and territory availabilities, pre-orders (store_standin_as_more.cpp) --
  //
  // PATCH /v1/ageRatingDeclarations/<id> changes the listing's declarations
  // (answers type-checked by kind), PATCH /v1/appInfos/<id> its categories
  // (known appCategories ids only, subcategories only under their parent)
  // and PATCH /v1/apps/<id> contentRightsDeclaration. The other records
  // below are one app's each; lists answer in the order of adding.

  struct AscTerritory {  // (territories)
    std::string id{};  ///< "USA"
    std::string currency = "USD";
  };
  struct AscPricePoint {  // (appPricePoints)
    std::string id{};
    std::string appId{};
    std::string territory = "USA";
    std::string customerPrice{};  ///< "0.0", "0.99", ...
    std::string proceeds{};
  };
  struct AscManualPrice {  // (appPrices)
    std::string id{};
    std::string pricePointId{};
    std::string territory = "USA";
    std::string startDate{};  ///< "" answers null
    std::string endDate{};    ///< "" answers null
  };
  struct AscPriceSchedule {  // (appPriceSchedules), one per app
    std::string id{};
    std::string appId{};
    std::string baseTerritory = "USA";
    std::vector<AscManualPrice> manualPrices{};
  };
  struct AscTerritoryAvailability {  // (territoryAvailabilities)
    std::string id{};
    std::string territory{};
    bool available = true;
    bool preOrderEnabled = false;
    std::string releaseDate{};  ///< "YYYY-MM-DD"; "" answers null
    std::vector<std::string> contentStatuses{"AVAILABLE"};
  };
  struct AscAvailability {  // (appAvailabilities), one per app
    std::string id{};
    std::string appId{};
    bool availableInNewTerritories = false;
    std::vector<AscTerritoryAvailability> territories{};
  };
  struct AscEula {  // (endUserLicenseAgreements), one per app
    std::string id{};
    std::string appId{};
    std::string agreementText{};
    std::vector<std::string> territories{};
  };
  struct AscAccessibility {  // (accessibilityDeclarations)
    std::string id{};
    std::string appId{};
    std::string deviceFamily = "IPHONE";
    std::string state = "DRAFT";  ///< DRAFT, PUBLISHED, REPLACED
    std::map<std::string, bool> features{};  ///< supportsVoiceover, ...; absent ones answer false
  };

  /// GET /v1/territories lists them (none until added).
  void AddTerritories(const std::vector<std::string>& codes, const std::string& currency = "USD");
  /// GET /v1/apps/<id>/appPricePoints lists them, filtered by territory.
  std::string AddPricePoint(AscPricePoint point);
  /// The app's schedule (replacing one it had); POST /v1/appPriceSchedules
  /// replaces it too. Ids are made for the schedule and its prices.
  std::string SetPriceSchedule(AscPriceSchedule schedule);
  /// The app's availability; POST /v2/appAvailabilities makes one (409 when
  /// the app has one). Ids are made for it and its territories.
  std::string SetAvailability(AscAvailability availability);
  std::string SetEula(AscEula eula);
  std::string AddAccessibility(AscAccessibility declaration);
  /// An app category (top level with parent ""); Apple's own ids are known
  /// from the start (BOOKS, BUSINESS, ..., GAMES with GAMES_ACTION, ...).
  void AddAppCategory(const std::string& id, const std::string& parent = "");

  std::optional<AscPriceSchedule> PriceScheduleOf(const std::string& app_id) const;
  std::optional<AscAvailability> AvailabilityOf(const std::string& app_id) const;
  std::optional<AscEula> EulaOf(const std::string& app_id) const;
  std::vector<AscAccessibility> AccessibilityOf(const std::string& app_id) const;

  // -- end more --

  // ---- end App Store listing ----

  // ---- Google Play state ----

  /// A package the service account can reach; bundle uploads get version
  /// codes from next_version_code upwards. A track may name only codes the
  /// package has: uploaded, or on a track set here.
  void AddPlayApp(std::string package_name, int64_t next_version_code = 1);
  /// Sets a committed track (and seeds the package when it is new).
  void SetPlayTrack(const std::string& package_name, PlayTrack track);
  void SetPlayListing(const std::string& package_name, PlayListing listing);

  /// The committed state.
  std::optional<PlayTrack> PlayTrackOf(const std::string& package_name, const std::string& track) const;
  std::optional<PlayListing> PlayListingOf(const std::string& package_name, const std::string& language) const;
  /// Every edit opened, in order, with its fate.
  std::vector<PlayEdit> PlayEdits() const;
  std::vector<PlayUpload> PlayUploads() const;

  // ---- Apple's web sign-in, App Store Connect's web front, the portal ----
  //
  // URL()+"/idmsa" is the Apple ID sign-in service (the Client appends
  // "/signin/init" and the rest to it), URL()+"/asc" the App Store Connect
  // web front (logout, app config, olympus session, iris) and
  // URL()+"/portal" the developer portal's web services. The SRP server side
  // is a Python child process that keeps only each Apple ID's verifier.
  //
  // Sign-in calls need X-Apple-Widget-Key; every sign-in answer carries new
  // scnt and X-Apple-ID-Session-Id values that the next sign-in call must
  // send back. A finished sign-in sets the cookie myacinfo (and dslang); a
  // web front or portal call without it answers 401. Session answers carry
  // csrf and csrf_ts, which iris and portal calls must send back (iris
  // calls also x-csrf-itc "[asc-ui]"); without them they answer 401.
  //
  // Refusals: a missing widget key or stale session headers answer 400 with
  // a serviceErrors message naming them; a completion whose m1 (or m2, in
  // shortest form) does not match answers 401 with "-20101" (SrpOutcomes
  // says why); with hashcashBits, a missing or short X-Apple-HC answers 400
  // naming it; a wrong code answers 400 with "Incorrect verification code.".
  // Making an API key needs the ADMIN or ACCOUNT_HOLDER role; making an app
  // needs its bundle id registered (AddBundleId or POST /api/v1/bundleIds),
  // a name no app has (409 "...already being used...") and the compound
  // document with its local ids.

  /// A developer team of an Apple ID.
  struct AppleTeam {
    int64_t providerId = 0;          ///< made up when 0
    std::string publicProviderId{};  ///< the issuer id of the team's API keys; made up when ""
    std::string name{};
    std::vector<std::string> roles = {"ADMIN"};  ///< the user's roles in the team
    std::string portalTeamId{};                  ///< teamId on the portal; made up when ""
    std::string portalType = "Company";          ///< "Individual" or "Company"
    bool apiAccess = true;                       ///< false: creating an API key answers 403
  };
  enum class AppleSecondFactor {
    None,            ///< completion answers 200
    TrustedDevices,  ///< code pushed to trusted devices (and phones listed for SMS)
    TrustedPhones,   ///< no trusted devices, several phones: a code by SMS on request
    SmsSent,         ///< noTrustedDevices with exactly one phone: the code has already gone to it
    TwoStep,         ///< the older two-step verification: trusted devices, no phones (phones are dropped)
  };
  struct ApplePhone {
    int64_t id = 0;
    std::string number{};  ///< numberWithDialCode
    std::string pushMode = "sms";
  };
  struct AppleIDOptions {
    std::string protocol = "s2k";  ///< or "s2k_fo"
    int iterations = 1000;
    AppleSecondFactor secondFactor = AppleSecondFactor::None;
    /// The trusted phones; for the kinds that list phones, made up when empty
    /// (two phones, or one for SmsSent).
    std::vector<ApplePhone> phones{};
    std::string code = "123456";
    int codeLength = 6;
    // Markers: the completion (after a correct proof) answers as Apple
    // does for such an account instead of signing in.
    bool locked = false;         ///< 403 with "-20209"
    bool needsTerms = false;     ///< 412
    bool busy = false;           ///< 503 with "-900007"
    bool wrongPassword = false;  ///< 401 with "-20101" even for a correct proof
    /// The teams, in order; the first is the session's team at sign-in.
    /// Empty: not part of a developer team (see noTeamStatus).
    std::vector<AppleTeam> teams{};
    /// With no teams, the session answers this status (401 or 403); 0 answers
    /// 200 without a provider.
    int noTeamStatus = 0;
  };
  /// Seeds an Apple ID (its verifier is made from a fresh salt and the
  /// password). Teams get their made-up ids here.
  void AddAppleID(std::string email, std::string password, AppleIDOptions options);
  void AddAppleID(std::string email, std::string password) { AddAppleID(std::move(email), std::move(password), {}); }
  /// The teams of an Apple ID as seeded, with their made-up ids.
  std::vector<AppleTeam> AppleTeams(const std::string& email) const;

  /// Behaviour of the web side as a whole.
  struct AppleWebOptions {
    std::string widgetKey = "e0b80c3bf78523bfe80974d320935bfa30add02e1bff88ec2166c6bd5a706c42";
    /// HEAD /asc/logout answers 500, so the key comes from the app config.
    bool logoutFails = false;
    /// Proof-of-work bits sent in X-Apple-HC-Bits; 0 sends no challenge and
    /// checks no X-Apple-HC.
    int hashcashBits = 0;
    /// The private key download answers PEM text instead of base64 of the DER.
    bool keyAsPem = false;
    /// A key made through iris is refused by the REST side (/api) this many
    /// times before it is accepted, as a key Apple has not finished making.
    int keyRefusalsBeforeValid = 0;
  };
  void SetAppleWeb(AppleWebOptions options);
  AppleWebOptions AppleWeb() const;

  std::string IdmsaBase() const;   ///< URL()+"/idmsa"
  std::string AscWebBase() const;  ///< URL()+"/asc"
  std::string PortalBase() const;  ///< URL()+"/portal"

  /// An API key made through iris.
  struct AppleAPIKey {
    std::string id{};
    std::string nickname{};
    std::vector<std::string> roles{};
    std::string keyType{};
    std::string issuer{};  ///< the team's publicProviderId
    bool active = true;
    bool downloaded = false;
    std::string pem{};  ///< the private key, PKCS#8 PEM
  };
  std::vector<AppleAPIKey> AppleAPIKeys() const;
  /// Seeds a key of a team (by issuer) as if made earlier; not registered
  /// with the REST side. Returns its id, made up when empty.
  std::string AddAppleAPIKey(AppleAPIKey key);
  /// An app record made through iris (it is also in Apps()).
  struct AppleCreatedApp {
    std::string id{};
    std::string name{};
    std::string bundleId{};
    std::string sku{};
    std::string primaryLocale{};
    std::string versionString{};
    std::string issuer{};  ///< the team it was made in
  };
  std::vector<AppleCreatedApp> AppleCreatedApps() const;
  /// Every SRP completion, in order.
  struct SrpOutcome {
    std::string email{};
    bool accepted = false;
    std::string why{};  ///< why a proof was refused
  };
  std::vector<SrpOutcome> SrpOutcomes() const;

  // ---- the web front's App Privacy and App Review messages (iris) ----
  //
  // GET /asc/iris/v1/apps/<id>/dataUsages (include: category, purpose,
  // dataProtection; limit at most 500) answers an app's data usages, each
  // relationship's data only when it is included. POST /v1/appDataUsages
  // checks the document: app, dataProtection (one of the four protection
  // ids), and category and purpose (Apple's ids) exactly when the protection
  // is not DATA_NOT_COLLECTED; a usage the app has already, or
  // DATA_NOT_COLLECTED beside other usages (either way round), answers 409.
  // DELETE /v1/appDataUsages/<id> removes one. Every change of the usages
  // unpublishes the app's answers; PATCH
  // /v1/appDataUsagesPublishState/<id> with published true publishes them.
  // GET /v1/apps/<id>/dataUsagePublishState answers the app's publish state,
  // made (unpublished) on first use.
  //
  // GET /v1/resolutionCenterThreads needs filter[appStoreVersion] (limit at
  // most 200); /v1/resolutionCenterThreads/<id>/resolutionCenterMessages
  // takes include=fromActor; GET /v1/reviewRejections needs
  // filter[resolutionCenterMessage.resolutionCenterThread]. Unknown query
  // parameters answer 400, unknown ids 404.

  struct AppleDataUsage {  // (appDataUsages)
    std::string id{};
    std::string appId{};
    std::string category{};  ///< "" for none (DATA_NOT_COLLECTED)
    std::string purpose{};
    std::string protection{};  ///< DATA_NOT_COLLECTED, DATA_LINKED_TO_YOU, ...
  };
  struct ApplePrivacyState {  // (appDataUsagesPublishState)
    std::string id{};  ///< made up when ""
    bool published = false;
    std::string lastPublished{};  ///< RFC 3339; "" answers null
  };
  /// Returns the usage's id, made up when empty.
  std::string AddDataUsage(AppleDataUsage usage);
  /// The app's data usages in order.
  std::vector<AppleDataUsage> DataUsages(const std::string& app_id) const;
  void SetPrivacyState(const std::string& app_id, ApplePrivacyState state);
  std::optional<ApplePrivacyState> PrivacyState(const std::string& app_id) const;

  struct AppleReviewActor {  // (actors)
    std::string id{};
    std::string actorType = "APPLE";  ///< or "USER"
    std::string userFirstName{};      ///< "" answers null
    std::string userLastName{};
  };
  struct AppleReviewMessage {  // (resolutionCenterMessages)
    std::string id{};
    std::string messageBody{};
    std::string createdDate{};  ///< RFC 3339
    std::string actorId{};      ///< fromActor; "" answers data null
  };
  struct AppleRejectionReason {
    std::string reasonSection{};
    std::string reasonDescription{};
    std::string reasonCode{};
  };
  struct AppleReviewThread {  // (resolutionCenterThreads)
    std::string id{};
    std::string versionId{};  ///< the appStoreVersion it is about
    std::string threadType = "REJECTION_BINARY";
    std::string createdDate{};
    std::vector<AppleReviewMessage> messages{};  ///< in order; ids made up when ""
    /// One reviewRejections record per entry, each with its reasons.
    std::vector<std::vector<AppleRejectionReason>> rejections{};
  };
  /// Returns the actor's id, made up when empty.
  std::string AddReviewActor(AppleReviewActor actor);
  /// Returns the thread's id, made up when empty.
  std::string AddReviewThread(AppleReviewThread thread);

 private:
  struct Impl;
  friend struct AppleSide;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quenlor::testsupport
