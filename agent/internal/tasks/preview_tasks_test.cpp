#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "agent/internal/tasks/preview_fakes_test.h"
#include "agent/internal/tasks/preview_tasks.h"
#include "pkg/base/file.h"
#include "pkg/base/strings.h"
#include "testsupport/tempdir.h"

namespace quenlor::tasks {
namespace {

using testing::CommandError;
using testing::Env;
using testing::Fakes;
using testing::kHostile;
using testing::Slurp;
using testsupport::TempDir;

TEST(PreviewTasks, Refusals) {
  const Tasks plain;
  TempDir t;
  const std::string expo = t.Join("expo"), dev = t.Join("dev"), other = t.Join("other"), nosdk = t.Join("nosdk"),
                    empty = t.Join("empty");
  t.Write("expo/package.json", R"({"dependencies":{"expo":"~52.0.0"}})");
  t.Write("dev/package.json", R"({"dependencies":{"expo":"~52.0.0","expo-dev-client":"~5.0.0"}})");
  t.Write("other/package.json", R"({"dependencies":{"react":"18"}})");
  t.Write("nosdk/package.json", R"({"dependencies":{"expo":"latest"}})");
  base::MkdirAll(empty);
  struct Case {
    std::string task, opts, dir, want;
  } cases[] = {
      {"preview-native-server", R"({"port":1023})", expo,
       "preview-native-server: pick a port between 1024 and 65535 (got 1023)"},
      {"preview-native-server", R"({"port":65536})", expo,
       "preview-native-server: pick a port between 1024 and 65535 (got 65536)"},
      {"preview-native-server", R"({})", expo, "preview-native-server: pick a port between 1024 and 65535 (got 0)"},
      {"preview-native-server", R"({"port":"8081"})", expo, "preview-native-server: bad options: "},
      {"preview-native-server", R"({"port":8081,"platform":7})", expo, "preview-native-server: bad options: "},
      {"preview-native-server", R"({"port":8081.5})", expo, "preview-native-server: bad options: "},
      {"preview-native-server", R"([8081])", expo, "preview-native-server: bad options: "},
      {"preview-native-server", R"({"port":8081,"platform":"web"})", expo,
       "preview-native-server: platform must be ios or android"},
      {"preview-native-server", R"({"port":8081,"platform":"ios","device":"  "})", expo,
       "preview-native-server: which simulator? (no device sent)"},
      {"preview-native-server", R"({"port":8081,"platform":"android"})", dev,
       "preview-native-server: which device? (no device sent)"},
      {"preview-native-server", R"({"port":8081})", empty, "This folder has no package.json."},
      {"preview-expo-go-open", R"({"port":8081})", expo, "preview-expo-go-open: platform must be ios or android"},
      {"preview-expo-go-open", R"({"port":8081,"platform":""})", expo,
       "preview-expo-go-open: platform must be ios or android"},
      {"preview-expo-go-open", R"({"port":8081,"platform":"ios"})", expo,
       "preview-expo-go-open: which simulator? (no device sent)"},
      {"preview-expo-go-open", R"({"port":80,"platform":"android"})", expo,
       "preview-expo-go-open: pick a port between 1024 and 65535 (got 80)"},
      {"preview-expo-go-open", R"({"port":8081,"platform":"android"})", "", "open a project first"},
      {"preview-expo-go-open", R"({"port":8081,"platform":"android"})", other,
       "this isn't an Expo project, so Expo Go can't open it"},
      {"preview-expo-go-open", R"({"port":8081,"platform":"android"})", empty,
       "this isn't an Expo project, so Expo Go can't open it"},
      {"preview-expo-go-open", R"({"port":8081,"platform":"android"})", nosdk,
       "couldn\u2019t tell which Expo SDK this project uses"},
      {"preview-web-server", R"({"port":1023})", expo, "preview-web-server: pick a port between 1024 and 65535 (got 1023)"},
      {"preview-web-server", R"({"port":true})", expo, "preview-web-server: bad options: "},
      {"preview-web-server", R"({"port":19006})", empty, "This folder has no package.json."},
      {"preview-native-probe", "", "", "open a project first"},
      {"preview-nonesuch", "", expo,
       "this computer doesn't know the task \"preview-nonesuch\" \u2014 update the Quenlor desktop app"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.task + " " + c.opts + " in " + c.dir);
    const std::string got = CommandError(plain, c.task, c.opts, c.dir);
    if (base::HasSuffix(c.want, ": ")) {
      EXPECT_TRUE(base::HasPrefix(got, c.want)) << got;
    } else {
      EXPECT_EQ(got, c.want);
    }
  }
}

TEST(PreviewTasks, PreviewKindFromPackageJSON) {
  struct Case {
    std::string pkg, installed, want;
  } cases[] = {
      {R"({"dependencies":{"expo":"~52.0.7"}})", "", R"({"kind":"expo-go","sdk":52})"},
      {R"({"dependencies":{"expo":"~52.0.7"}})", R"({"version":" 53.0.4 "})", R"({"kind":"expo-go","sdk":53})"},
      {R"({"dependencies":{"expo":"~52.0.7"}})", R"({"version":""})", R"({"kind":"expo-go","sdk":52})"},
      {R"({"dependencies":{"expo":"^51"}})", "{not json", R"({"kind":"expo-go","sdk":51})"},
      {R"({"dependencies":{"expo":true}})", "", R"({"kind":"other"})"},
      {R"({"dependencies":{"expo":""},"devDependencies":{"expo":"52"}})", "", R"({"kind":"other"})"},
      {R"({"devDependencies":{"expo":"52.0.0"}})", "", R"({"kind":"expo-go","sdk":52})"},
      {R"({"dependencies":{"expo":"latest"}})", "", R"({"kind":"expo-go"})"},
      {R"({"dependencies":{"expo":"0.1"}})", "", R"({"kind":"expo-go"})"},
      {R"({"dependencies":{"expo":"52","expo-dev-client":"~5.0.0"}})", "", R"({"kind":"dev-build","sdk":52})"},
      {R"({"dependencies":{"expo":"52","expo-dev-client":7},"devDependencies":{"expo-dev-client":"5"}})", "",
       R"({"kind":"expo-go","sdk":52})"},
      {R"({"devDependencies":{"expo":"52","expo-dev-client":"5"}})", "", R"({"kind":"dev-build","sdk":52})"},
      {R"({"dependencies":{"react-native":"0.76"}})", "", R"({"kind":"other"})"},
      {R"(["expo"])", "", R"({"kind":"other"})"},
      {"{broken", "", R"({"kind":"other"})"},
      {"", "", R"({"kind":"other"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pkg + " / " + c.installed);
    TempDir t;
    if (!c.pkg.empty()) t.Write("package.json", c.pkg);
    if (!c.installed.empty()) t.Write("node_modules/expo/package.json", c.installed);
    EXPECT_EQ(projectApp(t.path()).JSON(), c.want);
  }
}

TEST(PreviewTasks, ProbePrintsTheKindInAHostileFolder) {
  Fakes f;
  TempDir t;
  const std::string dir = t.Join(kHostile);
  t.Write(kHostile + "/package.json", R"({"dependencies":{"expo":"~52.0.0","expo-dev-client":"5"}})");
  for (bool terminal : {false, true}) {
    auto run = f.Task("preview-native-probe", "", dir, {}, terminal);
    EXPECT_EQ(run.code, 0) << run.out << run.err;
    EXPECT_TRUE(base::HasPrefix(run.out, "{\"kind\":\"dev-build\",\"sdk\":52}\n")) << run.out;
  }
  EXPECT_FALSE(base::FileExists(t.Join("pwned")));
  EXPECT_FALSE(base::FileExists(dir + "/pwned"));

  TempDir bare;
  auto run = f.Task("preview-native-probe", "", bare.path());
  EXPECT_EQ(run.code, 0);
  EXPECT_EQ(run.out, "{\"kind\":\"other\"}\n");
}

TEST(PreviewTasks, CompatRunsTheVerifyToolFoundByTheLocator) {
  TempDir t;
  const std::string script = t.Write("quenlor verify/verify.mjs", "// tool");
  const std::string missing = std::string(kScriptMissingText);
  auto locating = [](VerifyLocator locate) {
    Settings s;
    s.Verify = std::move(locate);
    return std::make_shared<const Tasks>(std::move(s));
  };
  const VerifyLocator notFound[] = {
      nullptr,
      [] { return std::string(); },
      [&] { return t.Join("quenlor verify"); },  // a folder
      [&] { return t.Join("nope.mjs"); },
  };
  for (const auto& locate : notFound) {
    EXPECT_EQ(CommandError(*locating(locate), "preview-compat", "", t.path()), missing);
  }
  const auto found = locating([&] { return script; });

  auto cmd = found->Command({"@quenlor-task", "preview-compat"}, t.path(), false);
  ASSERT_TRUE(cmd) << cmd.error().message();
  EXPECT_EQ(cmd->Program, "node");
  EXPECT_EQ(cmd->Args, (std::vector<std::string>{script, ".", "--targets=run-app", "--depth=static", "--fix=none"}));

  // In a terminal the tool runs under sh with its path as one word.
  Fakes f;
  f.tasks = found;
  f.Add("node");
  auto run = f.Task("preview-compat", "", t.path(), {}, true);
  EXPECT_NE(run.out.find("__QUENLOR_DONE_0__"), std::string::npos) << run.out;
  ASSERT_EQ(run.Of("node").size(), 1u);
  EXPECT_EQ(run.Of("node")[0].args,
            (std::vector<std::string>{script, ".", "--targets=run-app", "--depth=static", "--fix=none"}));
  EXPECT_EQ(run.Of("node")[0].pwd, t.path());
}

TEST(PreviewTasks, NativeServerInstallsAndServes) {
  Fakes f;
  f.Add("npx");
  for (const char* pm : {"npm", "pnpm", "yarn", "bun"}) f.Add(pm, "mkdir -p node_modules");
  struct Case {
    std::string pkg, lock, opts;
    bool installed;
    std::string wantInstaller;
    std::vector<std::string> wantServe;
  } cases[] = {
      {R"({"dependencies":{"expo":"52","expo-dev-client":"5"}})", "", R"({"port":8081})", false, "npm",
       {"expo", "start", "--port", "8081"}},
      {R"({"dependencies":{"expo":"52"}})", "yarn.lock", R"({"port":8082,"platform":"android"})", false, "yarn",
       {"expo", "start", "--port", "8082"}},
      {R"({"dependencies":{"expo":"52"}})", "pnpm-lock.yaml", R"({"port":8083})", true, "",
       {"expo", "start", "--port", "8083"}},
      {R"({"dependencies":{"expo":"52","expo-dev-client":"5"}})", "bun.lock",
       R"({"port":8084,"platform":"android","device":")" + std::string("a 'b' $(touch pwned) \\\"c\\\"\\nd") + "\"}",
       false, "bun", {"expo", "run:android", "--device", "a 'b' $(touch pwned) \"c\"\nd", "--port", "8084"}},
      {R"({"dependencies":{"expo":"52","expo-dev-client":"5"}})", "", R"({"port":8085,"platform":"ios","device":"SIM-1"})",
       true, "", {"expo", "run:ios", "--device", "SIM-1", "--port", "8085"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.opts);
    TempDir t;
    const std::string dir = t.Join(kHostile);
    t.Write(kHostile + "/package.json", c.pkg);
    if (!c.lock.empty()) t.Write(kHostile + "/" + c.lock, "");
    t.Write(kHostile + "/bun.lockb.not", "");
    if (c.installed) base::MkdirAll(dir + "/node_modules");
    auto run = f.Task("preview-native-server", c.opts, dir, {{"CI", "1"}});
    EXPECT_EQ(run.code, 0) << run.out << run.err;
    std::vector<std::string> installers;
    for (const auto& call : run.calls) {
      if (call.tool == "npx") continue;
      std::string line = call.tool;
      for (const auto& a : call.args) line += " " + a;
      installers.push_back(line);
    }
    if (c.wantInstaller.empty()) {
      EXPECT_TRUE(installers.empty()) << base::ListText(installers);
    } else {
      EXPECT_EQ(installers, std::vector<std::string>{c.wantInstaller + " install"});
    }
    ASSERT_EQ(run.Of("npx").size(), 1u);
    const auto serve = run.Of("npx")[0];
    EXPECT_EQ(serve.args, c.wantServe);
    EXPECT_EQ(serve.pwd, dir);
    EXPECT_EQ(serve.env, (Env{{"BROWSER", "none"}, {"EXPO_NO_TELEMETRY", "1"}, {"QUENLOR_FRAME_PREVIEW", "1"}}));
    EXPECT_FALSE(base::FileExists(dir + "/pwned"));
  }
}

// A loopback HTTP server on one port of 8090..8109 that answers every
// request with an Expo manifest naming `root`, and keeps the requests.
class ManifestServer {
 public:
  explicit ManifestServer(std::string body) : body_(std::move(body)) {
    for (int p = 8090; p <= 8109 && fd_ < 0; ++p) {
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(p));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 16) == 0) {
        fd_ = fd;
        port_ = p;
      } else {
        ::close(fd);
      }
    }
    if (fd_ >= 0) thread_ = std::thread([this] { Serve(); });
  }
  ~ManifestServer() {
    if (fd_ < 0) return;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  std::string requests() {
    std::lock_guard l(mu_);
    return requests_;
  }

 private:
  void Serve() {
    for (;;) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string req;
      char buf[4096];
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      {
        std::lock_guard l(mu_);
        requests_ += req;
      }
      const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                                 std::to_string(body_.size()) + "\r\nConnection: close\r\n\r\n" + body_;
      (void)!::write(c, answer.data(), answer.size());
      ::close(c);
    }
  }

  std::string body_;
  int fd_ = -1, port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::string requests_;
};

