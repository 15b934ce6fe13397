#include "testsupport/android_sdk_standin.h"

#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "pkg/base/process.h"
#include "pkg/base/strings.h"

namespace quenlor::testsupport {

namespace {

namespace fs = std::filesystem;

// Every script starts with the quoted state folder in `state`.
constexpr const char* kJava = R"JAVA(
{ for a in "$@"; do printf '%s\t' "$a"; done; printf '\n'; } >> "$state/java.log"
tools=""
main=""
while [ $# -gt 0 ]; do
  case "$1" in
    -version) echo "openjdk version \"$java_version\" 2024-10-15" >&2; exit 0 ;;
    -Dcom.android.sdklib.toolsdir=*|-Dcom.android.sdkmanager.toolsdir=*) tools="${1#*=}" ;;
    -classpath|-cp) shift ;;
    com.android.sdklib.tool.sdkmanager.SdkManagerCli) main=sdkmanager; shift; break ;;
    com.android.sdklib.tool.AvdManagerCli) main=avdmanager; shift; break ;;
    -*) ;;
    *) echo "Error: Could not find or load main class $1" >&2; exit 1 ;;
  esac
  shift
done
[ -n "$main" ] || { echo "Usage: java [options] <mainclass> [args...]" >&2; exit 1; }
echo "$main $*" >> "$state/calls.log"
sdk="${tools%/cmdline-tools/latest}"

answer() {
  if read -r ans; then :; else ans=""; fi
  echo "$ans" >> "$state/answers.log"
  [ "$ans" = y ] || [ "$ans" = yes ]
}

if [ "$main" = sdkmanager ]; then
  licenses=0
  for a in "$@"; do
    case "$a" in
      --sdk_root=*) sdk="${a#--sdk_root=}" ;;
      --licenses) licenses=1 ;;
    esac
  done
  accepted="$sdk/licenses/android-sdk-license"
  if [ "$licenses" = 1 ]; then
    echo "[=======================================] 100% Computing updates..."
    if [ -e "$accepted" ]; then echo "All SDK package licenses accepted."; exit 0; fi
    echo "1 of 1 SDK package license not accepted."
    printf 'Review license that has not been accepted (y/N)? '
    answer || { echo; echo "License not reviewed."; exit 1; }
    echo
    echo "License android-sdk-license:"
    echo "---------------------------------------"
    printf 'Accept? (y/N): '
    answer || { echo; echo "License not accepted." >&2; exit 1; }
    echo
    mkdir -p "$sdk/licenses" && : > "$accepted"
    echo "All SDK package licenses accepted."
    exit 0
  fi
  for p in "$@"; do
    case "$p" in --*) continue ;; esac
    if [ -f "$state/refused" ] && grep -qxF -- "$p" "$state/refused"; then
      echo "Warning: Failed to find package '$p'" >&2
      exit 1
    fi
    if [ ! -e "$accepted" ]; then
      echo "License android-sdk-license:"
      echo "---------------------------------------"
      printf 'Accept? (y/N): '
      answer || { echo; echo "Skipping following packages as the license is not accepted:"; echo "$p"; exit 1; }
      echo
      mkdir -p "$sdk/licenses" && : > "$accepted"
    fi
    echo "[=======                                ] 20% Downloading $p..."
    echo "[=======================================] 100% Unzipping... $p"
    dir="$sdk/$(printf '%s' "$p" | tr ';' '/')"
    mkdir -p "$dir"
    case "$p" in
      platform-tools) cp "$state/adb" "$dir/adb" ;;
      emulator) cp "$state/emulator" "$dir/emulator" ;;
    esac
    echo "  Installed $p  "
    echo "   "
  done
  echo "Done"
  exit 0
fi

# The AVD manager: create avd -n <name> -k <image> [--device <d>] [--force]
name=""
image=""
force=0
while [ $# -gt 0 ]; do
  case "$1" in
    -n|--name) name="$2"; shift ;;
    -k|--package) image="$2"; shift ;;
    -d|--device) shift ;;
    -f|--force) force=1 ;;
  esac
  shift
done
rel="$(printf '%s' "$image" | tr ';' '/')"
if [ -z "$name" ] || [ -z "$image" ] || [ ! -d "$sdk/$rel" ]; then
  echo "Error: Package path is not valid. Valid system image paths are:" >&2
  echo "null" >&2
  exit 1
