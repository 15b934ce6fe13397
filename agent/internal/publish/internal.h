// What the publishing package's files share: the stored records, the
// Manager's locked state, and the request and token routines that every
// store call goes through. Not for use outside agent/internal/publish.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agent/internal/appdetect/appdetect.h"
#include "agent/internal/appleid/appleid.h"
#include "agent/internal/publish/publish.h"
#include "agent/internal/publish/tables.h"
#include "pkg/base/error.h"
#include "pkg/base/threads.h"
#include "pkg/httpc/httpc.h"

namespace quenlor::publish {

// ---------------------------------------------------------------------------
// The store file's records. A credential record is made whole and replaced
// or dropped whole, so a reference taken under the read lock stays good.

struct AppleCred {
  std::string IssuerID;
  std::string KeyID;
  std::string P8PEM;
  std::string TeamName;  ///< left out of the file when empty
  std::string TeamKind;  ///< left out of the file when empty
};

struct GoogleCred {
  std::string ServiceAccountJSON;
};

struct GoogleSignCred {
  std::string KeystoreB64;
  std::string KeyAlias;
  std::string StorePassword;
  std::string KeyPassword;
};

struct Validation {
  bool Valid = false;
  std::string Account;
  std::string Detail;
  int64_t At = 0;  ///< Unix seconds
};

struct StoredApp {
  int32_t Provider = 0;
  std::string AppID;
  std::string ProjectPath;
  std::string Label;
  bool Watch = false;
};

struct AppleWaiting {
  std::string Email;
  int64_t Since = 0;
};

struct Stored {
  std::shared_ptr<const AppleCred> Apple;
  std::shared_ptr<const GoogleCred> Google;
  std::shared_ptr<const GoogleSignCred> GoogleSigning;
  std::optional<Validation> AppleValidation;
  std::optional<Validation> GoogleValidation;
  std::vector<StoredApp> Apps;
  std::optional<AppleWaiting> Waiting;
};

/// The store file's text: two-space indentation, members in their fixed
/// order, absent records left out, no newline at the end.
std::string encodeStore(const Stored& st);
/// The store of a file's text; a text that is not a JSON object is an error,
/// and a member of the wrong type is left empty.
base::Result<Stored> decodeStore(std::string_view text);
/// The largest store file read. Every field that reaches the store has a
/// cap (below), so that a store never grows past what is read back.
inline constexpr size_t kMaxStoreFile = 64u << 20;

/// Caps of what a request may put into the store: app ids, labels and the
/// short credential texts; project paths; watched apps; the service
/// account's JSON and the upload keystore's bytes.
inline constexpr size_t kMaxStoreText = 256;
inline constexpr size_t kMaxStorePath = 1024;
inline constexpr size_t kMaxApps = 200;
inline constexpr size_t kMaxServiceAccount = 64u << 10;
inline constexpr size_t kMaxKeystore = 1u << 20;
/// The bad-argument error "<what> is too long (at most <max> bytes)" when
/// text is longer than max.
base::Status checkLength(std::string_view what, std::string_view text, size_t max);

/// "^AuthKey_([A-Z0-9]{6,20})\.p8$": the name of an App Store Connect key file.
inline constexpr std::string_view kKeyFileName = R"(^AuthKey_([A-Z0-9]{6,20})\.p8$)";
/// The largest key file read.
inline constexpr size_t kMaxKeyFile = 8192;

/// An App Store Connect key file that the user pointed at.
struct KeyFile {
  std::string keyID;  ///< from the file's name
  std::string pem;    ///< the file's text, surrounding white space removed
};
/// Reads a key file: an absolute path named like kKeyFileName, a regular
/// file of at most kMaxKeyFile bytes holding a P-256 PKCS#8 key. Every
/// refusal is a bad-argument error.
base::Result<KeyFile> readKeyFile(const std::string& path);

/// The limit of every plain HTTPS call of the package, whole request.
inline constexpr std::chrono::seconds kRequestLimit{20};

// ---------------------------------------------------------------------------
// The Apple ID sign-in of one Manager (appleaccount.cpp, membership.cpp).

struct AppleSignin {
  /// The one-at-a-time token: a sign-in step, a set-up, a key list and a
  /// membership check each hold it for their whole run (busy). No other
  /// lock is held across a web call or a wait.
  std::mutex turnMu;
  std::condition_variable turnCv;
  bool busy = false;

