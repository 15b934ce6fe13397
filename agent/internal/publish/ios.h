// iOS builds and TestFlight: what the package's files share, beside
// internal.h. Not for use outside agent/internal/publish.
//
// Where each part lives: build options, env files and the cloud pack's path
// filters in buildopts.cpp; the build scripts and the build number in
// buildscript.cpp; the cloud build service (availability, packing, the run
// on a cloud Mac, the service's calls) in cloud.cpp; iPhones and install
// links in adhoc.cpp; the upload job record, its file and snapshot in
// uploadstore.cpp; the upload jobs' runs, log follower and processing watch
// in uploads.cpp; builds, test information and feedback in tfbuilds.cpp;
// groups and testers in tfgroups.cpp; sharing builds in tfshare.cpp; the
// TestFlight request and overview in testflight.cpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent/internal/appdetect/appdetect.h"
#include "agent/internal/publish/internal.h"
#include "pkg/base/error.h"
#include "pkg/base/stop.h"
#include "quenlor/v1/publish.pb.h"

namespace quenlor::base {
class ThreadSet;
}  // namespace quenlor::base

namespace quenlor::publish {

// ---------------------------------------------------------------------------
// Build options and env files (buildopts.cpp).

/// The text as one single-quoted shell word: every "'" becomes "'\''".
inline std::string shQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  out += "'";
  return out;
}

/// The items with sep between each two.
std::string joinWith(const std::vector<std::string>& items, std::string_view sep);

inline constexpr const char* kOptionsFile = ".quenlor/build-options.json";
/// A build option's name.
inline constexpr std::string_view kOptionName = R"(^[A-Za-z_][A-Za-z0-9_]{0,99}$)";
/// The start of a setting line of an env file; group 1 is the name.
inline constexpr std::string_view kEnvKey = R"(^\s*(?:export\s+)?([A-Za-z_][A-Za-z0-9_]*)\s*=)";
/// The names the build itself uses (every "QUENLOR_" name counts too).
extern const char* const kReservedOptionNames[22];
/// Folder names whose files are server code, never app code.
extern const char* const kServerDirs[9];

/// The options file for an app folder: climbs at most 8 folders, never out
/// of the projects folder; "" when there is none.
std::string findBuildOptions(const std::string& app_dir, const std::string& projects_root);
/// The options of the file; an empty path gives none. The first problem of
/// a broken file is the error.
base::Result<std::vector<v1::BuildOption>> loadBuildOptions(const std::string& path);
/// loadBuildOptions of findBuildOptions with the projects folder (read
/// under the read lock).
base::Result<std::vector<v1::BuildOption>> buildOptionsFor(const State& s, const std::string& app_dir);
/// Fills project_options or project_options_error for the app of the
/// bundle id under the projects folder; nothing without one.
void projectOptionsInto(const State& s, const std::string& bundle_id, v1::PublishTestFlightResult& r);
/// A default's raw JSON as text.
base::Result<std::string> rawOptionValue(std::string_view raw_json);
/// The value normalised for the option's kind.
base::Result<std::string> checkOptionValue(const v1::BuildOption& o, const std::string& v);

/// Whether an option's value is masked in logs: a text option whose name,
/// upper-cased, ends with KEY, TOKEN, SECRET or PASSWORD.
bool secretLikeOption(const v1::BuildOption& o);
/// What a build's picked values give.
struct OptionEnv {
  std::vector<std::string> pairs;  ///< "NAME=value", in byte order
  std::string summary;             ///< "> Build options: ..." or ""; masked values show as "••••"
  std::vector<std::string> masked; ///< the non-empty values of secretLikeOption options
};
base::Result<OptionEnv> buildOptionEnv(const std::vector<v1::BuildOption>& options, bool adhoc,
                                       const std::map<std::string, std::string>& picked);
/// The shell lines that print the summary and export the pairs, ending
/// with "; "; empty for no pairs.
std::string optionsScript(const std::vector<std::string>& pairs, const std::string& summary);

/// ".env" or ".env.*", but not a template, backup or example.
bool isEnvFile(std::string_view name);
/// files with the env files of the repository root and of the app folder
/// (regular files only) appended when missing.
std::vector<std::string> withEnvFiles(const std::string& root, const std::string& subdir,
                                      std::vector<std::string> files);
