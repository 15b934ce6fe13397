# shellcheck shell=sh
# Starts the web dev server on $QLPORT: the project's own "web" script when
# package.json has one (run by the package manager pm), else Expo's.
# pm is set by install_packages.sh, which runs before this.
# shellcheck disable=SC2154
if grep -q '"web"[[:space:]]*:' package.json 2>/dev/null; then
  if [ "$pm" = yarn ]; then exec yarn web --port "$QLPORT"; fi
  exec "$pm" run web -- --port "$QLPORT"
fi
exec npx expo start --web --port "$QLPORT"
