#include "desktop/toolchain/releases.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/file.h"
#include "pkg/base/process.h"
#include "pkg/base/strings.h"
#include "testsupport/scoped_env.h"
#include "testsupport/stopped_runs.h"
#include "testsupport/tempdir.h"
#include "testsupport/toolchain_hosts.h"

namespace quenlor::desktop::toolchain {
namespace {

using store::HostOs;
using testsupport::PackFolder;
using testsupport::PackFormat;
using testsupport::RunThenStop;
using testsupport::ServedArchive;
using testsupport::SleeperBody;
using testsupport::TempDir;
using testsupport::ToolchainReleaseHost;

TEST(ReleaseUrls, FollowEachServicesPattern) {
  const std::pair<std::string, std::string> cases[] = {
      {NodeDownloadUrl("https://n", "22.21.1", HostOs::kWindows, false),
       "https://n/dist/v22.21.1/node-v22.21.1-win-x64.zip"},
      {NodeDownloadUrl("https://n", "22.21.1", HostOs::kMacOS, true),
       "https://n/dist/v22.21.1/node-v22.21.1-darwin-arm64.tar.gz"},
      {NodeDownloadUrl("https://n", "22.21.1", HostOs::kLinux, false),
       "https://n/dist/v22.21.1/node-v22.21.1-linux-x64.tar.gz"},
      {GhDownloadUrl("https://s", "2.63.2", HostOs::kWindows, false),
       "https://s/cli/cli/releases/download/v2.63.2/gh_2.63.2_windows_amd64.zip"},
      {GhDownloadUrl("https://s", "2.63.2", HostOs::kLinux, true),
       "https://s/cli/cli/releases/download/v2.63.2/gh_2.63.2_linux_arm64.tar.gz"},
      {GhDownloadUrl("https://s", "2.63.2", HostOs::kMacOS, false),
       "https://s/cli/cli/releases/download/v2.63.2/gh_2.63.2_macOS_amd64.zip"},
      {CmdlineToolsUrl("https://a", "11076708", HostOs::kWindows),
       "https://a/android/repository/commandlinetools-win-11076708_latest.zip"},
      {CmdlineToolsUrl("https://a", "11076708", HostOs::kLinux),
       "https://a/android/repository/commandlinetools-linux-11076708_latest.zip"},
      {JdkDownloadUrl("https://j", 17, HostOs::kWindows, false),
       "https://j/v3/binary/latest/17/ga/windows/x64/jdk/hotspot/normal/eclipse?project=jdk"},
      {JdkDownloadUrl("https://j", 17, HostOs::kLinux, true),
       "https://j/v3/binary/latest/17/ga/linux/aarch64/jdk/hotspot/normal/eclipse?project=jdk"},
      {JdkAssetsUrl("https://j", 17, HostOs::kLinux, false),
       "https://j/v3/assets/latest/17/hotspot?architecture=x64&image_type=jdk&os=linux&vendor=eclipse"},
      {NodeArchiveCheck("https://n", "22.21.1", HostOs::kLinux, false).sums_url,
       "https://n/dist/v22.21.1/SHASUMS256.txt"},
      {GhArchiveCheck("https://s", "2.63.2", HostOs::kLinux, false).sums_url,
       "https://s/cli/cli/releases/download/v2.63.2/gh_2.63.2_checksums.txt"},
      {GhArchiveCheck("https://s", "2.63.2", HostOs::kLinux, false).file, "gh_2.63.2_linux_amd64.tar.gz"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

// The digest the mirror's source must have, as the environment names it.
TEST(WsScrcpyDigest, TheEnvironmentsIsTrimmedAndInLowerCase) {
  const std::string hex(64, 'a');
  testsupport::ScopedEnv digest("QUENLOR_WS_SCRCPY_SHA256", " " + std::string(64, 'A') + "\n");
  EXPECT_EQ(DefaultWsScrcpySha256(), hex);
  EXPECT_EQ(ReleaseHosts{}.ws_scrcpy_sha256, hex);
}

TEST(SdkmanagerCommand, GivesEachToolItsPropertyJarAndClass) {
  const auto sdk = SdkmanagerCommand("/tc/android-sdk", SdkTool::kSdkManager, {"--licenses"});
  EXPECT_EQ(
      sdk, (std::vector<std::string>{"-Dcom.android.sdklib.toolsdir=/tc/android-sdk/cmdline-tools/latest", "-classpath",
                                     "/tc/android-sdk/cmdline-tools/latest/lib/sdkmanager-classpath.jar",
                                     "com.android.sdklib.tool.sdkmanager.SdkManagerCli", "--licenses"}));
  const auto avd = SdkmanagerCommand("/tc/android-sdk", SdkTool::kAvdManager, {"list", "avd"});
  EXPECT_EQ(avd,
            (std::vector<std::string>{"-Dcom.android.sdkmanager.toolsdir=/tc/android-sdk/cmdline-tools/latest",
                                      "-classpath", "/tc/android-sdk/cmdline-tools/latest/lib/avdmanager-classpath.jar",
                                      "com.android.sdklib.tool.AvdManagerCli", "list", "avd"}));
}

TEST(AndroidSdkPackages, EndWithTheProcessorsImage) {
  EXPECT_EQ(AndroidSdkPackages(false),
            (std::vector<std::string>{"platform-tools", "emulator", "platforms;android-37.0", "build-tools;37.0.0",
                                      "system-images;android-36;google_apis;x86_64"}));
  EXPECT_EQ(AndroidSdkPackages(true).back(), "system-images;android-36;google_apis;arm64-v8a");
}

class RunSdkmanagerTest : public ::testing::Test {
 protected:
  // A stand-in SDK manager: records its arguments and its whole input,
  // prints progress bars, a prompt and meaningful lines, then exits.
  std::string Script(const std::string& body) {
    return tmp.Write("sdkmanager", "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + base::ShellQuote(tmp.Join("args")) +
                                       "\ncat > " + base::ShellQuote(tmp.Join("stdin")) + "\n" + body);
  }
  TempDir tmp;
};

TEST_F(RunSdkmanagerTest, AnswersThePromptsAndReportsTheLastMeaningfulLines) {
  std::string program = Script(
      "echo '[=======                                ] 17% Downloading platform-tools'\n"
      "echo 'Review license android-sdk-license? Accept? (y/N): '\n"
      "for i in 1 2 3 4 5 6; do echo \"  Warning: line $i  \"; echo; done\n"
      "echo '[=======================================] 100% done'\n"
      "printf 'Error: bad \\377 byte\\n' >&2\n"
      "exit 3\n");
  ::chmod(program.c_str(), 0755);
  auto st = RunSdkmanager(program, {"--install", "platform-tools"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), program +
                                      " exited with exit code: 3:\n"
                                      "Warning: line 3\nWarning: line 4\nWarning: line 5\nWarning: line 6\n"
                                      "Error: bad \xEF\xBF\xBD byte");
  std::string yes;
  for (int i = 0; i < 100; ++i) yes += "y\n";
  EXPECT_EQ(base::ReadFile(tmp.Join("stdin")).value_or(""), yes);
  EXPECT_EQ(base::ReadFile(tmp.Join("args")).value_or(""), "--install\nplatform-tools\n");

  // Success says nothing; a program that ignores its input doesn't hold it up.
  const std::string quiet = tmp.Write("quiet", "#!/bin/sh\necho '[===] 100%'\nexit 0\n");
  ::chmod(quiet.c_str(), 0755);
  EXPECT_TRUE(RunSdkmanager(quiet, {}));
}

// The application's exit ends a long download at once: the SDK manager's
// whole group is killed and the run fails as canceled.
TEST_F(RunSdkmanagerTest, ARaisedStopEndsTheRunAndItsChildren) {
  std::string program = Script(SleeperBody(tmp));
  ::chmod(program.c_str(), 0755);
  base::Stop stop;
  auto st = RunThenStop(tmp, stop, [&] { return RunSdkmanager(program, {"emulator"}, &stop); });
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().ends_with("canceled")) << st.error().message();
}

TEST_F(RunSdkmanagerTest, AProgramThatCannotStartIsASpawnError) {
  const std::string missing = tmp.Join("no-such-java");
  auto st = RunSdkmanager(missing, {"-version"});
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::HasPrefix(st.error().message(), "spawn " + missing + ": ")) << st.error().message();
}

// Each archive is checked against what its service publishes.
class ArchiveChecks : public ::testing::Test {
 protected:
  DownloadDeps Deps() {
    DownloadDeps d;
    d.ca_file = host.ca_file();
    return d;
  }
  std::string Pack(PackFormat f, const std::string& name) {
    tmp.Write("tree/bin/tool", "tool");
    tmp.Write("tree/README", "readme");
    const std::string path = tmp.Join(name);
    EXPECT_FALSE(PackFolder(tmp.Join("tree"), path, f, "top").empty());
    return path;
  }
  TempDir tmp;
  ToolchainReleaseHost host;
  const bool arm64 = store::ThisHostArm64();
};

TEST_F(ArchiveChecks, JdkFromItsAssetsAndTheBinaryRedirect) {
  const std::string archive = Pack(PackFormat::kTarGz, "jdk.tgz");
  host.ServeJdk(17, ServedArchive::File(archive));
  auto check = JdkArchiveCheck(Deps(), host.base_url(), 17, HostOs::kLinux, arm64);
  ASSERT_TRUE(check) << check.error().message();
  EXPECT_EQ(check->sha256, testsupport::FileSha256(archive));
  const std::string dest = tmp.Join("tc/jdk-17");
  auto st = DownloadAndExtract(Deps(), ToolId::kJdk, JdkDownloadUrl(host.base_url(), 17, HostOs::kLinux, arm64), dest,
                               ArchiveKind::kTarGz, *check);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(base::ReadFile(dest + "/bin/tool").value_or(""), "tool");

  ServedArchive wrong = ServedArchive::File(archive);
  wrong.digest = ServedArchive::Digest::kWrong;
  host.ServeJdk(17, wrong);
  check = JdkArchiveCheck(Deps(), host.base_url(), 17, HostOs::kLinux, arm64);
  ASSERT_TRUE(check);
  st = DownloadAndExtract(Deps(), ToolId::kJdk, JdkDownloadUrl(host.base_url(), 17, HostOs::kLinux, arm64),
                          tmp.Join("other"), ArchiveKind::kTarGz, *check);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("failed its verification: its SHA-256 differs"), std::string::npos);
  EXPECT_FALSE(base::ExistsNoFollow(tmp.Join("other")));

  ServedArchive missing = ServedArchive::File(archive);
  missing.digest = ServedArchive::Digest::kMissing;
  host.ServeJdk(17, missing);
  check = JdkArchiveCheck(Deps(), host.base_url(), 17, HostOs::kLinux, arm64);
  ASSERT_FALSE(check);
  EXPECT_EQ(check.error().message(),
            "the JDK archive failed its verification: the JDK API publishes no checksum for it");
  // A release the API doesn't list at all.
  check = JdkArchiveCheck(Deps(), host.base_url(), 21, HostOs::kLinux, arm64);
  ASSERT_FALSE(check);
  EXPECT_TRUE(base::HasPrefix(check.error().message(), "the JDK archive failed its verification: "))
      << check.error().message();
}

TEST_F(ArchiveChecks, CommandLineToolsFromTheRepositoryIndex) {
  const std::string archive = Pack(PackFormat::kZip, "tools.zip");
  host.ServeCmdlineTools("11076708", ServedArchive::File(archive));
  auto check = CmdlineToolsArchiveCheck(Deps(), host.base_url(), "11076708", HostOs::kLinux);
  ASSERT_TRUE(check) << check.error().message();
  EXPECT_EQ(check->sha1_digest, testsupport::FileSha1(archive));
  const std::string dest = tmp.Join("tc/android-sdk/cmdline-tools/latest");
  auto st =
      DownloadAndExtract(Deps(), ToolId::kAndroidSdk, CmdlineToolsUrl(host.base_url(), "11076708", HostOs::kLinux),
                         dest, ArchiveKind::kZip, *check);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(base::ReadFile(dest + "/bin/tool").value_or(""), "tool");

  ServedArchive wrong = ServedArchive::File(archive);
  wrong.digest = ServedArchive::Digest::kWrong;
  host.ServeCmdlineTools("11076708", wrong);
  check = CmdlineToolsArchiveCheck(Deps(), host.base_url(), "11076708", HostOs::kLinux);
  ASSERT_TRUE(check);
  st = DownloadAndExtract(Deps(), ToolId::kAndroidSdk, CmdlineToolsUrl(host.base_url(), "11076708", HostOs::kLinux),
                          tmp.Join("other"), ArchiveKind::kZip, *check);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "the archive commandlinetools-linux-11076708_latest.zip failed its verification: "
            "its SHA-1 differs from the one its host publishes");

