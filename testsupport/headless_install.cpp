#include "testsupport/headless_install.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "pkg/base/file.h"
#include "pkg/base/format.h"
#include "pkg/base/strings.h"

namespace quenlor::testsupport {
namespace {

constexpr const char* kModules[] = {"quenlor-agent-full.so", "quenlor-agent-rtc.so", "quenlor-agent-ssh.so",
                                    "quenlor-agent-store.so"};

std::string Script(const InstallScriptOptions& o) {
  std::string s = "#!/usr/bin/env bash\n# Stand-in of the maker's installer, for tests.\nset -u\n";
  s += "ANDROID_EMULATOR=" + std::string(o.android_emulator ? "1" : "0") + "\n";
  s += "IOSSIM=" + std::string(o.iossim ? "1" : "0") + "\n";
  s += "FAIL_STATUS=" + std::to_string(o.fail_status) + "\n";
  s += "FAIL_TEXT=" + base::ShellQuote(o.fail_text) + "\n";
  s += "HOLD_UNTIL=" + base::ShellQuote(o.hold_until) + "\n";
  s += R"SH(here="$(cd "$(dirname "$0")" && pwd)"
echo "$*" >> "$here/install-calls.log"
part="" progress=""
while [ $# -gt 0 ]; do
  case "$1" in
    --add) part="${2:-}"; shift 2 || shift ;;
    --progress) progress="${2:-}"; shift 2 || shift ;;
    *) shift ;;
  esac
done
say() {
  echo "$1"
  if [ -n "$progress" ]; then
    printf '{"running":true,"message":"%s"}' "$1" > "$progress.tmp" && mv "$progress.tmp" "$progress"
  fi
}
[ -z "$part" ] && exit 0
stub() { printf '#!/bin/sh\nexit 0\n' > "$1" && chmod 755 "$1"; }
say "Adding $part"
if [ -n "$HOLD_UNTIL" ]; then
  while [ ! -e "$HOLD_UNTIL" ]; do sleep 0.05; done
fi
if [ "$FAIL_STATUS" != 0 ]; then
  echo "$FAIL_TEXT" >&2
  exit "$FAIL_STATUS"
fi
tc="${XDG_DATA_HOME:-$HOME/.local/share}/quenlor/toolchain"
case "$part" in
  android)
    mkdir -p "$tc/android-sdk/platform-tools" "$tc/android-user/avd"
    stub "$tc/android-sdk/platform-tools/adb"
    if [ "$ANDROID_EMULATOR" = 1 ]; then
      mkdir -p "$tc/android-sdk/emulator" "$tc/ws-scrcpy"
      stub "$tc/android-sdk/emulator/emulator"
      : > "$tc/ws-scrcpy/.quenlor-installed"
    fi
    say "Android SDK installed" ;;
  ios)
    if [ "$IOSSIM" = 1 ]; then
      stub "$here/iossim"
    fi
    say "iPhone tools installed" ;;
esac
exit 0
)SH";
  return s;
}

}  // namespace

base::Status WriteInstallScript(const HeadlessInstall& install, const InstallScriptOptions& options) {
  return base::WriteFileAtomic(install.script, Script(options), 0755);
}

base::Result<HeadlessInstall> MakeHeadlessInstall(const std::string& parent, const std::string& agent_bin,
                                                  const InstallScriptOptions& options) {
  HeadlessInstall in;
  in.dir = base::JoinPath(parent, "install");
  in.program = base::JoinPath(in.dir, "quenlor");
  in.script = base::JoinPath(in.dir, "install.sh");
  in.calls = base::JoinPath(in.dir, "install-calls.log");
  if (auto st = base::MkdirAll(in.dir, 0755); !st) return base::Fail(st.error());
  // The program itself must lie in the folder (the agent finds its install
  // folder from its own path); its modules may be links.
  if (::link(agent_bin.c_str(), in.program.c_str()) != 0) {
    std::error_code ec;
    std::filesystem::copy_file(agent_bin, in.program, std::filesystem::copy_options::overwrite_existing, ec);
    if (ec) return base::Fail(base::Errorf("copy %s: %s", agent_bin, ec.message()));
    ::chmod(in.program.c_str(), 0755);
  }
  const std::string from = base::DirName(agent_bin);
  for (const char* m : kModules) {
    const std::string src = base::JoinPath(from, m);
    if (!base::FileExists(src)) continue;
    if (::symlink(src.c_str(), base::JoinPath(in.dir, m).c_str()) != 0 && errno != EEXIST)
      return base::Fail(base::PathError("symlink", src, errno));
  }
  if (auto st = WriteInstallScript(in, options); !st) return base::Fail(st.error());
  return in;
}

}  // namespace quenlor::testsupport
