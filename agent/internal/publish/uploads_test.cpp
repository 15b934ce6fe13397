// Upload jobs and their store: the job file, the snapshot, the log
// follower, local builds through the build-command seam with real
// processes, cancel, dismiss, log pruning and the processing watch against
// the stores' stand-in.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/internal/procalive/procalive.h"
#include "agent/internal/publish/ios.h"
#include "agent/internal/publish/wait_fixture.h"
#include "pkg/base/file.h"
#include "pkg/base/json.h"
#include "pkg/base/rfc3339.h"
#include "pkg/base/strings.h"
#include "testsupport/build_service.h"
#include "testsupport/store_keys.h"
#include "testsupport/store_standin.h"
#include "testsupport/tempdir.h"

namespace quenlor::publish {
namespace {

using Clock = std::chrono::system_clock;
using testsupport::WaitUntil;

constexpr const char* kBundle = "com.example.quill";

/// A Manager with a project that builds kBundle, an Apple key the stores'
/// stand-in knows, the build service stand-in, a clock that runs from the
/// real time (the stand-in judges token times by it) plus what the waits
/// add, and waits of the processing poll that a test may hold.
class UploadTest : public ::testing::Test {
 protected:
  UploadTest() {
    projects.Write("quill/App.xcodeproj/project.pbxproj",
                   std::string("PRODUCT_BUNDLE_IDENTIFIER = ") + kBundle + ";\n");
    appDir = projects.Join("quill");
    store.AddApp({.id = "app-1", .name = "Quill", .bundleId = kBundle});
    key = testsupport::MakeAscKey(keys.path(), "KEY123ABCD");
    store.AddAscKey("issuer-1", key.keyId, key.pem);
    Open();
  }
  ~UploadTest() override { m.reset(); }

  void Open() {
    m.reset();
    Deps d;
    d.configDir = dir.path();
    d.endpoints.ascBase = store.AscBase();
    waits.Wire(d);
    m = std::make_unique<Manager>(std::move(d));
    m->SetProjectsRoot(projects.path());
    m->SetBuildService(service.URL(), [this] { return service.token(); });
    v1::PublishCredentialSet set;
    set.mutable_apple()->set_issuer_id("issuer-1");
    set.mutable_apple()->set_key_id(key.keyId);
    set.mutable_apple()->set_p8_pem(key.pem);
    ASSERT_TRUE(m->SetCredential(set));
    State& st = s();
    {
      std::lock_guard l(st.tfMu);
      st.notifyFn = [this](const std::string& title, const std::string& body) {
        std::lock_guard l2(mu);
        notes.push_back(title + " | " + body);
      };
      st.linkNotifyFn = [this](const std::string& title, const std::string& body, const std::string& path) {
        std::lock_guard l2(mu);
        notes.push_back(title + " | " + body + " | " + path);
      };
    }
    st.localXcodeReady = [] { return true; };
    st.uploadCommand = [this](const appdetect::Info&, const AppleBuildOpts& o) {
      std::function<void(const AppleBuildOpts&)> hook;
      std::string text;
      {
        std::lock_guard l(mu);
        built.push_back(o);
        hook = onCommand;
        text = script;
      }
      if (hook) hook(o);
      return text;
    };
  }
  State& s() { return m->state(); }
  AppleCred cred() { return *s().apple(); }

  v1::TestFlightUpload Snap() {
    auto u = uploadSnapshot(s(), kBundle);
    return u ? *u : v1::TestFlightUpload{};
  }
  bool WaitState(const std::string& state, std::chrono::seconds limit = std::chrono::seconds(20)) {
    return WaitUntil([&] { return Snap().state() == state; }, limit);
  }
  base::Result<std::string> Start(v1::TestFlightStartUpload req = {}) {
    if (req.app_name().empty()) req.set_app_name("Quill");
    return startUpload(s(), cred(), "app-1", kBundle, &req);
  }
  std::vector<std::string> Notes() {
    std::lock_guard l(mu);
    return notes;
  }
  void SetScript(std::string text, std::function<void(const AppleBuildOpts&)> hook = {}) {
    std::lock_guard l(mu);
    script = std::move(text);
    onCommand = std::move(hook);
  }
  std::string Requests() {
    std::string out;
    for (const auto& r : store.Server().Requests()) out += "\n" + r.method + " " + r.target;
    return out;
  }
  std::string uploadsFile() { return base::ReadFile(dir.Join("testflight-uploads.json")).value_or("<none>"); }

  testsupport::TempDir dir, projects, keys;
  testsupport::StoreStandIn store;
  testsupport::BuildService service;
  testsupport::AscKeyFile key;
  std::string appDir;
  /// The clock runs with the real time; waits pass at once until Hold.
  waittest::TestWaits waits{{.running = true}};

