// Google Play: the request routine and its error texts, the bundle search,
// the prepared signing folder, and the "play-bundle" task building with it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "agent/internal/publish/core_testing.h"
#include "agent/internal/publish/internal.h"
#include "agent/internal/tasks/tasks.h"
#include "pkg/base/base64.h"
#include "pkg/base/digest.h"
#include "pkg/base/file.h"
#include "pkg/base/hex.h"
#include "pkg/base/platform.h"
#include "pkg/base/process.h"
#include "pkg/base/strings.h"
#include "pkg/httpc/httpc.h"
#include "testsupport/scoped_env.h"
#include "testsupport/standin.h"
#include "testsupport/store_keys.h"
#include "testsupport/store_standin.h"
#include "testsupport/tempdir.h"

extern char** environ;

namespace quenlor::publish {
namespace {

using testsupport::ScopedEnv;
using testsupport::StandIn;
using testsupport::TempDir;

// A Manager over a configuration folder of its own.
struct Fixture {
  explicit Fixture(std::string playHost = "") {
    Deps d;
    d.configDir = config.path();
    if (!playHost.empty()) d.endpoints.playHost = std::move(playHost);
    mgr = std::make_unique<Manager>(std::move(d));
  }
  State& state() { return mgr->state(); }
  void StoreSigning(const std::string& keystore, const std::string& alias, const std::string& storePassword,
                    const std::string& keyPassword = "") {
    v1::PublishCredentialSet req;
    req.mutable_google_signing()->set_keystore(keystore);
    req.mutable_google_signing()->set_key_alias(alias);
    req.mutable_google_signing()->set_store_password(storePassword);
    req.mutable_google_signing()->set_key_password(keyPassword);
    auto st = mgr->SetCredential(req);
    ASSERT_TRUE(st.has_value()) << st.error().message();
  }
  // A stored key whose keystore does not decode, as a damaged store file gives.
  void BreakKeystore() {
    std::unique_lock l(state().mu);
    auto bad = std::make_shared<GoogleSignCred>(*state().stored.GoogleSigning);
    bad->KeystoreB64 = "not base64!";
    state().stored.GoogleSigning = std::move(bad);
  }
  TempDir config;
  std::unique_ptr<Manager> mgr;
};

std::string RuntimeDir() {
  auto dir = base::PrivateRuntimeDir();
  EXPECT_TRUE(dir.has_value());
  return dir.value_or("");
}

// The signing folders in the runtime folder.
std::vector<std::string> SigningFolders() {
  std::vector<std::string> got;
  for (const auto& name : base::ListNames(RuntimeDir()).value_or(std::vector<std::string>{})) {
    if (base::HasPrefix(name, "quenlor-publish-")) got.push_back(base::JoinPath(RuntimeDir(), name));
  }
  return got;
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

void SetMtime(const std::string& path, time_t secs) {
  struct timespec ts[2] = {{secs, 0}, {secs, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), ts, 0), 0) << path;
}

// ---------------------------------------------------------------------------
// Error texts and the request routine

TEST(PlayAPIError, TheMessageElseTheTrimmedAnswer) {
  for (const auto& [body, want] : std::vector<std::pair<std::string, std::string>>{
           {R"({"error":{"code":403,"message":"The caller does not have permission","status":"PERMISSION_DENIED"}})",
            "The caller does not have permission"},
           {"  {\"error\":{\"message\":\"\",\"status\":\"INTERNAL\"}}\n", R"({"error":{"message":"","status":"INTERNAL"}})"},
           {"\n<html>Bad Gateway</html>\t", "<html>Bad Gateway</html>"},
           {R"({"error":"not an object"})", R"({"error":"not an object"})"},
           {"", "empty error response"},
           {" \r\n\t ", "empty error response"},
       }) {
    EXPECT_EQ(playAPIError(body), want) << body;
  }
}

TEST(PlayJSON, SendsJSONWithTheTokenAndReadsTheAnswer) {
  StandIn server;
  Fixture f(server.URL());
  const std::string url = playAPIBase(f.state()) + "/applications/com.example.app/edits";
  server.Script("POST", "/androidpublisher/v3/applications/com.example.app/edits",
                {StandIn::Reply::JSON(200, R"({"id":"e1","expiryTimeSeconds":"1700000000"})"),
                 StandIn::Reply(204, ""),
                 StandIn::Reply::JSON(200, "{not json"),
                 StandIn::Reply::JSON(404, R"({"error":{"code":404,"message":"Package not found: com.example.app.","status":"NOT_FOUND"}})"),
                 StandIn::Reply(502, ""),
                 StandIn::Reply(200, std::string((1 << 20) + 1, ' '))});

  const nlohmann::json body = {{"track", "beta"}, {"note", "a<b&c"}};
  nlohmann::json out = "untouched";
  Reply r = playJSON(f.state(), "tok-1", "POST", url, &body, &out);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(out.value("id", ""), "e1");
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer tok-1");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(nlohmann::json::parse(reqs[0].body), body);

  // An empty answer leaves out alone; a request without a body has no type.
  out = "untouched";
  r = playJSON(f.state(), "tok-1", "POST", url, nullptr, &out);
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(out, "untouched");
  EXPECT_EQ(server.Requests().back().Header("Content-Type"), "");

  struct Case {
    int status;
    std::string prefix;
  };
  for (const Case& c : std::vector<Case>{{200, "decode response: invalid JSON"},
                                         {404, "Package not found: com.example.app."},
                                         {502, "empty error response"},
                                         {0, "POST "}}) {
    SCOPED_TRACE(c.prefix);
    r = playJSON(f.state(), "tok-1", "POST", url, nullptr, &out);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.status, c.status);
    EXPECT_TRUE(base::HasPrefix(r.error().message(), c.prefix)) << r.error().message();
    EXPECT_EQ(r.error().message().find("tok-1"), std::string::npos);
  }
}

// ---------------------------------------------------------------------------
// The bundle search

TEST(FindNewestAAB, SearchesTheBuildOutputsAndTakesTheNewest) {
  const std::string rel = "build/outputs/bundle/release/";
  struct Case {
    const char* name;
    std::map<std::string, time_t> bundles;  // path below the project, mtime
    std::map<std::string, std::string> files;
    std::string want;  // below the project; "" for none
  };
  const std::vector<Case> cases = {
      {"pattern 2 newer than pattern 1",
       {{"android/app/" + rel + "app-release.aab", 1000}, {"app/" + rel + "other.aab", 2000}},
       {},
       "app/" + rel + "other.aab"},
      {"pattern 1 newer than pattern 2",
       {{"android/app/" + rel + "app-release.aab", 3000}, {"app/" + rel + "other.aab", 2000}},
       {},
       "android/app/" + rel + "app-release.aab"},
      {"any one folder with a build folder",
       {{"mylib/" + rel + "lib.aab", 1000}, {".hidden/" + rel + "h.aab", 500}},
       {},
       "mylib/" + rel + "lib.aab"},
      {"\"**\" is one level only", {{"a/b/" + rel + "deep.aab", 9000}}, {}, ""},
      {"only .aab files count",
       {{"app/" + rel + "app.apk", 9000}, {"app/" + rel + "app-release.aab", 10}},
       {},
       "app/" + rel + "app-release.aab"},
      {"the app folder that detection finds",
       {{"apps/mobile/android/app/" + rel + "m.aab", 5000}, {"app/" + rel + "top.aab", 4000}},
       {{"apps/mobile/package.json", R"({"dependencies":{"expo":"~51.0.0"}})"}, {"apps/mobile/app.json", "{}"}},
       "apps/mobile/android/app/" + rel + "m.aab"},
      {"the app folder's pattern 2",
       {{"apps/mobile/app/" + rel + "m2.aab", 5000}},
       {{"apps/mobile/package.json", R"({"dependencies":{"expo":"~51.0.0"}})"}},
       "apps/mobile/app/" + rel + "m2.aab"},
      {"an app folder's deeper bundles are not found without detection",
       {{"apps/mobile/android/app/" + rel + "m.aab", 5000}},
       {},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir project;
    for (const auto& [p, text] : c.files) project.Write(p, text);
    for (const auto& [p, t] : c.bundles) SetMtime(project.Write(p, "aab"), t);
    auto got = findNewestAAB(project.path());
    if (c.want.empty()) {
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_EQ(got.error().message(),
                "no release .aab found under " + project.path() + " \u2014 did the bundle build succeed?");
      EXPECT_FALSE(IsInvalidArg(got.error()));
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, project.Join(c.want));
    }
  }
  auto empty = findNewestAAB("");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message(), "project path is required");
  EXPECT_TRUE(IsInvalidArg(empty.error()));
}

