#include "desktop/emulators/scripts.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include "desktop/config/config.h"
#include "desktop/store/store.h"
#include "desktop/textutil/textutil.h"
#include "pkg/base/base64.h"
#include "pkg/base/file.h"
#include "pkg/base/platform.h"
#include "pkg/base/strings.h"
#include "pkg/base/utf8.h"

namespace quenlor::desktop::emulators {

const char* const kDeclutterPackages =
    "com.google.android.apps.maps com.google.android.youtube com.google.android.gm "
    "com.google.android.apps.photos com.google.android.apps.docs com.google.android.videos "
    "com.google.android.apps.youtube.music com.google.android.apps.tachyon com.google.android.keep "
    "com.google.android.calendar com.google.android.apps.magazines";

namespace {

using base::ShellQuote;

std::string DirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Whether a port on 127.0.0.1 takes connections, asked of the toolchain's
// Node (the mirror needs it anyway; /bin/sh has no sockets of its own and
// netcat is not always there).
constexpr const char* kProbeFunction = R"SH(listening() {
  "$node" -e 'const s = require("net").connect(+process.argv[1], "127.0.0.1");
s.on("connect", () => { s.destroy(); process.exit(0); });
s.on("error", () => process.exit(1));
setTimeout(() => process.exit(1), 2000);' "$1" >/dev/null 2>&1
}
)SH";

// The start steps after the settings: each goes on after a failure but the
// wait for the device. Without a log folder of its own (neither the state
// folder nor the runtime folder could be named) the script makes a private
// one with mktemp -d under the temporary folder at each start (so the entry's
// text stays the same from one refresh to the next); when that fails too, or
// the folder can't be made, the output goes to /dev/null rather than to
// files at the root. QUENLOR_EMULATOR_START_WAIT (seconds) shortens the wait
// for the device, for tests; anything but a number keeps the three minutes.
constexpr const char* kStartSteps = R"SH(PATH="$adb_dir:$PATH"
export PATH
if [ -z "$logs" ]; then
  logs="$(mktemp -d "${TMPDIR:-/tmp}/quenlor-emulator-logs.XXXXXX" 2>/dev/null)" || logs=
fi
if [ -n "$logs" ] && (umask 077 && mkdir -p "$logs"); then
  work="$logs"
  adb_log="$logs/adb.log"
  emulator_log="$logs/emulator.log"
  mirror_log="$logs/ws-scrcpy.log"
else
  work=/
  adb_log=/dev/null
  emulator_log=/dev/null
  mirror_log=/dev/null
fi
start_wait="${QUENLOR_EMULATOR_START_WAIT:-180}"
case "$start_wait" in
  '' | *[!0-9]*) start_wait=180 ;;
esac
adb_port="${ANDROID_ADB_SERVER_PORT:-5037}"
if ! listening "$adb_port"; then
  (cd "$work" && setsid "$adb" start-server </dev/null >"$adb_log" 2>&1 &)
  tries=0
  while [ "$tries" -lt 30 ] && ! listening "$adb_port"; do
    tries=$((tries + 1))
    sleep 0.5
  done
fi
(cd "$work" && setsid "$emulator" -avd "$dev" -no-boot-anim -gpu swiftshader_indirect </dev/null >"$emulator_log" 2>&1 &)
waited=0
until [ "$("$adb" -e get-state 2>/dev/null)" = device ]; do
  if [ "$waited" -ge "$start_wait" ]; then
    echo "The emulator did not start; see $emulator_log"
    exit 1
  fi
  sleep 2
  waited=$((waited + 2))
done
tries=0
while [ "$tries" -lt 90 ]; do
  [ "$("$adb" -e shell getprop sys.boot_completed 2>/dev/null | tr -d '[:space:]')" = 1 ] && break
  tries=$((tries + 1))
  sleep 2
