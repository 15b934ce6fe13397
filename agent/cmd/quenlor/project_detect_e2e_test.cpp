// The running agent program answers a local client's project detection
// requests over its socket: the app kind of a folder of the files root
// (and of its app subfolder when asked to probe), a repository's app
// targets, the store identifiers, the native modules with their web sides
// and imports, and the dev-server command. Paths follow the project-folder
// rule (the root for an empty path, code 2 for a link out of it, the files
// service's code for a path it refuses, code 1 for what is no folder), and
// with the files feature off every kind gets code 5. Files that an unpacked
// archive may plant (a FIFO, a link to a device or out of the files root, a
// huge package.json) are never read: every request is answered at once,
// a ping on the same channel meanwhile, and nothing from outside the root
// comes back.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "agent/cmd/quenlor/agent_process_test.h"
#include "agent/cmd/quenlor/frame_client_test.h"
#include "quenlor/v1/control.pb.h"
#include "testsupport/closed_port.h"
#include "testsupport/tempdir.h"

namespace quenlor::cmd {
namespace {

using testsupport::TempDir;
using R = v1::CtlRequest;

R Detect(const std::string& path, bool probe = false) {
  R r;
  r.mutable_project_detect()->set_path(path);
  r.mutable_project_detect()->set_probe_subdirs(probe);
  return r;
}
R Targets(const std::string& path) {
  R r;
  r.mutable_project_targets()->set_path(path);
  return r;
}
R AppIDs(const std::string& path, const std::string& type) {
  R r;
  r.mutable_app_ids_detect()->set_path(path);
  r.mutable_app_ids_detect()->set_type(type);
  return r;
}
R Modules(const std::string& path, std::vector<std::string> names, bool imports, bool web) {
  R r;
  auto* m = r.mutable_native_modules_scan();
  m->set_path(path);
  for (auto& n : names) m->add_names(n);
  m->set_check_imports(imports);
  m->set_check_web(web);
  return r;
}
R DevCommand(const std::string& path, std::vector<std::string> host = {}) {
  R r;
  r.mutable_dev_command_detect()->set_path(path);
  for (auto& h : host) r.mutable_dev_command_detect()->add_host_provided(h);
  return r;
}

R HostingDetect(const std::string& path) {
  R r;
  r.mutable_hosting_detect()->set_path(path);
  return r;
}
R Ping() {
  R r;
  r.mutable_ping();
  return r;
}

std::string Config(const std::string& api, const std::string& root, bool files = true) {
  return "device_id = \"dev-detect\"\ndevice_token = \"tok\"\napi_url = \"" + api + "\"\n[features]\nfiles = " +
         (files ? "true" : "false") + "\n[files]\nroot = \"" + root + "\"\n";
}

class ProjectDetectE2E : public ::testing::Test {
 protected:
  void Start(bool files = true) {
    const std::string cfg = dir_.Write("config.toml", Config(api_.URL(), projects_.path(), files));
    agent_ = std::make_unique<AgentProcess>(std::vector<std::string>{"--config", cfg, "run"});
    ASSERT_TRUE(agent_->Saw("msg=\"local client socket listening\"")) << agent_->err();
    client_ = std::make_unique<FrameClient>(dir_.path(), "detect test");
    ASSERT_TRUE(client_->ready()) << agent_->err();
  }
  v1::CtlResponse Ask(const R& req) {
    auto a = client_->Call(req);
    EXPECT_TRUE(a.has_value()) << agent_->err();
    return a.value_or(v1::CtlResponse());
  }
  void Lay(const std::string& path, const std::string& content = "") {
    if (path.back() == '/') {
      std::filesystem::create_directories(projects_.Join(path));
    } else {
      projects_.Write(path, content);
    }
  }

