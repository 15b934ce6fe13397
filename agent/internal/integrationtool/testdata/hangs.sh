#!/bin/sh
# A stdio MCP server that never answers. It complains on its error output,
# starts a child of its own and then writes the child's process id to the
# file named by its first argument.
echo "waiting for something that never comes" >&2
sleep 600 &
echo $! > "$1.tmp" && mv "$1.tmp" "$1"
wait
