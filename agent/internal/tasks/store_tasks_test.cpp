#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "agent/internal/tasks/store_tasks.h"
#include "pkg/base/digest.h"
#include "pkg/base/file.h"
#include "pkg/base/hex.h"
#include "pkg/base/platform.h"
#include "pkg/base/process.h"
#include "pkg/base/strings.h"
#include "testsupport/scoped_env.h"
#include "testsupport/standin.h"
#include "testsupport/tempdir.h"

namespace quenlor::tasks {
namespace {

using testsupport::ScopedEnv;
using testsupport::StandIn;
using testsupport::TempDir;
namespace fs = std::filesystem;

std::vector<std::string> Listing(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Runs what Command gives in dir with the environment it asks for.
base::Output RunCmd(const Cmd& cmd, const std::string& dir) {
  base::Command c;
  c.program = cmd.Program;
  c.args = cmd.Args;
  c.dir = dir;
  std::vector<std::string> env;
  for (char** e = environ; *e; e++) env.emplace_back(*e);
  env.insert(env.end(), cmd.Env.begin(), cmd.Env.end());
  c.env = env;
  auto r = base::RunCapture(c, std::chrono::seconds(120));
  EXPECT_TRUE(r) << r.error().message();
  return r ? *r : base::Output{};
}

// A folder of fake programs first on PATH; each records its arguments, one
// per line, in <name>.args.
class Fakes {
 public:
  Fakes() : path_(bin_.path() + ":" + base::Getenv("PATH")) {}
  void Add(const std::string& name, const std::string& body = "") {
    std::string file = bin_.Write(name, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> " +
                                            bin_.Join(name + ".args") + "\n" + body + "\n");
    chmod(file.c_str(), 0755);
  }
  std::string Args(const std::string& name) const {
    auto r = base::ReadFile(bin_.Join(name + ".args"));
    return r ? *r : "";
  }
  std::string Path() const { return path_; }
  std::string Bin(const std::string& name) const { return bin_.Join(name); }

 private:
  TempDir bin_;
  std::string path_;
};

base::Result<Cmd> Scaffold(const std::string& opts, const std::string& dir = "", bool terminal = false,
                           Settings s = {}) {
  return Tasks(std::move(s)).Command({"@quenlor-task", "scaffold", opts}, dir, terminal);
}

TEST(ScaffoldTask, Refusals) {
  struct Case {
    std::string opts, error;
  } cases[] = {
      {R"({"template":"expo","name":"a..b","expoSdk":"52"})",
       "\"a..b\" can't be a project folder name (use letters, numbers, dots, dashes and underscores)"},
      {R"({"template":"expo","name":".hidden","expoSdk":"52"})",
       "\".hidden\" can't be a project folder name (use letters, numbers, dots, dashes and underscores)"},
      {R"({"template":"expo","name":"-x","expoSdk":"52"})",
       "\"-x\" can't be a project folder name (use letters, numbers, dots, dashes and underscores)"},
      {R"({"template":"expo","name":"it's $(id)\nx","expoSdk":"52"})",
       "\"it's $(id)\\nx\" can't be a project folder name (use letters, numbers, dots, dashes and underscores)"},
      {R"({"template":"expo","name":"ok","dir":"src/../x","expoSdk":"52"})",
       "\"src/../x\" can't be a folder inside the project"},
      {R"({"template":"expo","name":"ok","dir":"a b","expoSdk":"52"})", "\"a b\" can't be a folder inside the project"},
      {R"({"template":"expo","name":"ok","runId":")" + std::string(41, 'r') + R"("})", "scaffold: bad run id"},
      {R"({"name":"ok"})", "which template? (none sent)"},
      {R"({"template":"blank","name":"ok"})", "the blank template has nothing to run (its files are written directly)"},
      {R"({"template":"website","name":"ok"})",
       "the website template has nothing to run (its files are written directly)"},
      {R"({"template":"flutter","name":"ok"})",
       "this computer doesn't know the \"flutter\" template — update the Quenlor desktop app"},
      {R"({"template":"expo","name":"ok","expoSdk":""})", "which Expo SDK? (\"\" isn't a version)"},
      {R"({"template":"expo","name":"ok","expoSdk":"v52"})", "which Expo SDK? (\"v52\" isn't a version)"},
      {R"({"template":"expo","name":"ok","expoSdk":"52."})", "which Expo SDK? (\"52.\" isn't a version)"},
      {R"({"template":"react-native","name":"ok","rnVersion":"0.76;rm"})",
       "which React Native version? (\"0.76;rm\" isn't a version)"},
  };
  for (const Case& c : cases) {
    auto cmd = Scaffold(c.opts);
    ASSERT_FALSE(cmd) << c.opts;
    EXPECT_EQ(cmd.error().message(), c.error) << c.opts;
  }
  auto typed = Scaffold(R"({"template":"expo","name":7})");
  ASSERT_FALSE(typed);
  EXPECT_THAT(typed.error().message(), ::testing::StartsWith("scaffold: bad options: "));
}

TEST(ScaffoldTask, ExpoAndReactNativeRunTheirGenerators) {
  Fakes fakes;
  fakes.Add("npx", "[ \"$3\" = init ] && mkdir -p \"$4\"; [ \"$2\" = create-expo-app@latest ] && mkdir -p \"$3\"; exit 0");
  fakes.Add("quenlor-agent");
  ScopedEnv path("PATH", fakes.Path());
  ScopedEnv agent("QUENLOR_AGENT", fakes.Bin("quenlor-agent"));
  ScopedEnv managed("QUENLOR_MANAGED", nullptr);
  TempDir work;

  auto cmd = Scaffold(R"({"template":"expo","name":"my-app","dir":"apps/mobile","expoSdk":"52.0.1"})");
  ASSERT_TRUE(cmd) << cmd.error().message();
  auto out = RunCmd(*cmd, work.path());
  ASSERT_TRUE(out.status.ok()) << out.err;
  EXPECT_EQ(fakes.Args("npx"),
            "--yes\ncreate-expo-app@latest\nmobile\n--template\ndefault\nexpo\ninstall\nexpo@~52.0.1\nexpo\ninstall\n--fix\n");
  EXPECT_TRUE(fs::is_directory(work.Join("my-app/apps/mobile")));
  EXPECT_EQ(fakes.Args("quenlor-agent"), "placeholder-icon\n.\n");

  cmd = Scaffold(R"({"template":"react-native","name":"Rn.App_2","rnVersion":"0.76.1-rc.0"})");
  ASSERT_TRUE(cmd) << cmd.error().message();
  out = RunCmd(*cmd, work.path());
  ASSERT_TRUE(out.status.ok()) << out.err;
  EXPECT_THAT(fakes.Args("npx"), ::testing::HasSubstr("--yes\n@react-native-community/cli@latest\ninit\nRn.App_2\n"
                                                      "--version\n0.76.1-rc.0\n--skip-git-init\ntrue\n"));
}

TEST(ScaffoldTask, IconFailureNeverFailsTheScript) {
  Fakes fakes;
  fakes.Add("quenlor-agent", "exit 9");
  fakes.Add("xcodegen");
  ScopedEnv path("PATH", fakes.Path());
  ScopedEnv agent("QUENLOR_AGENT", fakes.Bin("quenlor-agent"));
  TempDir work;
  auto cmd = Scaffold(R"({"template":"native-ios","name":"Ios"})");
  ASSERT_TRUE(cmd) << cmd.error().message();
  auto out = RunCmd(*cmd, work.path());
  EXPECT_TRUE(out.status.ok()) << out.err;
  EXPECT_EQ(fakes.Args("xcodegen"), "generate\n");
}

class GradleWrapperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server.Route("GET", "/gradle/gradle/v8.7.0/gradle/wrapper/gradle-wrapper.jar",
                 [this](const StandIn::Request&) { return StandIn::Reply(200, jar); });
    server.Route("GET", "/gradle/gradle/v8.7.0/gradlew",
                 [](const StandIn::Request&) { return StandIn::Reply(200, "#!/bin/sh\necho gradle\n"); });
    server.Route("GET", "/gradle/gradle/v8.7.0/gradlew.bat",
                 [](const StandIn::Request&) { return StandIn::Reply(200, "@echo gradle\r\n"); });
  }
  // Settings whose Gradle wrapper comes from the stand-in, published with
  // the digest.
  Settings FromStandIn(const std::string& sha256) {
    Settings s;
    s.GradleWrapper = {server.URL() + "/gradle/gradle/v8.7.0", sha256};
    return s;
  }
  StandIn server;
  std::string jar = "PK\x03\x04 a wrapper jar";
  TempDir work;
};

TEST_F(GradleWrapperTest, KeepsAJarWithThePublishedDigest) {
  auto cmd = Scaffold(R"({"template":"native-android","name":"Droid"})", "", false,
                      FromStandIn(base::HexEncode(base::Sha256(jar))));
  ASSERT_TRUE(cmd) << cmd.error().message();
  auto out = RunCmd(*cmd, work.path());
  ASSERT_TRUE(out.status.ok()) << out.err;
  EXPECT_EQ(*base::ReadFile(work.Join("Droid/gradle/wrapper/gradle-wrapper.jar")), jar);
  EXPECT_EQ(Listing(work.Join("Droid/gradle/wrapper")), (std::vector<std::string>{"gradle-wrapper.jar"}));
  struct stat st;
  ASSERT_EQ(stat(work.Join("Droid/gradlew").c_str(), &st), 0);
  EXPECT_TRUE(st.st_mode & S_IXUSR);
  EXPECT_TRUE(fs::exists(work.Join("Droid/gradlew.bat")));
}

TEST_F(GradleWrapperTest, RefusesAJarWithAnotherDigest) {
  auto cmd = Scaffold(R"({"template":"native-android","name":"Droid","runId":"abc"})", work.path(), true,
                      FromStandIn(base::HexEncode(base::Sha256("the real jar"))));
  ASSERT_TRUE(cmd) << cmd.error().message();
  auto out = RunCmd(*cmd, work.path());
  EXPECT_EQ(out.status.code, 1);
  EXPECT_THAT(out.err, ::testing::HasSubstr("the downloaded gradle-wrapper.jar doesn't match its published SHA-256"));
  EXPECT_THAT(out.out, ::testing::HasSubstr("__QUENLOR_DONE_1__"));
  EXPECT_TRUE(Listing(work.Join("Droid/gradle/wrapper")).empty());
  EXPECT_FALSE(fs::exists(work.Join("Droid/gradlew")));
  // The exit file lies in the request's folder, where the client looks for it.
  EXPECT_EQ(base::ReadFile(work.Join(ScaffoldExitName("abc"))).value_or(""), "1\n");
}


TEST(ScaffoldTask, ExitFileOnlyInATerminalWithAFolder) {
  const Tasks t;
  auto plain = t.Build({"scaffold", R"({"template":"native-ios","name":"A","runId":"r1"})", "/some/dir", false});
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->ExitFile, "");
  auto noDir = t.Build({"scaffold", R"({"template":"native-ios","name":"A","runId":"r1"})", "", true});
  ASSERT_TRUE(noDir);
  EXPECT_EQ(noDir->ExitFile, "");
  auto term = t.Build({"scaffold", R"({"template":"native-ios","name":"A","runId":"r1"})", "/some/dir", true});
  ASSERT_TRUE(term);
  EXPECT_EQ(term->ExitFile, "/some/dir/.quenlor-scaffold-r1.exit");
}