  testsupport::ClosedPort api_;
  TempDir dir_, projects_;
  std::unique_ptr<AgentProcess> agent_;
  std::unique_ptr<FrameClient> client_;
};

void ExpectError(const v1::CtlResponse& a, int code, const std::string& message) {
  ASSERT_EQ(a.body_case(), v1::CtlResponse::kError) << a.ShortDebugString();
  EXPECT_EQ(static_cast<int>(a.error().code()), code);
  EXPECT_EQ(a.error().message(), message);
}

TEST_F(ProjectDetectE2E, KindsTargetsIdentifiersModulesAndDevCommands) {
  // A repository whose app lives in mobile/, with a website in apps/web.
  Lay("shop/quenlor.json", R"({"targets":[{"dir":"apps/web/"}]})");
  Lay("shop/apps/web/index.html", "<h1>shop</h1>");
  Lay("shop/mobile/package.json", R"({"dependencies":{"expo":"51","cam":"1","maps":"2"}})");
  Lay("shop/mobile/app.json", R"({"expo":{"ios":{"bundleIdentifier":"com.shop.app"},"android":{"package":"com.shop"}}})");
  Lay("shop/mobile/App.tsx", "import Cam from 'cam';\n");
  Lay("shop/mobile/node_modules/cam/ios/");
  Lay("shop/mobile/node_modules/maps/android/");
  Lay("shop/mobile/node_modules/maps/src/maps.web.js");
  // A bare React Native app and a native Android one.
  Lay("rn/package.json", "{}");
  Lay("rn/app.json", R"({"name":"Rn"})");
  Lay("rn/ios/Rn.xcodeproj/project.pbxproj", "PRODUCT_BUNDLE_IDENTIFIER = com.acme.rn;\n");
  Lay("rn/android/app/build.gradle", "applicationId \"com.acme.rn.droid\"\n");
  Lay("droid/build.gradle");
  Lay("notes.txt", "not a folder");
  std::filesystem::create_symlink(dir_.path(), projects_.Join("out"));
  Start();

  // The folder alone, then with its app subfolder.
  auto a = Ask(Detect("/shop"));
  ASSERT_EQ(a.body_case(), v1::CtlResponse::kProjectDetectResult) << a.ShortDebugString();
  EXPECT_EQ(a.project_detect_result().type(), "unknown");
  EXPECT_FALSE(a.project_detect_result().has_dependencies());
  a = Ask(Detect("shop", true));
  const auto& probed = a.project_detect_result();
  EXPECT_EQ(probed.type(), "expo");
  EXPECT_EQ(probed.app_dir(), "mobile");
  EXPECT_TRUE(probed.ios() && probed.android() && probed.web());
  EXPECT_EQ(probed.router_root(), "app");
  EXPECT_EQ(probed.module_name(), "main");
  EXPECT_EQ(probed.entry_point(), "index");
  EXPECT_TRUE(probed.has_dependencies());
  EXPECT_EQ(probed.dependencies().size(), 3u);
  EXPECT_EQ(probed.dependencies().at("cam"), "1");

  a = Ask(Detect("/rn"));
  EXPECT_EQ(a.project_detect_result().type(), "react-native");
  EXPECT_EQ(a.project_detect_result().module_name(), "Rn");
  EXPECT_TRUE(a.project_detect_result().has_dependencies()) << "an empty table still counts";
  EXPECT_TRUE(a.project_detect_result().dependencies().empty());
  a = Ask(Detect("/droid"));
  EXPECT_EQ(a.project_detect_result().type(), "native-android");
  EXPECT_FALSE(a.project_detect_result().has_dependencies());
  // An empty path is the root itself.
  a = Ask(Detect(""));
  ASSERT_EQ(a.body_case(), v1::CtlResponse::kProjectDetectResult) << a.ShortDebugString();
  EXPECT_EQ(a.project_detect_result().type(), "unknown");

  // The targets: the repository, its listed folder, the scan folder's children.
  a = Ask(Targets("/shop"));
  ASSERT_EQ(a.body_case(), v1::CtlResponse::kProjectTargetsResult) << a.ShortDebugString();
  const auto& t = a.project_targets_result();
  EXPECT_EQ(t.config_json(), R"({"targets":[{"dir":"apps/web/"}]})");
  ASSERT_EQ(t.dirs_size(), 2);
  EXPECT_EQ(t.dirs(0).dir(), "");
  EXPECT_EQ(t.dirs(0).config_json(), t.config_json());
  EXPECT_EQ(t.dirs(1).dir(), "apps/web");
  EXPECT_TRUE(t.dirs(1).has_index_html());
  EXPECT_EQ(t.dirs(1).info().type(), "unknown");
  EXPECT_EQ(std::vector<std::string>(t.scan_dirs().begin(), t.scan_dirs().end()), std::vector<std::string>{"apps"});
  EXPECT_EQ(t.single().type(), "expo");
  EXPECT_EQ(t.single().app_dir(), "mobile");

  // Store identifiers of the kind the request names.
  a = Ask(AppIDs("/shop/mobile", "expo"));
  ASSERT_EQ(a.body_case(), v1::CtlResponse::kAppIdsDetectResult) << a.ShortDebugString();
  EXPECT_EQ(a.app_ids_detect_result().ios_bundle_id(), "com.shop.app");
  EXPECT_EQ(a.app_ids_detect_result().android_package(), "com.shop");
  a = Ask(AppIDs("/rn", "react-native"));
  EXPECT_EQ(a.app_ids_detect_result().ios_bundle_id(), "com.acme.rn");
  EXPECT_EQ(a.app_ids_detect_result().android_package(), "com.acme.rn.droid");
  a = Ask(AppIDs("/droid", "native-ios"));
  ASSERT_EQ(a.body_case(), v1::CtlResponse::kAppIdsDetectResult) << a.ShortDebugString();
  EXPECT_EQ(a.app_ids_detect_result().ios_bundle_id(), "");

  // Native modules, their web sides and the imports of the app's sources.
  a = Ask(Modules("/shop/mobile", {"cam", "maps", "../x", "cam"}, true, true));
  ASSERT_EQ(a.body_case(), v1::CtlResponse::kNativeModulesScanResult) << a.ShortDebugString();
  const auto& m = a.native_modules_scan_result();
  ASSERT_EQ(m.modules_size(), 4);
  EXPECT_TRUE(m.modules(0).native() && !m.modules(0).web_impl());
  EXPECT_TRUE(m.modules(1).native() && m.modules(1).web_impl());
  EXPECT_EQ(m.modules(2).name(), "../x");
  EXPECT_FALSE(m.modules(2).native());
  EXPECT_TRUE(m.imports_scanned());
  EXPECT_EQ(std::vector<std::string>(m.imported().begin(), m.imported().end()),
            (std::vector<std::string>{"cam", "cam"}));

  // The dev command: the Expo web build names the native module without a
  // web side unless the host provides it; a plain website is served as files.
  a = Ask(DevCommand("/shop/mobile"));
  ASSERT_EQ(a.body_case(), v1::CtlResponse::kDevCommandDetectResult) << a.ShortDebugString();
  EXPECT_EQ(a.dev_command_detect_result().command(), "npx expo start --web");
  EXPECT_TRUE(a.dev_command_detect_result().is_web_preview());
  EXPECT_EQ(std::vector<std::string>(a.dev_command_detect_result().web_unavailable().begin(),
                                     a.dev_command_detect_result().web_unavailable().end()),
            std::vector<std::string>{"cam"});
  a = Ask(DevCommand("/shop/mobile", {"cam", "cam"}));
  EXPECT_TRUE(a.dev_command_detect_result().web_unavailable().empty()) << a.ShortDebugString();
  a = Ask(DevCommand("/shop/apps/web"));
  EXPECT_EQ(a.dev_command_detect_result().command(), "python3 -m http.server 8000");
  EXPECT_FALSE(a.dev_command_detect_result().is_web_preview());
  a = Ask(DevCommand("/droid"));
  ASSERT_EQ(a.body_case(), v1::CtlResponse::kDevCommandDetectResult) << a.ShortDebugString();
  EXPECT_EQ(a.dev_command_detect_result().command(), "");

  // The project-folder rule, for every kind.
  for (const R& req : {Detect("notes.txt"), Targets("/nope"), AppIDs("/notes.txt", "expo"),
                       Modules("/nope", {"cam"}, true, false), DevCommand("notes.txt")}) {
    SCOPED_TRACE(req.ShortDebugString());
    std::string path = req.project_detect().path() + req.project_targets().path() + req.app_ids_detect().path() +
                       req.native_modules_scan().path() + req.dev_command_detect().path();
    ExpectError(Ask(req), 1, "not a folder: " + path);
  }
  // A path above the root is cleaned into it; a link out of it escapes; one
  // the files service refuses gets its code.
  ExpectError(Ask(Detect("../outside")), 1, "not a folder: ../outside");
  for (const R& req : {Detect("/out"), Modules("out/", {"cam"}, true, false), DevCommand("/out")}) {
    SCOPED_TRACE(req.ShortDebugString());
    ExpectError(Ask(req), 2, "files: path escapes root");
  }
  a = Ask(Targets("/a\nb"));
  ASSERT_EQ(a.body_case(), v1::CtlResponse::kError) << a.ShortDebugString();
  EXPECT_EQ(a.error().code(), 3) << a.error().message();
}

TEST_F(ProjectDetectE2E, PlantedFilesAreNeverReadAndNothingWaitsForThem) {
  const std::string expo = R"({"dependencies":{"expo":"51","secret-dep":"1"}})";
  Lay("fifo/");
  for (const char* f : {"package.json", "app.json", "quenlor.json"})
    ASSERT_EQ(::mkfifo(projects_.Join(std::string("fifo/") + f).c_str(), 0600), 0);
  Lay("zero/");
  for (const char* f : {"package.json", "app.json", "quenlor.json"})
    std::filesystem::create_symlink("/dev/zero", projects_.Join(std::string("zero/") + f));
  // Over the size limit: 5 MiB of a package that would otherwise be read as Expo.
  Lay("big/package.json", R"({"dependencies":{"expo":"51"},"pad":")" + std::string(5u << 20, ' ') + R"("})");
  // Links out of the files root, to files of the agent's own folder.
  const std::string secret = dir_.Write("secret.json", R"({"targets":[{"dir":"web"}],"token":"s3cret"})");
  const std::string secretPackage = dir_.Write("secret-package.json", expo);
  Lay("leak/");
  std::filesystem::create_symlink(secret, projects_.Join("leak/quenlor.json"));
  std::filesystem::create_symlink(secretPackage, projects_.Join("leak/package.json"));
  Start();

  // The FIFOs: every project request is answered, and a ping sent behind them.
  for (const char* path : {"/fifo", "/zero"}) {
    SCOPED_TRACE(path);
    auto answers = client_->CallAll(
        {Detect(path, true), Targets(path), AppIDs(path, "expo"), DevCommand(path), HostingDetect(path), Ping()});
    for (size_t i = 0; i < answers.size(); i++) ASSERT_TRUE(answers[i]) << "request " << i << " never answered";
    EXPECT_EQ(answers[0]->project_detect_result().type(), "unknown") << answers[0]->ShortDebugString();
    EXPECT_EQ(answers[1]->project_targets_result().config_json(), "") << answers[1]->ShortDebugString();
    EXPECT_EQ(answers[1]->project_targets_result().single().type(), "unknown");
    EXPECT_EQ(answers[2]->app_ids_detect_result().ios_bundle_id(), "");
    EXPECT_EQ(answers[3]->dev_command_detect_result().command(), "");
    EXPECT_EQ(answers[4]->body_case(), v1::CtlResponse::kHostingDetectResult) << answers[4]->ShortDebugString();
    EXPECT_EQ(answers[5]->body_case(), v1::CtlResponse::kOk) << answers[5]->ShortDebugString();
  }

  // Too large to read: no package, so no Expo app.
  auto a = Ask(Detect("/big"));
  EXPECT_EQ(a.project_detect_result().type(), "unknown") << a.ShortDebugString();
  EXPECT_FALSE(a.project_detect_result().has_dependencies());

  // Nothing of what the links lead to comes back.
  a = Ask(Targets("/leak"));
  ASSERT_EQ(a.body_case(), v1::CtlResponse::kProjectTargetsResult) << a.ShortDebugString();
  EXPECT_EQ(a.project_targets_result().config_json(), "");
  ASSERT_EQ(a.project_targets_result().dirs_size(), 1) << a.ShortDebugString();
  EXPECT_EQ(a.project_targets_result().dirs(0).config_json(), "");
  EXPECT_FALSE(a.project_targets_result().dirs(0).info().has_dependencies());
  a = Ask(Detect("/leak"));
  EXPECT_EQ(a.project_detect_result().type(), "unknown") << a.ShortDebugString();
  EXPECT_EQ(a.ShortDebugString().find("secret"), std::string::npos) << a.ShortDebugString();
  a = Ask(DevCommand("/leak"));
  EXPECT_EQ(a.dev_command_detect_result().command(), "") << a.ShortDebugString();
}

TEST_F(ProjectDetectE2E, WithTheFilesFeatureOffEveryKindIsRefused) {
  Lay("app/package.json", R"({"dependencies":{"expo":"51"}})");
  Start(false);
  for (const R& req : {Detect("/app", true), Targets("/app"), AppIDs("/app", "expo"),
                       Modules("/app", {"expo"}, true, true), DevCommand("/app")}) {
    SCOPED_TRACE(req.ShortDebugString());
    ExpectError(Ask(req), 5, "files feature is disabled on this agent");
  }
}

}  // namespace
}  // namespace quenlor::cmd
