// Cloud builds against the build service's stand-in and the stores' stand-in
// (the Apple team look-up): availability and its cache, the choice of the
// cloud, the project's pack of a real git repository (listed with tar), and
// whole runs from the pack to the build's end with its log, stages, waiting
// flag, install link, failures and stop.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/internal/publish/core_testing.h"
#include "agent/internal/publish/ios.h"
#include "pkg/base/file.h"
#include "pkg/base/json.h"
#include "pkg/base/process.h"
#include "pkg/base/strings.h"
#include "testsupport/build_service.h"
#include "testsupport/closed_port.h"
#include "testsupport/scoped_env.h"
#include "testsupport/store_standin.h"
#include "testsupport/tempdir.h"

namespace quenlor::publish {
namespace {

using testsupport::BuildService;
using testsupport::StandIn;
using Step = BuildService::Step;

/// Runs a program to its end; its standard output. A failure fails the test.
std::string Run(const std::string& program, std::vector<std::string> args, const std::string& dir = "") {
  base::Command cmd;
  cmd.program = program;
  cmd.args = std::move(args);
  cmd.dir = dir;
  auto out = base::RunCapture(std::move(cmd), std::chrono::seconds(60));
  EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().message());
  if (!out) return {};
  EXPECT_EQ(out->status.code, 0) << program << ": " << out->err;
  return out->out;
}

void Git(const std::string& dir, std::vector<std::string> args) {
  args.insert(args.begin(), {"-C", dir, "-c", "user.email=t@example.com", "-c", "user.name=T"});
  Run("git", std::move(args));
}

/// One entry of `tar -tzv`.
struct Listed {
  std::string mode;   ///< "-rw-------", "lrwxrwxrwx"
  std::string owner;  ///< "0/0"
  uint64_t size = 0;
  std::string target;  ///< of a link
};

/// The archive's entries by name, as GNU tar lists them.
std::map<std::string, Listed> ListArchive(const std::string& archive) {
  std::map<std::string, Listed> out;
  for (const auto& line : base::Split(Run("tar", {"--numeric-owner", "-tzvf", archive}), '\n')) {
    if (line.empty()) continue;
    std::vector<std::string> f;
    for (auto& w : base::Split(line, ' ')) {
      if (!w.empty()) f.push_back(w);
    }
    if (f.size() < 6) {
      ADD_FAILURE() << "unexpected tar line: " << line;
      continue;
    }
    Listed l{f[0], f[1], std::stoull(f[2]), ""};
    std::string name = f[5];
    for (size_t i = 6; i < f.size(); ++i) {
      if (f[i] == "->") {
        for (size_t j = i + 1; j < f.size(); ++j) l.target += (j > i + 1 ? " " : "") + f[j];
        break;
      }
      name += " " + f[i];
    }
    out[name] = l;
  }
  return out;
}

std::string ArchiveFile(const std::string& archive, const std::string& name) {
  return Run("tar", {"-xzOf", archive, name});
}

/// The pack's archives left in a temporary folder.
std::vector<std::string> LeftArchives(const std::string& tmp) {
  std::vector<std::string> out;
  for (const auto& n : base::ListNames(tmp).value_or(std::vector<std::string>{})) {
    if (base::HasPrefix(n, "quenlor-ios-src-")) out.push_back(n);
  }
  return out;
}

class CloudTest : public ::testing::Test {
 protected:
  CloudTest() : tmpEnv("TMPDIR", tmp.path()) {
    pem = coretest::ECKeyPEM();
    cred = coretest::Cred("issuer-1", "KEY123ABCD", pem);
    store.AddAscKey(cred.IssuerID, cred.KeyID, pem);
    Deps d;
    d.configDir = dir.path();
    d.endpoints.ascBase = store.AscBase();
    d.sleep = [this](const base::Stop& st, std::chrono::milliseconds ms) {
      sleeps++;
      EXPECT_EQ(ms, std::chrono::milliseconds(3000));
      if (holdSleeps) return !st.WaitFor(std::chrono::seconds(60));
      return !st.Raised();
    };
    d.secretValues = [this] { return secrets; };
    m = std::make_unique<Manager>(std::move(d));
    m->SetBuildService(svc.URL() + "/", [this] { return svc.token(); });
  }
  ~CloudTest() override { m.reset(); }

  State& s() { return m->state(); }