  /// Guards the fields below but watchingUntil; held only to read or write
  /// them, except by the App Store listing's web lease (webClient), which
  /// holds it with the turn while it uses the client (at most 120 seconds).
  /// Taken after the turn and before State::mu when both are needed, never
  /// the reverse, and never both across a call.
  std::mutex mu;
  std::shared_ptr<appleid::Client> client;  ///< the current sign-in's
  std::optional<appleid::Challenge> challenge;  ///< set while a code is awaited
  std::optional<appleid::Session> session;      ///< signed in and in a team
  std::chrono::system_clock::time_point expires{};  ///< signed out after this
  std::string email;  ///< trimmed, of the last password sign-in
  std::chrono::system_clock::time_point waitUntil{};  ///< end of the membership wait; zero: unset
  std::shared_ptr<appleid::Client> watched;  ///< the Client a membership watcher was last started for
  /// Unix seconds until which a membership watcher runs; 0: none.
  std::atomic<int64_t> watchingUntil{0};

  /// The membership watchers' threads (guarded by mu); joined when the
  /// Manager goes.
  struct Watcher {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Watcher> watchers;
};

/// Holds the sign-in's token for a scope.
class SigninTurn {
 public:
  /// Waits for the token until deadline or stop; nullopt when it did not come.
  static std::optional<SigninTurn> Take(AppleSignin& a, std::chrono::steady_clock::time_point deadline,
                                        const base::Stop& stop);
  /// The token when it is free now.
  static std::optional<SigninTurn> TryTake(AppleSignin& a);
  SigninTurn(SigninTurn&& o) noexcept : a_(o.a_) { o.a_ = nullptr; }
  SigninTurn& operator=(SigninTurn&& o) noexcept {
    std::swap(a_, o.a_);
    return *this;
  }
  ~SigninTurn();

 private:
  explicit SigninTurn(AppleSignin* a) : a_(a) {}
  AppleSignin* a_;
};

// ---------------------------------------------------------------------------
// The Manager's state.

struct State {
  explicit State(Deps d);

  Deps deps;
  std::shared_ptr<httpc::Client> http;  ///< deps.http or one of our own
  std::string path;                     ///< configDir joined with "publish-credentials.json"

  /// Guards stored, googleTmp, projectsRoot, buildAPI, buildToken, and the
  /// cloud service's answer and the known-iPhone source below.
  mutable std::shared_mutex mu;
  Stored stored;
  std::string googleTmp;
  std::string projectsRoot;
  std::string buildAPI;
  std::function<std::string()> buildToken;

  /// The App Store listing's uploads that arrive in pieces.
  PendingShots pendingShots;

  /// Whether a build runs on iPad, by "<App Store Connect base>|<build id>"
  /// (the listing's iPad test). Entries are never removed. Guarded by
  /// ipadMu, held only to look up or store an answer.
  std::mutex ipadMu;
  std::map<std::string, bool> ipadCache;

  /// Guards signingPending and the file work on the prepared signing
  /// folders (play.cpp). May be taken while mu is held, never the other way.
  std::mutex signMu;
  /// The signing folders handed to a "play-bundle" build whose script has
  /// not taken the folder's lease yet.
  std::set<std::string> signingPending;

  /// The cloud build service's last availability answer (under mu).
  bool buildAvail = false;
  int32_t buildLeft = 0;
  std::chrono::steady_clock::time_point buildAvailAt{};  ///< zero: none stored
  /// The known-iPhone source (under mu).
  std::function<std::vector<KnownIPhone>()> knownIPhones;

