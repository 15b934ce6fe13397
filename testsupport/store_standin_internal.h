// The state and shared routines of StoreStandIn, for its source files only.
#pragma once

#include <openssl/evp.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "testsupport/store_standin.h"

namespace quenlor::testsupport {

struct PKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using PKey = std::unique_ptr<EVP_PKEY, PKeyFree>;

/// The public half of a PEM private or public key; null when it does not parse.
PKey LoadPublicKey(const std::string& pem);

/// A compact token split and decoded. Refusal reasons go to *why.
struct Jwt {
  nlohmann::json header, claims;
  std::string signingInput;  ///< "<header>.<claims>" as sent
  std::string signature;     ///< decoded bytes
};
std::optional<Jwt> ParseJwt(std::string_view token, std::string* why);
/// ES256: signature is r||s, 32 bytes each.
bool VerifyES256(EVP_PKEY* key, std::string_view input, std::string_view signature);
bool VerifyRS256(EVP_PKEY* key, std::string_view input, std::string_view signature);

/// The query's parameters, decoded; a repeated name keeps its last value.
std::map<std::string, std::string> ParseQuery(std::string_view query);
/// The path's segments after prefix, each percent-decoded; nullopt when
/// the path does not start with prefix or a segment does not decode.
std::optional<std::vector<std::string>> PathSegments(std::string_view path, std::string_view prefix);
/// The token of "Authorization: Bearer <token>", "" when absent.
std::string BearerToken(const StandIn::Request& req);
int64_t NowSeconds();
/// The record of a list whose id is id, null when none has it.
template <typename T>
T* FindById(std::vector<T>& records, const std::string& id) {
  for (T& r : records)
    if (r.id == id) return &r;
  return nullptr;
}

using OJson = nlohmann::ordered_json;
StandIn::Reply JSONReply(int status, const OJson& body);

/// The Apple web side's state and routes (store_standin_apple.cpp).
struct AppleSide;

/// App Store Connect's JSON:API helpers (store_standin_asc_internal.h).
namespace asc {
struct Res;
class Call;
}  // namespace asc

struct StoreStandIn::Impl {
  struct AscKeyEntry {
    std::string issuer;
    PKey key;
    /// Tokens of this key refused as unknown before it is accepted (a key
    /// made through iris that Apple has not finished making).
    int refusalsLeft = 0;
  };
  /// Google Play's side of one package: what a commit makes visible.
  struct PlayApp {
    std::map<std::string, PlayTrack> tracks;
    std::map<std::string, PlayListing> listings;
    std::set<int64_t> versionCodes;  ///< codes that tracks may name
  };
  struct Edit {
    PlayEdit record;
    PlayApp copy;
    bool stale = false;  ///< another edit of the package was committed
  };
  struct PlayPackage {
    PlayApp live;
    int64_t nextVersionCode = 1;
  };

  Impl();

  std::string NewId(std::string_view prefix);
  std::string Refuse(std::string why);

  // Route handlers (store_standin_asc.cpp, store_standin_play.cpp).
  StandIn::Reply Asc(const StandIn::Request& req);
  StandIn::Reply Token(const StandIn::Request& req);
  StandIn::Reply Play(const StandIn::Request& req, bool upload);
  /// The TestFlight routes and GET /v1/builds (store_standin_tf.cpp), under
  /// mu with the token checked; nullopt for a path that is not theirs.
  /// s is the path's segments after "/api".
  std::optional<StandIn::Reply> TestFlight(const StandIn::Request& req, const std::vector<std::string>& s,
                                           const asc::Call& call);
  /// A build as a resource, relationships with their data (under mu).
  asc::Res BuildRes(const AscBuild& b) const;
  /// An App Store version as a resource, relationships with their data (under mu).
  asc::Res VersionRes(const AscVersion& v) const;

  StandIn server;
  std::string url;
  /// Made after the routes of the REST side; its lock is its own.
  std::shared_ptr<AppleSide> apple;
  /// Routes the Apple web side on impl's server.
  static std::shared_ptr<AppleSide> MakeApple(Impl* impl);