fi
printf 'Do you wish to create a custom hardware profile? [no] '
answer || true
echo
if [ -n "${ANDROID_AVD_HOME:-}" ]; then home="$ANDROID_AVD_HOME"
elif [ -n "${ANDROID_USER_HOME:-}" ]; then home="$ANDROID_USER_HOME/avd"
else home="$(dirname "$sdk")/android-user/avd"; fi
if [ -e "$home/$name.avd" ] && [ "$force" != 1 ]; then
  echo "Error: Android Virtual Device '$name' already exists." >&2
  exit 1
fi
rm -rf "$home/$name.avd"
mkdir -p "$home/$name.avd" || exit 1
api="$(printf '%s' "$image" | cut -d';' -f2)"
tag="$(printf '%s' "$image" | cut -d';' -f3)"
abi="$(printf '%s' "$image" | cut -d';' -f4)"
printf 'AvdId=%s\navd.ini.displayname=%s\nhw.device.name=pixel\nimage.sysdir.1=%s/\ntag.id=%s\nabi.type=%s\n' \
  "$name" "$name" "$rel" "$tag" "$abi" > "$home/$name.avd/config.ini"
printf 'avd.ini.encoding=UTF-8\npath=%s\npath.rel=avd/%s.avd\ntarget=%s\n' \
  "$home/$name.avd" "$name" "$api" > "$home/$name.ini"
exit 0
)JAVA";

constexpr const char* kAdb = R"ADB(
echo "adb $*" >> "$state/calls.log"
[ "$1" = -e ] && shift
running() { [ -e "$state/emulator-running" ]; }
case "$1" in
  start-server)
    port="${ANDROID_ADB_SERVER_PORT:-5037}"
    "$node" -e "require('net').createServer(s => s.end()).listen($port, '127.0.0.1')" </dev/null >/dev/null 2>&1 &
    echo $! >> "$state/pids"
    echo "* daemon started successfully"
    ;;
  get-state)
    if running; then echo device; else echo "error: no emulator detected" >&2; exit 1; fi
    ;;
  shell)
    shift
    running || { echo "error: no emulator detected" >&2; exit 1; }
    case "$*" in
      "getprop sys.boot_completed") echo 1 ;;
      "pm disable-user --user 0 "*) echo "Package $5 new state: disabled-user" ;;
    esac
    ;;
  emu)
    if [ "$2" = kill ] && [ -f "$state/emulator.pid" ]; then
      kill "$(cat "$state/emulator.pid")" 2>/dev/null
      rm -f "$state/emulator-running" "$state/emulator.pid"
      echo OK
    else
      echo "error: no emulator detected" >&2; exit 1
    fi
    ;;
esac
exit 0
)ADB";

constexpr const char* kEmulator = R"EMU(
echo "emulator $*" >> "$state/calls.log"
echo $$ >> "$state/pids"
echo $$ > "$state/emulator.pid"
: > "$state/emulator-running"
exec sleep 600
)EMU";

void WriteText(const std::string& path, const std::string& text, bool exec) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  if (exec) ::chmod(path.c_str(), 0755);
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::string PackageDir(const std::string& sdk, const std::string& id) {
  std::string rel = id;
  for (char& c : rel)
    if (c == ';') c = '/';
  return sdk + "/" + rel;
}

}  // namespace

