# shellcheck shell=sh
# Finds a Metro server on 8090..8109 that serves this folder: its Expo
# manifest names the folder as its project root (the physical path, the
# path as the shell has it, or on Windows the native path). Prints
# QUENLOR_METRO:<port> for the first; nothing when none does.
QLP=$(pwd -P)
QLW=$(pwd -W 2>/dev/null) || QLW=
# The folder as it stands in the manifest's JSON text.
qljs() { printf '%s' "$1" | sed 's/[\\"]/\\&/g'; }
QLJP=$(qljs "$QLP"); QLJD=$(qljs "$PWD")
QLPORT=8090
while [ "$QLPORT" -le 8109 ]; do
  QLM=$(curl -s -m 1 -H 'expo-platform: ios' -H 'accept: application/expo+json,application/json' "http://127.0.0.1:$QLPORT/" 2>/dev/null) || QLM=
  QLM=$(printf '%s' "$QLM" | sed 's/"projectRoot"[[:space:]]*:[[:space:]]*"/"projectRoot":"/g')
  case $QLM in *"\"projectRoot\":\"$QLJP\""*|*"\"projectRoot\":\"$QLJD\""*) echo "QUENLOR_METRO:$QLPORT"; exit 0 ;; esac
  if [ -n "$QLW" ]; then
    QLMW=$(printf '%s' "$QLM" | sed 's#\\\\*#/#g')
    case $QLMW in *"\"projectRoot\":\"$QLW\""*) echo "QUENLOR_METRO:$QLPORT"; exit 0 ;; esac
  fi
  QLPORT=$((QLPORT+1))
done
exit 0