  /// A job of the bundle id in the folder.
  std::shared_ptr<UploadJob> Job(const std::string& cwd, bool adhoc = false) {
    auto j = std::make_shared<UploadJob>();
    j->Bundle = "com.example.cloud";
    j->AppName = "Cloud App";
    j->BuildNumber = "1234";
    j->Cwd = cwd;
    j->Adhoc = adhoc;
    j->State = "building";
    return j;
  }

  struct Outcome {
    base::Status st;
    std::vector<std::string> stages;
    std::string log;
  };
  /// runRemoteUpload of the job; every stage and the log as written.
  Outcome Remote(const std::shared_ptr<UploadJob>& job, AppleBuildOpts o, const base::Stop& stop = base::Stop(),
             const std::function<void(const std::string&)>& on_stage = nullptr) {
    Outcome r;
    std::mutex mu;
    appdetect::Info info;
    info.Type = "expo";
    info.IOS = true;
    r.st = runRemoteUpload(
        s(), stop, cred, job, info, std::move(o),
        [&](std::string_view text) {
          std::lock_guard l(mu);
          r.log += text;
        },
        [&](const std::string& sentence) {
          {
            std::lock_guard l(mu);
            r.stages.push_back(sentence);
          }
          if (on_stage) on_stage(sentence);
        });
    return r;
  }

  static AppleBuildOpts Opts(bool resign = false) {
    AppleBuildOpts o;
    o.KeyID = "KEY123ABCD";
    o.IssuerID = "issuer-1";
    o.BuildNumber = "1234";
    o.TeamID = "ABCDE12345";
    o.Resign = resign;
    return o;
  }

  /// A small Expo app, committed, in a repository of its own: the app in
  /// "app", its code mentioning API_URL.
  std::string Repo() {
    std::string root = base::JoinPath(dir.path(), "repo");
    dir.Write("repo/app/package.json", R"({"name":"cloud","dependencies":{"expo":"~51.0.0"}})");
    dir.Write("repo/app/app.json", R"({"expo":{"ios":{"bundleIdentifier":"com.example.cloud"}}})");
    dir.Write("repo/app/index.js", "const url = process.env.API_URL;\n");
    dir.Write("repo/README.md", "hello\n");
    Git(root, {"init", "-q", "-b", "main"});
    Git(root, {"add", "-A"});
    Git(root, {"commit", "-q", "-m", "start"});
    return root;
  }

