// The publishing service: one Manager per agent, made only when the
// configuration's "publish" feature is on. It keeps the store credentials
// (an App Store Connect API key, a Google Play service account and an
// Android upload keystore) in "publish-credentials.json" beside config.toml,
// checks them against the stores, talks to the App Store Connect REST API
// and the Google Play Developer API, reads and writes the listing texts kept
// in a project, checks a project's readiness, reads review states, changes
// rollouts, submits for review and watches the watched apps.
//
// Where each part lives: the store and the credential operations in
// manager.cpp; signed tokens and credential checks in tokens.cpp; App Store
// Connect requests, app status and key preparation in asc.cpp; the listing's
// version loader in versions.cpp; the fixed tables in tables.cpp; Google
// Play in play.cpp; watched apps, review status, rollouts and the watcher in
// apps.cpp; submission in submit.cpp; listing files and the icon check in
// listing.cpp; listing pushes in push.cpp; preflight in preflight.cpp; the
// Apple ID sign-in, the Apple account set-up and the key list in
// appleaccount.cpp; the wait for developer program membership in
// membership.cpp; iOS builds and TestFlight as ios.h says; the App Store
// listing operation that this build does not have yet in later.cpp.
//
// A refusal caused by the request itself is an error of kind kInvalidArg
// (made by InvalidArg, never wrapped), whose text reaches the user as it
// stands; every other failure is a plain error.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/log.h"
#include "pkg/base/stop.h"
#include "quenlor/v1/publish.pb.h"

namespace quenlor::httpc {
class Client;
}  // namespace quenlor::httpc

namespace quenlor::publish {

/// The kind of the bad-argument error.
inline constexpr std::string_view kInvalidArg = "publish.invalid_arg";
/// A bad-argument error whose text is the message itself.
base::Error InvalidArg(std::string message);
/// True only when e itself (not an error it wraps) is a bad-argument error.
bool IsInvalidArg(const base::Error& e);

/// Where the stores are. The defaults are the real services'.
struct Endpoints {
  /// App Store Connect's REST API (no path, no trailing "/").
  std::string ascBase = "https://api.appstoreconnect.apple.com";
  /// The Apple ID sign-in service (its API path included) and the App Store
  /// Connect web front.
  std::string idmsaBase = "https://idmsa.apple.com/appleauth/auth";
  std::string ascWebBase = "https://appstoreconnect.apple.com";
  /// The Google Play Developer API host (the API and the upload paths are
  /// under it).
  std::string playHost = "https://androidpublisher.googleapis.com";
  /// Google's OAuth 2.0 token endpoint, used when a service account names none.
  std::string googleTokenURL = "https://oauth2.googleapis.com/token";
};

/// The endpoints with the development overrides of the environment applied:
/// QUENLOR_DEV_FAKE_APPLE moves every Apple address to a local service
/// (value followed by "/api", "/idmsa", "/asc") and QUENLOR_DEV_FAKE_PLAY
/// moves the Google Play host, each only when its value, less a trailing
/// "/", is longer than 16 characters and begins with "http://127.0.0.1:".
Endpoints EndpointsFromEnv();

/// A user notification (title, body) and one that opens a path of the
/// companion app (title, body, path).
using NotifyFn = std::function<void(const std::string& title, const std::string& body)>;
using LinkNotifyFn =
    std::function<void(const std::string& title, const std::string& body, const std::string& path)>;

/// Waits for the review watcher's next look; false when the stop was raised
/// first. The product's waits 600 seconds.
using WatchTick = std::function<bool(const base::Stop& stop)>;

/// An iPhone this computer knows of.
struct KnownIPhone {
  std::string UDID;
  std::string Name;
};
/// The iPhones connected to this computer, as Xcode's device tool lists
/// them; none where the tool is missing (every computer but a Mac).
std::vector<KnownIPhone> ListIPhones();

/// What a Manager is made with.
struct Deps {
  /// The folder of config.toml; the store file lies in it.
  std::string configDir;
  Endpoints endpoints = EndpointsFromEnv();
  /// Raised when the agent stops: every request in flight ends.
  base::Stop stop;
  /// The client of every HTTPS call; none: one of the Manager's own.
  std::shared_ptr<httpc::Client> http;
  /// The time (tokens, validation times); none: the system clock.
  std::function<std::chrono::system_clock::time_point()> now;
  /// The review watcher's ticks; none: every 600 seconds.
  WatchTick watchTick;
  /// The Apple set-up's and the membership watcher's waits: waits d or
  /// until stop is raised; false when the stop came first. None: a wait on
  /// the stop.
  std::function<bool(const base::Stop& stop, std::chrono::milliseconds d)> sleep;
  /// The values the credentials vault holds, which a cloud build's pack
  /// never carries; none: nothing beyond the fixed rules is held back.
  std::function<std::vector<std::string>()> secretValues;
  /// Where the ffmpeg that converts App Store previews is ("" for none);
  /// none: the usual places, then the search path.
  std::function<std::string()> ffmpeg;
  base::Logger log;
};

struct State;  // the Manager's locked state (internal.h)

/// The publishing service. Thread-safe: every operation may run beside any
/// other. Not copied or moved.
class Manager {
 public:
  /// Reads the store file once; a missing or undecodable one gives an empty store.
  explicit Manager(Deps deps);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // ---- credentials (manager.cpp) ----
  base::Status SetCredential(const v1::PublishCredentialSet& req);
  base::Status DeleteCredential(v1::PublishProvider provider);
  v1::PublishCredentialStatusResult Status();
  /// Never fails: a failed check is valid false with a detail.
  v1::PublishCredentialValidateResult Validate(v1::PublishProvider provider);

