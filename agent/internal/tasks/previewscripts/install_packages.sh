# shellcheck shell=sh
# Installs the packages once, with the package manager of the newest lock
# file kind (bun before yarn before pnpm before npm), kept in pm.
pm=npm
[ -f pnpm-lock.yaml ] && pm=pnpm
[ -f yarn.lock ] && pm=yarn
{ [ -f bun.lockb ] || [ -f bun.lock ]; } && pm=bun
[ -d node_modules ] || $pm install || exit 1