  testsupport::TempDir tmp;
  testsupport::ScopedEnv tmpEnv;
  testsupport::TempDir dir;
  testsupport::StoreStandIn store;
  BuildService svc;
  std::string pem;
  AppleCred cred;
  std::vector<std::string> secrets;
  std::atomic<int> sleeps{0};
  std::atomic<bool> holdSleeps{false};
  std::unique_ptr<Manager> m;
};

// ---------------------------------------------------------------------------
// Availability, the set-up check and the choice of the cloud.

TEST_F(CloudTest, AvailabilityIsKeptFor120SecondsAndAnyProblemReadsAsUnavailable) {
  testsupport::ClosedPort closed;
  auto asked = [&] { return svc.server().RequestsTo("GET", "/v1/builds").size(); };
  svc.SetAvailability(true, 42);
  EXPECT_EQ(buildServiceAvailable(s()), std::make_pair(true, 42));
  auto check = m->AppleSetupCheck();
  EXPECT_TRUE(check.build_service());
  EXPECT_EQ(check.build_minutes_left(), 42);
  EXPECT_EQ(asked(), 1u) << "the set-up check used the kept answer";
  auto req = svc.server().RequestsTo("GET", "/v1/builds").at(0);
  EXPECT_EQ(req.Header("Authorization"), "Bearer " + svc.token());
  EXPECT_EQ(req.path, "/v1/builds") << "the trailing slash of the address is dropped";

  struct Case {
    const char* name;
    std::function<void()> set;
  } cases[] = {
      {"503", [&] { svc.SetAvailability(true, 42, 503); }},
      {"not JSON", [&] { svc.server().Script("GET", "/v1/builds", {StandIn::Reply(200, "<html>")}); }},
      {"no such token", [&] { m->SetBuildService(svc.URL(), [] { return std::string("other"); }); }},
      {"cut off", [&] { svc.server().Script("GET", "/v1/builds", {StandIn::Reply::CutOff(R"({"available": true)")}); }},
      {"no answer", [&] { m->SetBuildService(closed.URL(), [this] { return svc.token(); }); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.set();
    const size_t before = asked();
    s().buildAvailAt -= std::chrono::seconds(121);
    EXPECT_EQ(buildServiceAvailable(s()), std::make_pair(false, 0));
    const size_t now = asked();
    EXPECT_LE(now, before + 1);
    // A negative answer is kept like a real one.
    EXPECT_EQ(buildOptions(s()).quenlor_cloud(), false);
    EXPECT_EQ(asked(), now);
    m->SetBuildService(svc.URL(), [this] { return svc.token(); });
    svc.SetAvailability(true, 42);
  }

  // What decodes counts.
  svc.server().Script("GET", "/v1/builds", {StandIn::Reply::JSON(200, R"({"available": true, "minutes_left": "9"})")});
  s().buildAvailAt -= std::chrono::seconds(121);
  EXPECT_EQ(buildServiceAvailable(s()), std::make_pair(true, 0));

  // Without the service's settings: nothing asked, nothing kept.
  m->SetBuildService("", nullptr);
  s().buildAvailAt = {};
  const size_t before = asked();
  EXPECT_EQ(buildServiceAvailable(s()), std::make_pair(false, 0));
  EXPECT_FALSE(m->AppleSetupCheck().build_service());
  EXPECT_EQ(asked(), before);
  EXPECT_EQ(s().buildAvailAt, std::chrono::steady_clock::time_point{});
}

TEST_F(CloudTest, TheCloudIsChosenOnlyWithTheServiceSettings) {
  struct Case {
    bool service;
    bool chose;
    const char* env;
    bool xcode;
    bool want;
  } cases[] = {
      {false, true, "1", false, false}, {true, true, nullptr, true, true},   {true, false, "1", true, true},
      {true, false, "true", true, false}, {true, false, "", true, false},    {true, false, nullptr, false, true},
      {true, false, nullptr, true, false}, {true, false, " 1", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "service " << c.service << " chose " << c.chose << " env "
                                    << (c.env ? c.env : "unset") << " xcode " << c.xcode);
    testsupport::ScopedEnv env("QUENLOR_REMOTE_IOS_BUILD", c.env);
    if (c.service) m->SetBuildService(svc.URL(), [this] { return svc.token(); });
    else m->SetBuildService("", [] { return std::string("t"); });
    s().localXcodeReady = [&] { return c.xcode; };
    EXPECT_EQ(useRemoteBuild(s(), c.chose), c.want);
    EXPECT_EQ(buildOptions(s()).this_mac(), c.xcode);
  }
}

TEST_F(CloudTest, ServiceCallsGiveTheServicesErrorOrTheStatusLine) {
  svc.server().Script("GET", "/v1/iphones",
                      {StandIn::Reply::JSON(402, R"({"error": "No build minutes left"})"), StandIn::Reply(500, "oops"),
                       StandIn::Reply::JSON(409, R"({"error": ""})"), StandIn::Reply(200, "not json")});
  for (const char* want : {"No build minutes left", "500 Internal Server Error", "409 Conflict"}) {
    Reply r = serviceCall(s(), base::Stop(), "GET", "/v1/iphones", nullptr, nullptr);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), want);
  }
  nlohmann::json out;
  Reply bad = serviceCall(s(), base::Stop(), "GET", "/v1/iphones", nullptr, &out);
  EXPECT_FALSE(bad.ok()) << "an answer that isn't JSON fails the call";
  EXPECT_EQ(bad.status, 200);
  Reply good = serviceCall(s(), base::Stop(), "GET", "/v1/iphones", nullptr, &out);
  ASSERT_TRUE(good.ok()) << good.error().message();
  EXPECT_TRUE(out.contains("iphones"));
  EXPECT_EQ(svc.server().RequestsTo("GET", "/v1/iphones").back().Header("Content-Type"), "application/json");

  m->SetBuildService("", nullptr);
  Reply none = serviceCall(s(), base::Stop(), "GET", "/v1/iphones", nullptr, nullptr);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "this computer isn’t signed in to Quenlor");
  EXPECT_EQ(none.status, 0);
}

// ---------------------------------------------------------------------------
// The project's pack.