  // ---- wiring (manager.cpp) ----
  void SetProjectsRoot(std::string folder);
  /// The service's API address (trailing "/" removed) and its device token at each call.
  void SetBuildService(std::string api_url, std::function<std::string()> device_token);
  void SetLinkNotify(LinkNotifyFn fn);
  /// The source of the iPhones this computer knows of (ListIPhones).
  void SetKnownIPhones(std::function<std::vector<KnownIPhone>()> source);

  // ---- App Store Connect (asc.cpp) ----
  base::Result<v1::PublishAppleAppStatusResult> AppleAppStatus(const std::string& bundle_id,
                                                               const std::string& build_number);
  base::Result<v1::PublishApplePrepareResult> ApplePrepareKey();

  // ---- Google Play (play.cpp) ----
  base::Result<v1::PublishGooglePrepareResult> GooglePrepare();
  base::Result<v1::PublishGoogleUploadResult> PlayUpload(const std::string& package_name,
                                                         const std::string& project_path, const std::string& track);
  base::Result<v1::PublishGoogleAppStatusResult> PlayAppStatus(const std::string& package_name,
                                                               const std::string& track);
  /// The signing hook of the "play-bundle" task: prepares the upload key
  /// and gives the Gradle user home (empty without a stored key).
  base::Result<std::string> PlaySigningHome();

  // ---- watched apps, review status, rollout, the watcher (apps.cpp) ----
  base::Status AddApp(const v1::PublishApp& app);
  base::Status RemoveApp(v1::PublishProvider provider, const std::string& app_id);
  v1::PublishAppListResult ListApps();
  base::Result<v1::PublishReviewStatusResult> ReviewStatus(v1::PublishProvider provider, const std::string& app_id,
                                                           const std::string& track);
  base::Result<v1::PublishRolloutResult> Rollout(const v1::PublishRollout& req);
  /// The review watcher: looks at every watched app at each tick and
  /// notifies a change of state. Returns when stop is raised.
  void Watch(const base::Stop& stop, NotifyFn notify);

  // ---- submission (submit.cpp) ----
  base::Result<v1::PublishSubmitResult> Submit(const v1::PublishSubmit& req);

  // ---- listing files and icon (listing.cpp), pushes (push.cpp) ----
  base::Result<v1::PublishMetadata> ReadMetadata(const std::string& project_path, v1::PublishProvider provider,
                                                 const std::string& locale);
  base::Status WriteMetadata(const std::string& project_path, v1::PublishProvider provider,
                             const v1::PublishMetadata* metadata);
  base::Result<v1::PublishIconCheckResult> CheckIcon(const std::string& project_path, v1::PublishProvider provider);
  base::Result<v1::PublishMetadataPushResult> PushMetadata(const std::string& project_path,
                                                           v1::PublishProvider provider, const std::string& app_id,
                                                           const std::string& locale);

  // ---- preflight (preflight.cpp) ----
  base::Result<v1::PublishPreflightResult> Preflight(const std::string& project_path, v1::PublishProvider provider,
                                                     const std::string& app_id, const std::string& locale);

  // ---- Apple account (appleaccount.cpp), TestFlight (testflight.cpp), App Store listing (later.cpp) ----
  // Never fail as calls: a failure is the result's error. One sign-in step,
  // set-up or key list runs at a time; a status query (an empty sign-in
  // request) and the set-up check answer while one runs.
  v1::PublishAppleSetupCheckResult AppleSetupCheck();
  v1::PublishAppleSignInResult AppleSignIn(const v1::PublishAppleSignIn& req);
  v1::PublishAppleSetupResult AppleSetup(const v1::PublishAppleSetup& req);
  v1::PublishAppleKeysResult AppleKeys(const v1::PublishAppleKeys& req);
  v1::PublishTestFlightResult TestFlight(const v1::PublishTestFlight& req);
  v1::PublishAppStoreResult AppStore(const v1::PublishAppStore& req);

  /// The package's own state, for the package's files.
  State& state() { return *s_; }

 private:
  std::unique_ptr<State> s_;
};

}  // namespace quenlor::publish