std::string JSONText(const std::string& s) { return nlohmann::json(s).dump(); }

TEST(PreviewTasks, FindServerMatchesTheManifestOfThisFolder) {
  Fakes f;
  TempDir t;
  // A folder reached through a link: the manifest names the physical path.
  const std::string real = t.Join("real \"dir\" $(x) \\ it's");
  base::MkdirAll(real);
  std::filesystem::create_directory_symlink(real, t.Join("link"));
  ManifestServer server(R"({"name":"app","extra":{"expoClient":{}},"projectRoot": )" + JSONText(real) +
                        R"(,"bundleUrl":"http://x"})");
  if (server.port() == 0) GTEST_SKIP() << "every port of 8090..8109 is busy";

  auto run = f.Task("preview-native-find-server", "", t.Join("link"), {}, false);
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.out, "QUENLOR_METRO:" + std::to_string(server.port()) + "\n");
  const std::string req = base::ToLower(server.requests());
  EXPECT_NE(req.find("get / http/1.1"), std::string::npos) << req;
  EXPECT_NE(req.find("expo-platform: ios\r\n"), std::string::npos) << req;
  EXPECT_NE(req.find("accept: application/expo+json,application/json\r\n"), std::string::npos) << req;

  // Another folder's server is not this project's: nothing printed.
  TempDir other;
  run = f.Task("preview-native-find-server", "", other.path(), {}, false);
  EXPECT_EQ(run.code, 0);
  EXPECT_EQ(run.out, "");
  // A folder whose path the manifest's begins with is not a match either.
  const std::string prefix = real.substr(0, real.size() - 2);
  base::MkdirAll(prefix);
  run = f.Task("preview-native-find-server", "", prefix, {}, false);
  EXPECT_EQ(run.out, "");
}