TEST_F(CloudTest, ThePackCarriesTheRepositoryFilesWithoutCredentials) {
  std::string root = Repo();
  // Committed files of every kind; the filters judge them, not git.
  dir.Write("repo/app/.env", "API_URL=https://api.example.com\nDEBUG_LEVEL=3\n");
  // An example file is app code: its names count as used (here only API_URL).
  dir.Write("repo/app/.env.example", "API_URL=\n# the server's own: SERVER_DEBUG\n");
  dir.Write("repo/app/AuthKey_ABC123.p8", pem);
  dir.Write("repo/app/release.keystore", "keystore bytes");
  dir.Write("repo/id_ed25519", "-----BEGIN OPENSSH PRIVATE KEY-----\nabc\n-----END OPENSSH PRIVATE KEY-----\n");
  dir.Write("repo/app/signing.pem", pem);
  std::string keyFile = tmp.Write("key.pem", pem);
  std::string cert = coretest::Openssl({"req", "-x509", "-new", "-key", keyFile, "-subj", "/CN=t", "-days", "1"});
  dir.Write("repo/app/cert.pem", cert);
  dir.Write("repo/app/.npmrc", "registry=https://registry.example.com/\n//registry.example.com/:_authToken=npm_abc\n");
  dir.Write("repo/.netrc", "machine example.com login me password hunter2\n");
  dir.Write("repo/app/google.json", R"({"type": "service_account", "private_key": "x"})");
  dir.Write("repo/app/vault.txt", "token sk_live_vaultvalue here\n");
  dir.Write("repo/app/run.sh", "#!/bin/sh\necho hi\n");
  ASSERT_EQ(::chmod((root + "/app/run.sh").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("index.js", (root + "/app/main.js").c_str()), 0);
  dir.Write("repo/.gitignore", "ignored.txt\nnode_modules/\n");
  dir.Write("repo/app/ignored.txt", "not sent");
  dir.Write("repo/app/node_modules/dep/index.js", "module.exports = 1;\n");
  dir.Write("repo/app/untracked.txt", "sent: not ignored");
  Git(root, {"add", "-A"});
  Git(root, {"commit", "-q", "-m", "more"});
  secrets = {"sk_live_vaultvalue"};

  auto pack = packProject(root + "/app", secrets);
  ASSERT_TRUE(pack.has_value()) << pack.error().message();
  EXPECT_EQ(pack->subdir, "app");
  EXPECT_EQ(pack->envNames, std::vector<std::string>{"API_URL"});
  EXPECT_EQ(base::DirName(pack->archive), tmp.path());
  EXPECT_TRUE(base::HasPrefix(base::PathBase(pack->archive), "quenlor-ios-src-"));
  EXPECT_TRUE(base::HasSuffix(pack->archive, ".tar.gz"));

  auto listed = ListArchive(pack->archive);
  std::vector<std::string> names;
  for (const auto& [n, l] : listed) names.push_back(n);
  EXPECT_EQ(names, (std::vector<std::string>{".gitignore", "README.md", "app/.env", "app/.env.example", "app/.npmrc",
                                             "app/app.json", "app/cert.pem", "app/index.js", "app/main.js",
                                             "app/package.json", "app/run.sh", "app/untracked.txt"}));
  for (const auto& [n, l] : listed) EXPECT_EQ(l.owner, "0/0") << n;
  EXPECT_EQ(listed["app/.env"].mode, "-rw-------");
  EXPECT_EQ(ArchiveFile(pack->archive, "app/.env"), "API_URL=https://api.example.com\n");
  EXPECT_EQ(listed["app/.env"].size, std::string("API_URL=https://api.example.com\n").size());
  EXPECT_EQ(ArchiveFile(pack->archive, "app/.env.example"), "API_URL=\n# the server's own: SERVER_DEBUG\n");
  EXPECT_EQ(listed["app/run.sh"].mode, "-rwxr-xr-x");
  EXPECT_EQ(listed["app/main.js"].mode[0], 'l');
  EXPECT_EQ(listed["app/main.js"].target, "index.js");
  EXPECT_EQ(ArchiveFile(pack->archive, "app/.npmrc"), "registry=https://registry.example.com/\n");
  EXPECT_EQ(ArchiveFile(pack->archive, "app/cert.pem"), cert);
  EXPECT_EQ(ArchiveFile(pack->archive, "README.md"), "hello\n");

  // Each file kept back is named with its reason, never its content.
  std::string left = base::Join(pack->leftOut, '\n');
  for (const char* name : {"app/AuthKey_ABC123.p8", ".netrc", "app/.npmrc", "app/google.json", "app/vault.txt",
                           "app/signing.pem"}) {
    EXPECT_NE(left.find(name), std::string::npos) << name << " in: " << left;
  }
  for (const char* secret : {"npm_abc", "hunter2", "sk_live_vaultvalue", "BEGIN"}) {
    EXPECT_EQ(left.find(secret), std::string::npos) << secret;
  }
  ::unlink(pack->archive.c_str());
}

TEST_F(CloudTest, AFolderWithoutListedFilesIsWalked) {
  // A repository that ignores everything lists nothing: the app folder is walked.
  std::string root = base::JoinPath(dir.path(), "walked");
  dir.Write("walked/app/index.js", "x\n");
  dir.Write("walked/app/src/a.js", "y\n");
  dir.Write("walked/app/node_modules/m/i.js", "no\n");
  dir.Write("walked/app/ios/build/out.o", "no\n");
  dir.Write("walked/app/Pods/p.h", "no\n");
  dir.Write("walked/app/.expo/s", "no\n");
  dir.Write("walked/app/builds/kept.txt", "kept\n");
  dir.Write("walked/other.txt", "outside the app\n");
  Git(root, {"init", "-q"});
  dir.Write("walked/.git/info/exclude", "*\n");
  ASSERT_EQ(::symlink("/nowhere", (root + "/app/dangling").c_str()), 0);

  // Also a folder outside any repository (the walk of a linked path).
  testsupport::TempDir plain;
  plain.Write("p/a.txt", "a\n");
  ASSERT_EQ(::symlink((plain.path() + "/p").c_str(), (plain.path() + "/link").c_str()), 0);

  struct Case {
    std::string dir;
    std::vector<std::string> want;
  } cases[] = {
      {root + "/app", {"builds/kept.txt", "dangling", "index.js", "src/a.js"}},
      {plain.path() + "/link", {"a.txt"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    auto pack = packProject(c.dir);
    ASSERT_TRUE(pack.has_value()) << pack.error().message();
    EXPECT_EQ(pack->subdir, ".");
    std::vector<std::string> names;
    for (const auto& [n, l] : ListArchive(pack->archive)) names.push_back(n);
    EXPECT_EQ(names, c.want);
    ::unlink(pack->archive.c_str());
  }
}

TEST_F(CloudTest, APackOverItsCapFailsAndLeavesNoArchive) {
  std::string root = Repo();
  dir.Write("repo/app/big.bin", std::string(4096, 'x'));
  auto over = packProject(root + "/app", {}, 4000);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().message(), "the project is over 2 GB (without installed packages)");
  EXPECT_TRUE(LeftArchives(tmp.path()).empty());
  // Content of exactly the cap is packed.
  uint64_t total = 0;
  for (const char* f : {"app/package.json", "app/app.json", "app/index.js", "README.md", "app/big.bin"}) {
    total += base::ReadFile(root + "/" + f)->size();
  }
  auto at = packProject(root + "/app", {}, total);
  ASSERT_TRUE(at.has_value()) << at.error().message();
  ::unlink(at->archive.c_str());
  EXPECT_EQ(kPackMax, 2147483648ull);
}

// ---------------------------------------------------------------------------
// The cloud run.

TEST_F(CloudTest, ATestFlightBuildGoesFromThePackToDoneWithItsLog) {
  std::string root = Repo();
  dir.Write("repo/app/.env", "API_URL=https://api.example.com\nDEBUG_LEVEL=3\n");
  store.AddBundleId({.identifier = "com.example.cloud", .name = "Cloud"});
  std::vector<BuildService::Build> done;
  std::mutex doneMu;
  svc.OnTestFlightDone([&](const BuildService::Build& b) {
    std::lock_guard l(doneMu);
    done.push_back(b);
  });
  svc.SetScript({{"queued", "Waiting for a Mac\n"},
                 {"building", "Compiling…\n"},
                 {"building", ""},
                 {"building", "Signing\n"},
                 {"done", "Uploaded to App Store Connect\n"}});
  auto job = Job(root + "/app");
  AppleBuildOpts o = Opts();
  o.TeamID.clear();
  Outcome r = Remote(job, o);
  ASSERT_TRUE(r.st.has_value()) << r.st.error().message();

  EXPECT_EQ(r.stages, (std::vector<std::string>{"Looking up your Apple team…", "Packing the project…",
                                                "Uploading the project to a cloud Mac…",
                                                "It starts as soon as a cloud Mac is free.",
                                                "Starting a Mac for this build…"}));
  EXPECT_EQ(r.log,
            "> Private settings sent with this build (names only; the rest stay on this computer): API_URL\n"
            "> Sent to Quenlor Cloud (build bld-1).\n"
            "Waiting for a Mac\nCompiling…\nSigning\nUploaded to App Store Connect\n");
  {
    std::lock_guard l(s().uploadMu);
    EXPECT_FALSE(job->Waiting);
    EXPECT_EQ(job->InstallURL, "");
  }

  auto b = svc.FindBuild("bld-1");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->project, "Cloud App");
  EXPECT_EQ(b->subdir, "app");
  EXPECT_EQ(b->teamID, "ABCDE12345");
  EXPECT_TRUE(b->upload);
  EXPECT_EQ(b->buildNumber, "1234");
  EXPECT_EQ(b->bundleID, "com.example.cloud");
  EXPECT_EQ(b->delivery, "");
  EXPECT_FALSE(b->resign);
  EXPECT_FALSE(b->vmScript.empty());
  EXPECT_EQ(b->keyID, cred.KeyID);
  EXPECT_EQ(b->issuerID, cred.IssuerID);
  EXPECT_EQ(b->p8, cred.P8PEM);
  // Keys in alphabetical order, "delivery" left out.
  auto body = base::ParseOrderedJSON(b->body);
  ASSERT_TRUE(body.has_value());
  std::vector<std::string> keys, specKeys;
  for (const auto& [k, v] : body->items()) keys.push_back(k);
  for (const auto& [k, v] : (*body)["spec"].items()) specKeys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"key", "project", "resign", "spec", "vm_script"}));
  EXPECT_EQ(specKeys, (std::vector<std::string>{"build_number", "bundle_id", "subdir", "team_id", "upload"}));

  // The archive went up without the device token, then was removed.
  EXPECT_TRUE(b->uploaded);
  EXPECT_EQ(b->uploadContentType, "application/gzip");
  EXPECT_FALSE(b->uploadHadAuthorization);
  EXPECT_EQ(ArchiveFile(b->archivePath, "app/.env"), "API_URL=https://api.example.com\n");
  EXPECT_EQ(b->uploadSize, base::ReadFile(b->archivePath)->size());
  EXPECT_TRUE(LeftArchives(tmp.path()).empty());
  EXPECT_TRUE(b->queued);
  EXPECT_EQ(b->statusRequests, 5);
  EXPECT_EQ(sleeps.load(), 5);

  // The requests in order, each status asking for the log after the last.
  std::vector<std::string> seen;
  for (const auto& req : svc.server().Requests()) {
    seen.push_back(req.method + " " + req.target);
    if (req.method != "PUT") {
      EXPECT_EQ(req.Header("Content-Type"), "application/json") << req.target;
    }
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"POST /v1/builds", "PUT /uploads/bld-1", "POST /v1/builds/bld-1/queue",
                                            "GET /v1/builds/bld-1?log_from=0", "GET /v1/builds/bld-1?log_from=18",
                                            "GET /v1/builds/bld-1?log_from=31", "GET /v1/builds/bld-1?log_from=31",
                                            "GET /v1/builds/bld-1?log_from=39"}));
  auto lookups = store.Server().RequestsTo("GET", "/api/v1/bundleIds");
  ASSERT_EQ(lookups.size(), 1u);
  EXPECT_EQ(lookups[0].query,
            "fields%5BbundleIds%5D=identifier%2CseedId&filter%5Bidentifier%5D=com.example.cloud&limit=20");
  std::lock_guard l(doneMu);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].bundleID, "com.example.cloud");
}