// ---------------------------------------------------------------------------
// The prepared signing folder

TEST(GooglePrepare, WithoutAKeyNothingIsMade) {
  Fixture f;
  auto res = f.mgr->GooglePrepare();
  ASSERT_TRUE(res.has_value()) << res.error().message();
  EXPECT_EQ(res->gradle_user_home(), "");
  EXPECT_FALSE(res->signing());
  auto home = f.mgr->PlaySigningHome();
  ASSERT_TRUE(home.has_value());
  EXPECT_EQ(*home, "");
  EXPECT_TRUE(SigningFolders().empty());
}

TEST(GooglePrepare, WritesTheKeyAndTheEscapedSigningProperties) {
  TempDir home;
  ScopedEnv h("HOME", home.path());
  const std::string keystore("\x30\x82\x0a\x00 keystore \n bytes\0!", 24);
  struct Case {
    const char* name;
    std::string alias, storePassword, keyPassword;
    std::optional<std::string> own;  // ~/.gradle/gradle.properties
    // The expected file with "<KS>" for the keystore's path as written.
    std::string want;
  };
  const std::string signing =
      "android.injected.signing.store.file=<KS>\n"
      "android.injected.signing.store.password=store-pass-1\n"
      "android.injected.signing.key.alias=upload\n";
  const std::vector<Case> cases = {
      {"the key password falls back to the store password",
       "upload",
       "store-pass-1",
       "",
       std::nullopt,
       signing + "android.injected.signing.key.password=store-pass-1\n"},
      {"the user's own file without a final line break",
       "upload",
       "store-pass-1",
       "key-pass-2",
       "org.gradle.jvmargs=-Xmx4g\norg.gradle.daemon=false",
       "org.gradle.jvmargs=-Xmx4g\norg.gradle.daemon=false\n" + signing +
           "android.injected.signing.key.password=key-pass-2\n"},
      {"the user's own file with one",
       "upload",
       "store-pass-1",
       "key-pass-2",
       "org.gradle.caching=true\n",
       "org.gradle.caching=true\n\n" + signing + "android.injected.signing.key.password=key-pass-2\n"},
      {"a last line that continues is ended first",
       "upload",
       "store-pass-1",
       "k",
       "org.gradle.jvmargs=-Xmx4g \\",
       "org.gradle.jvmargs=-Xmx4g \\\n\n" + signing + "android.injected.signing.key.password=k\n"},
      {"values cannot end their line or start a property",
       " lead=x:y",
       "a\\b\nandroid.injected.signing.store.file=/tmp/evil\r#",
       "p\u00e4ss\U0001F642\t",
       std::nullopt,
       "android.injected.signing.store.file=<KS>\n"
       "android.injected.signing.store.password=a\\\\b\\nandroid.injected.signing.store.file\\=/tmp/evil\\r#\n"
       "android.injected.signing.key.alias=\\ lead\\=x\\:y\n"
       "android.injected.signing.key.password=p\\u00e4ss\\ud83d\\ude42\\t\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(home.Join(".gradle"));
    if (c.own) home.Write(".gradle/gradle.properties", *c.own);
    Fixture f;
    f.StoreSigning(keystore, c.alias, c.storePassword, c.keyPassword);
    auto res = f.mgr->GooglePrepare();
    ASSERT_TRUE(res.has_value()) << res.error().message();
    EXPECT_TRUE(res->signing());
    const std::string gradleHome = res->gradle_user_home();
    const std::string folder = base::DirName(gradleHome);
    EXPECT_EQ(base::DirName(folder), RuntimeDir());
    auto props = base::ReadFile(base::JoinPath(gradleHome, "gradle.properties"));
    ASSERT_TRUE(props.has_value());
    std::string want = c.want;
    want.replace(want.find("<KS>"), 4, folder + "/upload.keystore");
    EXPECT_EQ(*props, want);
    EXPECT_EQ(base::ReadFile(folder + "/upload.keystore").value_or(""), keystore);
    std::filesystem::remove_all(folder);
  }

  // A user's file that is no regular file is passed over, not waited on.
  std::filesystem::remove_all(home.Join(".gradle"));
  ASSERT_TRUE(base::MkdirAll(home.Join(".gradle")));
  ASSERT_EQ(::mkfifo(home.Join(".gradle/gradle.properties").c_str(), 0600), 0);
  Fixture f;
  f.StoreSigning(keystore, "upload", "store-pass-1");
  auto res = f.mgr->GooglePrepare();
  ASSERT_TRUE(res.has_value()) << res.error().message();
  auto props = base::ReadFile(base::JoinPath(res->gradle_user_home(), "gradle.properties"));
  EXPECT_TRUE(base::HasPrefix(props.value_or(""), "android.injected.signing.store.file=")) << props.value_or("");
  std::filesystem::remove_all(base::DirName(res->gradle_user_home()));
}

TEST(GooglePrepare, PrivateModesLinksAndOneFolderAtATime) {
  TempDir home;
  ScopedEnv h("HOME", home.path());
  home.Write(".gradle/caches/modules-2/x", "");
  Fixture f;
  f.StoreSigning("keystore-bytes", "upload", "pw");

  // Leftovers of an earlier run: one that nothing holds goes, one that a
  // build holds stays.
  TempDir scratch;
  const std::string stale = base::JoinPath(RuntimeDir(), "quenlor-publish-stale");
  const std::string busy = base::JoinPath(RuntimeDir(), "quenlor-publish-busy");
  for (const auto& d : {stale, busy}) {
    ASSERT_TRUE(base::MkdirAll(d + "/gradle-home", 0700));
    ASSERT_TRUE(base::WriteFileAtomic(d + "/lease", ""));
  }
  auto held = base::FileLock::Acquire(busy + "/lease", false, false);
  ASSERT_TRUE(held.has_value());

  auto first = f.mgr->GooglePrepare();
  ASSERT_TRUE(first.has_value()) << first.error().message();
  const std::string folder = base::DirName(first->gradle_user_home());
  EXPECT_TRUE(base::HasPrefix(folder.substr(folder.rfind('/') + 1), "quenlor-publish-"));
  EXPECT_EQ(ModeOf(folder), 0700u);
  EXPECT_EQ(ModeOf(folder + "/upload.keystore"), 0600u);
  EXPECT_EQ(ModeOf(folder + "/gradle-home"), 0700u);
  EXPECT_EQ(ModeOf(folder + "/gradle-home/gradle.properties"), 0600u);
  EXPECT_TRUE(base::FileExists(folder + "/lease"));
  auto link = base::FollowLinks(folder + "/gradle-home/caches");
  EXPECT_EQ(link.value_or(""), home.Join(".gradle/caches"));
  EXPECT_FALSE(base::ExistsNoFollow(folder + "/gradle-home/wrapper"));
  EXPECT_FALSE(base::FileExists(stale));
  EXPECT_TRUE(base::FileExists(busy));
  {
    std::shared_lock l(f.state().mu);
    EXPECT_EQ(f.state().googleTmp, folder);
  }

  auto second = f.mgr->GooglePrepare();
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(second->gradle_user_home(), first->gradle_user_home());
  EXPECT_FALSE(base::ExistsNoFollow(folder));
  // The user's Gradle caches behind the link are left alone.
  EXPECT_TRUE(base::FileExists(home.Join(".gradle/caches/modules-2/x")));
  held->Release();
  std::filesystem::remove_all(busy);

  // A key that does not decode fails and leaves the current folder.
  f.BreakKeystore();
  auto failed = f.mgr->GooglePrepare();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "decode stored keystore: not valid base64");
  EXPECT_EQ(SigningFolders(), std::vector<std::string>{base::DirName(second->gradle_user_home())});
  std::filesystem::remove_all(base::DirName(second->gradle_user_home()));
}