  std::mutex mu;
  std::vector<std::string> notes;
  std::vector<AppleBuildOpts> built;
  std::string script;
  std::function<void(const AppleBuildOpts&)> onCommand;
  std::unique_ptr<Manager> m;
};

TEST(UploadEnv, TheLocaleIsUTF8) {
  struct Case {
    std::vector<std::string> in, want;
  };
  const Case cases[] = {
      {{"PATH=/bin", "LANG=en_US.UTF-8"}, {"PATH=/bin", "LANG=en_US.UTF-8"}},
      {{"LANG=de_DE.UTF-8", "PATH=/bin", "LC_ALL=C", "LC_CTYPE=C", "HOME=/h"},
       {"PATH=/bin", "HOME=/h", "LANG=en_US.UTF-8", "LC_ALL=en_US.UTF-8"}},
      {{"LC_ALL=", "LC_CTYPE=fr_FR.utf8", "LANG=C"}, {"LC_ALL=", "LC_CTYPE=fr_FR.utf8", "LANG=C"}},
      // The last entry of a name counts.
      {{"LANG=C", "LANG=en_GB.UTF-8"}, {"LANG=C", "LANG=en_GB.UTF-8"}},
      {{"LANG=en_GB.UTF-8", "LANG=C"}, {"LANG=en_US.UTF-8", "LC_ALL=en_US.UTF-8"}},
      {{"PATH=/bin"}, {"PATH=/bin", "LANG=en_US.UTF-8", "LC_ALL=en_US.UTF-8"}},
      // A name that only begins like one stays.
      {{"LANGUAGE=de", "LC_ALLX=1"}, {"LANGUAGE=de", "LC_ALLX=1", "LANG=en_US.UTF-8", "LC_ALL=en_US.UTF-8"}},
  };
  for (const Case& c : cases) EXPECT_EQ(utf8Locale(c.in), c.want) << ::testing::PrintToString(c.in);
}

TEST(UploadTexts, InstallPathNamesAndBuildWords) {
  EXPECT_EQ(installTabPath("com.example.app", ""), "publish?app=com.example.app&apple=install&tab=apple");
  EXPECT_EQ(installTabPath("com.example.app", "/Users/me/My App"),
            "publish?app=com.example.app&apple=install&project=%2FUsers%2Fme%2FMy+App&tab=apple");
  EXPECT_EQ(installTabPath("", "/p"), "publish?apple=install&project=%2Fp&tab=apple");
  EXPECT_EQ(installTabPath("a&b=c", ""), "publish?app=a%26b%3Dc&apple=install&tab=apple");

  EXPECT_EQ(nonEmptyName(" \t\u00a0"), "Your app");
  EXPECT_EQ(nonEmptyName(""), "Your app");
  EXPECT_EQ(nonEmptyName(" Quill "), " Quill ");
  EXPECT_EQ(buildWord(""), "the build");
  EXPECT_EQ(buildWord("42"), "build 42");
}

// ---------------------------------------------------------------------------
// The job store.

std::shared_ptr<UploadJob> Job(std::string state, int64_t pct = 0, int64_t ceil = 0, Clock::time_point stage_at = {}) {
  auto j = std::make_shared<UploadJob>();
  j->Bundle = kBundle;
  j->AppName = "Quill";
  j->BuildNumber = "7";
  j->State = std::move(state);
  j->Stage = "Building the app…";
  j->Pct = pct;
  j->Ceil = ceil;
  j->StageAt = stage_at;
  j->Started = Clock::time_point(std::chrono::seconds(1767139200));
  return j;
}

void Put(State& s, std::shared_ptr<UploadJob> j) {
  loadUploads(s);
  std::lock_guard l(s.uploadMu);
  s.uploads[j->Bundle] = std::move(j);
  saveUploadsLocked(s);
}

TEST_F(UploadTest, SnapshotsCreepWithinTheirStage) {
  using std::chrono::seconds;
  struct Case {
    std::string state;
    int64_t pct, ceil;
    seconds into;
    bool waiting;
    int32_t want;
  };
  const Case cases[] = {
      {"building", 15, 55, seconds(100), false, 27},  // 12 whole periods of 8 seconds
      {"building", 15, 55, seconds(400), false, 55},  // capped at the ceiling
      {"building", 15, 55, seconds(7), false, 15},
      {"building", 60, 60, seconds(400), false, 60},  // at the ceiling already
      {"building", 70, 63, seconds(400), true, 70},   // above it: the percentage itself
      {"building", 4, 8, seconds(-50), false, 4},     // a stage time ahead of the clock adds nothing
      {"processing", 100, 100, seconds(0), true, 100},
      {"failed", 15, 55, seconds(3), true, 100},
      {"stopped", 2, 3, seconds(0), false, 100},
      {"unknown", 100, 100, seconds(0), false, 100},
  };
  for (const Case& c : cases) {
    auto j = Job(c.state, c.pct, c.ceil, s().now() - c.into);
    j->Waiting = c.waiting;
    Put(s(), j);
    v1::TestFlightUpload u = Snap();
    EXPECT_EQ(u.percent(), c.want) << c.state << " " << c.pct << "/" << c.ceil << " " << c.into.count();
    EXPECT_EQ(u.waiting(), c.waiting && c.state == "building") << c.state;
    EXPECT_EQ(u.state(), c.state);
    EXPECT_EQ(u.build_number(), "7");
    EXPECT_EQ(u.started(), "2025-12-31T00:00:00Z");
    EXPECT_EQ(u.finished(), "");
  }
  EXPECT_FALSE(uploadSnapshot(s(), "com.example.other"));
}

TEST_F(UploadTest, AFailedJobShowsItsLogTail) {
  // No log file: an empty tail.
  auto j = Job("failed");
  j->LogPath = dir.Join("missing.log");
  j->Error = "The build or upload failed.";
  j->Finished = Clock::time_point(std::chrono::seconds(1767139260)) + std::chrono::milliseconds(999);
  Put(s(), j);
  EXPECT_EQ(Snap().log_tail(), "");
  EXPECT_EQ(Snap().error(), "The build or upload failed.");
  EXPECT_EQ(Snap().finished(), "2025-12-31T00:01:00Z");

  std::string log;
  for (int i = 0; log.size() < 20000; ++i) log += "line " + std::to_string(i) + "\n";
  j->LogPath = dir.Write("long.log", log);
  EXPECT_EQ(Snap().log_tail(), log.substr(log.size() - 6000));
  dir.Write("short.log", "error: no signing identity\n");
  j->LogPath = dir.Join("short.log");
  EXPECT_EQ(Snap().log_tail(), "error: no signing identity\n");
  // Only a failed job carries it.
  j->State = "stopped";
  EXPECT_EQ(Snap().log_tail(), "");

  EXPECT_EQ(tailOf(dir.Join("long.log"), 5), log.substr(log.size() - 5));
  EXPECT_EQ(tailOf(dir.Join("missing.log"), 5), "");
}

/// The computer's RFC 3339 text of t in whole seconds.
std::string Local(Clock::time_point t) { return base::FormatRFC3339(t, base::TimeZone::kLocal); }

TEST_F(UploadTest, TheFileHoldsTheRecordsInTheirOrder) {
  const Clock::time_point started = Clock::time_point(std::chrono::seconds(1767139200));
  const Clock::time_point stageAt = started + std::chrono::milliseconds(1500);
  auto a = Job("processing", 100, 100, stageAt);
  a->AppID = "app-1";
  a->WhatsNew = "Fixes <crash> & more";
  a->GroupIDs = {"g1", "g2"};
  a->Cwd = "/p/quill";
  a->Stage = "Uploaded.";
  a->ShareNote = "note";
  a->LogPath = "/l/x.log";
  a->masked = {"not stored"};
  auto b = Job("ready", 100, 100, started);
  b->Bundle = "com.example.adhoc";
  b->Adhoc = true;
  b->InstallURL = "https://i/x";
  b->InstallExpires = "2027-01-07T00:00:00Z";
  b->InstallPage = "https://i/p";
  b->Finished = started + std::chrono::nanoseconds(123456789);
  UploadTable t{{b->Bundle, b}, {a->Bundle, a}};
  const std::string stageText = base::FormatRFC3339(stageAt, base::TimeZone::kLocal, 1);
  const std::string want = R"({
  "com.example.adhoc": {
    "bundle": "com.example.adhoc",
    "app_id": "",
    "app_name": "Quill",
    "build_number": "7",
    "whats_new": "",
    "group_ids": null,
    "cwd": "",
    "state": "ready",
    "stage": "Building the app…",
    "pct": 100,
    "ceil": 100,
    "stage_at": ")" + Local(started) +
                           R"(",
    "error": "",
    "share_note": "",
    "log_path": "",
    "adhoc": true,
    "install_url": "https://i/x",
    "install_expires": "2027-01-07T00:00:00Z",
    "install_page": "https://i/p",
    "started": ")" + Local(started) +
                           R"(",
    "finished": ")" + base::FormatRFC3339(b->Finished, base::TimeZone::kLocal, 9) +
                           R"("
  },
  "com.example.quill": {
    "bundle": "com.example.quill",
    "app_id": "app-1",
    "app_name": "Quill",
    "build_number": "7",
    "whats_new": "Fixes \u003ccrash\u003e \u0026 more",
    "group_ids": [
      "g1",
      "g2"
    ],
    "cwd": "/p/quill",
    "state": "processing",
    "stage": "Uploaded.",
    "pct": 100,
    "ceil": 100,
    "stage_at": ")" + stageText +
                           R"(",
    "error": "",
    "share_note": "note",
    "log_path": "/l/x.log",
    "started": ")" + Local(started) +
                           R"(",
    "finished": "0001-01-01T00:00:00Z"
  }
})";
  EXPECT_EQ(encodeUploads(t), want);