// The Expo Go fakes: simctl answers from FAKE_ variables, curl serves the
// versions list and the archives from files, adb reports a version.
void ExpoGoFakes(const Fakes& f) {
  f.Add("xcrun", R"SH(case "$1 $2" in
  "simctl get_app_container") [ -n "$FAKE_GO_APP" ] || exit 2; echo "$FAKE_GO_APP" ;;
esac)SH");
  f.Add("plutil", R"SH(cat "$4" 2>/dev/null)SH");
  f.Add("curl", R"SH(out=; url=; while [ $# -gt 0 ]; do case "$1" in -o) out=$2; shift ;; -*) ;; *) url=$1 ;; esac; shift; done
case "$url" in
  */v2/versions/latest) cat "$FAKE_VERSIONS" ;;
  *) [ -f "$FAKE_ARCHIVE" ] || exit 22; [ -n "$out" ] || exit 9; cp "$FAKE_ARCHIVE" "$out"
     ls "$(dirname "$out")" > "$FAKE_BIN/seen-while-downloading" ;;
esac)SH");
  f.Add("adb", R"SH(case "$*" in
  *"dumpsys package host.exp.exponent"*) [ -n "$FAKE_GO_VERSION" ] && printf '    versionCode=1\n    versionName=%s\n' "$FAKE_GO_VERSION" ;;