TEST_F(CloudTest, AnUnregisteredAppIsRegisteredBeforeTheTeamIsLookedUpAgain) {
  auto team = ascTeamID(s(), cred, "com.example.cloud");
  ASSERT_FALSE(team.has_value());
  EXPECT_TRUE(isBundleNotRegistered(team.error()));
  EXPECT_EQ(team.error().message(), "the app's bundle ID isn't registered in this Apple account");
  // A prefix of another identifier is not it.
  store.AddBundleId({.identifier = "com.example.cloud.widget", .name = "Widget"});
  EXPECT_FALSE(ascTeamID(s(), cred, "com.example.cloud").has_value());

  ASSERT_TRUE(m->SetCredential([&] {
    v1::PublishCredentialSet req;
    req.mutable_apple()->set_issuer_id(cred.IssuerID);
    req.mutable_apple()->set_key_id(cred.KeyID);
    req.mutable_apple()->set_p8_pem(pem);
    return req;
  }()).has_value());
  svc.SetScript({{"done"}});
  AppleBuildOpts o = Opts(true);
  o.TeamID.clear();
  svc.AddInstallBuild("com.example.cloud");
  Outcome r = Remote(Job(dir.path(), true), o);
  ASSERT_TRUE(r.st.has_value()) << r.st.error().message();
  EXPECT_EQ(r.stages[0], "Looking up your Apple team…");
  EXPECT_EQ(r.stages[1], "Registering the app with Apple…");
  EXPECT_EQ(store.Server().RequestsTo("POST", "/api/v1/bundleIds").size(), 1u);
  EXPECT_EQ(svc.Builds().at(0).teamID, "ABCDE12345");

  // A team look-up that fails names the app.
  store.Server().Script("GET", "/api/v1/bundleIds", {StandIn::Reply::JSON(500, R"({"errors":[]})")});
  r = Remote(Job(dir.path(), true), o);
  ASSERT_FALSE(r.st.has_value());
  EXPECT_TRUE(isPrepError(r.st.error()));
  EXPECT_TRUE(base::HasPrefix(r.st.error().message(), "Couldn’t find the Apple team for com.example.cloud: "))
      << r.st.error().message();
}