/// One setting of an env file: its name and its line or lines as written.
struct EnvLine {
  std::string name;
  std::string text;
};
/// What a cloud build carries of the env files: the text sent in place of
/// each file (by path relative to root, "/"-separated) and the sorted names sent.
/// An env file of the list that is not in `files` is not sent at all.
struct EnvPack {
  std::map<std::string, std::string> files;
  std::vector<std::string> names;
};
/// The settings of the env files that the app's code mentions. A setting
/// whose text holds one of `secrets` (values the vault holds) stays here.
EnvPack envForBuild(const std::string& root, const std::string& subdir, const std::vector<std::string>& files,
                    const std::vector<std::string>& secrets = {});
std::vector<EnvLine> parseEnvFile(std::string_view content);
/// The wanted names that the app's code (not server code, env files or key
/// files) mentions as whole words.
std::set<std::string> namesInAppCode(const std::string& root, const std::string& subdir,
                                     const std::vector<std::string>& files, const std::set<std::string>& wanted);
bool inServerDir(std::string_view rel);
/// node_modules, .git, Pods, DerivedData, ios/build.
bool excludedPath(std::string_view rel);
/// A private key file by name (and, for .key/.pem with a full path, by content).
bool secretKeyFile(std::string_view rel, const std::string& full);

/// What the cloud pack does with one file beyond excludedPath and
/// secretKeyFile, judged on its path and its content (the whole file when
/// it is at most kPackCheckMax bytes, else nothing is judged on content).
struct PackCheck {
  bool drop = false;                       ///< leave the file out
  std::optional<std::string> replacement;  ///< send this text in its place
  std::string why;                         ///< for the build log when dropped or changed
};
inline constexpr size_t kPackCheckMax = 2u << 20;
/// ".netrc"/"_netrc", service-account JSON, a file holding a PEM private
/// key block or a value of `secrets`: dropped; ".npmrc": sent without its
/// token and password lines. Env files are not judged here (envForBuild).
PackCheck packCheck(std::string_view rel, std::string_view content, const std::vector<std::string>& secrets);

// ---------------------------------------------------------------------------
// The iOS build script (buildscript.cpp).

struct AppleBuildOpts {
  std::string KeyPath;
  std::string KeyID;
  std::string IssuerID;
  std::string BuildNumber;
  std::string TeamID;
  std::string ReleasedVersion;
  bool NonExemptEncryption = false;
  bool Adhoc = false;
  bool Resign = false;
  std::string Options;  ///< optionsScript's lines; only the cloud script puts them in itself
};

/// The local build command; "" for a kind that can't be built for iPhone.
std::string appleBuildCommand(const appdetect::Info& info, const AppleBuildOpts& o);
/// The local re-sign of the last install build in project_dir; "" when
/// there is nothing to sign again.
std::string localResignCommand(const std::string& project_dir, const appdetect::Info& info, const AppleBuildOpts& o);
/// The cloud Mac's script; "" without an iPhone target, with a team id that
/// fails teamIDValid or a kind that can't be built.
std::string appleRemoteScript(const appdetect::Info& info, const AppleBuildOpts& o, bool ios_committed);
/// The next build number: the minutes since 2026-01-01 UTC (never below 0),
/// or one more than the store's latest (its last dotted part) when that is
/// not smaller, and always above last_used (the build number this computer
/// used last for the app) when that is a number.
std::string nextAppleBuildNumber(std::string_view latest_on_store, std::chrono::system_clock::time_point now,
                                 std::string_view last_used = {});
/// Exactly 10 characters, each A-Z or 0-9.
bool teamIDValid(std::string_view s);

// ---------------------------------------------------------------------------
// The upload job record and its store (uploadstore.cpp).

/// One upload job, per bundle id. Every field is guarded by State::uploadMu.
struct UploadJob {
  std::string Bundle;
  std::string AppID;
  std::string AppName;
  std::string BuildNumber;
  std::string WhatsNew;
  std::vector<std::string> GroupIDs;
  std::string Cwd;
  std::string State;  ///< "building", "failed", "ready", "processing", "stopped", "unknown"
  std::string Stage;
  int64_t Pct = 0;
  int64_t Ceil = 0;
  std::chrono::system_clock::time_point StageAt{};
  std::string Error;
  std::string ShareNote;
  std::string LogPath;
  bool Adhoc = false;
  std::string InstallURL;
  std::string InstallExpires;
  std::string InstallPage;
  bool Waiting = false;
  std::chrono::system_clock::time_point Started{};
  std::chrono::system_clock::time_point Finished{};  ///< zero: unset

  // Not stored.
  /// The run's stop while the run is alive; raising it cancels the run.
  std::optional<base::Stop> cancel;
  /// Values masked in the job's log (secret-looking option values).
  std::vector<std::string> masked;
};
using UploadTable = std::map<std::string, std::shared_ptr<UploadJob>>;