done
"$adb" -e shell 'rm -f /data/local/tmp/ws_scrcpy.pid; pkill -f com.genymobile.scrcp[y]' </dev/null >/dev/null 2>&1
(cd "$ws/dist" && setsid "$node" "$ws/dist/index.js" </dev/null >"$mirror_log" 2>&1 &)
if [ ! -e "$marker" ]; then
  for package in $packages; do
    "$adb" -e shell pm disable-user --user 0 "$package" </dev/null >/dev/null 2>&1
  done
fi
exit 0
)SH";

// Ends the emulator, then every Node process whose command line holds the
// mirror's folder (as a fixed text, never a pattern).
constexpr const char* kStopSteps = R"SH("$adb" -e emu kill </dev/null >/dev/null 2>&1
for proc in /proc/[0-9]*; do
  [ "$(cat "$proc/comm" 2>/dev/null)" = node ] || continue
  if tr '\0' '\n' <"$proc/cmdline" 2>/dev/null | grep -qF -- "$ws"; then
    kill -9 "${proc#/proc/}" 2>/dev/null
  fi
done
exit 0
)SH";

// The device name as the first line shows it for a later refresh, in the
// shell default-value form; a name that would end the line or the form
// is left out (the refresh then keeps the entry as it is).
std::string DeviceComment(std::string_view avd) {
  bool showable = !avd.empty() && avd.find_first_of("\n\r}") == std::string_view::npos;
  return showable ? "# device: ${QUENLOR_AVD:-" + std::string(avd) + "}\n" : "# device: none\n";
}

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Base64 without its padding, left-over bits dropped; none on a character
// outside the standard alphabet.
std::optional<std::string> DecodeBase64Lenient(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  std::string out;
  uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    int v = Base64Value(c);
    if (v < 0) return std::nullopt;
    bits = (bits << 6) | static_cast<uint32_t>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xff);
    }
  }
  return out;
}

// UTF-16 little-endian units as UTF-8; an odd last byte is dropped; none
// when the units are not valid UTF-16.
std::optional<std::string> Utf16LeToUtf8(std::string_view bytes) {
  std::string out;
  size_t n = bytes.size() / 2;
  auto unit = [&](size_t i) {
    return static_cast<uint32_t>(static_cast<unsigned char>(bytes[2 * i])) |
           static_cast<uint32_t>(static_cast<unsigned char>(bytes[2 * i + 1])) << 8;
  };
  for (size_t i = 0; i < n; ++i) {
    uint32_t u = unit(i);
    if (u >= 0xd800 && u < 0xdc00) {
      if (i + 1 >= n) return std::nullopt;
      uint32_t low = unit(i + 1);
      if (low < 0xdc00 || low >= 0xe000) return std::nullopt;
      ++i;
      base::AppendRune(out, static_cast<char32_t>(0x10000 + ((u - 0xd800) << 10) + (low - 0xdc00)));
    } else if (u >= 0xdc00 && u < 0xe000) {
      return std::nullopt;
    } else {
      base::AppendRune(out, static_cast<char32_t>(u));
    }
  }
  return out;
}

std::optional<std::string> NameFromPowershell(std::string_view script) {
  constexpr std::string_view kMarker = "$env:QUENLOR_AVD } else { '";
  size_t at = script.find(kMarker);
  if (at == std::string_view::npos) return std::nullopt;
  std::string name;
  for (size_t i = at + kMarker.size(); i < script.size(); ++i) {
    if (script[i] != '\'') {
      name += script[i];
      continue;
    }
    if (i + 1 < script.size() && script[i + 1] == '\'') {
      name += '\'';
      ++i;
      continue;
    }
    if (name.empty()) return std::nullopt;
    return name;
  }
  return std::nullopt;
}

}  // namespace