// ---------------------------------------------------------------------------
// The "play-bundle" task over the Manager's signing hook

// A real Android project whose Gradle wrapper prints the signing settings
// it was given, says it runs, and then waits for a line on its input.
struct AndroidProject {
  AndroidProject() {
    dir.Write("package.json", "{}");
    const std::string gradlew = dir.Write("android/gradlew", R"SH(#!/bin/sh
cat "$GRADLE_USER_HOME/gradle.properties"
echo "gradle running"
read -r go
mkdir -p app/build/outputs/bundle/release && touch app/build/outputs/bundle/release/app-release.aab
)SH");
    ::chmod(gradlew.c_str(), 0755);
  }
  TempDir dir;
};

// A started task command, its output read as it comes.
struct Build {
  base::Process proc;
  std::string out;

  static Build Start(const tasks::Cmd& cmd, const std::string& dir) {
    base::Command c;
    c.program = cmd.Program;
    c.args = cmd.Args;
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.insert(env.end(), cmd.Env.begin(), cmd.Env.end());
    c.env = env;
    c.dir = dir;
    c.in = base::Stdio::Pipe();
    c.out = base::Stdio::Pipe();
    c.err = base::Stdio::Pipe();
    auto p = base::Process::Start(c);
    EXPECT_TRUE(p.has_value()) << p.error().message();
    return Build{std::move(*p), ""};
  }
  // Reads the output until it holds text (or it ends, or 60 s pass).
  bool WaitFor(std::string_view text) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (out.find(text) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      struct pollfd pfd = {proc.fd(base::Process::Stream::kOut), POLLIN, 0};
      if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) return false;
      char buf[4096];
      const ssize_t n = ::read(pfd.fd, buf, sizeof buf);
      if (n <= 0) return false;
      out.append(buf, static_cast<size_t>(n));
    }
    return true;
  }
  // Lets the wrapper finish and waits for the end.
  int Finish() {
    EXPECT_TRUE(base::WriteFull(proc.fd(base::Process::Stream::kIn), "go\n"));
    proc.CloseFd(base::Process::Stream::kIn);
    WaitFor("\x01never");  // drains the output to its end
    auto st = proc.WaitFor(std::chrono::seconds(60));
    EXPECT_TRUE(st.has_value());
    return st ? st->code : -1;
  }
};