  /// Guards notifyFn, linkNotifyFn, uploadsResumed and tfPending. No
  /// function is called and no request made while it is held.
  std::mutex tfMu;
  NotifyFn notifyFn;
  LinkNotifyFn linkNotifyFn;
  bool uploadsResumed = false;
  /// Share and review notes by key ("<app id>|<build>", "review|<app id>|<build>").
  std::map<std::string, std::string> tfPending;

  /// Guards the upload table and every field of every job, and every save
  /// of its file. Never held across a request, a process wait or a sleep;
  /// mu is released before it is taken.
  std::mutex uploadMu;
  std::map<std::string, std::shared_ptr<struct UploadJob>> uploads;
  std::once_flag uploadsOnce;

  /// Seams of the upload jobs: the local build command (appleBuildCommand)
  /// and whether this computer's Xcode can build (never here).
  std::function<std::string(const appdetect::Info&, const struct AppleBuildOpts&)> uploadCommand;
  std::function<bool()> localXcodeReady;

  /// The background work that outlives a request (upload runs, log
  /// followers, processing watches, share waits, review watches). Each
  /// watches `own`; the Manager raises it and joins them when it goes.
  base::ThreadSet tasks;

  /// Raised with the agent's stop and when the Manager goes: ends the
  /// Apple sign-in's calls, waits and watchers.
  base::Stop own;
  AppleSignin signin;

  /// Waits d through deps.sleep (a wait on the stop without one); false
  /// when stop came first.
  bool sleep(const base::Stop& stop, std::chrono::milliseconds d) const;

  /// Reads the store file once, at the start. A file that is there but
  /// can't be read or decoded is moved aside with an error in the log (or,
  /// when it can't be moved, left alone and never saved over).
  void load();
  /// The store file could neither be read nor moved aside: save refuses.
  bool keptUnreadable = false;
  /// Writes the whole store (0600, atomically). Call with mu held for writing.
  base::Status save();
  /// The stored records, copied under the read lock (null when absent).
  std::shared_ptr<const AppleCred> apple() const;
  std::shared_ptr<const GoogleCred> google() const;
  std::shared_ptr<const GoogleSignCred> googleSigning() const;

  void notify(const std::string& title, const std::string& body);
  void notifyLink(const std::string& title, const std::string& body, const std::string& path);

  /// Now, from deps.now or the system clock.
  std::chrono::system_clock::time_point now() const;
  int64_t nowUnix() const;

