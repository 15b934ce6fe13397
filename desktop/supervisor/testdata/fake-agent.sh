#!/bin/sh
# A stand-in for quenlor-agent in the supervisor's tests. It is started as
# the agent is, `run --config <folder>/config.toml`, and runs the shell plan
# that the test wrote to <folder>/fake-plan, with $dir set to that folder.
# The plan prints log lines on either stream, writes $QUENLOR_EXIT_FILE,
# reads answers on standard input and ends as the test wants.
[ "$1" = run ] && [ "$2" = --config ] || { echo "quenlor: bad command line: $*" >&2; exit 1; }
dir=$(dirname "$3")

# Echoes each line of standard input on standard error as "got: <line>".
echo_input() {
  while IFS= read -r line; do
    printf 'got: %s\n' "$line" >&2
  done
}

# Writes $dir/<name> atomically, so the test never reads half of it.
mark() {
  printf '%s\n' "${2:-}" > "$dir/$1.tmp" && mv "$dir/$1.tmp" "$dir/$1"
}

. "$dir/fake-plan"