/// The job file's text: bundle ids sorted, two-space indentation.
std::string encodeUploads(const UploadTable& t);
/// The table of a file's text; an undecodable text gives an empty table.
UploadTable decodeUploads(std::string_view text);
/// "testflight-uploads.json" in the store's folder.
std::string uploadsPath(const State& s);
/// The folder of the log files, "testflight-logs" in the store's folder.
std::string uploadLogsDir(const State& s);
/// The log file of a run: the bundle id through safeName, "-", the build
/// number, ".log". Older logs of the bundle id beyond the newest few are
/// removed when a new one is made.
std::string uploadLogPath(const State& s, const std::string& bundle, const std::string& build_number);
/// Makes the log folder (0700) and creates or truncates the log (0600),
/// pruning the bundle id's older logs; the open descriptor or the error.
base::Result<int> openUploadLog(const State& s, const std::string& path);
/// Loads the table once (jobs found "building" become "stopped").
void loadUploads(State& s);
/// Writes the file; the caller holds uploadMu. Failures are silent.
void saveUploadsLocked(State& s);
/// The job's snapshot, none without a job.
std::optional<v1::TestFlightUpload> uploadSnapshot(State& s, const std::string& bundle);
/// The last n bytes of a file, "" when it can't be read.
std::string tailOf(const std::string& path, size_t n);
/// The name when it has a non-blank character, else "Your app".
std::string nonEmptyName(std::string_view name);
/// "build " + the number, or "the build".
std::string buildWord(std::string_view build_number);

/// The kind of a preparation failure, whose text is a sentence for the user.
inline constexpr std::string_view kPrepError = "publish.prep";
base::Error prepError(std::string sentence);
bool isPrepError(const base::Error& e);

// ---------------------------------------------------------------------------
// Cloud builds and the maker's service (cloud.cpp).

/// One JSON call to the maker's service at buildAPI with the device token:
/// "this computer isn’t signed in to Quenlor" without the service settings;
/// a status of 300 or more fails with the answer's "error" or the status
/// line. Answers are read to at most 4 MiB. Bound to stop and limit.
Reply serviceCall(const State& s, const base::Stop& stop, std::string_view method, const std::string& path,
                  const nlohmann::json* body, nlohmann::json* out,
                  std::chrono::milliseconds limit = std::chrono::seconds(20));
/// Whether the cloud build service takes builds now, and its minutes left;
/// answers are kept 120 seconds.
std::pair<bool, int32_t> buildServiceAvailable(State& s);
v1::TestFlightBuildOptions buildOptions(State& s);
/// Whether a build goes to the cloud.
bool useRemoteBuild(const State& s, bool chose_cloud);
/// The project packed for a cloud build.
struct Pack {
  std::string archive;  ///< the temporary .tar.gz; the caller removes it
  std::string subdir;   ///< the app folder relative to the root, "/"-separated ("." for the root)
  std::vector<std::string> envNames;  ///< the private settings sent
  std::vector<std::string> leftOut;   ///< files left out or changed by packCheck, with why, for the log
};
/// The most content bytes a pack carries.
inline constexpr uint64_t kPackMax = 2147483648ull;
/// Packs the app folder's repository (or the folder) as gzip tar; secrets
/// are the vault's values. Over max_bytes of content the pack fails and
/// leaves no archive.
base::Result<Pack> packProject(const std::string& app_dir, const std::vector<std::string>& secrets = {},
                               uint64_t max_bytes = kPackMax);
bool iosCommitted(const std::string& app_dir);
/// The Apple team of a registered bundle id.
base::Result<std::string> ascTeamID(const State& s, const AppleCred& cred, const std::string& bundle_id);
/// "the app's bundle ID isn't registered in this Apple account".
bool isBundleNotRegistered(const base::Error& e);
/// PUT of a file (application/gzip, no Authorization) with a one-hour limit.
base::Status putFile(const State& s, const base::Stop& stop, const std::string& url, const std::string& path);
/// A line-oriented sink of the build's output: the log follower's pipe.
using LogWriter = std::function<void(std::string_view text)>;
using StageFn = std::function<void(const std::string& sentence)>;
/// The whole cloud run of a job; failures are prepErrors, a stopped job
/// the stop's error.
base::Status runRemoteUpload(State& s, const base::Stop& stop, const AppleCred& cred,
                             const std::shared_ptr<UploadJob>& job, const appdetect::Info& info, AppleBuildOpts o,
                             const LogWriter& log, const StageFn& stage);