  ServedArchive missing = ServedArchive::File(archive);
  missing.digest = ServedArchive::Digest::kMissing;
  host.ServeCmdlineTools("11076708", missing);
  check = CmdlineToolsArchiveCheck(Deps(), host.base_url(), "11076708", HostOs::kLinux);
  ASSERT_FALSE(check);
  EXPECT_EQ(check.error().message(),
            "the Android command-line tools archive failed its verification: the repository doesn't list "
            "commandlinetools-linux-11076708_latest.zip");
}

TEST_F(ArchiveChecks, GitHubCliFromItsChecksums) {
  const std::string archive = Pack(PackFormat::kTarGz, "gh.tgz");
  host.ServeGh("2.63.2", ServedArchive::File(archive));
  const std::string dest = tmp.Join("tc/gh");
  auto st =
      DownloadAndExtract(Deps(), ToolId::kGh, GhDownloadUrl(host.base_url(), "2.63.2", HostOs::kLinux, arm64), dest,
                         ArchiveKind::kTarGz, GhArchiveCheck(host.base_url(), "2.63.2", HostOs::kLinux, arm64));
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(base::ReadFile(dest + "/bin/tool").value_or(""), "tool");
}

TEST_F(ArchiveChecks, TheMirrorsSourceAgainstItsPinnedDigest) {
  const std::string archive = Pack(PackFormat::kZip, "ws-scrcpy.zip");
  host.ServeWsScrcpy(ServedArchive::File(archive));
  const ReleaseHosts hosts = host.Hosts();
  EXPECT_EQ(hosts.ws_scrcpy_sha256, testsupport::FileSha256(archive));
  ArchiveCheck check;
  check.sha256 = hosts.ws_scrcpy_sha256;
  const std::string path = tmp.Join("src.zip");
  ASSERT_TRUE(DownloadFile(Deps(), hosts.ws_scrcpy_url, path, check));
  EXPECT_EQ(testsupport::FileSha256(path), hosts.ws_scrcpy_sha256);

  ServedArchive wrong = ServedArchive::File(archive);
  wrong.digest = ServedArchive::Digest::kWrong;
  host.ServeWsScrcpy(wrong);
  check.sha256 = host.Hosts().ws_scrcpy_sha256;
  auto st = DownloadFile(Deps(), hosts.ws_scrcpy_url, path, check);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "the archive v0.8.1.zip failed its verification: its SHA-256 differs from the one its host publishes");
  EXPECT_FALSE(base::ExistsNoFollow(path));
}