  /// One plain HTTPS call through the shared client: the 20-second limit,
  /// the agent's stop, redirects followed. Its answer whatever the status.
  base::Result<httpc::Response> send(httpc::Request req) const;
};

// ---------------------------------------------------------------------------
// The Apple account (appleaccount.cpp) and the membership wait (membership.cpp).

/// How long a sign-in that waits for program membership lasts.
inline constexpr std::chrono::hours kMembershipWait{72};
/// The pause between two membership checks.
inline constexpr std::chrono::minutes kEnrollPoll{20};

/// "Downloads", "Desktop", "Documents", ".appstoreconnect/private_keys",
/// "private_keys", ".private_keys": where key files are looked for, under home.
extern const char* const kKeySearchDirs[6];
/// The key files in the search folders under home, one per key id (the
/// newest), newest first.
std::vector<v1::AppleKeyFile> findKeyFiles(const std::string& home);
/// The nickname of a key made on the computer of this host name.
std::string keyNickname(std::string_view host);
/// The kind ("individual", "organization" or "") of the named team among
/// the portal's teams.
std::string teamKindOf(const std::vector<appleid::PortalTeam>& teams, const std::string& team_name);

/// The sign-in step that asks the web session (password accepted, code
/// accepted, status while waiting for membership, the watcher's check).
v1::PublishAppleSignInResult finishSignin(State& s, const std::shared_ptr<appleid::Client>& client,
                                          std::chrono::steady_clock::time_point deadline);
/// Writes the waiting record for email (kept when the same address,
/// ignoring case, or an empty one, already waits) and removes it.
void markWaiting(State& s, const std::string& email);
void clearWaiting(State& s);
void fillWaiting(const State& s, v1::PublishAppleSetupCheckResult& r);
/// Starts the membership watcher for the sign-in's Client unless one was
/// started for it. Call without the sign-in's data lock.
void watchMembership(Manager& m);
/// The membership was found: the automatic set-up where it can run, and
/// the notice.
void membershipActive(Manager& m, const v1::PublishAppleSignInResult& r);
/// Ends and joins the membership watchers (the Manager is going).
void stopAppleWatchers(State& s);

/// Records a validation outcome (provider 1 or 2; others store nothing) with
/// the current time and saves the store; a failed save is ignored.
void cacheValidation(State& s, v1::PublishProvider provider, const v1::PublishCredentialValidateResult& r);

// ---------------------------------------------------------------------------
// One answer of a store request: the HTTP status (0 when no answer came) and
// the failure, if any.

struct Reply {
  int status = 0;
  base::Status st;
  bool ok() const { return st.has_value(); }
  const base::Error& error() const { return st.error(); }
};

// ---------------------------------------------------------------------------
// Signed tokens and credential checks (tokens.cpp).

/// An OpenSSL private key.
struct PrivateKey {
  std::shared_ptr<void> pkey;  ///< EVP_PKEY*, freed with the last copy
  bool ec = false;
  bool rsa = false;
};

base::Result<PrivateKey> parsePKCS8(std::string_view pem);
/// "not an EC private key" for a key of another kind; a P-256 key only.
base::Result<PrivateKey> parseECPrivateKey(std::string_view pem);
/// PKCS#8, else PKCS#1; "not an RSA private key" for a PKCS#8 key of another kind.
base::Result<PrivateKey> parseRSAPrivateKey(std::string_view pem);
/// Base64url (no padding) of r||s, 32 bytes each.
base::Result<std::string> signES256(const PrivateKey& key, std::string_view input);
base::Result<std::string> signRS256(const PrivateKey& key, std::string_view input);
/// header.claims.signature; members of both objects in ascending name order.
base::Result<std::string> makeJWT(const nlohmann::json& header, const nlohmann::json& claims,
                                  const std::function<base::Result<std::string>(std::string_view)>& sign);
/// The App Store Connect token of the record, living `lifetime`; "parse .p8:
/// ..." when its key does not parse.
base::Result<std::string> appleJWT(const State& s, const AppleCred& cred, std::chrono::seconds lifetime);
/// The same token signed with an already parsed key.
base::Result<std::string> appleJWT(const State& s, const AppleCred& cred, const PrivateKey& key,
                                   std::chrono::seconds lifetime);

struct GoogleSA {
  std::string ClientEmail;
  std::string PrivateKeyPEM;
  std::string TokenURI;
  std::string ProjectID;
  std::string Type;
};

/// A fresh access token for the service account (no cache). `sa` gets the
/// decoded account with every outcome after the JSON decoded.
base::Result<std::string> googleAccessToken(const State& s, const GoogleCred& cred, GoogleSA* sa = nullptr);

v1::PublishCredentialValidateResult validateApple(const State& s, const AppleCred& cred);
v1::PublishCredentialValidateResult validateGoogle(const State& s, const GoogleCred& cred);

/// One line of text from a store's error answer.
std::string ascError(std::string_view body);
std::string googleError(std::string_view body);

// ---------------------------------------------------------------------------
// App Store Connect (asc.cpp).

/// "[^A-Za-z0-9._-]": a character not allowed in a SKU or a registration name.
inline constexpr std::string_view kSkuUnsafe = "[^A-Za-z0-9._-]";

/// One JSON:API resource.
struct JaRes {
  std::string Type;
  std::string ID;
  nlohmann::json Attributes;                            ///< null when absent
  std::map<std::string, nlohmann::json> Relationships;  ///< name to its "data"
  /// An attribute's text, "" when absent or not a text.
  std::string attr(std::string_view name) const;
  /// The ids of a named relationship (none for null data; one for a to-one).
  std::vector<std::string> relIDs(std::string_view name) const;
  /// The first of those ids, "" for none.
  std::string firstID(std::string_view name) const;
};
struct JaList {
  std::vector<JaRes> Data;
  std::vector<JaRes> Included;
  int64_t Total = 0;
  std::string Next;
};
struct JaOne {
  std::optional<JaRes> Data;
  std::vector<JaRes> Included;
};
JaRes jaRes(const nlohmann::json& j);
JaList jaList(const nlohmann::json& j);
JaOne jaOne(const nlohmann::json& j);
/// The included resources of an answer by "type|id" (the first of equal
/// keys); it points into the list, which must outlive it.
class JaIndex {
 public:
  explicit JaIndex(const std::vector<JaRes>& list);
  /// The resource, or one without attributes when the answer has none.
  const JaRes& get(std::string_view type, const std::string& id) const;
  bool has(std::string_view type, const std::string& id) const;