// ---------------------------------------------------------------------------
// Ad hoc installs and iPhones (adhoc.cpp).

/// This computer's iPhones (Xcode's device tool; none where it is missing).
std::vector<KnownIPhone> listIPhonesDevicectl();
/// listIPhonesDevicectl with the tool's path and time limit: none when the
/// tool can't run, fails, or passes the limit.
std::vector<KnownIPhone> listIPhonesWith(const std::string& xcrun, std::chrono::milliseconds limit);
/// The real iOS devices, in order, of the device tool's JSON file; none for
/// a file that doesn't decode.
std::vector<KnownIPhone> iphonesFromDevicectl(std::string_view file);
/// The shell line that prints the version of the app file given as "$1".
std::string ipaVersionScript();
bool realDeviceUDID(std::string_view s);
/// Registers the known iPhones with the Apple team; a summary sentence or "".
std::string registerKnownIPhones(State& s, const AppleCred& cred);
/// The list_iphones answer.
void listIPhonesInto(State& s, const std::string& token, v1::PublishTestFlightResult& r);
/// The install link of an ad hoc build made on this computer.
base::Status publishLocalIPA(State& s, const base::Stop& stop, const std::shared_ptr<UploadJob>& job);

// ---------------------------------------------------------------------------
// Upload jobs (uploads.cpp).

/// The eight milestone rows of the log follower.
struct UploadMilestone {
  std::string_view re;
  int64_t pct;
  int64_t ceil;
  std::string_view stage;
};
extern const UploadMilestone kUploadMilestones[8];
inline constexpr std::chrono::seconds kUploadPoll{30};
inline constexpr std::chrono::minutes kTfProcessWait{90};

base::Result<std::string> startUpload(State& s, const AppleCred& cred, const std::string& app_id,
                                      const std::string& bundle, const v1::TestFlightStartUpload* req);
base::Result<std::string> cancelUpload(State& s, const std::string& bundle);
void dismissUpload(State& s, const std::string& bundle);
/// Restarts the processing watches once per run of the agent.
void resumeUploads(State& s, const AppleCred& cred);
/// The environment with a UTF-8 locale.
std::vector<std::string> utf8Locale(std::vector<std::string> env);
/// "publish?app=...&apple=install&project=...&tab=apple".
std::string installTabPath(const std::string& bundle, const std::string& folder);

/// The longest line of build output the log follower takes.
inline constexpr size_t kMaxLogLine = 4u << 20;
/// Reads fd to its end (or until stop is raised) in lines: a line ends at
/// the first line feed or carriage return, which is not part of it, and the
/// rest at the end of the input is a last line. on_line gets each line;
/// on_read, when set, runs after the lines of each read. A line longer than
/// kMaxLogLine ends the lines; the rest of the input is then read and dropped.
void scanLinesCR(int fd, const base::Stop& stop, const std::function<void(std::string_view line)>& on_line,
                 const std::function<void()>& on_read = {});
/// The log follower of a run: copies each line of in_fd (with the job's
/// masked values shown as "••••") to log_fd followed by a line feed, and
/// moves a "building" job to the first milestone row that matches a line
/// when that raises its percentage. Ends at the end of the input or when
/// the Manager goes; closes both descriptors.
void followUploadLog(State& s, const std::shared_ptr<UploadJob>& job, int in_fd, int log_fd);

/// The key preparation and the app status of the Manager (asc.cpp) for the
/// package's own callers, which hold the state only.
base::Result<v1::PublishApplePrepareResult> applePrepareKey(const State& s);
base::Result<v1::PublishAppleAppStatusResult> appleAppStatus(const State& s, const std::string& bundle_id,
                                                             const std::string& build_number);

// ---------------------------------------------------------------------------
// Builds, test information and feedback (tfbuilds.cpp).

struct TfGroup {
  std::string ID;
  std::string Name;
  bool Internal = false;
  bool AllBuild = false;
  bool LinkOn = false;
  std::string Link;
  int64_t Limit = 0;
  bool LimitOn = false;
};

struct TfBuild {
  v1::TestFlightBuild b;
  std::vector<std::string> groupIDs;
  std::string locID;
};

inline constexpr const char* kTfLocaleDefault = "en-US";

/// The working record of one TestFlight request or background wait.
struct TfRecord {
  const State& s;
  std::string token;
  std::string appID;
  std::optional<std::vector<TfGroup>> groups;  ///< absent until loaded