TEST(Sha1FromRepository, PicksTheArchiveByItsFileName) {
  const std::string xml = R"(<remotePackage path="cmdline-tools;latest"><archives>
<archive><complete><size>1</size><checksum type="sha1">1111111111111111111111111111111111111111</checksum>
<url>commandlinetools-mac-1_latest.zip</url></complete></archive>
<archive><complete>
  <size>2</size>
  <checksum type="sha1">ABCDEF0123456789ABCDEF0123456789ABCDEF01</checksum>
  <url>commandlinetools-linux-1_latest.zip</url>
</complete></archive>
<archive><complete><url>commandlinetools-win-1_latest.zip</url></complete></archive>
</archives></remotePackage>)";
  auto sha = Sha1FromRepository(xml, "commandlinetools-linux-1_latest.zip");
  ASSERT_TRUE(sha) << sha.error().message();
  EXPECT_EQ(*sha, "abcdef0123456789abcdef0123456789abcdef01");
  EXPECT_FALSE(Sha1FromRepository(xml, "commandlinetools-win-1_latest.zip"));
  EXPECT_FALSE(Sha1FromRepository(xml, "commandlinetools-linux-1_latest"));
  EXPECT_FALSE(Sha1FromRepository("not xml", "x"));
}

TEST(JdkCheckFromAssets, ReadsTheFirstPackagesChecksum) {
  auto c = JdkCheckFromAssets(R"([{"binary":{"package":{"checksum":"AB)" + std::string(62, '0') +
                              R"(","name":"OpenJDK17U.tar.gz"}}}])");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->sha256, "ab" + std::string(62, '0'));
  EXPECT_EQ(c->file, "OpenJDK17U.tar.gz");
  for (const char* bad : {"[]", "{}", "nope", R"([{"binary":{"package":{"checksum":"xyz"}}}])",
                          R"([{"binary":{"package":{"name":"a"}}}])", R"([{"binary":1}])"}) {
    EXPECT_FALSE(JdkCheckFromAssets(bad)) << bad;
  }
}

}  // namespace
}  // namespace quenlor::desktop::toolchain