TEST(ScaffoldTask, ManagedComputerCopiesTheReadyMadeExpoProject) {
  TempDir tmpl, work;
  tmpl.Write(".quenlor-template", "52\n");
  tmpl.Write("package.json", R"({"name":"expo-default","version":"1.0.0"})");
  tmpl.Write("package-lock.json", R"({"name":"expo-default","packages":{"":{"name":"expo-default"}}})");
  tmpl.Write("app.json", R"({"expo":{"name":"expo-default","slug":"expo-default","scheme":"x"}})");
  tmpl.Write("lock.sha256", "abc");
  tmpl.Write("node_modules/react/index.js", "x");
  Settings s;
  s.ExpoImageTemplateDir = tmpl.path();
  ScopedEnv managed("QUENLOR_MANAGED", "1");
  ScopedEnv agent("QUENLOR_AGENT", nullptr);
  ScopedEnv gitName("GIT_AUTHOR_NAME", "t");
  ScopedEnv gitMail("GIT_AUTHOR_EMAIL", "t@t");
  ScopedEnv gitCName("GIT_COMMITTER_NAME", "t");
  ScopedEnv gitCMail("GIT_COMMITTER_EMAIL", "t@t");

  auto other = Tasks(s).Build({"scaffold", R"({"template":"expo","name":"x","expoSdk":"53"})", "", false});
  ASSERT_TRUE(other);
  EXPECT_THAT(other->Shell, ::testing::HasSubstr("create-expo-app"));

  auto cmd = Scaffold(R"({"template":"expo","name":"Shop App2","expoSdk":"52.0.0"})", "", false, s);
  ASSERT_FALSE(cmd);  // a blank is no folder name
  cmd = Scaffold(R"({"template":"expo","name":"ShopApp","expoSdk":"52.0.0"})", "", false, s);
  ASSERT_TRUE(cmd) << cmd.error().message();
  auto out = RunCmd(*cmd, work.path());
  ASSERT_TRUE(out.status.ok()) << out.err;
  EXPECT_THAT(out.out, ::testing::HasSubstr("Created your Expo app from the ready-made copy on this cloud desktop"));
  EXPECT_EQ(Listing(work.Join("ShopApp")), (std::vector<std::string>{".git", "app.json", "package-lock.json", "package.json"}));
  EXPECT_EQ(*base::ReadFile(work.Join("ShopApp/package.json")),
            "{\n  \"name\": \"shopapp\",\n  \"version\": \"1.0.0\"\n}\n");
  EXPECT_EQ(*base::ReadFile(work.Join("ShopApp/app.json")),
            "{\n  \"expo\": {\n    \"name\": \"ShopApp\",\n    \"slug\": \"ShopApp\",\n    \"scheme\": \"shopapp\"\n  }\n}\n");
  EXPECT_THAT(*base::ReadFile(work.Join("ShopApp/package-lock.json")), ::testing::HasSubstr("\"\": {\n      \"name\": \"shopapp\""));
}

