# shellcheck shell=sh
# Opens $QLURL in Expo Go on the emulator, with its port $QLPORT reversed to
# this computer, installing the Expo Go of SDK $SDK first when the emulator
# has another one or none (from the cache of Expo's own tools, else
# downloaded beside its final name).
SERIAL=emulator-5554
if command -v adb >/dev/null 2>&1; then ADB=adb; else ADB="${ANDROID_HOME:-${ANDROID_SDK_ROOT:-$HOME/Library/Android/sdk}}/platform-tools/adb"; fi
"$ADB" -s "$SERIAL" reverse "tcp:$QLPORT" "tcp:$QLPORT"
QLV=$("$ADB" -s "$SERIAL" shell dumpsys package host.exp.exponent 2>/dev/null | sed -n 's/.*versionName=\([0-9]*\).*/\1/p' | head -n 1) || QLV=
if [ "$QLV" != "$SDK" ]; then
  echo "Installing Expo Go for SDK $SDK…"
  QLC="$HOME/.expo/android-apk-cache"
  QLGO=
  for f in "$QLC"/Expo-Go-"$SDK".*.apk; do if [ -f "$f" ]; then QLGO=$f; fi; done
  if [ -z "$QLGO" ]; then
    fetch_go
    mkdir -p "$QLC"
    QLGO="$QLC/Expo-Go-$VER.apk"
    curl -fsSL -o "$QLGO.part" "$URL"
    mv -f "$QLGO.part" "$QLGO"
  fi
  "$ADB" -s "$SERIAL" install -r "$QLGO"
fi
"$ADB" -s "$SERIAL" shell am start -a android.intent.action.VIEW -d "$QLURL" host.exp.exponent
echo QUENLOR_OPEN:ok