 private:
  std::map<std::string, const JaRes*> byKey_;
  JaRes empty_;
};

/// An image URL from Apple's template: every "{w}", "{h}" and "{f}" replaced
/// by the width, height and format (such as "png").
std::string imageURL(std::string tmpl, std::string_view w, std::string_view h, std::string_view format);

/// The token of ordinary requests (900 seconds); "parse .p8: ..." for a bad key.
base::Result<std::string> ascToken(const State& s, const AppleCred& cred);
/// One App Store Connect request: the REST base followed by path_query.
/// `out` gets the decoded body of a 2xx answer that is not empty.
Reply ascReq(const State& s, const std::string& token, std::string_view method, std::string_view path_query,
             const nlohmann::json* body, nlohmann::json* out);

/// An app as ascFindApp finds it.
struct AscApp {
  std::string id;
  std::string name;
};
/// The app of a bundle id; nullopt with no error when the account has none.
base::Result<std::optional<AscApp>> ascFindApp(const State& s, const std::string& token,
                                               const std::string& bundle_id);
base::Result<std::vector<v1::TestFlightApp>> ascListApps(const State& s, const std::string& token);
/// The highest released iOS version, "" when none or on any failure.
std::string releasedVersion(const State& s, const std::string& token, const std::string& app_id);
/// Dotted version comparison: -1, 0 or 1.
int compareVersions(std::string_view a, std::string_view b);
base::Status registerBundleID(const State& s, const std::string& bundle_id, const std::string& display_name);
/// The token of an App Store request over the stored key; its error is the
/// sentence for the user when there is no key or it does not sign. cred_out
/// gets the key it was signed with.
base::Result<std::string> storedAppleToken(const State& s, std::shared_ptr<const AppleCred>* cred_out = nullptr);
/// The token of one operation's requests over the stored App Store Connect
/// key: the bad-argument error "no App Store Connect credential configured"
/// without one.
base::Result<std::string> appleRequestToken(const State& s);
/// A plain sentence for the user from an App Store Connect failure.
std::string plainTestFlightError(const base::Error& e);

/// Form-encodes a query with the keys in ascending order.
std::string formQuery(const std::map<std::string, std::string>& params);

// ---------------------------------------------------------------------------
// The listing's versions (versions.cpp).

struct Versions {
  std::vector<v1::AppStoreVersionInfo> all;  ///< iOS versions, newest first
  std::optional<v1::AppStoreVersionInfo> version;  ///< the one being worked on
  std::optional<v1::AppStoreVersionInfo> live;
  bool releasedOnce = false;
};
/// The app's App Store versions, ordered newest first, with the live one and
/// the one in preparation.
base::Result<Versions> loadVersions(State& s, const std::string& token, const std::string& app_id);

// ---------------------------------------------------------------------------
// Google Play (play.cpp).

/// The API base and the media upload base under the Play host.
std::string playAPIBase(const State& s);
std::string playUploadBase(const State& s);
/// One Google Play request; `out` gets the decoded body of a 2xx answer
/// that is not empty.
Reply playJSON(const State& s, const std::string& token, std::string_view method, const std::string& url,
               const nlohmann::json* body, nlohmann::json* out);
std::string playAPIError(std::string_view body);
/// An access token over the stored service account: the bad-argument error
/// "no Google Play credential configured" without one.
base::Result<std::string> playRequestToken(const State& s);
/// The newest release bundle (.aab) a build left in the project.
base::Result<std::string> findNewestAAB(const std::string& project_path);
/// Removes the prepared signing folders that no build holds; called when
/// the upload key is deleted.
void dropSigningFolders(State& s);
/// Removes the prepared signing folders that no build holds or was handed;
/// called when a new upload key replaces the stored one.
void sweepSigningFolders(State& s);

// ---------------------------------------------------------------------------
// Review states (apps.cpp).

inline constexpr const char* kAppleRejectedStates[] = {"REJECTED", "METADATA_REJECTED", "DEVELOPER_REJECTED",
                                                       "INVALID_BINARY"};
std::string humanizeState(std::string_view state);
/// The watched apps, in stored order (a copy).
std::vector<StoredApp> watchedApps(const State& s);
/// Puts an App Store app on watch (the listing's own submit calls it).
void watchApple(State& s, const std::string& bundle_id, const std::string& label);
/// A notification's title and body for an App Store app's state.
std::pair<std::string, std::string> appleNotice(const std::string& app_name, const v1::PublishReviewStatusResult& st);

/// The Play API URL of one edit of a package, both escaped as path segments
/// (tracks follow as "/tracks/<track>", the commit as ":commit").
std::string playEditURL(const State& s, const std::string& package, const std::string& edit_id);
/// Opens an edit of the package; its id. The request's error unchanged.
base::Result<std::string> openPlayEdit(const State& s, const std::string& token, const std::string& package);
/// The largest version code in any release of a track answer; 0 for none.
/// A version code as Google writes it (a decimal text) or as a JSON number;
/// nullopt for anything else.
std::optional<int64_t> versionCode(const nlohmann::json& v);
int64_t largestVersionCode(const nlohmann::json& track);

// ---------------------------------------------------------------------------
// Submission (submit.cpp).

/// Why an app cannot be sold in a territory, "" when it can.
std::string territoryProblem(const std::vector<std::string>& statuses);

}  // namespace quenlor::publish

// ---------------------------------------------------------------------------
// Listing files, the icon and the project folder (listing.cpp).

namespace quenlor::publish {

/// The listing's locale: "en-US" for an empty one; a text that is no language
/// tag (letters and digits in groups of 1 to 8 joined by "-", the first group
/// letters only) fails with the bad-argument error "that isn't a language
/// code: %q". Checked before a locale names a folder or a URL segment.
base::Result<std::string> listingLocale(std::string_view locale);

/// A project folder with every link followed, for keeping the project's own
/// files inside it.
struct ProjectRoot {
  std::string real;  ///< absolute, no links; "" when the folder does not exist

