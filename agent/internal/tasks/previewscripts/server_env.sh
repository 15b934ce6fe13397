# shellcheck shell=sh
# The environment of a preview's dev server.
unset CI
export BROWSER=none EXPO_NO_TELEMETRY=1 QUENLOR_FRAME_PREVIEW=1
