// The script of the "xcode" step: fetches the xcodes tool (checked against
// its pinned digest) and installs the chosen Xcode with it.
#include "agent/internal/machine/steps.h"
#include "pkg/base/strings.h"

#ifndef QUENLOR_XCODES_SHA256
#define QUENLOR_XCODES_SHA256 ""
#endif

namespace quenlor::machine {
namespace {

constexpr const char* kXcodesVersion = "2.2.1";
constexpr const char* kXcodesURL = "https://github.com/XcodesOrg/xcodes/releases/download/2.2.1/xcodes.zip";

std::string XcodesDigest() {
  std::string d = base::Getenv("QUENLOR_XCODES_SHA256");
  return d.empty() ? QUENLOR_XCODES_SHA256 : d;
}

}  // namespace

std::string XcodeScript() {
  std::string s = "set -euo pipefail\n";
  s += "want=" + base::ShellQuote(kXcodesVersion) + "\n";
  s += "digest=" + base::ShellQuote(XcodesDigest()) + "\n";
  s += "url=" + base::ShellQuote(kXcodesURL) + "\n";
  s += R"SH(tool="$QUENLOR_TOOLCHAIN/xcodes/xcodes"
if [ ! -x "$tool" ] || [ "$("$tool" version 2>/dev/null || true)" != "$want" ]; then
  echo "Getting ready to download Xcode…"
  if ! printf '%s' "$digest" | grep -Eq '^[0-9a-fA-F]{64}$'; then
    echo "This build has no checksum for the xcodes download, so it won't fetch it." >&2
    exit 1
  fi
  tmp=$(mktemp -d)
  trap 'rm -rf "$tmp"' EXIT
  curl -fsSL --retry 3 -o "$tmp/xcodes.zip" "$url"
  if ! (cd "$tmp" && printf '%s  xcodes.zip\n' "$digest" | /usr/bin/shasum -a 256 -c - >/dev/null); then
    echo "The xcodes download didn't match its checksum." >&2
    exit 1
  fi
  /usr/bin/unzip -q -o "$tmp/xcodes.zip" -d "$tmp"
  mkdir -p "$(dirname "$tool")"
  mv -f "$tmp/xcodes" "$tool"
  chmod 755 "$tool"
fi
version_arg=--latest
if [ -n "${QUENLOR_XCODE_VERSION:-}" ]; then
  version_arg="$QUENLOR_XCODE_VERSION"
fi
echo "Signing in to Apple… Watch your iPhone, iPad or Mac for a 6-digit code: you type it here next."
if [ -n "${QUENLOR_APPLE_ID:-}" ]; then
  status=0
  XCODES_USERNAME="$QUENLOR_APPLE_ID" XCODES_PASSWORD="$QUENLOR_APPLE_PASSWORD" \
    /usr/bin/script -qF /dev/null "$tool" install "$version_arg" --experimental-unxip --no-superuser --empty-trash \
    || status=$?
  if [ "$status" -ne 0 ]; then
    "$tool" signout >/dev/null 2>&1 || true
    exit "$status"
  fi
else
  /usr/bin/script -qF /dev/null "$tool" install "$version_arg" --experimental-unxip --no-superuser --empty-trash
fi
"$tool" signout >/dev/null 2>&1 || true
unset QUENLOR_APPLE_PASSWORD
app=$(ls -dt /Applications/Xcode*.app 2>/dev/null | head -n 1 || true)
if [ -z "$app" ]; then
  echo "Xcode didn't land in /Applications." >&2
  exit 1
fi
echo "Setting up Xcode (accepting its license, installing its parts)…"
$SUDO /usr/bin/xcode-select --switch "$app/Contents/Developer"
$SUDO /usr/bin/xcodebuild -license accept
$SUDO /usr/bin/xcodebuild -runFirstLaunch
echo "Downloading the iPhone simulator from Apple (a few GB)…"
if ! /usr/bin/xcodebuild -downloadPlatform iOS; then
  echo "The iPhone simulator didn't download. Add it later in Xcode: Settings > Components."
fi
echo "Xcode is ready."
)SH";
  return s;
}

}  // namespace quenlor::machine