std::shared_ptr<tasks::Tasks> TasksOver(Manager& mgr) {
  tasks::Settings s;
  s.PlaySigning = [&mgr] { return mgr.PlaySigningHome(); };
  return std::make_shared<tasks::Tasks>(std::move(s));
}

TEST(PlayBundle, BuildsWithThePreparedHomeAndItsSigningLines) {
  Fixture f;
  TempDir keys;
  const auto keystore = testsupport::MakeUploadKeystore(keys.path(), "upload", "store-pass-1");
  f.StoreSigning(keystore.bytes, "upload", "store-pass-1", "key pass=2");
  AndroidProject project;
  auto t = TasksOver(*f.mgr);
  auto cmd = t->Command({"@quenlor-task", "play-bundle"}, project.dir.path(), false);
  ASSERT_TRUE(cmd.has_value()) << cmd.error().message();
  std::string home;
  for (const auto& kv : cmd->Env) {
    if (base::HasPrefix(kv, "GRADLE_USER_HOME=")) home = kv.substr(17);
  }
  const std::string folder = base::DirName(home);
  ASSERT_EQ(SigningFolders(), std::vector<std::string>{folder});
  EXPECT_EQ(base::JoinPath(folder, "gradle-home"), home);
  EXPECT_TRUE(base::FileExists(folder + "/build-pending"));

  // Another preparation before the build starts keeps the folder handed out.
  auto other = f.mgr->GooglePrepare();
  ASSERT_TRUE(other.has_value());
  EXPECT_TRUE(base::FileExists(home + "/gradle.properties"));

  Build b = Build::Start(*cmd, project.dir.path());
  ASSERT_TRUE(b.WaitFor("gradle running")) << b.out;
  EXPECT_NE(b.out.find("android.injected.signing.store.file=" + folder + "/upload.keystore\n"
                       "android.injected.signing.store.password=store-pass-1\n"
                       "android.injected.signing.key.alias=upload\n"
                       "android.injected.signing.key.password=key pass\\=2\n"),
            std::string::npos)
      << b.out;
  EXPECT_FALSE(base::FileExists(folder + "/build-pending"));
  // The keystore the build signs with is the stored one, whole.
  coretest::Openssl({"pkcs12", "-in", folder + "/upload.keystore", "-passin", "pass:store-pass-1", "-noout"});
  EXPECT_EQ(base::ReadFile(folder + "/upload.keystore").value_or(""), keystore.bytes);
  EXPECT_EQ(b.Finish(), 0) << b.out;
  EXPECT_NE(b.out.find("Built app/build/outputs/bundle/release/app-release.aab"), std::string::npos) << b.out;
  EXPECT_FALSE(base::ExistsNoFollow(folder));
  std::filesystem::remove_all(base::DirName(other->gradle_user_home()));
}

