// The running agent makes offline bundles for local clients: an export of a
// project in the files root is started, followed from a second client until
// its archive is there (named by its path in the root), and the project is
// then known to be fresh until one of its files changes. Paths outside the
// root, files, bad options and unknown jobs are refused with their codes.
#include <gtest/gtest.h>
#include <utime.h>

#include <filesystem>
#include <map>
#include <string>

#include "agent/cmd/quenlor/agent_process_test.h"
#include "agent/cmd/quenlor/frame_client_test.h"
#include "agent/internal/ctl/files_requests_test.h"
#include "pkg/base/file.h"
#include "pkg/base/process.h"
#include "pkg/base/strings.h"
#include "pkg/httpc/httpc.h"
#include "quenlor/v1/control.pb.h"
#include "testsupport/closed_port.h"
#include "testsupport/tempdir.h"

namespace quenlor::cmd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::TempDir;
using testsupport::WaitUntil;

// A stand-in for npx: "expo export" writes an iOS bundle and Expo's
// metadata.json, after waiting for "release" while "hold" exists.
// With "tree" it starts a helper that ignores SIGTERM, notes the helper's
// pid in "helper.pid" and waits for it.
constexpr const char* kFakeNpx = R"(#!/bin/sh
echo "npx $*"
if [ -e tree ]; then
  sh -c 'trap "" TERM; echo $$ > helper.pid.tmp; mv helper.pid.tmp helper.pid; while :; do sleep 1; done' &
  wait
fi
if [ -e hold ]; then while [ ! -e release ]; do sleep 0.02; done; fi
mkdir -p .quenlor-export/_expo/static/js/ios
echo "bundle" > .quenlor-export/_expo/static/js/ios/app.js
echo '{"fileMetadata":{"ios":{"bundle":"_expo/static/js/ios/app.js","assets":[]}}}' > .quenlor-export/metadata.json
)";

v1::CtlRequest Start(const std::string& path, const std::string& type, std::vector<std::string> platforms = {}) {
  v1::CtlRequest r;
  auto* s = r.mutable_offline_export_start();
  s->set_path(path);
  s->set_type(type);
  for (auto& p : platforms) s->add_platforms(p);
  return r;
}
v1::CtlRequest Status(const std::string& id) {
  v1::CtlRequest r;
  r.mutable_offline_export_status()->set_job_id(id);
  return r;
}
v1::CtlRequest StaleCheck(const std::string& path) {
  v1::CtlRequest r;
  r.mutable_offline_stale_check()->set_path(path);
  return r;
}

v1::CtlResponse Ask(FrameClient& c, AgentProcess& agent, const v1::CtlRequest& req) {
  auto a = c.Call(req);
  EXPECT_TRUE(a.has_value()) << agent.err();
  return a.value_or(v1::CtlResponse());
}