  // tfbuilds.cpp
  base::Result<std::vector<TfBuild>> listBuilds(const std::string& build_number, int limit);
  struct TestInfo {
    v1::TestFlightTestInfo info;
    std::string locID;
    std::string reviewID;
  };
  /// info is filled as far as the reads got, also with an error.
  base::Result<TestInfo> readTestInfo(TestInfo* partial = nullptr);
  base::Result<std::string> setTestInfo(const v1::TestFlightTestInfo* ti);
  std::vector<v1::TestFlightFeedback> feedback(const std::map<std::string, std::string>& versions);
  base::Result<std::string> crashLog(const std::string& id);

  // tfgroups.cpp
  base::Result<std::vector<TfGroup>> loadGroups();
  base::Result<std::optional<TfGroup>> group(bool team, bool create);
  base::Result<TfGroup> groupByID(const std::string& id);
  std::vector<TfGroup> sortedGroups() const;
  base::Status loadGroupsInto(v1::PublishTestFlightResult& r);
  struct Testers {
    std::vector<JaRes> list;
    int64_t total = 0;
  };
  base::Result<Testers> groupTesters(const std::string& group_id);
  int64_t groupTesterCount(const std::string& group_id);
  bool groupHasBuild(const std::string& group_id);
  base::Result<std::string> newGroup(const v1::TestFlightNewGroup* g);
  base::Result<std::string> deleteGroup(const std::string& id);
  base::Result<std::string> setPublicLink(const v1::TestFlightPublicLink* p);
  base::Result<std::string> addTester(const v1::TestFlightAddTester* t);
  base::Status addExisting(const std::string& email, const std::string& group_id);
  base::Result<std::string> removeTester(const std::string& id);
  base::Result<std::string> resendInvite(const std::string& id);
  base::Result<std::string> unshareBuild(const v1::TestFlightUnshareBuild* u);
  base::Result<std::vector<JaRes>> unexpiredBuilds();
  base::Result<std::string> expireBuilds(const v1::TestFlightExpireBuilds* e);

  // tfshare.cpp
  /// The text, and whether outside testers wait for Apple's beta review.
  base::Result<std::pair<std::string, bool>> shareNow(TfBuild& build, const std::string& whats_new,
                                                      const std::vector<std::string>& group_ids);
  base::Status setWhatsNew(TfBuild& build, const std::string& text);

  // testflight.cpp
  base::Status load(v1::PublishTestFlightResult& r);
  base::Status loadBuildsInto(v1::PublishTestFlightResult& r);
  void usage(v1::TestFlightBuild& b);
};

/// The labels of what the test information still lacks.
std::vector<std::string> testInfoMissing(const v1::TestFlightTestInfo* ti);
/// A TestFlightTester of a betaTesters resource.
v1::TestFlightTester testerFrom(const JaRes& r, const std::map<std::string, std::string>& versions);

// ---------------------------------------------------------------------------
// Sharing builds (tfshare.cpp).

/// The tfPending key of an app's build: "<app id>|<build number>".
std::string shareKey(const std::string& app_id, const std::string& build_number);
std::string joinNames(const std::vector<std::string>& names);
/// Sets a pending note under tfMu; an empty note removes the key.
void setPending(State& s, const std::string& key, const std::string& note);
base::Result<std::string> shareBuild(State& s, const AppleCred& cred, TfRecord& tf, const std::string& app_name,
                                     const v1::TestFlightShareBuild* req);
/// Starts the background wait that shares a processing build.
void waitAndShare(State& s, const AppleCred& cred, const std::string& app_id, const std::string& app_name,
                  const std::string& build_number, const std::string& whats_new,
                  const std::vector<std::string>& group_ids);
void watchBetaReview(State& s, const AppleCred& cred, const std::string& app_id, const std::string& app_name,
                     const std::string& build_number);

// ---------------------------------------------------------------------------
// The TestFlight request (testflight.cpp): Manager::TestFlight, and these.

/// Runs fn on a thread of tasks, or at once on the caller's thread when no
/// thread can be started.
void goOrRun(base::ThreadSet& tasks, const std::function<void()>& fn);
void noPageUpload(State& s, const AppleCred& cred, const std::string& bundle, const v1::PublishTestFlight& req,
                  v1::PublishTestFlightResult& r);
/// Makes the app's App Store Connect record through the signed-in Apple ID.
base::Result<std::optional<AscApp>> createAppPage(Manager& m, const std::string& token,
                                                         const std::string& bundle, const std::string& app_name);

}  // namespace quenlor::publish