  // Read back: the same records, the zero time unset, what is not stored empty.
  UploadTable back = decodeUploads(want);
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(encodeUploads(back), want);
  EXPECT_EQ(back["com.example.quill"]->Finished, Clock::time_point{});
  EXPECT_EQ(back["com.example.quill"]->StageAt, stageAt);
  EXPECT_EQ(back["com.example.adhoc"]->Finished, b->Finished);
  EXPECT_TRUE(back["com.example.quill"]->masked.empty());
  EXPECT_EQ(back["com.example.quill"]->GroupIDs, (std::vector<std::string>{"g1", "g2"}));

  // Text that is no table gives an empty one; a broken record is left out
  // and members of the wrong type read empty.
  for (const char* bad : {"", "[]", "{", "null", "{\"a\": 1}"}) EXPECT_TRUE(decodeUploads(bad).empty()) << bad;
  UploadTable odd =
      decodeUploads(R"({"x": {"pct": "high", "state": 3, "started": "yesterday", "group_ids": [1, "g"]}})");
  ASSERT_EQ(odd.size(), 1u);
  EXPECT_EQ(odd["x"]->Bundle, "x");
  EXPECT_EQ(odd["x"]->Pct, 0);
  EXPECT_EQ(odd["x"]->State, "");
  EXPECT_EQ(odd["x"]->Started, Clock::time_point{});
  EXPECT_EQ(odd["x"]->GroupIDs, (std::vector<std::string>{"g"}));