TEST(PlayBundle, ARunningBuildKeepsItsFolderThroughPreparesAndDrops) {
  Fixture f;
  f.StoreSigning("keystore-bytes", "upload", "pw");
  AndroidProject project;
  auto t = TasksOver(*f.mgr);
  auto cmd = t->Command({"@quenlor-task", "play-bundle"}, project.dir.path(), true);
  ASSERT_TRUE(cmd.has_value()) << cmd.error().message();
  ASSERT_EQ(SigningFolders().size(), 1u);
  const std::string folder = SigningFolders()[0];

  Build b = Build::Start(*cmd, project.dir.path());
  ASSERT_TRUE(b.WaitFor("gradle running")) << b.out;

  // A new preparation replaces the current folder but not the one in use.
  auto next = f.mgr->GooglePrepare();
  ASSERT_TRUE(next.has_value());
  const std::string nextFolder = base::DirName(next->gradle_user_home());
  EXPECT_TRUE(base::FileExists(folder + "/gradle-home/gradle.properties"));
  // A folder handed to a build that has not started stays too.
  auto pending = f.mgr->PlaySigningHome();
  ASSERT_TRUE(pending.has_value());
  const std::string pendingFolder = base::DirName(*pending);
  EXPECT_FALSE(base::ExistsNoFollow(nextFolder));
  EXPECT_TRUE(base::FileExists(folder + "/gradle-home/gradle.properties"));

  // Deleting the key removes every folder no build holds.
  ASSERT_TRUE(f.mgr->DeleteCredential(v1::PUBLISH_PROVIDER_GOOGLE).has_value());
  EXPECT_FALSE(base::ExistsNoFollow(pendingFolder));
  EXPECT_TRUE(base::FileExists(folder + "/gradle-home/gradle.properties"));
  EXPECT_EQ(SigningFolders(), std::vector<std::string>{folder});

  EXPECT_EQ(b.Finish(), 0) << b.out;
  EXPECT_NE(b.out.find(std::string(tasks::kDoneMarker) + "0__"), std::string::npos) << b.out;
  EXPECT_TRUE(SigningFolders().empty());
}

TEST(GooglePrepare, ANewUploadKeyTakesTheOldKeysFreeFoldersAlong) {
  Fixture f;
  f.StoreSigning("old-keystore", "upload", "pw");
  auto handed = f.mgr->PlaySigningHome();
  ASSERT_TRUE(handed.has_value()) << handed.error().message();
  auto made = f.mgr->GooglePrepare();
  ASSERT_TRUE(made.has_value()) << made.error().message();
  const std::string folder = base::DirName(made->gradle_user_home());
  ASSERT_EQ(SigningFolders().size(), 2u);

  f.StoreSigning("new-keystore", "upload", "pw2");
  // The free folder went with the old key; the one handed to a build stays
  // for that build.
  EXPECT_FALSE(base::ExistsNoFollow(folder));
  EXPECT_EQ(SigningFolders(), std::vector<std::string>{base::DirName(*handed)});
}