TEST_F(CloudTest, AResignSignsTheLastInstallBuildWithoutAPack) {
  svc.AddInstallBuild("com.example.cloud");
  svc.SetScript({{"building", "Signing again\n"}, {"done"}});
  auto job = Job(dir.path(), true);
  Outcome r = Remote(job, Opts(true));
  ASSERT_TRUE(r.st.has_value()) << r.st.error().message();
  EXPECT_EQ(r.stages, std::vector<std::string>{"Signing your last build again for your iPhones…"});
  EXPECT_EQ(r.log, "> Sent to Quenlor Cloud (build bld-1).\nSigning again\n");
  auto b = svc.Builds().at(0);
  EXPECT_TRUE(b.resign);
  EXPECT_EQ(b.subdir, "");
  EXPECT_EQ(b.vmScript, "");
  EXPECT_EQ(b.delivery, "adhoc");
  EXPECT_FALSE(b.upload);
  EXPECT_FALSE(b.uploaded);
  EXPECT_FALSE(b.queued);
  std::lock_guard l(s().uploadMu);
  EXPECT_EQ(job->InstallURL, svc.URL() + "/install/bld-1");
  EXPECT_EQ(job->InstallExpires, "2027-01-07T00:00:00Z");
  EXPECT_EQ(job->InstallPage, svc.URL() + "/install-page/bld-1");
}

