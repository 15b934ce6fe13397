#!/bin/sh
# A stdio MCP server that never answers. It starts a child of its own and
# writes the child's process id to the file named by its first argument.
sleep 600 &
echo $! > "$1.tmp" && mv "$1.tmp" "$1"
echo "waiting for something that never comes" >&2
wait
