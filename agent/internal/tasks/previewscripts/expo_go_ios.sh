# shellcheck shell=sh
# Opens $QLURL in Expo Go on the simulator $UDID, installing the Expo Go of
# SDK $SDK first when the simulator has another one or none (from the cache
# of Expo's own tools, else downloaded and unpacked beside its final name).
QLHAVE=
if QLAPP=$(xcrun simctl get_app_container "$UDID" host.exp.Exponent 2>/dev/null); then
  QLV=$(plutil -extract CFBundleShortVersionString raw "$QLAPP/Info.plist" 2>/dev/null) || QLV=
  if [ -n "$QLV" ] && [ "${QLV%%.*}" = "$SDK" ]; then QLHAVE=1; fi
fi
if [ -z "$QLHAVE" ]; then
  echo "Installing Expo Go for SDK $SDK…"
  QLC="$HOME/.expo/ios-simulator-app-cache"
  QLGO=
  for f in "$QLC"/Expo-Go-"$SDK".*.app; do if [ -d "$f" ]; then QLGO=$f; fi; done
  if [ -z "$QLGO" ]; then
    fetch_go
    mkdir -p "$QLC"
    QLGO="$QLC/Expo-Go-$VER.tar.app"
    rm -rf "$QLGO.part" "$QLGO.part.tar.gz"
    curl -fsSL -o "$QLGO.part.tar.gz" "$URL"
    mkdir -p "$QLGO.part"
    tar -xz -f "$QLGO.part.tar.gz" -C "$QLGO.part"
    rm -f "$QLGO.part.tar.gz"
    rm -rf "$QLGO"
    mv "$QLGO.part" "$QLGO"
  fi
  xcrun simctl install "$UDID" "$QLGO"
fi
xcrun simctl openurl "$UDID" "$QLURL"
echo QUENLOR_OPEN:ok