TEST(PlayBundle, TheHookRefusals) {
  Fixture f;
  AndroidProject project;
  // A key that does not decode reaches the task as its error.
  f.StoreSigning("k", "upload", "pw");
  f.BreakKeystore();
  auto t = TasksOver(*f.mgr);
  auto cmd = t->Command({"@quenlor-task", "play-bundle"}, project.dir.path(), true);
  ASSERT_FALSE(cmd.has_value());
  EXPECT_EQ(cmd.error().message(), "Couldn\u2019t prepare the upload key: decode stored keystore: not valid base64");

  auto off = std::make_shared<tasks::Tasks>(tasks::Settings{});
  cmd = off->Command({"@quenlor-task", "play-bundle"}, project.dir.path(), true);
  ASSERT_FALSE(cmd.has_value());
  EXPECT_EQ(cmd.error().message(), "Publishing isn\u2019t turned on on this computer.");
  EXPECT_TRUE(SigningFolders().empty());
}

// ---------------------------------------------------------------------------
// Play calls against the stores' stand-in

constexpr std::string_view kPkg = "com.example.app";

// A Manager whose Play host and service account lead to the stand-in.
struct PlayFixture {
  PlayFixture() {
    auto sa = testsupport::MakeServiceAccount(keys.path(), {.tokenUri = store.TokenURL()});
    store.AddServiceAccount(sa.clientEmail, sa.privateKeyPem);
    store.AddPlayApp(std::string(kPkg), 41);
    Deps d;
    d.configDir = config.path();
    d.endpoints.playHost = store.URL();
    d.endpoints.googleTokenURL = store.TokenURL();
    d.stop = stop;
    mgr = std::make_unique<Manager>(std::move(d));
    v1::PublishCredentialSet req;
    req.mutable_google()->set_service_account_json(sa.json);
    auto st = mgr->SetCredential(req);
    EXPECT_TRUE(st.has_value()) << st.error().message();
  }
  // Scripts the next answers of the Play calls below the package's edits.
  void Script(const std::string& method, bool upload, std::vector<StandIn::Reply> replies) {
    const std::string base = upload ? "/upload/androidpublisher/v3" : "/androidpublisher/v3";
    store.Server().Script(method, base + "/applications/" + std::string(kPkg) + "/edits/*", std::move(replies));
  }
  TempDir config, keys;
  base::Stop stop;  // the agent's
  testsupport::StoreStandIn store;
  std::unique_ptr<Manager> mgr;
};

std::string WriteBundle(const TempDir& project, const std::string& rel, const std::string& content) {
  return project.Write(rel + "/build/outputs/bundle/release/app-release.aab", content);
}

TEST(PlayUpload, PutsTheNewestBundleOnTheTrackInOneEdit) {
  PlayFixture f;
  TempDir project;
  const std::string content = "PK\x03\x04 a bundle's bytes";
  WriteBundle(project, "android/app", content);

  auto res = f.mgr->PlayUpload(std::string(kPkg), project.path(), "");
  ASSERT_TRUE(res.has_value()) << res.error().message();
  EXPECT_EQ(res->version_code(), 41);
  EXPECT_EQ(res->track(), "internal");
  EXPECT_EQ(res->detail(), "Uploaded app-release.aab (version code 41) to the internal track.");
  auto uploads = f.store.PlayUploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].size, content.size());
  EXPECT_EQ(uploads[0].sha256, base::HexEncode(base::Sha256(content)));
  EXPECT_EQ(uploads[0].contentType, "application/octet-stream");
  auto track = f.store.PlayTrackOf(std::string(kPkg), "internal");
  ASSERT_TRUE(track.has_value());
  ASSERT_EQ(track->releases.size(), 1u);
  EXPECT_EQ(track->releases[0].status, "completed");
  EXPECT_EQ(track->releases[0].versionCodes, std::vector<std::string>{"41"});
  auto edits = f.store.PlayEdits();
  ASSERT_EQ(edits.size(), 1u);
  EXPECT_TRUE(edits[0].committed);
  EXPECT_FALSE(edits[0].deleted);

  auto beta = f.mgr->PlayUpload(std::string(kPkg), project.path(), "beta");
  ASSERT_TRUE(beta.has_value()) << beta.error().message();
  EXPECT_EQ(beta->version_code(), 42);
  EXPECT_EQ(beta->detail(), "Uploaded app-release.aab (version code 42) to the beta track.");
  EXPECT_EQ(f.store.PlayTrackOf(std::string(kPkg), "beta")->releases.at(0).versionCodes,
            std::vector<std::string>{"42"});
  // No token, key or password shows in a request's address.
  for (const auto& r : f.store.Server().Requests()) EXPECT_EQ(r.target.find("ya29"), std::string::npos) << r.target;
}