TEST(StoreCopyTask, PlansTheAgentsOwnCommand) {
  Settings s;
  s.ControlAPI = "https://api.quenlor.test";
  const Tasks signedIn(std::move(s));
  auto self = base::ExecutablePath();
  ASSERT_TRUE(self);
  const std::string dir = "/home/me/My 'Projects' $(x)\nnext";
  auto cmd = signedIn.Command(
      {"@quenlor-task", "store-copy",
       R"({"DOWNLOAD_URL":"https://api.quenlor.test/v1/store/copy-download/t1","name":"  Cool App  "})"},
      dir, false);
  ASSERT_TRUE(cmd) << cmd.error().message();
  EXPECT_EQ(cmd->Program, *self);
  EXPECT_EQ(cmd->Args, (std::vector<std::string>{"store-copy", "--api=https://api.quenlor.test", "--name=Cool App",
                                                 "--into=" + dir,
                                                 "--url=https://api.quenlor.test/v1/store/copy-download/t1"}));

  // In a terminal every value stays one literal word.
  auto term = signedIn.Command({"@quenlor-task", "store-copy",
                                R"({"download_url":"https://api.quenlor.test/v1/store/copy-download/t1"})"},
                               dir, true);
  ASSERT_TRUE(term) << term.error().message();
  EXPECT_THAT(term->Args.back(), ::testing::HasSubstr(R"('--into=/home/me/My '\''Projects'\'' $(x))" "\nnext'"));

  struct Case {
    std::string opts, dir, error;
  } cases[] = {
      {R"({"download_url":"https://evil.test/v1/store/copy-download/t1"})", "/p", "this copy link isn't from Quenlor"},
      {R"({"download_url":"https://api.quenlor.test/v1/store/copy-download/t1","name":")" + std::string(201, 'n') +
           R"("})",
       "/p", "that app name is too long"},
      {R"({"download_url":"https://api.quenlor.test/v1/store/copy-download/t1","name":"a\u0000b"})", "/p",
       "that app name is too long"},
      {R"({"download_url":"https://api.quenlor.test/v1/store/copy-download/t1"})", "",
       "couldn't find the projects folder on this computer"},
  };
  for (const Case& c : cases) {
    auto r = signedIn.Command({"@quenlor-task", "store-copy", c.opts}, c.dir, false);
    ASSERT_FALSE(r) << c.opts;
    EXPECT_EQ(r.error().message(), c.error) << c.opts;
  }
  auto typed = signedIn.Command({"@quenlor-task", "store-copy", R"({"download_url":5})"}, "/p", false);
  ASSERT_FALSE(typed);
  EXPECT_THAT(typed.error().message(), ::testing::StartsWith("store-copy: bad options: "));
  auto unsigned_ = Tasks().Command({"@quenlor-task", "store-copy",
                                    R"({"download_url":"https://api.quenlor.test/v1/store/copy-download/t1"})"},
                                   "/p", false);
  ASSERT_FALSE(unsigned_);
  EXPECT_EQ(unsigned_.error().message(), "this computer isn't signed in to Quenlor");
}

}  // namespace
}  // namespace quenlor::tasks