EmulatorEntry EmulatorScripts(const ScriptPlaces& places, std::string_view avd, uint16_t port) {
  const std::string marker = places.config_dir + "/" + std::string(kDeclutterOffMarker);
  std::string start = DeviceComment(avd);
  start += "adb=" + ShellQuote(places.adb) + "\n";
  start += "adb_dir=" + ShellQuote(DirOf(places.adb)) + "\n";
  start += "emulator=" + ShellQuote(places.emulator) + "\n";
  start += "ws=" + ShellQuote(places.ws_scrcpy) + "\n";
  start += "node=" + ShellQuote(places.node) + "\n";
  start += "logs=" + ShellQuote(places.log_dir) + "\n";
  start += "marker=" + ShellQuote(marker) + "\n";
  start += "packages=" + ShellQuote(kDeclutterPackages) + "\n";
  start += "dev=\"${QUENLOR_AVD:-}\"\n";
  start += "[ -n \"$dev\" ] || dev=" + ShellQuote(avd) + "\n";
  start += kProbeFunction;
  start += kStartSteps;

  std::string stop = "adb=" + ShellQuote(places.adb) + "\n";
  stop += "ws=" + ShellQuote(places.ws_scrcpy) + "\n";
  stop += kStopSteps;

  EmulatorEntry e;
  e.name = "Android Emulator";
  e.platform = "android";
  e.stream_kind = "ws-scrcpy";
  e.start = std::move(start);
  e.stop = std::move(stop);
  e.stream_port = port;
  return e;
}

ScriptPlaces DefaultScriptPlaces() {
  const std::string toolchain = store::ToolchainDir();
  const std::string sdk = store::AndroidSdkDir();
  ScriptPlaces p;
  p.emulator = sdk + "/emulator/emulator";
  p.adb = sdk + "/platform-tools/adb";
  p.ws_scrcpy = toolchain + "/ws-scrcpy";
  p.node = store::NodeExeIn(toolchain + "/node", store::HostOs::kLinux);
  p.config_dir = config::ConfigDir();
  // The logs go to the user's private state folder, never a fixed name in
  // the shared temporary folder.
  if (auto state = base::UserStateDir()) {
    p.log_dir = *state + "/quenlor/emulator-logs";
  } else if (auto runtime = base::PrivateRuntimeDir()) {
    p.log_dir = *runtime + "/emulator-logs";
  }
  return p;
}

std::string EncodePowershellCommand(std::string_view script) {
  return "powershell -NoProfile -NonInteractive -ExecutionPolicy Bypass -EncodedCommand " +
         base::Base64Encode(textutil::Utf16leBytes(script));
}

std::optional<std::string> AvdFromStartCommand(std::string_view command) {
  constexpr std::string_view kDefaultForm = "QUENLOR_AVD:-";
  if (size_t at = command.find(kDefaultForm); at != std::string_view::npos) {
    std::string_view rest = command.substr(at + kDefaultForm.size());
    size_t close = rest.find('}');
    if (close == std::string_view::npos || close == 0) return std::nullopt;
    return std::string(rest.substr(0, close));
  }
  constexpr std::string_view kEncoded = " -EncodedCommand ";
  if (size_t at = command.find(kEncoded); at != std::string_view::npos) {
    auto bytes = DecodeBase64Lenient(command.substr(at + kEncoded.size()));
    if (!bytes) return std::nullopt;
    auto script = Utf16LeToUtf8(*bytes);
    if (!script) return std::nullopt;
    return NameFromPowershell(*script);
  }
  return std::nullopt;
}

base::Status SetEmulatorDeclutter(const std::string& config_dir, bool enabled) {
  const std::string marker = config_dir + "/" + std::string(kDeclutterOffMarker);
  if (enabled) {
    if (::unlink(marker.c_str()) != 0 && errno != ENOENT) return base::Fail(base::PathError("remove", marker, errno));
    return base::Ok();
  }
  if (auto made = base::MkdirAll(config_dir); !made) return made;
  return base::WriteFileAtomic(marker, "");
}

// Links are followed, as the start script's test does: a dangling link is
// no marker.
bool EmulatorDeclutterOn(const std::string& config_dir) {
  struct stat st;
  return ::stat((config_dir + "/" + std::string(kDeclutterOffMarker)).c_str(), &st) != 0;
}

std::vector<std::string> AvdCreateArgs(std::string_view name, std::string_view image) {
  return {"create", "avd", "-n", std::string(name), "-k", std::string(image), "--device", "pixel", "--force"};
}

}  // namespace quenlor::desktop::emulators