TEST(PlayUpload, RefusalsAndFailures) {
  TempDir project;
  WriteBundle(project, "app", "bundle");
  {
    Fixture bare;
    auto noCred = bare.mgr->PlayUpload(std::string(kPkg), project.path(), "");
    ASSERT_FALSE(noCred.has_value());
    EXPECT_EQ(noCred.error().message(), "no Google Play credential configured");
    EXPECT_TRUE(IsInvalidArg(noCred.error()));
  }
  struct Case {
    const char* name;
    std::string package, project;
    std::function<void(PlayFixture&)> script;
    std::string error;
    bool invalidArg = false;
    bool committed = false;
  };
  TempDir empty;
  const std::vector<Case> cases = {
      {"no package name", "", project.path(), nullptr, "package name is required", true},
      {"no project path", std::string(kPkg), "", nullptr, "project path is required", true},
      {"no bundle", std::string(kPkg), empty.path(), nullptr,
       "no release .aab found under " + empty.path() + " \u2014 did the bundle build succeed?"},
      {"an app the account can't reach", "com.example.other", project.path(), nullptr, "open edit: "},
      {"the upload answers 201", std::string(kPkg), project.path(),
       [](PlayFixture& f) {
         f.Script("POST", true, {StandIn::Reply::JSON(201, R"({"error":{"message":"Created elsewhere"}})")});
       },
       "upload bundle: Created elsewhere"},
      {"the upload fails with an empty answer", std::string(kPkg), project.path(),
       [](PlayFixture& f) { f.Script("POST", true, {StandIn::Reply(500, "")}); }, "upload bundle: empty error response"},
      {"the upload's answer is cut off", std::string(kPkg), project.path(),
       [](PlayFixture& f) { f.Script("POST", true, {StandIn::Reply::CutOff(R"({"versionCode":)")}); },
       "upload bundle: POST "},
      {"no version code", std::string(kPkg), project.path(),
       [](PlayFixture& f) { f.Script("POST", true, {StandIn::Reply::JSON(200, R"({"sha256":"x"})")}); },
       "bundle upload returned no version code"},
      {"the track refuses", std::string(kPkg), project.path(),
       [](PlayFixture& f) {
         f.Script("PUT", false, {StandIn::Reply::JSON(400, R"({"error":{"message":"Track not found","status":"INVALID_ARGUMENT"}})")});
       },
       "assign track: Track not found"},
      {"the commit fails", std::string(kPkg), project.path(),
       [](PlayFixture& f) { f.Script("POST", false, {StandIn::Reply(503, " busy \n")}); }, "commit edit: busy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PlayFixture f;
    if (c.script) c.script(f);
    auto got = f.mgr->PlayUpload(c.package, c.project, "");
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(base::HasPrefix(got.error().message(), c.error)) << got.error().message();
    EXPECT_EQ(IsInvalidArg(got.error()), c.invalidArg);
    // A failed upload leaves its edit open: never committed, never deleted.
    for (const auto& e : f.store.PlayEdits()) {
      EXPECT_FALSE(e.committed);
      EXPECT_FALSE(e.deleted);
    }
  }
}

TEST(PlayUpload, TheAgentsStopEndsTheUpload) {
  PlayFixture f;
  TempDir project;
  WriteBundle(project, "app", std::string(1 << 20, 'b'));
  // The upload's answer waits until the test is done; the agent stops meanwhile.
  const base::Stop done;
  f.store.Server().Route("POST", "/upload/androidpublisher/v3/applications/" + std::string(kPkg) + "/edits/*",
                         [agent = f.stop, done](const StandIn::Request&) {
                           agent.Raise();
                           done.WaitFor(std::chrono::seconds(60));
                           return StandIn::Reply::JSON(200, R"({"versionCode":1})");
                         });
  auto got = f.mgr->PlayUpload(std::string(kPkg), project.path(), "");
  done.Raise();
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Is(httpc::kCanceled)) << got.error().message();
  EXPECT_TRUE(base::HasPrefix(got.error().message(), "upload bundle: ")) << got.error().message();
}