TEST(OfflineExportE2E, AnExportIsFollowedToItsArchiveAndTheProjectsFreshnessIsKnown) {
  testsupport::ClosedPort api;
  TempDir dir, root, outside;
  const std::string bin = dir.Write("bin/npx", kFakeNpx);
  fs::permissions(bin, fs::perms::owner_all);
  root.Write("app/package.json", "{\"dependencies\":{\"expo\":\"51.0.0\"}}");
  root.Write("app/hold", "");
  fs::create_symlink(outside.path(), root.Join("escape"));
  const std::string cfg =
      dir.Write("config.toml", "device_id = \"dev-offline\"\ndevice_token = \"tok\"\napi_url = \"" + api.URL() +
                                   "\"\n[files]\nroot = \"" + root.path() + "\"\n");
  AgentProcess agent({"--config", cfg, "run"},
                     {"PATH=" + dir.Join("bin") + ":" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "")});
  ASSERT_TRUE(agent.Saw("msg=\"local client socket listening\"")) << agent.err();
  FrameClient c(dir.path(), "offline test");
  ASSERT_TRUE(c.ready()) << agent.err();

  // Never exported: nothing is known.
  auto a = Ask(c, agent, StaleCheck("/app"));
  ASSERT_EQ(a.body_case(), v1::CtlResponse::kOfflineStaleCheckResult) << a.ShortDebugString();
  EXPECT_FALSE(a.offline_stale_check_result().known());
  EXPECT_FALSE(a.offline_stale_check_result().stale());

  // A start answers at once with the running job; a second start while it
  // runs gets the same job.
  a = Ask(c, agent, Start("/app", "expo", {"ios"}));
  ASSERT_EQ(a.body_case(), v1::CtlResponse::kOfflineExportStatusResult) << a.ShortDebugString();
  const std::string job = a.offline_export_status_result().job_id();
  EXPECT_EQ(job.size(), 16u);
  EXPECT_EQ(a.offline_export_status_result().state(), "running");
  a = Ask(c, agent, Start("app", "react-native"));
  EXPECT_EQ(a.offline_export_status_result().job_id(), job);
  EXPECT_EQ(a.offline_export_status_result().state(), "running");

  // Another client follows the job to its end.
  FrameClient other(dir.path(), "offline follower");
  ASSERT_TRUE(other.ready()) << agent.err();
  root.Write("app/release", "");
  v1::OfflineExportStatusResult done;
  ASSERT_TRUE(WaitUntil(
      [&] {
        auto r = Ask(other, agent, Status(job));
        done = r.offline_export_status_result();
        return r.body_case() == v1::CtlResponse::kOfflineExportStatusResult && done.state() != "running";
      },
      30s))
      << done.ShortDebugString();
  EXPECT_EQ(done.state(), "done") << done.error();
  EXPECT_EQ(done.exit_code(), 0);
  EXPECT_EQ(done.archive_path(), "/app/.quenlor/offline-export.tar");
  EXPECT_EQ(done.archive_size(), fs::file_size(root.Join("app/.quenlor/offline-export.tar")));
  EXPECT_EQ(done.bundle_ios(), "_expo/static/js/ios/app.js");
  EXPECT_EQ(done.bundle_android(), "");
  EXPECT_EQ(done.log_tail(), "npx expo export --no-bytecode --output-dir .quenlor-export --platform ios");

  // Fresh until a project file changes; the export's own files never count.
  const std::string marker = root.Join("app/.quenlor-offline.marker");
  ASSERT_TRUE(fs::exists(marker));
  auto past = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() - 60s);
  for (const char* f : {"app/package.json", "app/hold", "app/release"}) {
    struct utimbuf u{past, past};
    ::utime(root.Join(f).c_str(), &u);
  }
  a = Ask(c, agent, StaleCheck("/app"));
  EXPECT_TRUE(a.offline_stale_check_result().known()) << a.ShortDebugString();
  EXPECT_FALSE(a.offline_stale_check_result().stale());
  struct utimbuf earlier{past + 10, past + 10};
  ::utime(marker.c_str(), &earlier);
  root.Write("app/App.tsx", "export default 1\n");
  a = Ask(c, agent, StaleCheck("/app"));
  EXPECT_TRUE(a.offline_stale_check_result().known());
  EXPECT_TRUE(a.offline_stale_check_result().stale());

  // Refusals.
  struct Refusal {
    v1::CtlRequest req;
    int code;
    std::string message;
  } refusals[] = {
      {Start("/missing", "expo"), 1, "not a folder: /missing"},
      {Start("/app/package.json", "expo"), 1, "not a folder: /app/package.json"},
      {StaleCheck("app\\package.json"), 1, "not a folder: app\\package.json"},
      {Start("/escape", "expo"), 2, "files: path escapes root"},
      {Start("/app", "Expo"), 3, "unsupported project type \"Expo\""},
      {Start("/app", "expo", {"web"}), 3, "unknown platform \"web\""},
      {Status("0123456789abcdef"), 1, "no such build (the desktop app may have restarted)"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.req.ShortDebugString());
    a = Ask(c, agent, r.req);
    ASSERT_EQ(a.body_case(), v1::CtlResponse::kError) << a.ShortDebugString();
    EXPECT_EQ(static_cast<int>(a.error().code()), r.code);
    EXPECT_EQ(a.error().message(), r.message);
  }
  EXPECT_TRUE(fs::is_empty(outside.path()));
  EXPECT_EQ(agent.Stop(), 0) << agent.err();
}

// Whether the process has ended (gone, or a zombie nobody reaped yet).
bool Ended(pid_t pid) {
  auto stat = base::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  auto close = stat->rfind(')');
  return close != std::string::npos && stat->size() > close + 2 && (*stat)[close + 2] == 'Z';
}

