#!/bin/sh
# Runs every fuzz target in the build folder for a bounded time each.
#   fuzz/run.sh [build folder] [seconds per target]
#   fuzz/run.sh --build-only [build folder]
# Configures and builds the fuzz project first (--build-only: and stops
# there). The targets run side by side, as many at once as there are
# processors (FUZZ_JOBS sets another number). Exits non-zero when a target
# finds a crash (the crashing input is left in the build folder's
# artifacts/).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build_only=false
if [ "${1:-}" = --build-only ]; then
  build_only=true
  shift
fi
build=${1:-build/fuzz}
secs=${2:-20}
jobs=${FUZZ_JOBS:-$(nproc)}
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
fi
cmake --build "$build"
if $build_only; then
  exit 0
fi
mkdir -p "$build/artifacts"

# One target: its progress lines go to a log of its own, its exit status to
# a file beside it.
run_one() {
  name=$1
  mkdir -p "$build/corpus/$name"
  rc=0
  "$build/$name" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$build/artifacts/$name-" "$build/corpus/$name" >"$build/$name.log" 2>&1 || rc=$?
  echo "$rc" >"$build/$name.status"
}

names=""
for t in "$build"/fuzz_*; do
  [ -x "$t" ] || continue
  names="$names $(basename "$t")"
done

echo "== fuzzing$names ($secs s each, $jobs at once)"
running=0
for name in $names; do
  rm -f "$build/$name.status"
  run_one "$name" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    wait
    running=0
  fi
done
wait

failed=""
for name in $names; do
  log="$build/$name.log"
  if [ "$(cat "$build/$name.status" 2>/dev/null || echo missing)" != 0 ]; then
    failed="$failed $name"
    echo "== $name found a problem; the input is in $build/artifacts/ and the log in $log"
    tail -n 60 "$log"
  else
    echo "== $name"
    grep -E '^(Done|stat::number_of_executed_units)' "$log" || true
  fi
done
[ -z "$failed" ] || { echo "== fuzz targets that found a problem:$failed"; exit 1; }