TEST(PlayAppStatus, TheTracksReleaseThroughAnEditItDeletes) {
  PlayFixture f;
  using Rel = testsupport::StoreStandIn::PlayRelease;
  f.store.SetPlayTrack(std::string(kPkg),
                       {"production", {Rel{"draft", {}}, Rel{"inProgress", {"5", "7"}, 0.2}, Rel{"completed", {"3"}}}});
  struct Case {
    const char* name;
    std::string package, track;
    std::function<void(PlayFixture&)> script;
    bool exists, hasRelease;
    int64_t code;
    std::string status, wantTrack, detail;
  };
  const std::vector<Case> cases = {
      {"the first release with codes gives its last", std::string(kPkg), "production", nullptr, true, true, 7,
       "inProgress", "production", ""},
      {"an empty track is the internal one", std::string(kPkg), "", nullptr, true, false, 0, "", "internal",
       "app found; no release on the internal track yet"},
      {"version codes as JSON numbers", std::string(kPkg), "beta",
       [](PlayFixture& f) {
         f.Script("GET", false,
                  {StandIn::Reply::JSON(200, R"({"track":"beta","releases":[{"status":"halted","versionCodes":[9,12]}]})")});
       },
       true, true, 12, "halted", "beta", ""},
      {"a failed track read still finds the app", std::string(kPkg), "beta",
       [](PlayFixture& f) { f.Script("GET", false, {StandIn::Reply::JSON(500, R"({"error":{"message":"Backend error"}})")}); },
       true, false, 0, "", "beta", "app found; track status unavailable: Backend error"},
      {"an app the account can't reach", "com.example.other", "", nullptr, false, false, 0, "", "",
       "No app with this package name is available to the service account on Google Play. Create it in the Play "
       "Console (and grant the service account access) first."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    f.store.Server().ClearRequests();
    const size_t editsBefore = f.store.PlayEdits().size();
    if (c.script) c.script(f);
    auto got = f.mgr->PlayAppStatus(c.package, c.track);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->exists(), c.exists);
    EXPECT_EQ(got->has_release(), c.hasRelease);
    EXPECT_EQ(got->version_code(), c.code);
    EXPECT_EQ(got->status(), c.status);
    EXPECT_EQ(got->track(), c.wantTrack);
    EXPECT_EQ(got->detail(), c.detail);
    auto edits = f.store.PlayEdits();
    if (c.exists) {
      ASSERT_EQ(edits.size(), editsBefore + 1);
      EXPECT_TRUE(edits.back().deleted);
      EXPECT_FALSE(edits.back().committed);
    } else {
      EXPECT_EQ(edits.size(), editsBefore);
    }
  }

  // Names go into the address as one path segment each.
  f.store.Server().ClearRequests();
  auto odd = f.mgr->PlayAppStatus("com.example/x?y", "");
  ASSERT_TRUE(odd.has_value()) << odd.error().message();
  EXPECT_FALSE(odd->exists());
  EXPECT_EQ(f.store.Server().Requests().back().target, "/androidpublisher/v3/applications/com.example%2Fx%3Fy/edits");
  auto track = f.mgr->PlayAppStatus(std::string(kPkg), "beta/../x");
  ASSERT_TRUE(track.has_value()) << track.error().message();
  bool escaped = false;
  for (const auto& r : f.store.Server().Requests()) {
    if (r.method == "GET") escaped = base::HasSuffix(r.target, "/tracks/beta%2F..%2Fx");
  }
  EXPECT_TRUE(escaped);

  // Other failures to open the edit come back as they are.
  f.store.Server().Script("POST", "/androidpublisher/v3/applications/" + std::string(kPkg) + "/edits",
                          {StandIn::Reply::JSON(403, R"({"error":{"message":"The caller does not have permission"}})")});
  auto denied = f.mgr->PlayAppStatus(std::string(kPkg), "");
  ASSERT_FALSE(denied.has_value());
  EXPECT_EQ(denied.error().message(), "The caller does not have permission");
  for (const auto& [package, error] : std::vector<std::pair<std::string, std::string>>{
           {"", "package name is required"}}) {
    auto bad = f.mgr->PlayAppStatus(package, "");
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().message(), error);
    EXPECT_TRUE(IsInvalidArg(bad.error()));
  }
}

// The resident set of this process, in KiB: VmHWM (the peak) and VmRSS.
std::pair<long, long> Rss() {
  auto text = base::ReadFile("/proc/self/status").value_or("");
  long peak = 0, now = 0;
  for (const auto& line : base::Split(text, '\n')) {
    if (base::HasPrefix(line, "VmHWM:")) peak = std::atol(line.c_str() + 6);
    if (base::HasPrefix(line, "VmRSS:")) now = std::atol(line.c_str() + 6);
  }
  return {peak, now};
}

TEST(PlayUpload, StreamsA200MiBBundleWithFlatMemory) {
  PlayFixture f;
  TempDir project;
  const std::string aab = WriteBundle(project, "android/app", "");
  constexpr uint64_t kSize = 200ull << 20;
  ASSERT_EQ(::truncate(aab.c_str(), static_cast<off_t>(kSize)), 0);  // sparse: no disk is used
  // Warm up the client and the stand-in with a small upload first.
  TempDir small;
  WriteBundle(small, "app", "x");
  ASSERT_TRUE(f.mgr->PlayUpload(std::string(kPkg), small.path(), "").has_value());

  const auto [peakBefore, rssBefore] = Rss();
  auto res = f.mgr->PlayUpload(std::string(kPkg), project.path(), "");
  const auto [peakAfter, rssAfter] = Rss();
  ASSERT_TRUE(res.has_value()) << res.error().message();
  auto uploads = f.store.PlayUploads();
  ASSERT_EQ(uploads.size(), 2u);
  EXPECT_EQ(uploads[1].size, kSize);
  EXPECT_LT(peakAfter - peakBefore, 16 * 1024) << "peak KiB before " << peakBefore << ", after " << peakAfter;
  EXPECT_LT(rssAfter - rssBefore, 16 * 1024) << "KiB before " << rssBefore << ", after " << rssAfter;
}

}  // namespace
}  // namespace quenlor::publish
