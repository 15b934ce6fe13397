// Test helper: a stand-in of sudo for the steps' runners. Called as
// `sudo -S -p PROMPT command...`, it asks with PROMPT on standard error,
// reads the answer from standard input (appending it to $SUDO_LOG when that
// is set), and runs the command when the answer is $WANT_PASSWORD.
#pragma once

#include <sys/stat.h>

#include <string>

#include "testsupport/tempdir.h"

namespace quenlor::machine::testing {

/// Writes <dir>/bin/sudo; put <dir>/bin first on PATH.
inline std::string WriteSudoStandIn(const testsupport::TempDir& dir) {
  std::string path = dir.Write("bin/sudo", R"SH(#!/bin/bash
[ "$1" = -S ] && [ "$2" = -p ] || exit 90
prompt=$3
shift 3
printf '%s' "$prompt" >&2
IFS= read -r answer || exit 91
[ -z "${SUDO_LOG:-}" ] || printf '%s\n' "$answer" >> "$SUDO_LOG"
[ "$answer" = "$WANT_PASSWORD" ] || { echo "Sorry, try again." >&2; exit 1; }
exec "$@"
)SH");
  ::chmod(path.c_str(), 0755);
  return path;
}

}  // namespace quenlor::machine::testing
