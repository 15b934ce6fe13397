// The iOS build scripts and the build number.
//
// A script is one POSIX shell line. Its steps are joined with " && ", so the
// first failing step ends the script with its status; a step made of several
// statements is a brace group, so that its "; " never splits the chain.
// Steps that must never end the build end with "; true". Every value from
// outside enters through shQuote.
//
// The script's own loop variables carry the "QUENLOR_" prefix, which build
// options may not use, so an exported option never has its value changed by
// a loop.
#include <string>
#include <string_view>
#include <vector>

#include "agent/internal/publish/ios.h"
#include "pkg/base/file.h"
#include "pkg/base/strings.h"

namespace quenlor::publish {
namespace {

std::string joinSteps(const std::vector<std::string>& steps) {
  std::string out;
  for (const auto& s : steps) {
    if (!out.empty()) out += " && ";
    out += s;
  }
  return out;
}

/// Statements as one step of the chain.
std::string group(std::string_view statements) { return "{ " + std::string(statements) + "; }"; }

/// "[ -n "$(find A -prune -newer B)" ]": whether file a is newer than file b
/// (POSIX find, where test's -nt is an extension).
std::string newer(std::string_view a, std::string_view b) {
  return "[ -n \"$(find " + std::string(a) + " -prune -newer " + std::string(b) + ")\" ]";
}

std::string iosDir(const appdetect::Info& info) { return info.Type == "native-ios" ? "." : "ios"; }

bool buildableKind(const appdetect::Info& info) {
  return info.Type == "expo" || info.Type == "react-native" || info.Type == "native-ios";
}

constexpr std::string_view kXcodeCheck =
    "{ xcodebuild -version >/dev/null 2>&1 || { echo \"Xcode isn't ready on this computer (missing, or its license "
    "or first-launch setup is waiting).\"; exit 1; }; }";

/// Installs the packages when no install marker exists or a package or lock
/// file is newer than the newest marker; the marker is touched only after a
/// successful install.
std::string dependencyStep() {
  return "if [ -f package.json ]; then M=; for QUENLOR_F in node_modules/.quenlor-deps node_modules/.package-lock.json "
         "node_modules/.modules.yaml node_modules/.yarn-state.yml node_modules/.yarn-integrity; do if [ -e "
         "\"$QUENLOR_F\" ] && { [ -z \"$M\" ] || " +
         newer("\"$QUENLOR_F\"", "\"$M\"") +
         "; }; then M=$QUENLOR_F; fi; done; NEED=; if [ -z \"$M\" ]; then NEED=1; else for QUENLOR_F in package.json "
         "package-lock.json yarn.lock pnpm-lock.yaml bun.lockb bun.lock; do if [ -e \"$QUENLOR_F\" ] && " +
         newer("\"$QUENLOR_F\"", "\"$M\"") +
         "; then NEED=1; fi; done; fi; if [ -n \"$NEED\" ]; then echo '> Dependencies changed - installing...'; if [ "
         "-f pnpm-lock.yaml ]; then pnpm install; elif [ -f yarn.lock ]; then yarn install; elif [ -f bun.lockb ] || [ "
         "-f bun.lock ]; then bun install; else npm install; fi && mkdir -p node_modules && touch "
         "node_modules/.quenlor-deps; fi; fi";
}

/// pod install inside ios when Pods is missing or a package or lock file is
/// newer than Podfile.lock (or that is missing).
std::string podStep() {
  return "if [ -f ios/Podfile ]; then NEED=; if [ ! -d ios/Pods ]; then NEED=1; fi; for QUENLOR_F in package.json "
         "package-lock.json yarn.lock pnpm-lock.yaml bun.lockb; do if [ -e \"$QUENLOR_F\" ] && { [ ! -e "
         "ios/Podfile.lock ] || " +
         newer("\"$QUENLOR_F\"", "ios/Podfile.lock") +
         "; }; then NEED=1; fi; done; if [ -n \"$NEED\" ]; then echo '> Pods changed - running pod install...'; (cd "
         "ios && pod install); fi; fi";
}

std::string nativePodStep() {
  return "if [ -f Podfile ] && { [ ! -d Pods ] || [ ! -e Podfile.lock ] || " + newer("Podfile", "Podfile.lock") +
         "; }; then echo '> Pods out of date - running pod install...'; pod install; fi";
}

constexpr std::string_view kGenerate =
    "echo '> Generating the iOS project (expo prebuild)...'; npx expo prebuild -p ios --no-install && (cd ios && pod "
    "install)";

/// The kind's preparation as one step; its status is that of its last part.
std::string preparation(const appdetect::Info& info, bool cloud, bool ios_committed) {
  if (info.Type == "native-ios") return group(nativePodStep());
  std::string pods = podStep();
  if (info.Type == "expo") {
    if (cloud) {
      pods = ios_committed ? podStep() : "rm -rf ios; " + std::string(kGenerate);
    } else {
      pods = "if [ -d ios ] && [ -n \"$(git ls-files ios 2>/dev/null)\" ]; then " + podStep() + "; else " +
             std::string(kGenerate) + "; fi";
    }
  }
  return group(dependencyStep() + "; " + pods);
}

constexpr std::string_view kDetectScheme =
    "{ PROJ=; WS=; for QUENLOR_F in \"$IOSDIR\"/*.xcodeproj; do if [ -e \"$QUENLOR_F\" ]; then PROJ=$QUENLOR_F; "
    "break; fi; done; for QUENLOR_F in \"$IOSDIR\"/*.xcworkspace; do if [ -e \"$QUENLOR_F\" ]; then "
    "WS=$QUENLOR_F; break; fi; done; PBX=\"$PROJ/project.pbxproj\"; if [ -n \"$WS\" ]; then FLAG=-workspace; "
    "NAME=$WS; elif [ -n \"$PROJ\" ]; then FLAG=-project; NAME=$PROJ; else echo \"No Xcode project found in "
    "$IOSDIR\"; exit 1; fi; SCHEME=$(basename \"$NAME\"); SCHEME=${SCHEME%.*}; }";

/// The team id from the project, the provisioning profiles, Xcode's
/// accounts or the signing identities, the first that gives one.
constexpr std::string_view kTeamResolveAuto =
    "{ TEAM=$(sed -n 's/.*DEVELOPMENT_TEAM = \"\\{0,1\\}\\([A-Z0-9]\\{10\\}\\).*/\\1/p' \"$PBX\" 2>/dev/null | head "
    "-n 1); for QUENLOR_D in \"$HOME/Library/Developer/Xcode/UserData/Provisioning Profiles\" "
    "\"$HOME/Library/MobileDevice/Provisioning Profiles\"; do for QUENLOR_F in \"$QUENLOR_D\"/*.mobileprovision; "
    "do if [ -z \"$TEAM\" ] && [ -f \"$QUENLOR_F\" ]; then TEAM=$(security cms -D -i \"$QUENLOR_F\" 2>/dev/null | "
    "plutil -extract TeamIdentifier.0 raw - 2>/dev/null) || TEAM=; fi; done; done; if [ -z \"$TEAM\" ]; then "
    "TEAM=$(defaults read com.apple.dt.Xcode DVTDeveloperAccountManagerAppleIDLists 2>/dev/null | sed -n "
    "'s/.*teamID = \"\\{0,1\\}\\([A-Z0-9]\\{10\\}\\).*/\\1/p' | head -n 1); fi; if [ -z \"$TEAM\" ]; then "
    "TEAM=$(security "
    "find-identity -v -p codesigning 2>/dev/null | sed -n 's/.*(\\([A-Z0-9]\\{10\\}\\)).*/\\1/p' | head -n 1); fi; "
    "true; }";

constexpr std::string_view kTeamCheck =
    "{ [ -n \"$TEAM\" ] || { echo 'No Apple Team ID found for this app.'; exit 1; }; }";

constexpr std::string_view kPlistList =
    "{ find \"$IOSDIR\" \\( -name Pods -o -name build -o -name node_modules -o -name '*.xcarchive' \\) -prune -o "
    "-name Info.plist ! -path '*Tests*' -print > \"$OUT/plists.txt\" 2>/dev/null; true; }";

constexpr std::string_view kSetBuildNumber =
    "{ while IFS= read -r QUENLOR_P; do QUENLOR_V=$(/usr/libexec/PlistBuddy -c 'Print :CFBundleVersion' "
    "\"$QUENLOR_P\" 2>/dev/null) || continue; case $QUENLOR_V in *\"\\$(\"*) ;; *) /usr/libexec/PlistBuddy -c \"Set "
    ":CFBundleVersion $BUILD\" \"$QUENLOR_P\" ;; esac; done < \"$OUT/plists.txt\"; true; }";

/// VER from the first readable plain Info.plist value, else from
/// MARKETING_VERSION; NEWV (REL with its last part raised) when VER is not
/// greater than REL, written into the plain Info.plist values.
constexpr std::string_view kBumpVersion =
    "{ VER=; NEWV=; while IFS= read -r QUENLOR_P; do QUENLOR_V=$(/usr/libexec/PlistBuddy -c 'Print "
    ":CFBundleShortVersionString' \"$QUENLOR_P\" 2>/dev/null) || continue; case $QUENLOR_V in *\"\\$(\"*) ;; *) "
    "VER=$QUENLOR_V; break ;; esac; done < \"$OUT/plists.txt\"; if [ -z \"$VER\" ]; then VER=$(sed -n "
    "'s/.*MARKETING_VERSION = \"\\{0,1\\}\\([0-9.]\\{1,\\}\\).*/\\1/p' \"$PBX\" 2>/dev/null | head -n 1); fi; if [ "
    "-n \"$REL\" ] && [ -n \"$VER\" ]; then NEWV=$(awk 'BEGIN { n = split(ARGV[1], v, \".\"); m = split(ARGV[2], "
    "r, \".\"); k = n > m ? n : m; for (i = 1; i <= k; i++) { if (v[i] + 0 > r[i] + 0) exit; if (v[i] + 0 < r[i] + "
    "0) break } r[m] = r[m] + 1; s = r[1]; for (i = 2; i <= m; i++) s = s \".\" r[i]; print s }' \"$VER\" "
    "\"$REL\"); fi; if [ -n \"$NEWV\" ]; then printf '%s\\n' \"Version $VER is already on the App Store, so this build "
    "is "
    "version $NEWV.\"; while IFS= read -r QUENLOR_P; do QUENLOR_V=$(/usr/libexec/PlistBuddy -c 'Print "
    ":CFBundleShortVersionString' \"$QUENLOR_P\" 2>/dev/null) || continue; case $QUENLOR_V in *\"\\$(\"*) ;; *) "
    "/usr/libexec/PlistBuddy -c \"Set :CFBundleShortVersionString $NEWV\" \"$QUENLOR_P\" ;; esac; done < "
    "\"$OUT/plists.txt\"; fi; true; }";

constexpr std::string_view kEncryption =
    "{ while IFS= read -r QUENLOR_P; do if /usr/libexec/PlistBuddy -c 'Print :CFBundleIdentifier' \"$QUENLOR_P\" "
    ">/dev/null 2>&1 && ! /usr/libexec/PlistBuddy -c 'Print :ITSAppUsesNonExemptEncryption' \"$QUENLOR_P\" "
    ">/dev/null 2>&1; then /usr/libexec/PlistBuddy -c 'Add :ITSAppUsesNonExemptEncryption bool false' "
    "\"$QUENLOR_P\"; fi; done < \"$OUT/plists.txt\"; true; }";

constexpr std::string_view kArchivingLine =
    "printf '%s\\n' \"Archiving $SCHEME for the App Store (team $TEAM, build $BUILD)\xE2\x80\xA6\"";

/// The archive call up to the build settings.
constexpr std::string_view kArchiveHead =
    "xcodebuild \"$FLAG\" \"$NAME\" -scheme \"$SCHEME\" -configuration Release -destination 'generic/platform=iOS'";
constexpr std::string_view kArchiveSettings =
    " DEVELOPMENT_TEAM=\"$TEAM\" CURRENT_PROJECT_VERSION=\"$BUILD\" ${NEWV:+\"MARKETING_VERSION=$NEWV\"}";

std::string keyArgs(const AppleBuildOpts& o) {
  if (o.KeyPath.empty()) return "";
  return " -authenticationKeyPath " + shQuote(o.KeyPath) + " -authenticationKeyID " + shQuote(o.KeyID) +
         " -authenticationKeyIssuerID " + shQuote(o.IssuerID);
}

/// The printf of an export options file with the given destination.
std::string exportOptions(std::string_view file, std::string_view destination) {
  return "printf '<?xml version=\"1.0\" encoding=\"UTF-8\"?>\\n<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\\n<plist version=\"1.0\">\\n<dict>\\n"
         "\\t<key>method</key>\\n\\t<string>app-store-connect</string>\\n"
         "\\t<key>signingStyle</key>\\n\\t<string>automatic</string>\\n"
         "\\t<key>uploadSymbols</key>\\n\\t<true/>\\n"
         "\\t<key>manageAppVersionAndBuildNumber</key>\\n\\t<false/>\\n"
         "\\t<key>teamID</key>\\n\\t<string>%s</string>\\n"
         "\\t<key>destination</key>\\n\\t<string>" +
         std::string(destination) + "</string>\\n</dict>\\n</plist>\\n' \"$TEAM\" > \"$OUT/" + std::string(file) + "\"";
}

std::string exportCall(const AppleBuildOpts& o, std::string_view path, std::string_view options) {
  return "xcodebuild -exportArchive -archivePath \"$OUT/App.xcarchive\" -exportPath \"$OUT/" + std::string(path) +
         "\" -exportOptionsPlist \"$OUT/" + std::string(options) + "\" -allowProvisioningUpdates" + keyArgs(o);
}

constexpr std::string_view kIPACheck =
    "{ IPA=; for QUENLOR_F in \"$OUT\"/export/*.ipa; do if [ -f \"$QUENLOR_F\" ]; then IPA=$QUENLOR_F; break; fi; "
    "done; [ -n \"$IPA\" ] || { echo 'no .ipa produced by export'; exit 1; }; }";

/// The assignments of IOSDIR, BUILD and REL.
std::vector<std::string> assignments(const appdetect::Info& info, const AppleBuildOpts& o) {
  return {"IOSDIR=" + iosDir(info), "BUILD=" + shQuote(o.BuildNumber), "REL=" + shQuote(o.ReleasedVersion)};
}

/// The Info.plist list, the build number, the version and the encryption
/// declaration.
void plistSteps(const AppleBuildOpts& o, std::vector<std::string>& steps) {
  steps.emplace_back(kPlistList);
  steps.emplace_back(kSetBuildNumber);
  steps.emplace_back(kBumpVersion);
  if (!o.NonExemptEncryption) steps.emplace_back(kEncryption);
}

}  // namespace

std::string appleBuildCommand(const appdetect::Info& info, const AppleBuildOpts& o) {
  if (!info.IOS || !buildableKind(info)) return "";
  std::vector<std::string> steps{std::string(kXcodeCheck)};
  for (auto& a : assignments(info, o)) steps.push_back(std::move(a));
  steps.push_back(preparation(info, false, false));
  steps.emplace_back(kDetectScheme);
  steps.push_back(o.TeamID.empty() ? std::string(kTeamResolveAuto) : "TEAM=" + shQuote(o.TeamID));
  steps.emplace_back(kTeamCheck);
  steps.emplace_back("OUT=\"$IOSDIR/build/quenlor-publish\"");
  steps.emplace_back("rm -rf \"$OUT\"");
  steps.emplace_back("mkdir -p \"$OUT\"");
  plistSteps(o, steps);
  steps.emplace_back(kArchivingLine);
  steps.push_back(std::string(kArchiveHead) + " -archivePath \"$OUT/App.xcarchive\" -allowProvisioningUpdates" +
                  keyArgs(o) + std::string(kArchiveSettings) + " archive");
  steps.push_back(exportOptions("ExportOptions.plist", "export"));
  steps.push_back(exportOptions("UploadOptions.plist", "upload"));
  if (o.Adhoc) {
    steps.emplace_back(
        "sed -i.bak 's/app-store-connect/release-testing/' \"$OUT/ExportOptions.plist\" && rm -f "
        "\"$OUT/ExportOptions.plist.bak\"");
    steps.emplace_back("echo 'Signing it for your iPhones\xE2\x80\xA6'");
    steps.push_back(exportCall(o, "export", "ExportOptions.plist"));
    steps.emplace_back(kIPACheck);
    steps.emplace_back("echo 'Signed for direct install.'");
  } else {
    steps.emplace_back("echo 'Exporting signed .ipa\xE2\x80\xA6'");
    steps.push_back(exportCall(o, "export", "ExportOptions.plist"));
    steps.emplace_back(kIPACheck);
    steps.emplace_back("printf '%s\\n' \"Uploading build $BUILD to App Store Connect\xE2\x80\xA6\"");
    steps.push_back(exportCall(o, "upload", "UploadOptions.plist"));
    steps.emplace_back("printf '%s\\n' \"Uploaded build $BUILD. It appears in TestFlight after Apple processes it.\"");
  }
  return "export CI=1; " + joinSteps(steps);
}

std::string localResignCommand(const std::string& project_dir, const appdetect::Info& info, const AppleBuildOpts& o) {
  const std::string rel = iosDir(info) + "/build/quenlor-publish";
  const std::string folder = base::JoinPath(project_dir, rel);
  auto plist = base::ReadRegularFile(base::JoinPath(folder, "ExportOptions.plist"), 1u << 20);
  if (!plist || plist->find("release-testing") == std::string::npos) return "";
  if (!base::IsDir(base::JoinPath(folder, "App.xcarchive"))) return "";
  return joinSteps({std::string(kXcodeCheck), "OUT=" + shQuote(rel), "rm -rf \"$OUT/export\"",
                    "echo 'Signing your last build again for your iPhones\xE2\x80\xA6'",
                    exportCall(o, "export", "ExportOptions.plist"), std::string(kIPACheck),
                    "echo 'Signed for direct install.'"});
}

std::string appleRemoteScript(const appdetect::Info& info, const AppleBuildOpts& o, bool ios_committed) {
  if (!info.IOS || !teamIDValid(o.TeamID) || !buildableKind(info)) return "";
  std::vector<std::string> steps = assignments(info, o);
  steps.push_back("TEAM=" + shQuote(o.TeamID));
  steps.emplace_back("echo '> Installing packages...'");
  steps.push_back(preparation(info, true, ios_committed));
  steps.emplace_back(kDetectScheme);
  steps.emplace_back("OUT=\"$HOME/out/work\"");
  steps.emplace_back("rm -rf \"$OUT\"");
  steps.emplace_back("mkdir -p \"$OUT\"");
  plistSteps(o, steps);
  steps.emplace_back("echo '> Compiling the app...'");
  steps.emplace_back(kArchivingLine);
  steps.push_back(std::string(kArchiveHead) + " -archivePath \"$ARCHIVE\"" + std::string(kArchiveSettings) +
                  " CODE_SIGN_STYLE=Manual CODE_SIGN_IDENTITY=- CODE_SIGNING_REQUIRED=NO CODE_SIGNING_ALLOWED=YES "
                  "AD_HOC_CODE_SIGNING_ALLOWED=YES PROVISIONING_PROFILE_SPECIFIER= PROVISIONING_PROFILE= archive");
  return "export CI=1; " + o.Options + joinSteps(steps);
}

std::string nextAppleBuildNumber(std::string_view latest_on_store, std::chrono::system_clock::time_point now,
                                 std::string_view last_used) {
  constexpr int64_t kEpoch = 1767225600;  // 2026-01-01 00:00:00 UTC
  const int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // 128 bits, so that one more than the largest 64-bit number still fits.
  __int128 next = secs > kEpoch ? (secs - kEpoch) / 60 : 0;
  const size_t dot = latest_on_store.rfind('.');
  const auto last = latest_on_store.substr(dot == std::string_view::npos ? 0 : dot + 1);
  if (auto n = base::ParseInt(last); n && *n >= next) next = static_cast<__int128>(*n) + 1;
  if (auto used = base::ParseInt(last_used); used && *used >= next) next = static_cast<__int128>(*used) + 1;
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(next % 10)));
    next /= 10;
  } while (next > 0);
  return digits;
}

bool teamIDValid(std::string_view s) {
  if (s.size() != 10) return false;
  for (char c : s) {
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

}  // namespace quenlor::publish