TEST_F(CloudTest, EveryWayARunFailsHasItsSentence) {
  std::string root = Repo();
  struct Case {
    const char* name;
    bool resign;
    bool adhoc;
    std::function<void()> set;
    std::string want;
  } cases[] = {
      {"resign without an install build", true, true, [] {},
       "There’s no recent install build of this app to sign again. Build it instead."},
      {"refused", false, false, [&] { svc.RefuseBuilds(402, "No build minutes left"); },
       "Quenlor Cloud didn’t take the build: No build minutes left"},
      {"refused resign", true, true, [&] { svc.RefuseBuilds(403, "Not allowed"); },
       "Quenlor Cloud didn’t take the build: Not allowed"},
      {"upload refused", false, false, [&] { svc.server().Script("PUT", "/uploads/*", {StandIn::Reply(507)}); },
       "Couldn’t upload the project: 507"},
      {"queue refused", false, false,
       [&] { svc.server().Script("POST", "/v1/builds/*", {StandIn::Reply::JSON(409, R"({"error": "Busy"})")}); },
       "Couldn’t start the build: Busy"},
      {"failed", false, false, [&] { svc.SetScript({{"building"}, {"failed", "", "Xcode said no"}}); },
       "Xcode said no"},
      {"failed without a reason", false, false, [&] { svc.SetScript({{"failed"}}); }, "The build failed."},
      {"canceled", false, false, [&] { svc.SetScript({{"canceled"}}); }, "The build was stopped."},
      {"install build without its link", false, true,
       [&] {
         Step s("done");
         s.installURL = "";
         svc.SetScript({s});
       },
       "The build finished but its install link is missing. Try again."},
      {"not signed in", false, false, [&] { m->SetBuildService("", nullptr); },
       "Quenlor Cloud didn’t take the build: this computer isn’t signed in to Quenlor"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.set();
    Outcome r = Remote(Job(root + "/app", c.adhoc), Opts(c.resign));
    ASSERT_FALSE(r.st.has_value());
    EXPECT_TRUE(isPrepError(r.st.error()));
    EXPECT_EQ(r.st.error().message(), c.want);
    EXPECT_TRUE(LeftArchives(tmp.path()).empty());
    svc.RefuseBuilds(0, "");
    svc.SetScript({{"done"}});
    m->SetBuildService(svc.URL(), [this] { return svc.token(); });
  }
}

TEST_F(CloudTest, QueuedTwiceThenBuildingGivesEachStageOnceAndTheWaitingFlag) {
  svc.AddInstallBuild("com.example.cloud");
  svc.SetScript({{"queued"}, {"queued"}, {"building"}, {"done"}});
  auto job = Job(dir.path(), true);
  std::vector<bool> waiting;
  Outcome r = Remote(job, Opts(true), base::Stop(), [&](const std::string&) {
    std::lock_guard l(s().uploadMu);
    waiting.push_back(job->Waiting);
  });
  ASSERT_TRUE(r.st.has_value()) << r.st.error().message();
  EXPECT_EQ(r.stages, (std::vector<std::string>{"Signing your last build again for your iPhones…",
                                                "It starts as soon as a cloud Mac is free.",
                                                "Starting a Mac for this build…"}));
  EXPECT_EQ(waiting, (std::vector<bool>{false, true, false}));
}

TEST_F(CloudTest, FortyFailedStatusRequestsAreToleratedNotFortyOne) {
  svc.AddInstallBuild("com.example.cloud");
  for (int failures : {40, 41}) {
    SCOPED_TRACE(failures);
    svc.SetScript({{"done"}});
    std::vector<StandIn::Reply> replies;
    for (int i = 0; i < failures; ++i) replies.push_back(i % 2 ? StandIn::Reply(502) : StandIn::Reply::CutOff(R"({"status": "done")"));
    replies.back() = StandIn::Reply::JSON(503, R"({"error": "down for a moment"})");
    svc.server().Script("GET", "/v1/builds/*", replies);
    Outcome r = Remote(Job(dir.path(), true), Opts(true));
    if (failures == 40) {
      EXPECT_TRUE(r.st.has_value()) << r.st.error().message();
    } else {
      ASSERT_FALSE(r.st.has_value());
      EXPECT_EQ(r.st.error().message(), "Lost touch with the build service: down for a moment");
    }
  }
}

TEST_F(CloudTest, StoppingAQueuedBuildSendsTheStopAndEndsWithTheStop) {
  svc.AddInstallBuild("com.example.cloud");
  svc.SetScript({{"queued", "Waiting\n"}});
  base::Stop stop;
  auto job = Job(dir.path(), true);
  Outcome r;
  std::thread t([&] {
    r = Remote(job, Opts(true), stop, [&](const std::string& sentence) {
      // Once queued, the next wait lasts until the stop.
      if (sentence == "It starts as soon as a cloud Mac is free.") holdSleeps = true;
    });
  });
  ASSERT_TRUE(svc.WaitBuilds([](const auto& l) { return !l.empty() && l[0].status == "queued"; }));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return holdSleeps.load(); }));
  stop.Raise();
  t.join();
  ASSERT_FALSE(r.st.has_value());
  EXPECT_FALSE(isPrepError(r.st.error()));
  EXPECT_NE(r.st.error().message(), "The build was stopped.");
  EXPECT_EQ(svc.server().RequestsTo("POST", "/v1/builds/bld-1/cancel").size(), 1u);
  auto b = svc.FindBuild("bld-1");
  ASSERT_TRUE(b);
  EXPECT_TRUE(b->canceled);
  EXPECT_EQ(r.log, "> Sent to Quenlor Cloud (build bld-1).\nWaiting\n");
}

}  // namespace
}  // namespace quenlor::publish