AndroidSdkStandIn::AndroidSdkStandIn(std::string sdk, Options o) : sdk_(std::move(sdk)), java_(o.java) {
  std::string node = base::LookPath("node", getenv("PATH") ? getenv("PATH") : "").value_or("/usr/bin/node");
  std::string head = "#!/bin/sh\n# A test's stand-in.\nstate=" + base::ShellQuote(state_.path()) + "\n";
  WriteText(state_.Join("adb"), head + "node=" + base::ShellQuote(node) + "\n" + kAdb, true);
  WriteText(state_.Join("emulator"), head + kEmulator, true);
  std::string refused;
  for (const auto& r : o.refused) refused += r + "\n";
  WriteText(state_.Join("refused"), refused, false);
  fs::create_directories(sdk_);
  if (!java_.empty()) {
    WriteText(java_, head + "java_version=" + base::ShellQuote(o.java_version) + "\n" + kJava, true);
  }
  if (o.cmdline_tools) {
    WriteText(sdk_ + "/cmdline-tools/latest/lib/sdkmanager-classpath.jar", "stand-in jar\n", false);
    WriteText(sdk_ + "/cmdline-tools/latest/lib/avdmanager-classpath.jar", "stand-in jar\n", false);
  }
  if (o.platform_tools) WriteText(adb(), ReadText(state_.Join("adb")), true);
  if (o.emulator) WriteText(emulator(), ReadText(state_.Join("emulator")), true);
  for (const auto& p : o.packages) fs::create_directories(PackageDir(sdk_, p));
  if (o.licenses_accepted) WriteText(sdk_ + "/licenses/android-sdk-license", "", false);
}

AndroidSdkStandIn::~AndroidSdkStandIn() { EndStarted(); }

std::string AndroidSdkStandIn::adb() const { return sdk_ + "/platform-tools/adb"; }
std::string AndroidSdkStandIn::emulator() const { return sdk_ + "/emulator/emulator"; }

std::vector<std::string> AndroidSdkStandIn::Calls() const { return Lines(ReadText(state_.Join("calls.log"))); }

std::vector<std::vector<std::string>> AndroidSdkStandIn::JavaRuns() const {
  std::vector<std::vector<std::string>> runs;
  for (const auto& line : Lines(ReadText(state_.Join("java.log")))) {
    std::vector<std::string> args;
    std::string cur;
    for (char c : line) {
      if (c == '\t') {
        args.push_back(cur);
        cur.clear();
      } else {
        cur += c;
      }
    }
    runs.push_back(std::move(args));
  }
  return runs;
}

std::vector<std::string> AndroidSdkStandIn::Answers() const { return Lines(ReadText(state_.Join("answers.log"))); }

bool AndroidSdkStandIn::EmulatorRunning() const { return fs::exists(state_.Join("emulator-running")); }

void AndroidSdkStandIn::EndStarted() const {
  for (const auto& line : Lines(ReadText(state_.Join("pids")))) {
    int pid = atoi(line.c_str());
    if (pid > 1) ::kill(pid, SIGKILL);
  }
}

std::string MakeWsScrcpyZip(const std::string& zip_path, uint16_t port) {
  TempDir src;
  std::string top = src.Join("ws-scrcpy-master");
  WriteText(top + "/package.json",
            R"({
  "name": "ws-scrcpy",
  "version": "0.8.1",
  "scripts": { "dist": "node build.js" },
  "dependencies": { "node-pty": "^1.0.0" }
}
)",
            false);
  WriteText(top + "/package-lock.json", R"({ "name": "ws-scrcpy", "lockfileVersion": 3, "packages": {} }
)",
            false);
  WriteText(top + "/build.js", R"(// The stand-in's build: checks its inputs, writes the server.
const fs = require('fs');
const path = require('path');
const need = ['build.config.override.json', 'node_modules/node-pty/package.json', 'node_modules/node-pty/index.d.ts'];
for (const f of need) {
  if (!fs.existsSync(path.join(__dirname, f))) {
    console.error('build: missing ' + f);
    process.exit(1);
  }
}
fs.mkdirSync(path.join(__dirname, 'dist'), { recursive: true });
fs.writeFileSync(path.join(__dirname, 'dist', 'index.js'),
  "require('http').createServer((q, s) => s.end('ws-scrcpy stand-in')).listen(@PORT@, '127.0.0.1');\n");
console.log('built dist/index.js');
)",
            false);
  std::string build = ReadText(top + "/build.js");
  build.replace(build.find("@PORT@"), 6, std::to_string(port));
  WriteText(top + "/build.js", build, false);

  base::Command cmd;
  cmd.program = "bsdtar";
  cmd.args = {"--format", "zip", "-cf", zip_path, "-C", src.path(), "ws-scrcpy-master"};
  auto out = base::RunCapture(cmd, std::chrono::seconds(60));
  if (!out) return out.error().message();
  if (!out->status.ok()) return "bsdtar: " + out->status.ToString() + ": " + out->err;
  return "";
}

}  // namespace quenlor::testsupport