esac
exit 0)SH");
}

const char* kVersions =
    R"({"data":{"sdkVersions":{"52.0.0":{"iosClientVersion":"52.0.9","iosClientUrl":"https://dl.example/ios-52.tar.gz",
    "androidClientVersion":"52.0.8","androidClientUrl":"https://dl.example/android-52.apk"},
    "51.0.0":{"iosClientVersion":"51.0.1"}}}})";

TEST(PreviewTasks, ExpoGoOpenOnASimulator) {
  Fakes f;
  ExpoGoFakes(f);
  TempDir t;
  const std::string dir = t.Join(kHostile);
  t.Write(kHostile + "/package.json", R"({"dependencies":{"expo":"~52.0.0"}})");
  const std::string versions = t.Write("versions.json", kVersions);
  // The archive: an app folder's contents, as Expo ships it.
  t.Write("archive/Info.plist", "52.0.9");
  t.Write("archive/Exponent", "binary");
  ASSERT_EQ(std::system(("tar -czf " + t.Join("go.tar.gz") + " -C " + t.Join("archive") + " .").c_str()), 0);
  const std::string udid = "SIM 'x' $(touch pwned)";
  const std::string opts = R"J({"port":8099,"platform":"ios","device":"SIM 'x' $(touch pwned)"})J";
  const std::string cache = f.home() + "/.expo/ios-simulator-app-cache";
  std::map<std::string, std::string> vars = {{"FAKE_VERSIONS", versions}, {"FAKE_ARCHIVE", t.Join("go.tar.gz")}};

  // Installed and of this SDK: opened at once.
  const std::string installed = t.Write("installed.app/Info.plist", "52.0.1");
  vars["FAKE_GO_APP"] = t.Join("installed.app");
  auto run = f.Task("preview-expo-go-open", opts, dir, vars);
  EXPECT_EQ(run.code, 0) << run.out;
  EXPECT_EQ(run.out, "QUENLOR_OPEN:ok\n");
  ASSERT_EQ(run.Of("xcrun").size(), 2u);
  EXPECT_EQ(run.Of("xcrun")[1].args, (std::vector<std::string>{"simctl", "openurl", udid, "exp://127.0.0.1:8099"}));
  EXPECT_TRUE(run.Of("curl").empty());

  // Another SDK's Expo Go: downloaded, unpacked beside its final name, installed.
  base::WriteFileAtomic(installed, "51.0.1");
  run = f.Task("preview-expo-go-open", opts, dir, vars);
  EXPECT_EQ(run.code, 0) << run.out;
  EXPECT_EQ(run.out, "Installing Expo Go for SDK 52\u2026\nQUENLOR_OPEN:ok\n");
  const std::string app = cache + "/Expo-Go-52.0.9.tar.app";
  EXPECT_EQ(Slurp(app + "/Exponent"), "binary");
  EXPECT_FALSE(base::FileExists(app + ".part"));
  EXPECT_EQ(Slurp(f.bin() + "/seen-while-downloading"), "Expo-Go-52.0.9.tar.app.part.tar.gz\n");
  auto xc = run.Of("xcrun");
  ASSERT_EQ(xc.size(), 3u);
  EXPECT_EQ(xc[1].args, (std::vector<std::string>{"simctl", "install", udid, app}));
  EXPECT_EQ(xc[2].args[1], "openurl");
  ASSERT_EQ(run.Of("curl").size(), 2u);
  EXPECT_EQ(run.Of("curl")[0].args, (std::vector<std::string>{"-fsSL", "https://api.expo.dev/v2/versions/latest"}));

  // Not installed: the cached app is installed without a download.
  vars.erase("FAKE_GO_APP");
  run = f.Task("preview-expo-go-open", opts, dir, vars);
  EXPECT_EQ(run.code, 0) << run.out;
  EXPECT_TRUE(run.Of("curl").empty());
  ASSERT_EQ(run.Of("xcrun").size(), 3u);
  EXPECT_EQ(run.Of("xcrun")[1].args, (std::vector<std::string>{"simctl", "install", udid, app}));

  // A failed download ends the script: nothing opened, no cache entry.
  std::filesystem::remove_all(cache);
  vars["FAKE_ARCHIVE"] = t.Join("gone.tar.gz");
  run = f.Task("preview-expo-go-open", opts, dir, vars);
  EXPECT_NE(run.code, 0);
  EXPECT_EQ(run.out.find("QUENLOR_OPEN:ok"), std::string::npos) << run.out;
  EXPECT_FALSE(base::FileExists(app));
  EXPECT_EQ(run.Of("xcrun").size(), 1u);
  EXPECT_FALSE(base::FileExists(dir + "/pwned"));
}

