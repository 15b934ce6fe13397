// The Mac player preview: a private "Designed for iPad" build of the user's
// app with the Mac player linked in, made from a copy of the project in the
// preview cache, and its start in the player. The build script reports its
// progress and results through marker lines that the client reads.
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/internal/tasks/preview_tasks.h"
#include "pkg/base/file.h"
#include "pkg/base/format.h"
#include "pkg/base/json.h"
#include "pkg/base/platform.h"
#include "pkg/base/strings.h"

namespace quenlor::tasks {
namespace {

bool validFingerprint(const std::string& s) {
  if (s.empty() || s.size() > 128) return false;
  for (char c : s) {
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

// Whole points, halves up.
long long roundPoints(double v) { return static_cast<long long>(std::floor(v + 0.5)); }

// The project's key in the cache: 12 hexadecimal digits of the SHA-1 of
// its physical path. The build and the start compute it the same way.
constexpr std::string_view kKeyLine = "KEY=$(printf '%s' \"$(pwd -P)\" | shasum | cut -c1-12)";

// A = the first app bundle in $OUT, E = its executable's name.
constexpr std::string_view kFindApp =
    "A=; for a in \"$OUT\"/*.app; do if [ -d \"$a\" ]; then A=$a; break; fi; done";

// Steps of the build script that need no values of the handler.
constexpr std::string_view kBuildBody = R"SH(launcher() {
  L="$PL/qnl-launch"
  if [ ! -x "$L" ] && [ -f "$PL/qnl-launch.c" ]; then
    if clang -O2 -o "$L.$$.part" "$PL/qnl-launch.c" >/dev/null 2>&1 && codesign -f -s - "$L.$$.part" >/dev/null 2>&1; then
      mv -f "$L.$$.part" "$L"
    else
      rm -f "$L.$$.part"
    fi
  fi
  if [ -x "$L" ]; then echo "QUENLOR_MAC_LAUNCHER:$L"; fi
  return 0
}
emit() {
  A=; for a in "$OUT"/*.app; do if [ -d "$a" ]; then A=$a; break; fi; done
  if [ -z "$A" ]; then fail "The build made no app."; fi
  E=$(plutil -extract CFBundleExecutable raw "$A/Info.plist")
  echo "QUENLOR_MAC_APP:$A"
  echo "QUENLOR_MAC_EXE:$A/$E"
  launcher
}
FP=$(node -e 'const d=process.cwd();let m;try{m=require(require.resolve("@expo/fingerprint",{paths:[d]}))}catch(e){process.exit(0)}Promise.resolve(m.createFingerprintAsync(d,{platforms:["ios"]})).then(f=>{process.stdout.write(String((f&&f.hash)||""));process.exit(0)},()=>process.exit(0))' 2>/dev/null) || FP=
case $FP in ''|*[!A-Za-z0-9]*) FP= ;; esac
if [ "${#FP}" -gt 128 ]; then FP=; fi
if [ -z "$FP" ]; then
  FP=$({ for f in package.json app.json app.config.* package-lock.json yarn.lock pnpm-lock.yaml bun.lock bun.lockb; do
           if [ -f "$f" ]; then printf '%s\n' "$f"; fi
         done
         if [ -d ios ]; then find ios \( -path ios/Pods -o -path ios/build \) -prune -o -type f -print; fi
       } | LC_ALL=C sort | while IFS= read -r f; do cat "$f"; done | shasum | cut -c1-40)
fi
echo "QUENLOR_FINGERPRINT:$FP"
OUT="$ROOT/apps/$FAMILY-$FP-$PH"
if [ -f "$OUT/.complete" ]; then emit; exit 0; fi
if [ "$CHECK" = 1 ]; then exit 0; fi
LOCK="$ROOT/build.lock"
QLWAITED=
while ! mkdir "$LOCK" 2>/dev/null; do
  QLPID=$(cat "$LOCK/pid" 2>/dev/null) || QLPID=
  if [ -n "$QLPID" ] && ! kill -0 "$QLPID" 2>/dev/null; then
    # The holder is gone: move its lock aside, and put it back when another
    # build took the lock over in the meantime.
    if mv "$LOCK" "$LOCK.$$.stale" 2>/dev/null; then
      if [ "$(cat "$LOCK.$$.stale/pid" 2>/dev/null)" = "$QLPID" ]; then
        rm -rf "$LOCK.$$.stale"
      else
        mv "$LOCK.$$.stale" "$LOCK" 2>/dev/null || rm -rf "$LOCK.$$.stale"
      fi
    fi
    continue
  fi
  if [ -z "$QLWAITED" ]; then step "Waiting for another build of this app"; QLWAITED=1; fi
  sleep 2
done
trap 'rm -rf "$LOCK"' EXIT
trap 'exit 1' INT TERM HUP
echo "$$" > "$LOCK/pid"
if [ -f "$OUT/.complete" ]; then emit; exit 0; fi
if [ ! -f package.json ]; then fail "This folder has no package.json."; fi
if ! command -v xcodebuild >/dev/null 2>&1; then fail "Xcode isn’t installed. Install it from Computer setup (Quenlor downloads it with your Apple ID), then try again."; fi
if ! command -v pod >/dev/null 2>&1; then
  for d in /opt/homebrew/bin /usr/local/bin "$HOME/.gem/bin"; do
    if [ -x "$d/pod" ]; then PATH="$d:$PATH"; export PATH; break; fi
  done
fi
if ! command -v pod >/dev/null 2>&1; then fail "CocoaPods isn’t installed (brew install cocoapods)."; fi
if [ ! -f "$PL/.complete" ] || [ ! -f "$PL/QuenlorMacPlayer.podspec" ]; then fail "The Quenlor player files are missing. Update Quenlor on this computer."; fi
step "Copying the project"
HAS_IOS=0
if [ -d ios ]; then HAS_IOS=1; fi
SRC="$ROOT/src"
if [ ! -d "$SRC" ]; then
  rm -rf "$SRC.part"
  if ! cp -c -R "$PROJ/." "$SRC.part" 2>/dev/null; then
    rm -rf "$SRC.part"
    cp -R "$PROJ/." "$SRC.part"
  fi
  rm -rf "$SRC.part/.git" "$SRC.part/ios/build"
  mv "$SRC.part" "$SRC"
elif [ "$HAS_IOS" = 1 ]; then
  rsync -a --delete --exclude=/.git --exclude=/ios/Pods --exclude=/ios/build --exclude=/.expo --exclude=/node_modules/.cache "$PROJ/" "$SRC/"
else
  rsync -a --delete --exclude=/.git --exclude=/ios/Pods --exclude=/ios/build --exclude=/.expo --exclude=/node_modules/.cache --exclude=/ios "$PROJ/" "$SRC/"
fi
cd "$SRC"
if [ "$HAS_IOS" = 0 ]; then
  if [ -f app.json ]; then
    node -e 'const fs=require("fs"),p=process.argv[1],j=JSON.parse(fs.readFileSync(p,"utf8"));
const o=(j.expo&&typeof j.expo==="object")?j.expo:j;
if(!(o.ios&&typeof o.ios==="object"&&o.ios.bundleIdentifier)){
  if(!o.ios||typeof o.ios!=="object")o.ios={};
  const n=String(o.slug||o.name||"app").toLowerCase().replace(/[^a-z0-9]/g,"")||"app";
  o.ios.bundleIdentifier=process.argv[2]+n;
  fs.writeFileSync(p,JSON.stringify(j,null,2)+"\n");
}' "$SRC/app.json" "$BUNDLE_PREFIX" || fail "Couldn’t read app.json."
  fi
  step "Generating the iOS project"
  if ! CI=1 EXPO_NO_TELEMETRY=1 npx expo prebuild -p ios --no-install > "$ROOT/prebuild.log" 2>&1; then
    tail -n 20 "$ROOT/prebuild.log"
    fail "expo prebuild failed (see above)."
  fi
fi
if [ ! -f ios/Podfile ]; then fail "No ios/Podfile: this doesn’t look like a React Native app."; fi
QL_PL="$PL" awk '
function rq(s,  o, i, c) { o = ""; for (i = 1; i <= length(s); i++) { c = substr(s, i, 1); if (c == "\\" || c == "\047") o = o "\\"; o = o c } return o }
!/QuenlorMacPlayer/ { n++; line[n] = $0 }
END {
  at = 0
  for (i = 1; i <= n; i++) if (line[i] ~ /use_expo_modules!/ && line[i] !~ /^[ \t]*#/) { at = i; break }
  if (!at) for (i = 1; i <= n; i++) if (line[i] ~ /^target .* do$/) { at = i; break }
  for (i = 1; i <= n; i++) {
    print line[i]
    if (i == at) print "  pod \"QuenlorMacPlayer\", :path => \047" rq(ENVIRON["QL_PL"]) "\047"
  }
}' ios/Podfile > ios/Podfile.qnl
mv -f ios/Podfile.qnl ios/Podfile
if ! grep -q QuenlorMacPlayer ios/Podfile; then fail "Couldn’t add the Quenlor player to ios/Podfile."; fi
step "Installing CocoaPods"
if ! (cd ios && pod install) > "$ROOT/pods.log" 2>&1; then
  tail -n 20 "$ROOT/pods.log"
  fail "pod install failed (see above)."
fi
WS=; for w in ios/*.xcworkspace; do if [ -d "$w" ]; then WS=$w; break; fi; done
if [ -z "$WS" ]; then fail "No Xcode workspace after pod install."; fi
SCHEME=$(basename "$WS" .xcworkspace)
DD="$ROOT/dd-$FAMILY"
step "Building the app (the first build takes a few minutes)"
rm -f "$ROOT/xcodebuild.rc"
{ QLRC=0
  xcodebuild -workspace "$WS" -scheme "$SCHEME" -configuration Debug -destination 'platform=macOS,arch=arm64,variant=Designed for iPad' -derivedDataPath "$DD" CODE_SIGNING_ALLOWED=NO CODE_SIGNING_REQUIRED=NO "TARGETED_DEVICE_FAMILY=$DEVICE_FAMILY" build 2>&1 || QLRC=$?
  echo "$QLRC" > "$ROOT/xcodebuild.rc"
} | tee "$ROOT/xcodebuild.log" | awk '/^(CompileC|SwiftCompile|CompileSwift|SwiftDriverJobDiscovery) / { n++; if (n % 20 == 0) { print "QUENLOR_PROGRESS:" n; fflush() } }'
QLRC=$(cat "$ROOT/xcodebuild.rc" 2>/dev/null) || QLRC=1
if [ "$QLRC" != 0 ]; then
  grep 'error:' "$ROOT/xcodebuild.log" | tail -n 8 || true
  fail "The build failed (log: $ROOT/xcodebuild.log)."
fi
APP=$(ls -dt "$DD"/Build/Products/Debug-iphoneos/*.app 2>/dev/null | head -n 1) || APP=
if [ -z "$APP" ] || [ ! -d "$APP" ]; then fail "The build made no app."; fi
step "Preparing the app for this Mac"
ID=${QUENLOR_SIGN_IDENTITY:-}
if [ -z "$ID" ]; then
  ID=$(security find-identity -v -p codesigning 2>/dev/null | sed -n 's/.*"\(Apple Development:[^"]*\)".*/\1/p' | head -n 1) || ID=
fi
if [ -n "$ID" ] && [ "$ID" != "-" ]; then
  rm -f "$ROOT/signtest"
  if ! cp /usr/bin/true "$ROOT/signtest" 2>/dev/null || ! codesign -f -s "$ID" "$ROOT/signtest" >/dev/null 2>&1; then ID=-; fi
  rm -f "$ROOT/signtest"
else
  ID=-
fi
rm -rf "$OUT.part"
mkdir -p "$OUT.part"
cp -R "$APP" "$OUT.part/"
QA="$OUT.part/$(basename "$APP")"
SDKV=$(xcrun --sdk macosx --show-sdk-version 2>/dev/null) || SDKV=
if [ -z "$SDKV" ]; then SDKV=26.0; fi
find "$QA" -type f | while IFS= read -r f; do
  case $(file -b "$f" 2>/dev/null) in
    Mach-O*)
      QLX=; if [ -x "$f" ]; then QLX=1; fi
      if vtool -set-build-version maccatalyst 15.0 "$SDKV" -replace -output "$f.qnl" "$f" >/dev/null 2>&1; then
        mv -f "$f.qnl" "$f"
        if [ -n "$QLX" ]; then chmod +x "$f"; fi
      else
        rm -f "$f.qnl"
      fi
      codesign -f -s "$ID" "$f" >/dev/null 2>&1 || true
      ;;
  esac
done
for fw in "$QA"/Frameworks/*.framework; do
  if [ -d "$fw" ]; then codesign -f -s "$ID" "$fw" >/dev/null 2>&1 || true; fi
done
if ! codesign -f -s "$ID" "$QA" >/dev/null 2>&1; then fail "Couldn’t sign the app."; fi
: > "$OUT.part/.complete"
rm -rf "$OUT"
mv "$OUT.part" "$OUT"
ls -dt "$ROOT/apps/$FAMILY"-* 2>/dev/null | tail -n +3 | while IFS= read -r d; do rm -rf "$d"; done
emit
)SH";

// The fixed prefix of the bundle identifiers given to previewed apps.
constexpr std::string_view kBundlePrefix = "dev.quenlor.preview.";

// The player files and the preview cache, as both tasks need them.
struct macSetup {
  std::string cache;
  macPlayerFiles player;
};
base::Result<macSetup> macPrepare(const Request& r) {
  if (!runsOnMac(r.settings())) return base::Fail("the Native engine runs the app on a Mac; this computer isn't one");
  if (r.Dir.empty()) return base::Fail("open a project first");
  auto cache = macPreviewCache();
  if (!cache) return base::Fail(cache.error());
  auto player = macPlayer();
  if (!player) return base::Fail(player.error());
  return macSetup{*cache, std::move(*player)};
}

}  // namespace

bool runsOnMac(const Settings& s) {
  if (s.Mac) return *s.Mac;
#if defined(__APPLE__)
  return true;
#else
  return false;
#endif
}

base::Result<std::string> macPreviewCache() {
  auto home = base::HomeDir();
  if (!home) return base::Fail(home.error());
  return base::JoinPath(*home, "Library/Caches/quenlor/native-preview");
}

base::Result<macPlayerFiles> macPlayer() {
  auto files = assetFiles("mac-player");
  if (!files) return base::Fail(files.error());
  macPlayerFiles p;
  p.hash = filesHash(*files);
  p.files = std::move(*files);
  return p;
}

base::Status macFamily(std::string_view task, const std::string& family) {
  if (family != "phone" && family != "pad") return base::Fail(base::Format("%s: family must be phone or pad", task));
  return base::Ok();
}

std::string macBuildScript(const std::string& cache, const std::string& ph, const std::string& family, bool check) {
  std::string s = "{\nset -e\n";
  s += "step() { echo \"QUENLOR_STEP:$*\"; }\n";
  s += "fail() { echo \"QUENLOR_ERROR:$*\"; exit 1; }\n";
  s += "PROJ=$(pwd -P)\n";
  s += "FAMILY=" + ShQuote(family) + "\n";
  s += "DEVICE_FAMILY=" + std::string(family == "pad" ? "1,2" : "1") + "\n";
  s += "CACHE=" + ShQuote(cache) + "\n";
  s += "PH=" + ShQuote(ph) + "\n";
  s += "CHECK=" + std::string(check ? "1" : "0") + "\n";
  s += "BUNDLE_PREFIX=" + ShQuote(kBundlePrefix) + "\n";
  s += std::string(kKeyLine) + "\n";
  s += "ROOT=\"$CACHE/$KEY\"\n";
  s += "PL=\"$CACHE/player-$PH\"\n";
  s += "mkdir -p \"$ROOT/apps\"\n";
  s += kBuildBody;
  s += "} 2>&1";
  return s;
}

base::Result<Plan> previewMacBuild(const Request& r) {
  std::string family;
  bool check = false;
  if (auto st = Decode(r, {{"family", &family}, {"check", &check}}); !st) return base::Fail(st.error());
  if (auto st = macFamily(r.Name, family); !st) return base::Fail(st.error());
  auto setup = macPrepare(r);
  if (!setup) return base::Fail(setup.error());
  if (!check) {
    const std::string folder = base::JoinPath(setup->cache, "player-" + setup->player.hash);
    if (auto st = writeFilesOnce(folder, setup->player.files); !st) {
      return base::Fail(base::Errorf("couldn't set up the Quenlor player: %w", st.error()));
    }
  }
  Plan plan;
  plan.Shell = macBuildScript(setup->cache, setup->player.hash, family, check);
  return plan;
}

std::string macPlayerScript(const std::string& cache, const std::string& ph, const macPlayerOpts& o) {
  std::string insetText;
  for (double v : o.Insets) {
    if (!insetText.empty()) insetText += ',';
    insetText += std::to_string(roundPoints(v));
  }
  const std::string metro = std::to_string(o.MetroPort);
  const std::vector<std::string> lines = {
      "unset CI",
      std::string(kKeyLine),
      "CACHE=" + ShQuote(cache),
      "OUT=\"$CACHE/$KEY/apps/\"" + ShQuote(o.Family + "-" + o.Fingerprint + "-" + ph),
      std::string(kFindApp),
      "if [ ! -f \"$OUT/.complete\" ] || [ -z \"$A\" ]; then echo \"This build of the app isn't on the computer any "
      "more. Build it again.\" >&2; exit 1; fi",
      "E=$(plutil -extract CFBundleExecutable raw \"$A/Info.plist\")",
      "L=\"$CACHE/\"" + ShQuote("player-" + ph) + "/qnl-launch",
      "export QUENLOR_PLAYER_PORT=" + std::to_string(o.Port) + " QUENLOR_PLAYER_SIZE=" +
          std::to_string(roundPoints(o.Width)) + "x" + std::to_string(roundPoints(o.Height)) +
          " QUENLOR_PLAYER_INSETS=" + insetText + " QUENLOR_PLAYER_SCHEME=" + ShQuote(o.Scheme),
      "if [ -x \"$L\" ]; then exec \"$L\" \"$A/$E\" -RCT_jsLocation localhost:" + metro + "; fi",
      "exec \"$A/$E\" -RCT_jsLocation localhost:" + metro,
  };
  return base::Join(lines, '\n');
}

base::Result<Plan> previewMacPlayer(const Request& r) {
  macPlayerOpts o;
  RawJSON insetsRaw;
  if (auto st = Decode(r, {{"family", &o.Family},
                           {"fingerprint", &o.Fingerprint},
                           {"port", &o.Port},
                           {"metroPort", &o.MetroPort},
                           {"width", &o.Width},
                           {"height", &o.Height},
                           {"insets", &insetsRaw},
                           {"scheme", &o.Scheme}});
      !st) {
    return base::Fail(st.error());
  }
  if (auto st = macFamily(r.Name, o.Family); !st) return base::Fail(st.error());
  if (!validFingerprint(o.Fingerprint)) {
    return base::Fail(base::Format("%s: which build? (no fingerprint sent)", r.Name));
  }
  if (auto p = previewPort(r.Name, o.Port); !p) return base::Fail(p.error());
  if (auto p = previewPort(r.Name, o.MetroPort); !p) return base::Fail(p.error());
  if (!(o.Width > 0 && o.Width <= 10000) || !(o.Height > 0 && o.Height <= 10000)) {
    return base::Fail(base::Format("%s: bad device size", r.Name));
  }
  if (!insetsRaw.text.empty()) {
    auto doc = base::ParseJSON(insetsRaw.text);
    if (doc && doc->is_array()) {
      for (const auto& v : *doc) o.Insets.push_back(v.is_number() ? v.get<double>() : -1);
    }
  }
  if (o.Insets.size() != 4) {
    return base::Fail(base::Format("%s: insets must be [top, left, bottom, right]", r.Name));
  }
  for (double v : o.Insets) {
    if (!(v >= 0 && v <= 10000)) return base::Fail(base::Format("%s: bad insets", r.Name));
  }
  if (o.Scheme != "light" && o.Scheme != "dark") {
    return base::Fail(base::Format("%s: scheme must be light or dark", r.Name));
  }
  auto setup = macPrepare(r);
  if (!setup) return base::Fail(setup.error());
  Plan plan;
  plan.Shell = macPlayerScript(setup->cache, setup->player.hash, o);
  return plan;
}

}  // namespace quenlor::tasks
