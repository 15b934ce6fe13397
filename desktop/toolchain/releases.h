// Where the pinned tool archives come from, how the Android SDK's manager
// and AVD manager are started through the toolchain's Java, which SDK
// packages the toolchain holds, and the runner of SDK manager runs that
// answer the licence prompts.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "desktop/store/store.h"
#include "desktop/toolchain/download.h"
#include "pkg/base/error.h"
#include "pkg/base/stop.h"

namespace quenlor::desktop::toolchain {

/// The SHA-256 the web mirror's source archive must have:
/// QUENLOR_WS_SCRCPY_SHA256 when set and not empty, else the build's
/// (-DQUENLOR_WS_SCRCPY_SHA256=...), trimmed and in lower case; "" when
/// neither names one, and the verified HTTPS download alone then vouches
/// for the archive.
std::string DefaultWsScrcpySha256();

/// The outside download services, without a trailing slash. The defaults
/// are the public ones; tests point them at a loopback stand-in.
struct ReleaseHosts {
  std::string node = "https://nodejs.org";             ///< Node.js release downloads
  std::string source = "https://github.com";           ///< GitHub CLI, Git for Windows, the mirror's source
  std::string jdk_api = "https://api.adoptium.net";    ///< the JDK download API
  std::string android_repo = "https://dl.google.com";  ///< the Android SDK repository
  /// The web mirror's source archive (the zip of its master branch, with
  /// one top folder), fetched over HTTPS only, and the SHA-256 it must have
  /// (lower-case hex; "" when none is configured).
  std::string ws_scrcpy_url = "https://github.com/NetrisTV/ws-scrcpy/archive/refs/heads/master.zip";
  std::string ws_scrcpy_sha256 = DefaultWsScrcpySha256();
  /// A PEM file trusted in addition to the system's (tests over TLS); optional.
  std::string ca_file;
};

inline constexpr std::string_view kPinnedNodeVersion = "22.21.1";
inline constexpr std::string_view kPinnedGhVersion = "2.63.2";
inline constexpr std::string_view kCmdlineToolsBuild = "11076708";
inline constexpr int kJdkFeatureVersion = 17;

/// <host>/dist/v<v>/node-v<v>-<darwin|linux|win>-<x64|arm64>.<zip|tar.gz>
std::string NodeDownloadUrl(std::string_view host, std::string_view version, store::HostOs os, bool arm64);
/// <host>/cli/cli/releases/download/v<v>/gh_<v>_<macOS|linux|windows>_<amd64|arm64>.<zip|tar.gz>
std::string GhDownloadUrl(std::string_view host, std::string_view version, store::HostOs os, bool arm64);
/// <host>/android/repository/commandlinetools-<mac|linux|win>-<build>_latest.zip
std::string CmdlineToolsUrl(std::string_view host, std::string_view build, store::HostOs os);
/// <host>/v3/binary/latest/<feature>/ga/<os>/<arch>/jdk/hotspot/normal/eclipse?project=jdk
/// (os "windows", "linux", "mac"; arch "x64", "aarch64").
std::string JdkDownloadUrl(std::string_view host, int feature, store::HostOs os, bool arm64);

/// How each archive is checked, against the digest its host publishes:
/// Node's SHASUMS256.txt beside the archive; the GitHub CLI's
/// gh_<v>_checksums.txt beside it.
ArchiveCheck NodeArchiveCheck(std::string_view host, std::string_view version, store::HostOs os, bool arm64);
ArchiveCheck GhArchiveCheck(std::string_view host, std::string_view version, store::HostOs os, bool arm64);
/// <host>/v3/assets/latest/<feature>/hotspot?architecture=<arch>&image_type=jdk&os=<os>&vendor=eclipse
std::string JdkAssetsUrl(std::string_view host, int feature, store::HostOs os, bool arm64);
/// The first package's checksum in the JDK API's assets answer
/// ([{"binary": {"package": {"checksum", "name"}}}]): its lower-case hex
/// SHA-256 and the archive's name.
base::Result<ArchiveCheck> JdkCheckFromAssets(std::string_view json);
/// JdkCheckFromAssets of the assets the API answers now; fails with "the
/// JDK archive failed its verification: ..." when there is none to check
/// against. Blocking.
base::Result<ArchiveCheck> JdkArchiveCheck(const DownloadDeps& deps, std::string_view host, int feature,
                                           store::HostOs os, bool arm64);
/// <host>/android/repository/repository2-3.xml
std::string AndroidRepositoryUrl(std::string_view host);
/// The sha1 of the <complete> archive whose <url> is file (lower-case hex).
base::Result<std::string> Sha1FromRepository(std::string_view xml, std::string_view file);
/// The command-line tools archive's check from the repository index it is
/// listed in; fails with "the Android command-line tools archive failed
/// its verification: ..." when there is none to check against. Blocking.
base::Result<ArchiveCheck> CmdlineToolsArchiveCheck(const DownloadDeps& deps, std::string_view host,
                                                    std::string_view build, store::HostOs os);

enum class SdkTool { kSdkManager, kAvdManager };
/// -D<property>=<tools>, -classpath, <tools>/lib/<jar>, <main class>, extra...
/// where tools is <sdk>/cmdline-tools/latest.
std::vector<std::string> SdkmanagerCommand(const std::string& sdk, SdkTool tool, const std::vector<std::string>& extra);
/// "system-images;android-36;google_apis;<x86_64|arm64-v8a>"
std::string AndroidSystemImageId(bool arm64);
/// platform-tools, emulator, platforms;android-37.0, build-tools;37.0.0, the system image.
std::vector<std::string> AndroidSdkPackages(bool arm64);

/// Runs the SDK manager with the toolchain's environment, answering "y" 100
/// times on its input; fails with "<program> exited with <status>:\n<the
/// last five meaningful output lines>" or "spawn <program>" over the start
/// error. A raised stop kills its process group and fails the run
/// ("... canceled"). Blocking.
base::Status RunSdkmanager(const std::string& program, const std::vector<std::string>& args,
                           const base::Stop* stop = nullptr);

}  // namespace quenlor::desktop::toolchain