  /// The folder (links followed) of the project path, "" when it does not exist.
  static ProjectRoot Of(const std::string& project_path);
  /// Where rel (relative, "/"-separated) below the project leads once every
  /// link is followed, the part that does not exist yet appended as it is;
  /// nullopt when that lies outside the project, when a link in the way
  /// dangles or loops, or when the project does not exist. An absolute rel
  /// is taken as it is.
  std::optional<std::string> resolve(std::string_view rel) const;
};

}  // namespace quenlor::publish

// ---------------------------------------------------------------------------
// Preflight's address checks (preflight.cpp).

#include "pkg/base/resolve.h"

namespace quenlor::publish {

/// Whether an address may be dialled.
using AddressFilter = std::function<bool(const base::SocketAddress&)>;
/// True only for a public unicast address: not loopback, private, shared
/// (100.64/10), link-local, unique-local, multicast, unspecified, reserved
/// or documentation space; IPv4 inside IPv6 (mapped, NAT64, 6to4) is judged
/// as the IPv4 address it carries.
bool publicAddress(const base::SocketAddress& a);
/// Whether url (http:// or https://, lower case) answers with a final status
/// from 200 to 399 within 20 seconds for the whole check. Redirects are
/// followed here, up to 10, each over http(s) only; before every hop all the
/// host's addresses must pass `allowed`, or the address is not reachable.
bool urlReachable(const State& s, const std::string& url, const AddressFilter& allowed);

}  // namespace quenlor::publish