TEST(OfflineExportE2E, TheAgentsStopEndsARunningBuildsWholeTree) {
  testsupport::ClosedPort api;
  TempDir dir, root;
  fs::permissions(dir.Write("bin/npx", kFakeNpx), fs::perms::owner_all);
  root.Write("app/package.json", "{}");
  root.Write("app/tree", "");
  const std::string cfg = dir.Write("config.toml", AgentConfig("dev-offline", api.URL(), root.path()));
  AgentProcess agent({"--config", cfg, "run"}, {"PATH=" + dir.Join("bin") + ":" + base::Getenv("PATH")});
  ASSERT_TRUE(agent.Saw("msg=\"local client socket listening\"")) << agent.err();
  FrameClient c(dir.path(), "offline test");
  ASSERT_TRUE(c.ready()) << agent.err();
  auto a = Ask(c, agent, Start("/app", "expo"));
  ASSERT_EQ(a.offline_export_status_result().state(), "running") << a.ShortDebugString();
  const std::string pidFile = root.Join("app/helper.pid");
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(pidFile); }, 30s)) << agent.err();
  const pid_t helper = std::stoi(base::ReadFile(pidFile).value_or("0"));
  ASSERT_GT(helper, 0);
  EXPECT_EQ(agent.Stop(), 0) << agent.err();
  EXPECT_TRUE(WaitUntil([&] { return Ended(helper); })) << "the build's helper " << helper << " outlived the agent";
}

TEST(OfflineExportE2E, WithTheFilesFeatureOffNothingIsExported) {
  testsupport::ClosedPort api;
  TempDir dir, root;
  root.Write("app/package.json", "{}");
  const std::string cfg = dir.Write(
      "config.toml", "device_id = \"dev-offline\"\ndevice_token = \"tok\"\napi_url = \"" + api.URL() +
                         "\"\n[features]\nfiles = false\n[files]\nroot = \"" + root.path() + "\"\n");
  AgentProcess agent({"--config", cfg, "run"});
  ASSERT_TRUE(agent.Saw("msg=\"local client socket listening\"")) << agent.err();
  FrameClient c(dir.path(), "offline test");
  ASSERT_TRUE(c.ready()) << agent.err();
  for (const auto& req : {Start("/app", "expo"), Status("0123456789abcdef"), StaleCheck("/app")}) {
    SCOPED_TRACE(req.ShortDebugString());
    auto a = Ask(c, agent, req);
    ASSERT_EQ(a.body_case(), v1::CtlResponse::kError) << a.ShortDebugString();
    EXPECT_EQ(static_cast<int>(a.error().code()), 5);
    EXPECT_EQ(a.error().message(), "files feature is disabled on this agent");
  }
  EXPECT_FALSE(fs::exists(root.Join("app/.quenlor")));
  EXPECT_EQ(agent.Stop(), 0) << agent.err();
}

// A stand-in for npx with the command lines of the Expo and React Native
// tools: each writes the export folder as the real tool lays it out,
// copying the files from $OFFLINE_FIXTURES so that the test knows every
// byte. React Native's bundler refuses a missing entry file as the real one
// does.
constexpr const char* kToolNpx = R"(#!/bin/sh
set -e
echo "npx $*"
case "$1 $2" in
"expo export")
  [ "$*" = "expo export --no-bytecode --output-dir .quenlor-export --platform all" ] || { echo "unexpected: $*" >&2; exit 2; }
  mkdir -p .quenlor-export
  cp -R "$OFFLINE_FIXTURES/expo/." .quenlor-export/
  echo "Exported: .quenlor-export"
  ;;
"react-native bundle")
  shift 2
  while [ $# -gt 0 ]; do
    case "$1" in
      --platform) platform=$2; shift;; --dev) dev=$2; shift;; --entry-file) entry=$2; shift;;
      --bundle-output) out=$2; shift;; --assets-dest) dest=$2; shift;;
    esac
    shift
  done
  [ -f "$entry" ] || { echo "error Cannot find entry file $entry in any of the roots" >&2; exit 1; }
  [ "$dev" = false ] || { echo "unexpected --dev $dev" >&2; exit 2; }
  cp "$OFFLINE_FIXTURES/rn/$platform/index.bundle" "$out"
  cp -R "$OFFLINE_FIXTURES/rn/$platform/assets/." "$dest/"
  echo "info Done writing bundle output"
  ;;
*) echo "unknown command: $*" >&2; exit 2;;
esac
)";

// A minified Metro bundle of about n bytes.
std::string Bundle(const std::string& platform, size_t n) {
  std::string out = "var __BUNDLE_START_TIME__=this.nativePerformanceNow?nativePerformanceNow():Date.now(),"
                    "__DEV__=false,process=this.process||{};process.env.NODE_ENV=\"production\";\n";
  for (int m = 0; out.size() < n; ++m)
    out += "__d(function(g,r,i,a,m,e,d){\"use strict\";e.platform=\"" + platform + "\";e.id=" + std::to_string(m) +
           ";},\"" + std::to_string(m) + "\",[]);\n";
  return out + "__r(0);\n";
}