TEST(PreviewTasks, ExpoGoOpenOnTheEmulator) {
  Fakes f;
  ExpoGoFakes(f);
  TempDir t;
  t.Write("p/package.json", R"({"dependencies":{"expo":"~52.0.0"}})");
  const std::string dir = t.Join("p");
  const std::string apk = t.Write("go.apk", "apk bytes");
  std::map<std::string, std::string> vars = {{"FAKE_VERSIONS", t.Write("versions.json", kVersions)},
                                             {"FAKE_ARCHIVE", apk}};
  const std::string opts = R"({"port":8098,"platform":"android","device":"ignored"})";
  const std::string cached = f.home() + "/.expo/android-apk-cache/Expo-Go-52.0.8.apk";

  vars["FAKE_GO_VERSION"] = "51.0.2";
  auto run = f.Task("preview-expo-go-open", opts, dir, vars, true);
  EXPECT_NE(run.out.find("Installing Expo Go for SDK 52\u2026"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("QUENLOR_OPEN:ok"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("__QUENLOR_DONE_0__"), std::string::npos) << run.out;
  EXPECT_EQ(Slurp(cached), "apk bytes");
  EXPECT_FALSE(base::FileExists(cached + ".part"));
  EXPECT_EQ(Slurp(f.bin() + "/seen-while-downloading"), "Expo-Go-52.0.8.apk.part\n");
  auto adb = run.Of("adb");
  ASSERT_EQ(adb.size(), 4u);
  EXPECT_EQ(adb[0].args, (std::vector<std::string>{"-s", "emulator-5554", "reverse", "tcp:8098", "tcp:8098"}));
  EXPECT_EQ(adb[2].args, (std::vector<std::string>{"-s", "emulator-5554", "install", "-r", cached}));
  EXPECT_EQ(adb[3].args, (std::vector<std::string>{"-s", "emulator-5554", "shell", "am", "start", "-a",
                                                   "android.intent.action.VIEW", "-d", "exp://127.0.0.1:8098",
                                                   "host.exp.exponent"}));

  // The same SDK installed: no install; the cache is used when it is not.
  vars["FAKE_GO_VERSION"] = "52.0.8";
  run = f.Task("preview-expo-go-open", opts, dir, vars);
  EXPECT_EQ(run.out, "QUENLOR_OPEN:ok\n");
  EXPECT_EQ(run.Of("adb").size(), 3u);
  vars["FAKE_GO_VERSION"] = "";
  run = f.Task("preview-expo-go-open", opts, dir, vars);
  EXPECT_EQ(run.code, 0);
  EXPECT_TRUE(run.Of("curl").empty());
  ASSERT_EQ(run.Of("adb").size(), 4u);
  EXPECT_EQ(run.Of("adb")[2].args.back(), cached);

  // Without adb on the PATH the SDK's own is used.
  f.Remove("adb");
  const std::string sdkAdb = f.AddAt(t.Join("sdk/platform-tools/adb"), "exit 0");
  vars["ANDROID_HOME"] = t.Join("sdk");
  run = f.Task("preview-expo-go-open", opts, dir, vars);
  EXPECT_EQ(run.code, 0) << run.out;
  EXPECT_EQ(run.Of("adb").size(), 4u);
}

TEST(PreviewTasks, ExpoGoOpenWithoutABuildForTheSDK) {
  Fakes f;
  ExpoGoFakes(f);
  TempDir t;
  t.Write("p/package.json", R"({"dependencies":{"expo":"51.0.0"}})");
  const std::string versions = t.Write("versions.json", kVersions);
  auto run = f.Task("preview-expo-go-open", R"({"port":8098,"platform":"ios","device":"S"})", t.Join("p"),
                    {{"FAKE_VERSIONS", versions}});
  EXPECT_EQ(run.code, 3);
  EXPECT_EQ(run.out, "Installing Expo Go for SDK 51\u2026\nNo Expo Go build for SDK 51\n");
  // A version text that would name another file is not trusted.
  const std::string evil = t.Write(
      "evil.json", R"({"data":{"sdkVersions":{"51.0.0":{"androidClientVersion":"../../x","androidClientUrl":"u"}}}})");
  run = f.Task("preview-expo-go-open", R"({"port":8098,"platform":"android"})", t.Join("p"),
               {{"FAKE_VERSIONS", evil}, {"FAKE_ARCHIVE", versions}});
  EXPECT_EQ(run.code, 3) << run.out;
  EXPECT_EQ(run.out.find("QUENLOR_OPEN"), std::string::npos);
}

TEST(PreviewTasks, WebServerStartsExpoWithTheFakesConfig) {
  auto config = installPreviewFakes();
  if (!config) GTEST_SKIP() << "the guest files are not carried: " << config.error().message();
  Fakes f;
  f.Add("npx");
  f.Add("npm", "mkdir -p node_modules");
  f.Add("yarn");
  struct Case {
    std::string pkg, lock;
    std::vector<std::string> want;
  } cases[] = {
      {R"({"dependencies":{"expo":"52"}})", "", {"npx", "expo", "start", "--web", "--port", "19006"}},
      {R"({"scripts":{"web" : "expo start --web"}})", "", {"npm", "run", "web", "--", "--port", "19006"}},
      {R"({"scripts":{"web":"expo start --web"}})", "yarn.lock", {"yarn", "web", "--port", "19006"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pkg);
    TempDir t;
    const std::string dir = t.Join(kHostile);
    t.Write(kHostile + "/package.json", c.pkg);
    base::MkdirAll(dir + "/node_modules");
    if (!c.lock.empty()) t.Write(kHostile + "/" + c.lock, "");
    auto run = f.Task("preview-web-server", R"({"port":19006})", dir);
    EXPECT_EQ(run.code, 0) << run.out << run.err;
    ASSERT_EQ(run.calls.size(), 1u);
    std::vector<std::string> got = {run.calls[0].tool};
    got.insert(got.end(), run.calls[0].args.begin(), run.calls[0].args.end());
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(run.calls[0].env, (Env{{"BROWSER", "none"},
                                     {"EXPO_NO_TELEMETRY", "1"},
                                     {"QUENLOR_FRAME_PREVIEW", "1"},
                                     {"EXPO_OVERRIDE_METRO_CONFIG", *config}}));
    EXPECT_TRUE(base::FileExists(*config));
  }
}

}  // namespace
}  // namespace quenlor::tasks
