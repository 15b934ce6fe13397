#include "desktop/toolchain/releases.h"

#include <re2/re2.h>

#include <nlohmann/json.hpp>

#include "desktop/textutil/textutil.h"
#include "desktop/toolchain/tools.h"
#include "pkg/base/hex.h"
#include "pkg/base/json.h"
#include "pkg/base/process.h"
#include "pkg/base/strings.h"
#include "pkg/base/utf8.h"

#ifndef QUENLOR_WS_SCRCPY_SHA256
#define QUENLOR_WS_SCRCPY_SHA256 ""
#endif

namespace quenlor::desktop::toolchain {

std::string DefaultWsScrcpySha256() {
  // As people paste it: blanks around it, and hex in either case.
  std::string d = base::ToLower(base::TrimSpace(base::Getenv("QUENLOR_WS_SCRCPY_SHA256")));
  return d.empty() ? base::ToLower(base::TrimSpace(QUENLOR_WS_SCRCPY_SHA256)) : d;
}

namespace {

using store::HostOs;

std::string FileOf(std::string_view url) { return std::string(url.substr(url.rfind('/') + 1)); }
std::string DirOf(std::string_view url) { return std::string(url.substr(0, url.rfind('/') + 1)); }

bool HexOfLength(std::string_view s, size_t n) { return s.size() == n && base::HexDecode(s).has_value(); }

}  // namespace

std::string NodeDownloadUrl(std::string_view host, std::string_view version, HostOs os, bool arm64) {
  const char* system = os == HostOs::kMacOS ? "darwin" : os == HostOs::kLinux ? "linux" : "win";
  const char* ext = os == HostOs::kWindows ? "zip" : "tar.gz";
  std::string v(version);
  return std::string(host) + "/dist/v" + v + "/node-v" + v + "-" + system + "-" + (arm64 ? "arm64" : "x64") + "." + ext;
}

std::string GhDownloadUrl(std::string_view host, std::string_view version, HostOs os, bool arm64) {
  const char* system = os == HostOs::kMacOS ? "macOS" : os == HostOs::kLinux ? "linux" : "windows";
  const char* ext = os == HostOs::kLinux ? "tar.gz" : "zip";
  std::string v(version);
  return std::string(host) + "/cli/cli/releases/download/v" + v + "/gh_" + v + "_" + system + "_" +
         (arm64 ? "arm64" : "amd64") + "." + ext;
}

std::string CmdlineToolsUrl(std::string_view host, std::string_view build, HostOs os) {
  const char* system = os == HostOs::kMacOS ? "mac" : os == HostOs::kLinux ? "linux" : "win";
  return std::string(host) + "/android/repository/commandlinetools-" + system + "-" + std::string(build) +
         "_latest.zip";
}

namespace {
const char* JdkOs(HostOs os) { return os == HostOs::kMacOS ? "mac" : os == HostOs::kLinux ? "linux" : "windows"; }
const char* JdkArch(bool arm64) { return arm64 ? "aarch64" : "x64"; }
}  // namespace

std::string JdkDownloadUrl(std::string_view host, int feature, HostOs os, bool arm64) {
  return std::string(host) + "/v3/binary/latest/" + std::to_string(feature) + "/ga/" + JdkOs(os) + "/" +
         JdkArch(arm64) + "/jdk/hotspot/normal/eclipse?project=jdk";
}

ArchiveCheck NodeArchiveCheck(std::string_view host, std::string_view version, HostOs os, bool arm64) {
  const std::string url = NodeDownloadUrl(host, version, os, arm64);
  ArchiveCheck c;
  c.sums_url = DirOf(url) + "SHASUMS256.txt";
  c.file = FileOf(url);
  return c;
}

ArchiveCheck GhArchiveCheck(std::string_view host, std::string_view version, HostOs os, bool arm64) {
  const std::string url = GhDownloadUrl(host, version, os, arm64);
  ArchiveCheck c;
  c.sums_url = DirOf(url) + "gh_" + std::string(version) + "_checksums.txt";
  c.file = FileOf(url);
  return c;
}

std::string JdkAssetsUrl(std::string_view host, int feature, HostOs os, bool arm64) {
  return std::string(host) + "/v3/assets/latest/" + std::to_string(feature) +
         "/hotspot?architecture=" + JdkArch(arm64) + "&image_type=jdk&os=" + JdkOs(os) + "&vendor=eclipse";
}

base::Result<ArchiveCheck> JdkCheckFromAssets(std::string_view json) {
  auto doc = base::ParseJSON(json).value_or(nlohmann::json(nlohmann::json::value_t::discarded));
  if (doc.is_discarded()) return base::Fail("the JDK API's answer is not JSON");
  if (!doc.is_array() || doc.empty()) return base::Fail("the JDK API lists no release");
  const auto& first = doc.front();
  const nlohmann::json* pkg = nullptr;
  if (first.is_object() && first.contains("binary") && first["binary"].is_object() &&
      first["binary"].contains("package") && first["binary"]["package"].is_object()) {
    pkg = &first["binary"]["package"];
  }
  if (!pkg || !pkg->contains("checksum") || !(*pkg)["checksum"].is_string()) {
    return base::Fail("the JDK API publishes no checksum for it");
  }
  const std::string sum = base::ToLower((*pkg)["checksum"].get<std::string>());
  if (!HexOfLength(sum, 64)) return base::Fail("the JDK API's checksum is no SHA-256");
  ArchiveCheck c;
  c.sha256 = sum;
  if (pkg->contains("name") && (*pkg)["name"].is_string()) c.file = (*pkg)["name"].get<std::string>();
  return c;
}

base::Result<ArchiveCheck> JdkArchiveCheck(const DownloadDeps& deps, std::string_view host, int feature, HostOs os,
                                           bool arm64) {
  constexpr std::string_view kWhat = "the JDK archive failed its verification";
  auto text = FetchText(deps, JdkAssetsUrl(host, feature, os, arm64));
  if (!text) return base::Fail(text.error().Wrap("its published checksum can't be read").Wrap(kWhat));
  auto check = JdkCheckFromAssets(*text);
  if (!check) return base::Fail(check.error().Wrap(kWhat));
  return check;
}

std::string AndroidRepositoryUrl(std::string_view host) {
  return std::string(host) + "/android/repository/repository2-3.xml";
}

base::Result<std::string> Sha1FromRepository(std::string_view xml, std::string_view file) {
  static const RE2 kComplete(R"((?s)<complete>(.*?)</complete>)");
  static const RE2 kUrl(R"(<url>\s*([^<]*?)\s*</url>)");
  static const RE2 kSha1(R"(<checksum\s+type="sha1"\s*>\s*([0-9a-fA-F]{40})\s*</checksum>)");
  re2::StringPiece rest(xml.data(), xml.size());
  std::string block;
  while (RE2::FindAndConsume(&rest, kComplete, &block)) {
    std::string url, sha1;
    if (!RE2::PartialMatch(block, kUrl, &url) || url != file) continue;
    if (!RE2::PartialMatch(block, kSha1, &sha1)) return base::Fail("the repository lists no sha1 for " + url);
    return base::ToLower(sha1);
  }
  return base::Fail("the repository doesn't list " + std::string(file));
}

base::Result<ArchiveCheck> CmdlineToolsArchiveCheck(const DownloadDeps& deps, std::string_view host,
                                                    std::string_view build, HostOs os) {
  constexpr std::string_view kWhat = "the Android command-line tools archive failed its verification";
  auto text = FetchText(deps, AndroidRepositoryUrl(host), 16u << 20);
  if (!text) return base::Fail(text.error().Wrap("its repository index can't be read").Wrap(kWhat));
  const std::string file = FileOf(CmdlineToolsUrl(host, build, os));
  auto sha1 = Sha1FromRepository(*text, file);
  if (!sha1) return base::Fail(sha1.error().Wrap(kWhat));
  ArchiveCheck c;
  c.sha1_digest = *sha1;
  c.file = file;
  return c;
}

std::vector<std::string> SdkmanagerCommand(const std::string& sdk, SdkTool tool,
                                           const std::vector<std::string>& extra) {
  const std::string tools = sdk + "/cmdline-tools/latest";
  const bool sdkmanager = tool == SdkTool::kSdkManager;
  // The SDK manager reads the sdklib property and the AVD manager the
  // sdkmanager one.
  const char* property = sdkmanager ? "com.android.sdklib.toolsdir" : "com.android.sdkmanager.toolsdir";
  const char* jar = sdkmanager ? "sdkmanager-classpath.jar" : "avdmanager-classpath.jar";
  const char* main_class =
      sdkmanager ? "com.android.sdklib.tool.sdkmanager.SdkManagerCli" : "com.android.sdklib.tool.AvdManagerCli";
  std::vector<std::string> args = {base::RepairUTF8(std::string("-D") + property + "=" + tools), "-classpath",
                                   base::RepairUTF8(tools + "/lib/" + jar), main_class};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

std::string AndroidSystemImageId(bool arm64) {
  return std::string("system-images;android-36;google_apis;") + (arm64 ? "arm64-v8a" : "x86_64");
}

std::vector<std::string> AndroidSdkPackages(bool arm64) {
  return {"platform-tools", "emulator", "platforms;android-37.0", "build-tools;37.0.0", AndroidSystemImageId(arm64)};
}

base::Status RunSdkmanager(const std::string& program, const std::vector<std::string>& args, const base::Stop* stop) {
  base::Command cmd;
  cmd.program = program;
  cmd.args = args;
  cmd.env = base::EnvironWith(store::ToolchainEnv());
  std::string answers;
  for (int i = 0; i < 100; ++i) answers += "y\n";
  base::CaptureOptions opts;
  opts.input = answers;
  opts.stop = stop;
  // A run downloads packages of hundreds of MiB: no time limit, and the
  // output may be long (its progress bars are mostly dropped below).
  opts.max_output = 64u << 20;
  auto out = base::RunCapture(cmd, opts);
  if (!out && out.error().Is("canceled")) return base::Fail(out.error());
  if (!out) return base::Fail(out.error().Wrap("spawn " + program));
  if (out->status.ok()) return base::Ok();
  auto lines = textutil::CollectSdkmanagerLines(base::RepairUTF8(out->out) + base::RepairUTF8(out->err));
  if (lines.size() > 5) lines.erase(lines.begin(), lines.end() - 5);
  return base::Fail(program + " exited with " + ExitText(out->status) + ":\n" + base::Join(lines, '\n'));
}

}  // namespace quenlor::desktop::toolchain
