#!/bin/sh
# Runs every fuzz target in the build folder for a bounded time each.
#   fuzz/run.sh [build folder] [seconds per target]
# Configures and builds the fuzz project first. Exits non-zero when a target
# finds a crash (the crashing input is left in the build folder's artifacts/).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-build/fuzz}
secs=${2:-20}
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
fi
cmake --build "$build"
mkdir -p "$build/artifacts"
for t in "$build"/fuzz_*; do
  [ -x "$t" ] || continue
  name=$(basename "$t")
  mkdir -p "$build/corpus/$name"
  echo "== $name ($secs s)"
  # The fuzzer's progress lines go to a log of their own; a finding prints its tail.
  log="$build/$name.log"
  if ! "$t" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$build/artifacts/$name-" "$build/corpus/$name" >"$log" 2>&1; then
    tail -n 60 "$log"
    echo "== $name found a problem; the input is in $build/artifacts/ and the log in $log"
    exit 1
  fi
  grep -E '^(Done|stat::number_of_executed_units)' "$log" || true
done
