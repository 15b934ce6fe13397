#!/bin/sh
# A stand-in for a local MCP server: reports what it was started with, echoes
# one line of its input and ends with the status in $EXIT_WITH.
echo "API_KEY=$API_KEY"
echo "P=$P"
echo "P_ENTRIES=$(env | grep -c '^P=')"
echo "PPID=$PPID"
for a in "$@"; do echo "ARG=$a"; done
echo "CMDLINE=$(tr '\0' ' ' < /proc/$$/cmdline)"
echo "SIGIGN=$(sed -n 's/^SigIgn:[[:space:]]*//p' /proc/$$/status)"
echo "SIGBLK=$(sed -n 's/^SigBlk:[[:space:]]*//p' /proc/$$/status)"
read -r line
echo "IN=$line"
exit "${EXIT_WITH:-0}"