  mutable std::mutex mu;
  uint64_t counter = 0;
  std::map<std::string, AscKeyEntry> ascKeys;   // by key id
  std::map<std::string, PKey> serviceAccounts;  // by e-mail
  std::vector<std::string> tokens;
  std::set<std::string> tokenSet;
  std::vector<std::string> refusals;

  std::vector<AscApp> apps;
  std::vector<AscPreReleaseVersion> preReleases;
  std::vector<AscBuild> builds;
  std::vector<AscVersion> versions;
  std::vector<AscPhasedRelease> phased;
  std::vector<AscReviewSubmission> submissions;
  std::vector<AscLocalization> localizations;
  std::vector<AscBundleId> bundleIds;
  std::set<std::string> heldElsewhere;

  // TestFlight (store_standin_tf.cpp).
  std::vector<AscBetaGroup> betaGroups;
  std::vector<AscBetaTester> betaTesters;
  std::vector<AscBetaInvitation> invitations;
  std::vector<AscBetaBuildLocalization> buildLocalizations;
  std::vector<AscBetaAppLocalization> appLocalizations;
  std::map<std::string, AscBetaAppReviewDetail> reviewDetails;  // by app id
  std::vector<AscBetaFeedback> feedback;
  std::vector<AscDevice> devices;
  std::vector<AscUser> users;

  // App Store listing: each area's state in its own section, and its
  // routes (under mu with the token checked; nullopt for a path that is
  // not theirs), tried before the older App Store Connect routes.

  // -- listing (store_standin_as_listing.cpp) --
  std::optional<StandIn::Reply> AsListing(const StandIn::Request& req, const std::vector<std::string>& s,
                                         const asc::Call& call);
  std::vector<AscAppInfo> appInfos;
  std::vector<AscAppInfoLocalization> appInfoLocalizations;
  std::vector<AscAgeRatingDeclaration> ageRatings;
  std::vector<AscReviewDetail> reviewDetailsOfVersions;
  std::chrono::milliseconds ascLatency{0};  ///< added before each /api answer
  /// The resources as answered (under mu), for other route files too.
  asc::Res AppInfoRes(const AscAppInfo& info) const;
  asc::Res AppInfoLocalizationRes(const AscAppInfoLocalization& l) const;
  asc::Res AgeRatingRes(const AscAgeRatingDeclaration& d) const;
  asc::Res ReviewDetailRes(const AscReviewDetail& d) const;

  // -- end listing --

  // -- texts (store_standin_as_texts.cpp) --
  std::optional<StandIn::Reply> AsTexts(const StandIn::Request& req, const std::vector<std::string>& s,
                                         const asc::Call& call);
  std::vector<AscBuildBundle> buildBundles;

  // -- end texts --

  // -- media (store_standin_as_media.cpp) --
  std::optional<StandIn::Reply> AsMedia(const StandIn::Request& req, const std::vector<std::string>& s,
                                         const asc::Call& call);