  // The Manager's file: owner-only.
  Put(s(), a);
  struct stat st {};
  ASSERT_EQ(::stat(dir.Join("testflight-uploads.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(decodeUploads(uploadsFile()).size(), 1u);
}

TEST_F(UploadTest, ARestartDuringABuildStopsIt) {
  auto j = Job("building", 15, 55, s().now());
  j->LogPath = dir.Join("x.log");
  auto p = Job("processing", 100, 100, s().now());
  p->Bundle = "com.example.processing";
  Put(s(), j);
  Put(s(), p);
  waits.SetAdvanced(std::chrono::hours(1));
  Open();  // the agent started again
  const Clock::time_point loaded = s().now();
  v1::TestFlightUpload u = Snap();
  EXPECT_EQ(u.state(), "stopped");
  EXPECT_EQ(u.error(), "The computer restarted during the build. Send it again.");
  EXPECT_EQ(u.percent(), 100);
  auto fin = base::ParseRFC3339(u.finished());
  ASSERT_TRUE(fin) << u.finished();
  EXPECT_LE(std::chrono::abs(*fin - loaded), std::chrono::seconds(2));
  EXPECT_EQ(uploadSnapshot(s(), "com.example.processing")->state(), "processing");
  // The change is written with the next save.
  EXPECT_NE(uploadsFile().find("\"state\": \"building\""), std::string::npos);
  dismissUpload(s(), "com.example.none");
  EXPECT_NE(uploadsFile().find("\"state\": \"building\""), std::string::npos);
  Put(s(), p);
  EXPECT_EQ(uploadsFile().find("\"state\": \"building\""), std::string::npos);
  EXPECT_NE(uploadsFile().find("The computer restarted during the build."), std::string::npos);

  // A file that does not decode starts an empty table.
  dir.Write("testflight-uploads.json", "{not json");
  Open();
  EXPECT_FALSE(uploadSnapshot(s(), kBundle));
}

TEST_F(UploadTest, DismissRemovesOnlyFinishedJobs) {
  struct Case {
    std::string state;
    bool removed;
  };
  for (const Case& c : {Case{"building", false}, Case{"processing", false}, Case{"failed", true}, Case{"ready", true},
                        Case{"stopped", true}, Case{"unknown", true}}) {
    Put(s(), Job(c.state));
    dismissUpload(s(), kBundle);
    EXPECT_EQ(!uploadSnapshot(s(), kBundle), c.removed) << c.state;
    EXPECT_EQ(uploadsFile().find(kBundle) == std::string::npos, c.removed) << c.state;
  }
  auto none = cancelUpload(s(), "com.example.none");
  ASSERT_FALSE(none);
  EXPECT_TRUE(IsInvalidArg(none.error()));
  EXPECT_EQ(none.error().message(), "No build is running.");
}

TEST_F(UploadTest, LogsAreOwnerOnlyAndTheNewestFiveKept) {
  const std::string logs = uploadLogsDir(s());
  EXPECT_EQ(uploadLogPath(s(), "com.ex/ample app", "12"), logs + "/com.ex-ample app-12.log");
  ASSERT_TRUE(base::MkdirAll(logs, 0700));
  auto old = [&](const std::string& name, time_t when) {
    std::string path = logs + "/" + name;
    EXPECT_TRUE(base::WriteFileAtomic(path, "old", 0600));
    struct timeval tv[2] = {{when, 0}, {when, 0}};
    EXPECT_EQ(utimes(path.c_str(), tv), 0);
  };
  for (int i = 1; i <= 7; ++i) old(std::string(kBundle) + "-" + std::to_string(i) + ".log", 1000 + i);
  old(std::string(kBundle) + "-x-1.log", 100);    // another bundle id's
  old(std::string(kBundle) + "-b-1.log", 100);    // another bundle id's
  old("com.example-1.log", 100);                  // another bundle id's
  old(std::string(kBundle) + "-notes.txt", 100);  // no log
  const std::string path = uploadLogPath(s(), kBundle, "8");
  auto fd = openUploadLog(s(), path);
  ASSERT_TRUE(fd) << fd.error().message();
  ASSERT_TRUE(base::WriteFull(*fd, "new\n"));
  ::close(*fd);
  auto names = base::ListNames(logs).value_or(std::vector<std::string>{});
  std::sort(names.begin(), names.end());
  const std::string b = kBundle;
  EXPECT_EQ(names,
            (std::vector<std::string>{"com.example-1.log", b + "-4.log", b + "-5.log", b + "-6.log", b + "-7.log",
                                      b + "-8.log", b + "-b-1.log", b + "-notes.txt", b + "-x-1.log"}));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Made again: cut.
  fd = openUploadLog(s(), path);
  ASSERT_TRUE(fd);
  ::close(*fd);
  EXPECT_EQ(base::ReadFile(path).value_or("?"), "");

  testsupport::TempDir fresh;
  const std::string made = fresh.Join("a/testflight-logs/x-1.log");
  fd = openUploadLog(s(), made);
  ASSERT_TRUE(fd);
  ::close(*fd);
  ASSERT_EQ(::stat(fresh.Join("a/testflight-logs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// ---------------------------------------------------------------------------
// The log follower.

TEST_F(UploadTest, TheFollowerCopiesLinesAndRaisesTheStage) {
  struct Case {
    std::string name;
    int64_t from;       // the job's percentage before
    std::string state;  // the job's state
    std::vector<std::string> masked;
    std::string input;
    int64_t pct;        // after
    std::string stage;  // after
    std::string log;    // the log file
  };
  const Case cases[] = {
      {"rows in turn",
       4,
       "building",
       {},
       "Installing pod install\n   CompileSwift normal arm64\nLd /x/App normal\n** ARCHIVE SUCCEEDED **\n",
       60,
       "Built. Signing it…",
       "Installing pod install\n   CompileSwift normal arm64\nLd /x/App normal\n** ARCHIVE SUCCEEDED **\n"},
      {"carriage returns redraw",
       4,
       "building",
       {},
       "› Compiling a.m\r› Compiling b.m\r\nexport: -exportArchive\rlast",
       65,
       "Signing it…",
       "› Compiling a.m\n› Compiling b.m\n\nexport: -exportArchive\nlast\n"},
      {"row 2 only for its line",
       4,
       "building",
       {},
       "Compiling x.swift ARCHIVE SUCCEEDED\n",
       15,
       "Building the app…",
       "Compiling x.swift ARCHIVE SUCCEEDED\n"},
      {"a lower row stops the line",
       60,
       "building",
       {},
       "CompileC main.o UPLOAD SUCCEEDED\n",
       60,
       "before",
       "CompileC main.o UPLOAD SUCCEEDED\n"},
      {"case and anchors",
       4,
       "building",
       {},
       "archiving now\nx Archiving no\n  ld x\n",
       15,
       "Building the app…",
       "archiving now\nx Archiving no\n  ld x\n"},
      {"no longer building", 4, "stopped", {}, "UPLOAD SUCCEEDED\n", 4, "before", "UPLOAD SUCCEEDED\n"},
      {"masked values",
       4,
       "building",
       {"s3cr3t", "tok"},
       "> Build options: API_TOKEN=s3cr3t\nUploading build s3cr3ts3cr3t tok\n",
       80,
       "Uploading…",
       "> Build options: API_TOKEN=••••\nUploading build •••••••• ••••\n"},
      {"a masked value with line ends is masked line by line",
       4,
       "building",
       {"to\nken", "first-line\r\nsecond-line", "tok"},
       "to\nken first-line\r\nsecond-line tok\n",
       4,
       "before",
       "to\nken ••••\n\n•••• ••••\n"},
      {"the last row", 80, "building", {}, "Uploaded build 7\n", 97, "Upload finished…", "Uploaded build 7\n"},
      {"nothing", 4, "building", {}, "", 4, "before", ""},
      {"a line of the longest length",
       4,
       "building",
       {},
       "Uploading build\n" + std::string(kMaxLogLine - 16, 'a') + "UPLOAD SUCCEEDED\n",
       97,
       "Upload finished…",
       "Uploading build\n" + std::string(kMaxLogLine - 16, 'a') + "UPLOAD SUCCEEDED\n"},
      {"a longer line ends the lines",
       4,
       "building",
       {},
       "Uploading build\n" + std::string(kMaxLogLine - 15, 'a') + "UPLOAD SUCCEEDED\nUploaded build\n",
       80,
       "Uploading…",
       "Uploading build\n"},
  };
  for (const Case& c : cases) {
    auto job = Job(c.state, c.from, c.from + 1, s().now());
    job->Stage = "before";
    job->masked = c.masked;
    Put(s(), job);
    const std::string in = dir.Write("in.txt", c.input);
    const std::string logPath = dir.Join("follow.log");
    int inFd = ::open(in.c_str(), O_RDONLY | O_CLOEXEC);
    int logFd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(inFd, 0);
    ASSERT_GE(logFd, 0);
    followUploadLog(s(), job, inFd, logFd);
    EXPECT_EQ(job->Pct, c.pct) << c.name;
    EXPECT_EQ(job->Stage, c.stage) << c.name;
    EXPECT_EQ(base::ReadFile(logPath).value_or("?"), c.log) << c.name;
    if (c.pct != c.from) {
      // The raise was saved, with its ceiling.
      auto saved = decodeUploads(uploadsFile());
      ASSERT_TRUE(saved.count(kBundle)) << c.name;
      EXPECT_EQ(saved[kBundle]->Pct, c.pct) << c.name;
      EXPECT_EQ(saved[kBundle]->Ceil, job->Ceil) << c.name;
    }
    // A masked value never reaches the file, so neither the tail (one with
    // line ends in it is looked for by its longer lines).
    for (const std::string& whole : c.masked) {
      for (const std::string& v : base::Split(whole, '\n')) {
        if (v.find('\r') != std::string::npos || (v.size() < 4 && v != whole)) continue;
        job->State = "failed";
        job->LogPath = logPath;
        EXPECT_EQ(Snap().log_tail().find(v), std::string::npos) << c.name;
      }
    }
  }
}

// A line, a line end or a milestone split between two reads of the build's
// output: each piece is sent once the log shows the one before it.
TEST_F(UploadTest, TheFollowerJoinsLinesAcrossReads) {
  auto job = Job("building", 4, 5, s().now());
  Put(s(), job);
  const std::string logPath = dir.Join("follow.log");
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  int logFd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(logFd, 0);
  std::thread follower([&, in = sv[0]] { followUploadLog(s(), job, in, logFd); });
  struct Piece {
    std::string text;
    std::string log;  // the log once it is read
    int64_t pct;
  };
  const Piece pieces[] = {
      {"Uploading build\nUploaded bu", "Uploading build\n", 80},
      {"ild 7\r", "Uploading build\nUploaded build 7\n", 97},
      {"\nlast", "Uploading build\nUploaded build 7\n\n", 97},
  };
  for (const Piece& p : pieces) {
    ASSERT_TRUE(base::WriteFull(sv[1], p.text));
    EXPECT_TRUE(WaitUntil([&] { return base::ReadFile(logPath).value_or("") == p.log; })) << p.log;
    std::lock_guard l(s().uploadMu);
    EXPECT_EQ(job->Pct, p.pct) << p.log;
  }
  ::close(sv[1]);
  follower.join();
  EXPECT_EQ(base::ReadFile(logPath).value_or("?"), "Uploading build\nUploaded build 7\n\nlast\n");
  EXPECT_EQ(job->Stage, "Upload finished…");
}

TEST(UploadLines, LongLinesEndTheLinesAndTheRestIsDropped) {
  testsupport::TempDir dir;
  std::string text =
      "first\n" + std::string(kMaxLogLine, 'a') + "\nsecond\r" + std::string(kMaxLogLine + 1, 'b') + "\nnever\n";
  const std::string path = dir.Write("in.txt", text);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::vector<size_t> lines;
  scanLinesCR(fd, base::Stop(), [&](std::string_view l) { lines.push_back(l.size()); });
  ::close(fd);
  EXPECT_EQ(lines, (std::vector<size_t>{5, kMaxLogLine, 6}));

  // A raised stop ends the reading at once.
  base::Stop stop;
  stop.Raise();
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  lines.clear();
  scanLinesCR(p[0], stop, [&](std::string_view l) { lines.push_back(l.size()); });
  EXPECT_TRUE(lines.empty());
  ::close(p[0]);
  ::close(p[1]);
}

// ---------------------------------------------------------------------------
// Runs on this computer through the build-command seam.

// A fake build: prints milestone lines, waits for the test at the fifo,
// then prints the rest.
std::string FakeBuild(const std::string& fifo) {
  return "echo \"cwd=$(pwd)\"; case \"${LC_ALL:-${LC_CTYPE:-$LANG}}\" in *UTF-8*|*utf8*|*UTF8*|*utf-8*) "
         "echo locale=utf8;; *) echo locale=other;; esac; echo 'Installing pod install'; "
         "printf '   CompileSwift a.swift\\r   CompileSwift b.swift\\r\\n'; read -r go < " +
         shQuote(fifo) +
         "; echo 'Ld /tmp/App normal' >&2; echo '** ARCHIVE SUCCEEDED **'; echo Exporting; echo '** EXPORT SUCCEEDED "
         "**'; "
         "echo 'Uploading build'; echo '** UPLOAD SUCCEEDED **'";
}

void Release(const std::string& fifo) {
  int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(base::WriteFull(fd, "go\n"));
  ::close(fd);
}

TEST_F(UploadTest, ALocalBuildUploadsAndTheWatchSeesItReady) {
  const std::string fifo = dir.Join("gate");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string buildNumber;
  SetScript(FakeBuild(fifo), [&](const AppleBuildOpts& o) {
    buildNumber = o.BuildNumber;
    // Apple has the build once it is uploaded: processing, valid at the second look.
    store.UploadBuild(kBundle, "1.0", o.BuildNumber, 2);
  });
  v1::TestFlightStartUpload req;
  req.set_team_id(" TEAM123456 ");
  req.set_whats_new("ignored for the watch");
  auto started = Start(req);
  ASSERT_TRUE(started) << started.error().message();
  EXPECT_EQ(*started,
            "Your build is on its way. The computer builds it, uploads it and tells you when it’s ready; you can leave "
            "this screen.");
  // The follower has seen the compile lines: the run waits at the gate.
  ASSERT_TRUE(WaitUntil([&] { return Snap().stage() == "Building the app…"; }, std::chrono::seconds(20)))
      << Snap().ShortDebugString();
  v1::TestFlightUpload mid = Snap();
  EXPECT_EQ(mid.state(), "building");
  EXPECT_GE(mid.percent(), 15);
  EXPECT_LE(mid.percent(), 55);
  EXPECT_FALSE(mid.build_number().empty());
  {
    std::lock_guard l(mu);
    ASSERT_EQ(built.size(), 1u);
    EXPECT_EQ(built[0].TeamID, "TEAM123456");
    EXPECT_EQ(built[0].KeyID, "KEY123ABCD");
    EXPECT_EQ(built[0].IssuerID, "issuer-1");
    EXPECT_TRUE(base::HasSuffix(built[0].KeyPath, "/.appstoreconnect/private_keys/AuthKey_KEY123ABCD.p8"))
        << built[0].KeyPath;
    EXPECT_EQ(built[0].BuildNumber, mid.build_number());
  }
  auto again = Start();
  ASSERT_FALSE(again);
  EXPECT_TRUE(IsInvalidArg(again.error()));
  EXPECT_EQ(again.error().message(), "A build is already on its way. Wait for it, or stop it first.");
  Release(fifo);

  ASSERT_TRUE(WaitState("ready")) << Snap().ShortDebugString() << Requests();
  v1::TestFlightUpload done = Snap();
  EXPECT_EQ(done.stage(), "Ready in TestFlight");
  EXPECT_EQ(done.percent(), 100);
  EXPECT_FALSE(done.finished().empty());
  EXPECT_EQ(done.build_number(), buildNumber);
  const std::string logPath = uploadLogPath(s(), kBundle, buildNumber);
  const std::string want = "cwd=" + appDir +
                           "\nlocale=utf8\nInstalling pod install\n   CompileSwift a.swift\n"
                           "   CompileSwift b.swift\n\nLd /tmp/App normal\n** ARCHIVE SUCCEEDED **\nExporting\n"
                           "** EXPORT SUCCEEDED **\nUploading build\n** UPLOAD SUCCEEDED **\n";
  EXPECT_TRUE(WaitUntil([&] { return base::ReadFile(logPath).value_or("?") == want; }))
      << base::ReadFile(logPath).value_or("?");
  ASSERT_TRUE(WaitUntil([&] { return !Notes().empty(); }));  // sent after the state is saved
  EXPECT_EQ(
      Notes(),
      (std::vector<std::string>{"Quill: build " + buildNumber +
                                " is ready | It’s in TestFlight. Pick testers under Builds to send it to them."}));
  {
    auto seen = waits.Seen();
    for (auto w : seen) EXPECT_EQ(w, kUploadPoll);
    EXPECT_GE(seen.size(), 2u);
  }
  auto saved = decodeUploads(uploadsFile());
  ASSERT_TRUE(saved.count(kBundle));
  EXPECT_EQ(saved[kBundle]->State, "ready");
  EXPECT_EQ(saved[kBundle]->LogPath, uploadLogPath(s(), kBundle, buildNumber));
  EXPECT_EQ(saved[kBundle]->Cwd, appDir);

  // A new start replaces the finished job and picks a higher number.
  SetScript("echo again");
  ASSERT_TRUE(Start());
  ASSERT_TRUE(WaitUntil([&] { return Snap().build_number() != buildNumber && !Snap().build_number().empty(); }));
  EXPECT_GT(std::stoll(Snap().build_number()), std::stoll(buildNumber));
}

TEST_F(UploadTest, TheProcessingWatchEndsFailedOrReadyAfterItsWait) {
  struct Case {
    std::string name;
    std::string apple;  // the build's processing state at Apple
    std::chrono::milliseconds advance;
    std::string state, stage, error;
  };
  const Case cases[] = {
      {"invalid", "INVALID", std::chrono::milliseconds(0), "failed",
       "Uploaded. Apple is processing it (usually 10–30 minutes)…",
       "Apple couldn’t process build %s. Send a new build."},
      {"deadline", "PROCESSING", std::chrono::minutes(30), "ready",
       "Uploaded. Apple is taking longer than usual; it shows under Builds when it’s done.", ""},
  };
  for (const Case& c : cases) {
    waits.AdvanceEach(c.advance);
    std::string number;
    SetScript("echo '** UPLOAD SUCCEEDED **'", [&](const AppleBuildOpts& o) {
      number = o.BuildNumber;
      std::string id = store.UploadBuild(kBundle, "1.0", o.BuildNumber, 0);
      store.EditBuild(id, [&](testsupport::StoreStandIn::AscBuild& b) { b.processingState = c.apple; });
    });
    ASSERT_TRUE(Start()) << c.name;
    ASSERT_TRUE(WaitState(c.state)) << c.name << " " << Snap().ShortDebugString();
    v1::TestFlightUpload u = Snap();
    EXPECT_EQ(u.stage(), c.stage) << c.name;
    std::string err = c.error;
    if (auto at = err.find("%s"); at != std::string::npos) err.replace(at, 2, number);
    EXPECT_EQ(u.error(), err) << c.name;
    EXPECT_FALSE(u.finished().empty()) << c.name;
    EXPECT_TRUE(Notes().empty()) << c.name;
    waits.SetAdvanced(std::chrono::seconds(0));
  }
}

TEST_F(UploadTest, AReplacedJobsWatchStopsSilently) {
  std::string id;
  SetScript("echo '** UPLOAD SUCCEEDED **'",
            [&](const AppleBuildOpts& o) { id = store.UploadBuild(kBundle, "1.0", o.BuildNumber, 0); });
  waits.Hold();
  ASSERT_TRUE(Start());
  ASSERT_TRUE(WaitState("processing"));
  ASSERT_TRUE(waits.WaitBlocked());
  // A new job for the bundle id takes the place; Apple then finishes the old build.
  auto other = Job("failed");
  Put(s(), other);
  store.EditBuild(id, [](testsupport::StoreStandIn::AscBuild& b) { b.processingState = "VALID"; });
  waits.Pass();
  m.reset();  // joins the watch
  EXPECT_TRUE(Notes().empty());
  auto saved = decodeUploads(uploadsFile());
  ASSERT_TRUE(saved.count(kBundle));
  EXPECT_EQ(saved[kBundle]->State, "failed");
  // Resumed watches: once per run of the agent, for processing jobs only.
  Open();
  Put(s(), Job("processing"));
  auto b2 = Job("ready");
  b2->Bundle = "com.example.other";
  Put(s(), b2);
  waits.Hold();
  resumeUploads(s(), cred());
  ASSERT_TRUE(waits.WaitBlocked());
  resumeUploads(s(), cred());
  EXPECT_EQ(waits.Blocked(), 1);
}

TEST_F(UploadTest, ACancelEndsTheWholeProcessTree) {
  const std::string pids = dir.Join("pids");
  SetScript("sleep 600 & echo $! > " + shQuote(pids + ".child") + "; echo $$ > " + shQuote(pids + ".tmp") + "; mv " +
            shQuote(pids + ".tmp") + " " + shQuote(pids) + "; echo started; wait");
  ASSERT_TRUE(Start());
  ASSERT_TRUE(WaitUntil([&] { return base::FileExists(pids); }, std::chrono::seconds(20)));
  const int64_t sh = std::stoll(base::ReadFile(pids).value_or("0"));
  const int64_t child = std::stoll(base::ReadFile(pids + ".child").value_or("0"));
  ASSERT_TRUE(procalive::Alive(sh));
  ASSERT_TRUE(procalive::Alive(child));
  const std::string number = Snap().build_number();
  auto stopped = cancelUpload(s(), kBundle);
  ASSERT_TRUE(stopped) << stopped.error().message();
  EXPECT_EQ(*stopped, "Stopped build " + number + ".");
  v1::TestFlightUpload u = Snap();
  EXPECT_EQ(u.state(), "stopped");
  EXPECT_EQ(u.error(), "You stopped it.");
  EXPECT_FALSE(u.finished().empty());
  EXPECT_TRUE(WaitUntil([&] { return !procalive::Alive(sh) && !procalive::Alive(child); }, std::chrono::seconds(20)));
  auto twice = cancelUpload(s(), kBundle);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message(), "No build is running.");
  m.reset();  // the run has ended: no notice, still stopped
  EXPECT_TRUE(Notes().empty());
  EXPECT_EQ(decodeUploads(uploadsFile())[kBundle]->State, "stopped");
}

TEST_F(UploadTest, FailuresAreTheJobsError) {
  // A build that fails: the generic sentence, the log tail, one notice.
  SetScript("echo 'error: no signing identity'; exit 65");
  ASSERT_TRUE(Start());
  ASSERT_TRUE(WaitState("failed"));
  v1::TestFlightUpload u = Snap();
  EXPECT_EQ(u.error(), "The build or upload failed.");
  // The follower may still write the last lines when the job has ended.
  EXPECT_TRUE(WaitUntil([&] { return Snap().log_tail() == "error: no signing identity\n"; })) << Snap().log_tail();
  ASSERT_TRUE(WaitUntil([&] { return Notes().size() == 1; }));
  EXPECT_EQ(Notes()[0], "Quill: build " + u.build_number() + " failed | Open Publish → Apple to see what went wrong.");

  // The next start of the same minute still picks a higher number: the
  // replaced job's counts as used although the store never saw it.
  ASSERT_TRUE(Start());
  ASSERT_TRUE(WaitUntil([&] { return Snap().state() == "failed" && !Snap().build_number().empty(); }));
  EXPECT_GT(std::stoll(Snap().build_number()), std::stoll(u.build_number()));

  // A kind this computer can't build: no script.
  SetScript("");
  ASSERT_TRUE(Start());
  ASSERT_TRUE(WaitState("failed"));
  EXPECT_EQ(Snap().error(), "Quenlor can’t build this kind of project for iPhone.");
  EXPECT_EQ(Snap().log_tail(), "");

  // Cloud chosen on a computer not signed in to the service.
  v1::TestFlightStartUpload cloud;
  cloud.set_cloud_build(true);
  m->SetBuildService("", nullptr);
  ASSERT_TRUE(Start(cloud));
  ASSERT_TRUE(WaitState("failed"));
  EXPECT_EQ(Snap().error(), "Quenlor Cloud isn’t available to this computer right now. Pick This Mac to build here.");

  // An app that is not in the projects folder.
  auto missing = startUpload(s(), cred(), "app-1", "com.example.none", nullptr);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsInvalidArg(missing.error()));
  EXPECT_EQ(missing.error().message(),
            "Couldn’t find the app com.example.none in your projects folder on this computer.");
}

TEST_F(UploadTest, AnAdHocBuildEndsWithAnInstallLink) {
  SetScript(
      "mkdir -p build/quenlor-publish/export && printf 'PK-app' > build/quenlor-publish/export/Quill.ipa && "
      "echo '** EXPORT SUCCEEDED **'");
  v1::TestFlightStartUpload req;
  req.set_adhoc(true);
  req.set_whats_new("notes");
  req.add_group_ids("g1");
  auto started = Start(req);
  ASSERT_TRUE(started) << started.error().message();
  EXPECT_EQ(*started, "Your build is on its way. You get an install link when it’s ready; you can leave this screen.");
  ASSERT_TRUE(WaitState("ready")) << Snap().ShortDebugString();
  v1::TestFlightUpload u = Snap();
  EXPECT_EQ(u.stage(), "Ready to install on your iPhone.");
  EXPECT_TRUE(u.adhoc());
  EXPECT_FALSE(u.install_url().empty());
  EXPECT_FALSE(u.install_page().empty());
  EXPECT_EQ(u.install_expires(), "2027-01-07T00:00:00Z");
  ASSERT_TRUE(WaitUntil([&] { return Notes().size() == 1; }));
  EXPECT_EQ(Notes()[0], "Quill is ready to install | Tap to open it in Quenlor, then tap Install. | " +
                            installTabPath(kBundle, appDir));
  auto installs = service.Installs();
  ASSERT_EQ(installs.size(), 1u);
  EXPECT_EQ(installs[0].bundleID, kBundle);
  EXPECT_EQ(installs[0].buildNumber, u.build_number());
  // An ad hoc job keeps no tester notes or groups.
  auto saved = decodeUploads(uploadsFile());
  EXPECT_EQ(saved[kBundle]->WhatsNew, "");
  EXPECT_TRUE(saved[kBundle]->GroupIDs.empty());
  EXPECT_TRUE(saved[kBundle]->Adhoc);
}

TEST_F(UploadTest, ACloudBuildIsFollowedToTheEnd) {
  using Step = testsupport::BuildService::Step;
  service.SetScript({Step("queued", "Waiting for a Mac\n"), Step("building", "   CompileSwift a.swift\r\n"),
                     Step("done", "** ARCHIVE SUCCEEDED **\nUploaded build 1\n")});
  service.OnTestFlightDone(
      [&](const testsupport::BuildService::Build& b) { store.UploadBuild(kBundle, "1.0", b.buildNumber, 1); });
  v1::TestFlightStartUpload req;
  req.set_cloud_build(true);
  req.set_team_id("TEAM123456");
  auto started = Start(req);
  ASSERT_TRUE(started) << started.error().message();
  ASSERT_TRUE(WaitState("ready")) << Snap().ShortDebugString();
  v1::TestFlightUpload u = Snap();
  EXPECT_FALSE(u.waiting());
  auto builds = service.Builds();
  ASSERT_EQ(builds.size(), 1u);
  EXPECT_EQ(builds[0].buildNumber, u.build_number());
  EXPECT_EQ(builds[0].teamID, "TEAM123456");
  {
    std::lock_guard l(mu);
    EXPECT_TRUE(built.empty());  // no local command
  }
  // The follower had the whole log before the job left "building".
  const std::string log = base::ReadFile(uploadLogPath(s(), kBundle, u.build_number())).value_or("?");
  EXPECT_NE(log.find("> Sent to Quenlor Cloud (build " + builds[0].id + ").\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Waiting for a Mac\n   CompileSwift a.swift\n\n** ARCHIVE SUCCEEDED **\nUploaded build 1\n"),
            std::string::npos)
      << log;
  ASSERT_TRUE(WaitUntil([&] { return !Notes().empty(); }));  // sent after the state is saved
  EXPECT_EQ(Notes(), (std::vector<std::string>{"Quill: build " + u.build_number() +
                                               " is ready | It’s in TestFlight. Pick testers under Builds to send it "
                                               "to them."}));
}

TEST_F(UploadTest, MaskedOptionValuesNeverReachTheLog) {
  projects.Write("quill/.quenlor/build-options.json",
                 R"({"options": [{"name": "API_TOKEN", "kind": "text"}, {"name": "FLAVOR", "kind": "text"}]})");
  SetScript("echo \"token=$API_TOKEN flavor=$FLAVOR\"; echo \"again $API_TOKEN\" >&2; exit 1");
  v1::TestFlightStartUpload req;
  (*req.mutable_option_values())["API_TOKEN"] = "s3cr3t-v4lue";
  (*req.mutable_option_values())["FLAVOR"] = "beta";
  ASSERT_TRUE(Start(req));
  ASSERT_TRUE(WaitState("failed"));
  ASSERT_TRUE(WaitUntil([&] { return Snap().log_tail().find("again ••••\n") != std::string::npos; }))
      << Snap().log_tail();
  const std::string tail = Snap().log_tail();
  EXPECT_NE(tail.find("token=•••• flavor=beta\n"), std::string::npos) << tail;
  EXPECT_EQ(tail.find("s3cr3t"), std::string::npos) << tail;
  const std::string log = base::ReadFile(uploadLogPath(s(), kBundle, Snap().build_number())).value_or("?");
  EXPECT_EQ(log.find("s3cr3t"), std::string::npos) << log;

  // An option value the options refuse fails the start itself.
  projects.Write("quill/.quenlor/build-options.json", R"({"options": [{"name": "PATH", "kind": "text"}]})");
  auto refused = Start();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(IsInvalidArg(refused.error()));
  EXPECT_TRUE(base::HasPrefix(refused.error().message(), "Build options: ")) << refused.error().message();
}

TEST_F(UploadTest, TheAgentStoppingDuringABuildLeavesItForTheRestart) {
  const std::string marker = dir.Join("started");
  SetScript("touch " + shQuote(marker) + "; sleep 600");
  ASSERT_TRUE(Start());
  ASSERT_TRUE(WaitUntil([&] { return base::FileExists(marker); }, std::chrono::seconds(20)));
  m.reset();  // the agent goes: the build is killed, the job stays as it was
  EXPECT_TRUE(Notes().empty());
  EXPECT_EQ(decodeUploads(uploadsFile())[kBundle]->State, "building");
  Open();
  EXPECT_EQ(Snap().state(), "stopped");
  EXPECT_EQ(Snap().error(), "The computer restarted during the build. Send it again.");
}

}  // namespace
}  // namespace quenlor::publish