// The bytes of a small picture: a PNG signature and header, then every
// byte value (NULs included) so that any text handling on the way shows.
std::string Picture(int seed) {
  std::string out("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
  for (int i = 0; i < 3000; ++i) out += static_cast<char>((i * 7 + seed) & 0xff);
  return out;
}

// The files below dir with their bytes, by their path relative to it.
std::map<std::string, std::string> Files(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) out[fs::relative(e.path(), dir).generic_string()] = *base::ReadFile(e.path().string());
  return out;
}

// A command that runs to its end; its standard error on failure.
std::string RunTool(std::vector<std::string> argv) {
  base::Command cmd;
  cmd.program = argv.front();
  cmd.args.assign(argv.begin() + 1, argv.end());
  auto out = base::RunCapture(cmd, 60s);
  if (!out) return out.error().message();
  return out->status.ok() ? "" : out->status.ToString() + ": " + out->err;
}

// python3's plain file server on a held loopback port, ended with its group
// when the test ends, however it ends.
class FileServer {
 public:
  explicit FileServer(const std::string& dir) {
    base::Command cmd;
    cmd.program = "python3";
    cmd.args = {"-m", "http.server", "--bind", "127.0.0.1", "--directory", dir, std::to_string(port_.Port())};
    auto p = base::Process::Start(cmd);
    EXPECT_TRUE(p) << p.error().message();
    if (p) proc_.emplace(std::move(*p));
  }
  ~FileServer() { Stop(); }
  /// Ends the server; true when it had run until then.
  bool Stop() {
    if (!proc_) return false;
    bool ran = !proc_->TryWait();
    proc_->Terminate(2s);
    proc_.reset();
    return ran;
  }
  std::string URL(const std::string& path) const { return port_.URL() + "/" + path; }
  /// Waits until the server answers.
  bool Ready() {
    return WaitUntil(
        [&] {
          auto r = client_.Do({.url = URL(""), .timeout = 2s});
          return r && r->status == 200;
        },
        30s);
  }
  base::Result<httpc::Response> Get(const std::string& path) const { return client_.Do({.url = URL(path)}); }

 private:
  testsupport::HeldPort port_;
  httpc::Client client_;
  std::optional<base::Process> proc_;
};

// The bytes of a file in the files root, read as a client reads it: inline
// when small, else over the channel the answer names.
std::string Fetch(FrameClient& c, AgentProcess& agent, const std::string& path) {
  auto a = Ask(c, agent, ctl::testing::FilesRead(path));
  EXPECT_EQ(a.body_case(), v1::CtlResponse::kFilesReadStart) << a.ShortDebugString();
  const auto& start = a.files_read_start();
  if (start.channel_label().empty()) return start.inline_content();
  auto got = c.Stream(start.channel_label());
  EXPECT_TRUE(got) << agent.err();
  EXPECT_EQ(got.value_or("").size(), start.size());
  return got.value_or("");
}

v1::OfflineExportStatusResult Finished(FrameClient& c, AgentProcess& agent, const std::string& job) {
  v1::OfflineExportStatusResult st;
  EXPECT_TRUE(WaitUntil(
      [&] {
        auto r = Ask(c, agent, Status(job));
        st = r.offline_export_status_result();
        return r.body_case() == v1::CtlResponse::kOfflineExportStatusResult && st.state() != "running";
      },
      60s))
      << st.ShortDebugString();
  return st;
}