  /// The upload side of a reserved asset.
  struct MediaUpload {
    struct Op {
      int64_t offset = 0;
      int64_t length = 0;
      bool received = false;
    };
    std::vector<Op> ops;
    HeaderList headers;  ///< each operation's requestHeaders
    std::string bytes;   ///< as assembled, sized at the first part
    AscMediaProcessing processing;
    int polls = 0;  ///< GETs since the commit
  };
  std::vector<AscMediaAsset> mediaAssets;
  std::map<std::string, MediaUpload> mediaUploads;  // by asset id
  std::vector<std::string> deletedMedia;
  std::vector<AscScreenshotSet> screenshotSets;
  std::vector<AscUploadPart> uploadParts;
  AscMediaProcessing mediaProcessing;
  int64_t uploadPartSize = 5 * 1048576LL;
  HeaderList uploadHeaders;
  /// One asset kind of the upload sequence (see store_standin_as_media_internal.h).
  struct MediaKind {
    std::string collection;  ///< "appPreviews": the type and the path segment after "/v1"
    std::string parentRel;   ///< "appPreviewSet"
    std::string parentType;  ///< "appPreviewSets"
    /// Attributes a reservation may carry beside fileName and fileSize.
    std::set<std::string> extraAttributes;
    /// Attributes a PATCH may carry beside uploaded and sourceFileChecksum.
    std::set<std::string> patchAttributes;
    /// Whether the parent exists (under mu); a reservation naming a missing one answers 409.
    std::function<bool(const std::string& parent_id)> parentExists;
    /// Checks and takes a reservation's or PATCH's extra attributes (nullopt: accepted).
    std::function<std::optional<StandIn::Reply>(const OJson& attributes, AscMediaAsset& asset)> take;
    /// Adds the kind's own attributes and relationships to the resource.
    std::function<void(const AscMediaAsset& asset, asc::Res& res)> render;
    /// The asset joined or left its parent (a set's list of ids).
    std::function<void(const AscMediaAsset& asset)> added;
    std::function<void(const AscMediaAsset& asset)> removed;
  };
  /// The kind's routes (POST /v1/<collection>, GET, PATCH and DELETE of
  /// /v1/<collection>/<id>) for the path segments s; nullopt for a path
  /// that is not theirs. Under mu.
  std::optional<StandIn::Reply> MediaRoutes(const StandIn::Request& req, const std::vector<std::string>& s,
                                            const asc::Call& call, const MediaKind& kind);
  /// The asset as a resource: fileName, fileSize, sourceFileChecksum,
  /// uploadOperations (null once committed), assetDeliveryState, the
  /// parent relationship, then the kind's own. Under mu.
  asc::Res MediaRes(const AscMediaAsset& asset, const MediaKind& kind) const;
  MediaKind ScreenshotKind();
  MediaKind AttachmentKind();
  /// The asset of an id, null when none has it. Under mu.
  AscMediaAsset* FindMedia(const std::string& id);
  /// The upload-part route (store_standin_as_media.cpp); made with the server.
  StandIn::Reply UploadPart(const StandIn::Request& req);
  bool uploadRoute = [this] {
    server.Route("*", "/upload-parts/*", [this](const StandIn::Request& r) { return UploadPart(r); });
    return true;
  }();
  // -- end media --

  // -- preview (store_standin_as_preview.cpp) --
  std::optional<StandIn::Reply> AsPreview(const StandIn::Request& req, const std::vector<std::string>& s,
                                         const asc::Call& call);
  std::vector<AscPreviewSet> previewSets;
  MediaKind PreviewKind();

  // -- end preview --

  // -- reviews (store_standin_as_reviews.cpp) --
  std::optional<StandIn::Reply> AsReviews(const StandIn::Request& req, const std::vector<std::string>& s,
                                         const asc::Call& call);
  std::vector<AscCustomerReview> customerReviews;

  // -- end reviews --

  // -- write (store_standin_as_write.cpp) --
  std::optional<StandIn::Reply> AsWrite(const StandIn::Request& req, const std::vector<std::string>& s,
                                         const asc::Call& call);
  std::vector<std::string> releaseRequests;  ///< version ids

  // -- end write --

  // -- more (store_standin_as_more.cpp) --
  std::optional<StandIn::Reply> AsMore(const StandIn::Request& req, const std::vector<std::string>& s,
                                         const asc::Call& call);
  std::vector<AscTerritory> territories;
  std::vector<AscPricePoint> pricePoints;
  std::vector<AscPriceSchedule> priceSchedules;
  std::vector<AscAvailability> availabilities;
  std::vector<AscEula> eulas;
  std::vector<AscAccessibility> accessibility;
  std::map<std::string, std::string> appCategories;  ///< id to parent ("" for top level)
  /// Apple's category ids, filled on first use of appCategories.
  void KnowAppleCategories();

  // -- end more --

  std::map<std::string, PlayPackage> playApps;
  std::vector<Edit> edits;
  std::vector<PlayUpload> uploads;
};

}  // namespace quenlor::testsupport