TEST(OfflineExportE2E, ExportedBundlesServeFromAPlainFileServer) {
  testsupport::ClosedPort api;
  TempDir dir, root, work;
  fs::permissions(dir.Write("bin/npx", kToolNpx), fs::perms::owner_all);

  // What the tools write. Expo: hashed bundle names, assets named by their
  // hash, a source map and an asset map that metadata.json does not list
  // (so they stay out), a font that both platforms list.
  const std::string fixtures = dir.Join("fixtures");
  const std::map<std::string, std::string> expo = {
      {"_expo/static/js/ios/index-8f2c1d0e9b7a6f5e4d3c2b1a09876543.js", Bundle("ios", 1536 * 1024)},
      {"_expo/static/js/android/index-0a1b2c3d4e5f60718293a4b5c6d7e8f9.js", Bundle("android", 300 * 1024)},
      {"assets/5b8e0fa1c2d3e4f5a6b7c8d9e0f1a2b3", Picture(1)},
      {"assets/node_modules/@expo/vector-icons/build/vendor/Ionicons.ttf", Picture(2)},
      // Longer than a plain tar header's name field.
      {"assets/node_modules/@react-navigation/stack/node_modules/@react-navigation/elements/lib/module/assets/"
       "back-icon@4x.png",
       Picture(7)},
  };
  const std::string metadata =
      R"({"version":0,"bundler":"metro","fileMetadata":{)"
      R"("ios":{"bundle":"_expo/static/js/ios/index-8f2c1d0e9b7a6f5e4d3c2b1a09876543.js","assets":[)"
      R"({"path":"assets/5b8e0fa1c2d3e4f5a6b7c8d9e0f1a2b3","ext":"png"},)"
      R"({"path":"assets/node_modules/@expo/vector-icons/build/vendor/Ionicons.ttf","ext":"ttf"},)"
      R"({"path":"assets/node_modules/@react-navigation/stack/node_modules/@react-navigation/elements/lib/module/)"
      R"(assets/back-icon@4x.png","ext":"png"}]},)"
      R"("android":{"bundle":"_expo/static/js/android/index-0a1b2c3d4e5f60718293a4b5c6d7e8f9.js","assets":[)"
      R"({"path":"assets/node_modules/@expo/vector-icons/build/vendor/Ionicons.ttf","ext":"ttf"}]}}})";
  for (const auto& [name, bytes] : expo) dir.Write("fixtures/expo/" + name, bytes);
  dir.Write("fixtures/expo/metadata.json", metadata);
  dir.Write("fixtures/expo/assetmap.json", "{}");
  dir.Write("fixtures/expo/_expo/static/js/ios/index-8f2c1d0e9b7a6f5e4d3c2b1a09876543.js.map", "{\"version\":3}");
  // React Native: one bundle per platform, images where each platform's
  // bundler puts them.
  const std::map<std::string, std::string> rn = {
      {"ios/index.bundle", Bundle("ios", 200 * 1024)},
      {"ios/assets/src/img/logo.png", Picture(3)},
      {"ios/assets/src/img/logo@2x.png", Picture(4)},
      {"android/index.bundle", Bundle("android", 200 * 1024)},
      {"android/drawable-mdpi/src_img_logo.png", Picture(5)},
      {"android/drawable-xhdpi/src_img_logo.png", Picture(6)},
  };
  for (const auto& [name, bytes] : rn) {
    const auto slash = name.find('/');
    const std::string platform = name.substr(0, slash), rest = name.substr(slash + 1);
    dir.Write("fixtures/rn/" + platform + "/" + (rest == "index.bundle" ? rest : "assets/" + rest), bytes);
  }

  root.Write("shop/package.json", R"({"name":"shop","main":"expo-router/entry","dependencies":{"expo":"~51.0.0"}})");
  root.Write("shop/app/index.tsx", "export default function Home() { return null; }\n");
  root.Write("notes/package.json", R"({"name":"notes","dependencies":{"react-native":"0.74.1"}})");
  root.Write("notes/index.js", "import {AppRegistry} from 'react-native';\n");
  const std::string cfg = dir.Write("config.toml", AgentConfig("dev-offline", api.URL(), root.path()));
  AgentProcess agent({"--config", cfg, "run"}, {"PATH=" + dir.Join("bin") + ":" + base::Getenv("PATH"),
                                                "OFFLINE_FIXTURES=" + fixtures});
  ASSERT_TRUE(agent.Saw("msg=\"local client socket listening\"")) << agent.err();
  FrameClient c(dir.path(), "offline test");
  ASSERT_TRUE(c.ready()) << agent.err();

  struct Case {
    std::string project, type;
    std::vector<std::string> platforms;
    std::string bundleIOS, bundleAndroid;
    std::map<std::string, std::string> files;  // the unpacked archive
  } cases[] = {
      {"shop", "expo", {}, "_expo/static/js/ios/index-8f2c1d0e9b7a6f5e4d3c2b1a09876543.js",
       "_expo/static/js/android/index-0a1b2c3d4e5f60718293a4b5c6d7e8f9.js", expo},
      {"notes", "react-native", {"android", "ios", "android"}, "ios/index.bundle", "android/index.bundle", rn},
  };
  cases[0].files["metadata.json"] = metadata;
  fs::create_directories(work.Join("site"));
  v1::CtlResponse a;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.type);
    a = Ask(c, agent, Start("/" + k.project, k.type, k.platforms));
    ASSERT_EQ(a.body_case(), v1::CtlResponse::kOfflineExportStatusResult) << a.ShortDebugString();
    auto st = Finished(c, agent, a.offline_export_status_result().job_id());
    ASSERT_EQ(st.state(), "done") << st.error();
    EXPECT_EQ(st.bundle_ios(), k.bundleIOS);
    EXPECT_EQ(st.bundle_android(), k.bundleAndroid);
    EXPECT_EQ(st.archive_path(), "/" + k.project + "/.quenlor/offline-export.tar");

    // The archive as a client fetches it, unpacked by tar itself: exactly
    // the files the export listed, byte for byte.
    const std::string archive = Fetch(c, agent, st.archive_path());
    EXPECT_EQ(archive.size(), st.archive_size());
    const std::string tarPath = work.Write(k.project + ".tar", archive);
    const std::string site = work.Join("site/" + k.project);
    fs::create_directories(site);
    ASSERT_EQ(RunTool({"tar", "-xf", tarPath, "-C", site}), "");
    auto unpacked = Files(site);
    std::vector<std::string> names, want;
    for (const auto& [n, _] : unpacked) names.push_back(n);
    for (const auto& [n, _] : k.files) want.push_back(n);
    EXPECT_EQ(names, want);
    for (const auto& [n, bytes] : k.files) EXPECT_TRUE(unpacked[n] == bytes) << n << " differs";
  }

  // Served as they were unpacked, the bundles and the assets come back as
  // the tools wrote them.
  FileServer server(work.Join("site"));
  ASSERT_TRUE(server.Ready()) << "python3 -m http.server did not answer";
  const std::string served[] = {
      "shop/_expo/static/js/ios/index-8f2c1d0e9b7a6f5e4d3c2b1a09876543.js",
      "shop/_expo/static/js/android/index-0a1b2c3d4e5f60718293a4b5c6d7e8f9.js",
      "shop/assets/5b8e0fa1c2d3e4f5a6b7c8d9e0f1a2b3",
      "shop/metadata.json",
      "shop/assets/node_modules/@react-navigation/stack/node_modules/@react-navigation/elements/lib/module/assets/"
      "back-icon@4x.png",
      "notes/ios/index.bundle",
      "notes/android/index.bundle",
      "notes/ios/assets/src/img/logo@2x.png",
      "notes/android/drawable-xhdpi/src_img_logo.png",
  };
  for (const auto& path : served) {
    SCOPED_TRACE(path);
    const bool isExpo = path.starts_with("shop/");
    const std::string name = path.substr(path.find('/') + 1);
    const std::string& want = isExpo ? cases[0].files.at(name) : cases[1].files.at(name);
    auto r = server.Get(path);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body.size(), want.size());
    EXPECT_TRUE(r->body == want) << "the served bytes differ";
  }
  // What the metadata does not list was never packed.
  auto r = server.Get("shop/assetmap.json");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 404);
  EXPECT_TRUE(server.Stop()) << "the server ended before the test was done with it";

  // A build the tool refuses: its exit code and its last lines come back.
  a = Ask(c, agent, [] {
    v1::CtlRequest req = Start("/notes", "react-native", {"ios"});
    req.mutable_offline_export_start()->set_entry_file("src/main.tsx");
    return req;
  }());
  ASSERT_EQ(a.body_case(), v1::CtlResponse::kOfflineExportStatusResult) << a.ShortDebugString();
  auto failed = Finished(c, agent, a.offline_export_status_result().job_id());
  EXPECT_EQ(failed.state(), "failed");
  EXPECT_EQ(failed.exit_code(), 1);
  const std::string tail =
      "npx react-native bundle --platform ios --dev false --entry-file src/main.tsx --bundle-output "
      ".quenlor-export/ios/index.bundle --assets-dest .quenlor-export/ios\n"
      "error Cannot find entry file src/main.tsx in any of the roots";
  EXPECT_EQ(failed.log_tail(), tail);
  EXPECT_EQ(failed.error(), "Build failed (exit 1).\n\n" + tail);
  EXPECT_EQ(failed.archive_path(), "");
  // The failed export removed the earlier archive first.
  EXPECT_FALSE(fs::exists(root.Join("notes/.quenlor/offline-export.tar")));
  EXPECT_EQ(agent.Stop(), 0) << agent.err();
}

}  // namespace
}  // namespace quenlor::cmd
